/*
 * Splits text in one pass, with start holding where the open word began and npos meaning that none
 * is open. The returned views point into the caller's text, which must outlive them.
 */
#include "unicode.hpp"

#include <quenfold/common/utf8.hpp>

namespace quenfold::engine::detail {

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = common::decode_utf8(text, i);
        if (ch.valid && common::is_white_space(ch.code)) {
            if (start != std::string_view::npos) {
                words.push_back(text.substr(start, i - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += ch.length;
    }
    if (start != std::string_view::npos) {
        words.push_back(text.substr(start));
    }
    return words;
}

} // namespace quenfold::engine::detail
