#pragma once

// Case rules for protocol words, keys and markers: only A to Z and a to z fold into each other;
// every other byte, UTF-8 included, is compared as it is. Never depends on the locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace quenfold::common {

constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Offset of the first `needle` at or after `from`, ASCII case ignored, or npos; an empty needle
// is found at `from` when from <= text.size(), as std::string_view::find does.
std::size_t ascii_ifind(std::string_view text, std::string_view needle,
                        std::size_t from = 0) noexcept;

} // namespace quenfold::common
