/*
 * Decodes, checks, repairs, encodes and trims UTF-8 text. decode_utf8 does the reading for the
 * others: each call yields one code point or one malformed piece, and the scanning loops move on
 * by the length it reports. A malformed piece counts as one character, so replacement and counting
 * agree on where characters begin. The functions hold no state, and those returning a view point
 * into the caller's text.
 */
#include <quenfold/common/utf8.hpp>

namespace quenfold::common {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

// `i` must be below text.size(), since the lead byte is read unchecked.
Utf8Char decode_utf8(std::string_view text, std::size_t i) {
    const auto c0 = static_cast<unsigned char>(text[i]);
    if (c0 < 0x80) {
        return {c0, 1, true};
    }
    // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF
    // (Unicode's table of well-formed byte sequences).
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t code = 0;
    if (in_range(c0, 0xC2, 0xDF)) {
        need = 1;
        code = c0 & 0x1F;
    } else if (in_range(c0, 0xE0, 0xEF)) {
        need = 2;
        code = c0 & 0x0F;
        // E0 80 would start an overlong form, so E0 needs A0 or more; ED A0 would start a
        // surrogate, so ED stops at 9F.
        lo = c0 == 0xE0 ? 0xA0 : 0x80;
        hi = c0 == 0xED ? 0x9F : 0xBF;
    } else if (in_range(c0, 0xF0, 0xF4)) {
        need = 3;
        code = c0 & 0x07;
        lo = c0 == 0xF0 ? 0x90 : 0x80;
        hi = c0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
        return {};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= text.size()) {
            return {k_replacement_char, k, false};
        }
        const auto c = static_cast<unsigned char>(text[i + k]);
        if (!(k == 1 ? in_range(c, lo, hi) : in_range(c, 0x80, 0xBF))) {
            // The length excludes the offending byte, which may start a character of its own: E2
            // 82 41 reports 2, and the next call reads 'A'.
            return {k_replacement_char, k, false};
        }
        code = (code << 6) | (c & 0x3F);
    }
    return {code, need + 1, true};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = decode_utf8(text, i);
        if (!ch.valid) {
            return false;
        }
        i += ch.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    // Fast path: valid input is copied in one go.
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto ch = decode_utf8(bytes, i);
        if (!ch.valid) {
            break;
        }
        i += ch.length;
    }
    if (i == bytes.size()) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    out.append(bytes.substr(0, i));
    // The scan resumes at the first malformed piece; the valid prefix is already in `out`.
    while (i < bytes.size()) {
        const auto ch = decode_utf8(bytes, i);
        if (ch.valid) {
            out.append(bytes.substr(i, ch.length));
        } else {
            out.append(k_replacement);
        }
        i += ch.length;
    }
    return out;
}

// `code` is not checked: a surrogate would be written as three bytes. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The code points with Unicode's White_Space property; the zero-width space U+200B is not among
// them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        // Whole sequences are stepped over, so the cut cannot split a valid character.
        at += decode_utf8(text, at).length;
    }
    return text.substr(0, at);
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto ch = decode_utf8(text, begin);
        if (!ch.valid || !is_white_space(ch.code)) {
            break;
        }
        begin += ch.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Back to the lead byte of the last character (at most three continuation bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && is_continuation(text[start])) {
            --start;
        }
        const auto ch = decode_utf8(text, start);
        // The decoded length must reach `end` exactly; otherwise the tail holds stray bytes and is
        // kept.
        if (!ch.valid || start + ch.length != end || !is_white_space(ch.code)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace quenfold::common
