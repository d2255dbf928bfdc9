#include "files.hpp"

#include <quenfold/common/os_error.hpp>

#include <system_error>

namespace quenfold::integration {

bool names_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string io_error_text(const common::IoError& error) {
    return error.error_number != 0 ? common::os_error_text(error.error_number) : error.message;
}

} // namespace quenfold::integration
