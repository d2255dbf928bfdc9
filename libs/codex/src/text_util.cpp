#include "text_util.hpp"

#include <cstdint>

namespace quenfold::codex::detail {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at pos; length 0 means not a valid sequence there.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint8_t>(text[i]);
    };
    std::uint8_t lead = byte(pos);
    std::size_t count = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
    if (count == 0 || pos + count > text.size()) {
        length = 0;
        return 0;
    }
    char32_t c = count == 1   ? lead
                 : count == 2 ? (lead & 0x1F)
                 : count == 3 ? (lead & 0x0F)
                              : (lead & 0x07);
    for (std::size_t i = 1; i < count; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            length = 0;
            return 0;
        }
        c = (c << 6) | (byte(pos + i) & 0x3F);
    }
    length = count;
    return c;
}

// Start of the code point that ends just before end (end > 0).
std::size_t previous_start(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return start;
}

} // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        char32_t c = decode_at(text, begin, length);
        if (length == 0 || !is_white_space(c)) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = previous_start(text, end);
        std::size_t length = 0;
        char32_t c = decode_at(text, start, length);
        if (length == 0 || start + length != end || !is_white_space(c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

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
