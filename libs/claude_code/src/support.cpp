#include "support.hpp"

#include <quenfold/common/record.hpp>

namespace quenfold::claude_code {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, char32_t* code = nullptr) {
    auto byte = [&](std::size_t k) {
        return static_cast<unsigned char>(text[k]);
    };
    unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        if (code != nullptr) {
            *code = lead;
        }
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    if (code != nullptr) {
        *code = value;
    }
    return length;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        std::size_t n = utf8_sequence_length(text, begin, &c);
        if (n == 0 || !is_unicode_space(c)) {
            break;
        }
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t c = 0;
        std::size_t n = utf8_sequence_length(text, start, &c);
        if (n != end - start || !is_unicode_space(c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string program_argument(const std::filesystem::path& path) {
    const std::string& text = path.native();
    return text.find('/') == std::string::npos ? "./" + text : text;
}

tl::expected<nlohmann::json, std::string> parse_json_text(std::string_view bytes) {
    return common::read_record_text<nlohmann::json>(bytes);
}

} // namespace quenfold::claude_code
