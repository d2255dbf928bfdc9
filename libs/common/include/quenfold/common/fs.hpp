#pragma once

#include <quenfold/common/result.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

namespace quenfold::common {

struct IoError {
    enum class Kind { NotFound, TooLarge, Other };
    Kind kind = Kind::Other;
    int error_number = 0; // errno, or 0 for TooLarge
    // Ends with os_error_text(errno) for OS failures, e.g.
    // "No such file or directory (os error 2)".
    std::string message;
};

enum class Links { Follow, Refuse };

// Reads a whole regular file of at most max_bytes bytes, following links unless
// `links` is Refuse (then a link at `path` gives ELOOP). Larger files give
// TooLarge; a directory gives EISDIR and any other file that is not regular
// (FIFO, socket, device) EINVAL, without blocking; other read failures give an
// error value too. Any thread.
[[nodiscard]] Result<std::string, IoError> read_file_bounded(const std::filesystem::path& path,
                                                             std::size_t max_bytes,
                                                             Links links = Links::Follow);

} // namespace quenfold::common
