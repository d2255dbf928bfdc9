#pragma once

#include <quenfold/common/fs.hpp>
#include <quenfold/common/result.hpp>

#include <filesystem>
#include <string>

// The file checks and texts of the integration's file steps.
namespace quenfold::integration {

// A regular file at `path`, links followed; a failed lookup counts as none.
bool names_regular_file(const std::filesystem::path& path);

// A file error as the integration shows it: the OS text without the path, else the message.
std::string io_error_text(const common::IoError& error);

// Creates `dir` and its missing parents and gives it mode 0700, an existing one too; the
// system's text on failure.
[[nodiscard]] common::Result<void, std::string>
make_private_directory(const std::filesystem::path& dir);

} // namespace quenfold::integration
