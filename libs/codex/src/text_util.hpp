#pragma once
// Small text helpers with the exact semantics the Codex readers need.

#include <string>
#include <string_view>

namespace quenfold::codex::detail {

// Lower-cases A to Z only; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// True when a and b are equal ignoring the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

} // namespace quenfold::codex::detail
