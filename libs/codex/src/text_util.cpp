/*
 * Folds the case of ASCII letters byte by byte, whatever the locale, and compares sizes first so
 * that unequal lengths cost no copies.
 */
#include "text_util.hpp"

namespace quenfold::codex::detail {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

} // namespace quenfold::codex::detail
