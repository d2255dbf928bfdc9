/*
 * Compares and searches text with ASCII letter case ignored, byte by byte through one shared
 * predicate.
 */
#include <quenfold/common/ascii.hpp>

#include <algorithm>

namespace quenfold::common {

namespace {

bool same_ignoring_case(char a, char b) noexcept {
    return ascii_lower(a) == ascii_lower(b);
}

} // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_ignoring_case);
}

// An offset past the end finds nothing, while an offset equal to the size is still searched.
std::size_t ascii_ifind(std::string_view text, std::string_view needle, std::size_t from) noexcept {
    if (from > text.size()) {
        return std::string_view::npos;
    }
    const auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                                   needle.begin(), needle.end(), same_ignoring_case);
    // An empty needle matches where the search starts, so ascii_ifind("abc", "", 3) gives 3
    // although the iterator equals the end.
    if (found == text.end() && !needle.empty()) {
        return std::string_view::npos;
    }
    return static_cast<std::size_t>(found - text.begin());
}

} // namespace quenfold::common
