/*
 * Splits, trims, lower-cases and masks text for the integration code. trim, split_lines and
 * first_word return views into the caller's text, which must outlive them; to_lower, mask_token
 * and split_white_space return copies.
 */
#include "text.hpp"

#include <quenfold/common/ascii.hpp>
#include <quenfold/common/utf8.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quenfold::integration::text {

std::string to_lower(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result the same on every system; under Turkish rules "I" would
    // become a dotless i, and "INSTALLED" would no longer match "installed".
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string_view trim(std::string_view text) {
    return common::trim_white_space(text);
}

// "a\r\nb\n" gives "a" and "b": a final newline adds no empty line. A carriage return is dropped
// only before a newline, so a last line without one keeps it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

std::string mask_token(std::string_view text, std::string_view token) {
    // An empty token would match without moving start forward, and the loop would not end.
    if (token.empty()) {
        return std::string(text);
    }
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto found = common::ascii_ifind(text, token, start);
        if (found == std::string_view::npos) {
            out.append(text.substr(start));
            return out;
        }
        out.append(text.substr(start, found - start));
        out.append(k_token_mask);
        // Goes on after the match, so matches do not overlap: token "aa" in "aaa" masks the first
        // two letters and keeps the third.
        start = found + token.size();
    }
}

} // namespace quenfold::integration::text

namespace quenfold::integration::text {

// Leading white space is not skipped: " a b" gives an empty view, so trim first where that
// matters.
std::string_view first_word(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = common::decode_utf8(text, at);
        if (c.valid && common::is_white_space(c.code)) {
            break;
        }
        at += c.length;
    }
    return text.substr(0, at);
}

std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = common::decode_utf8(text, i);
        // Invalid bytes count as part of a word and are copied unchanged.
        if (ch.valid && common::is_white_space(ch.code)) {
            if (!current.empty()) {
                words.push_back(std::move(current));
                current.clear();
            }
        } else {
            current.append(text.substr(i, ch.length));
        }
        i += ch.length;
    }
    if (!current.empty()) {
        words.push_back(std::move(current));
    }
    return words;
}

} // namespace quenfold::integration::text
