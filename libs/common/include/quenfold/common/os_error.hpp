#pragma once

#include <string>

namespace quenfold::common {

// The description of an errno value followed by " (os error N)", for example
// "No such file or directory (os error 2)". Thread-safe.
std::string os_error_text(int err);

} // namespace quenfold::common
