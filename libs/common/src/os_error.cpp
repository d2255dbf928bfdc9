#include <quenfold/common/os_error.hpp>

#include <cstring>

namespace quenfold::common {

std::string os_error_text(int err) {
    char buffer[256];
    // GNU strerror_r: thread-safe, may return a static string instead of the buffer.
    const char* text = ::strerror_r(err, buffer, sizeof buffer);
    std::string out = text ? text : "Unknown error";
    out += " (os error ";
    out += std::to_string(err);
    out += ')';
    return out;
}

} // namespace quenfold::common
