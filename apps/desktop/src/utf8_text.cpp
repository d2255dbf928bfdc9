/*
 * Converts between UTF-8 and single code points and classifies white space. decode reads one code
 * point at the caller's index and moves that index by at least one byte, so a loop over malformed
 * text still ends; append is its counterpart for writing.
 */
#include "utf8_text.hpp"

#include <quenfold/common/json.hpp>

namespace quenfold::desktop::utf8 {

// Needs i < text.size(). Malformed input gives U+FFFD and skips one byte only, so the bytes after
// it are tried again as possible starts.
char32_t decode(std::string_view text, std::size_t& i) {
    constexpr char32_t k_replacement = 0xFFFD;
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
        // The smallest code point that needs this length; anything below it is an overlong form.
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return k_replacement;
    }
    if (i + len > text.size()) {
        ++i;
        return k_replacement;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return k_replacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 gives 0, below 0x80), values past the Unicode range and
    // surrogates.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return k_replacement;
    }
    i += len;
    return c;
}

// Does not check `c`, so the caller must pass a valid code point. U+00E9 becomes C3 A9.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string lossy(std::string_view text) {
    return common::lossy_utf8(text);
}

// The code points with the Unicode White_Space property; the zero-width space U+200B is not among
// them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace quenfold::desktop::utf8
