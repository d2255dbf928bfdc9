/*
 * File helpers that turn a failed system call into false or a readable text rather than a
 * filesystem exception.
 */
#include "files.hpp"

#include <quenfold/common/os_error.hpp>

#include <cerrno>
#include <sys/stat.h>

#include <system_error>

namespace quenfold::integration {

bool names_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string io_error_text(const common::IoError& error) {
    return error.error_number != 0 ? common::os_error_text(error.error_number) : error.message;
}

common::Result<void, std::string> make_private_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return common::unexpected(ec.message());
    }
    // create_directories leaves the mode of an existing directory alone, so it is set here in
    // either case; parents created on the way are not tightened.
    if (::chmod(dir.c_str(), 0700) != 0) {
        return common::unexpected(common::os_error_text(errno));
    }
    return {};
}

} // namespace quenfold::integration
