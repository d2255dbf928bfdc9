/*
 * Checks ASCII-only case folding in ascii_lower(), ascii_iequals() and ascii_ifind(), mostly
 * through tables of edge cases.
 */
#include <quenfold/common/ascii.hpp>

#include <gtest/gtest.h>

#include <string>

namespace qc = quenfold::common;

namespace {

// Only A to Z fold: the neighbours '@' '[' '`' '{', Latin-1 and UTF-8 bytes stay as they are,
// whatever the locale would say.
TEST(Ascii, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(qc::ascii_lower("AZaz09@[`{_-"), "azaz09@[`{_-");
    EXPECT_EQ(qc::ascii_lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(qc::ascii_lower("\xC9I"), "\xC9i");
    EXPECT_EQ(qc::ascii_lower(""), "");
    // The explicit length keeps the bytes after the embedded NUL in the test.
    EXPECT_EQ(qc::ascii_lower(std::string("A\0B", 3)), std::string("a\0b", 3));

    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // The unequal pairs from '@' down differ by 0x20 in one byte, just as 'A' and 'a' do (0x40 and
    // 0x60, 0xC9 and 0xE9), so folding by that bit alone would wrongly match them.
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"CODEX", "codex", true},
        {"", "", true},
        {"codex", "codex ", false},
        {"@", "`", false},
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},
        {"\xC9", "\xE9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qc::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(qc::ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(Ascii, FindsIgnoringCaseFromAnOffset) {
    constexpr auto npos = std::string_view::npos;
    struct Case {
        std::string_view text;
        std::string_view needle;
        std::size_t from;
        std::size_t found;
    };
    // Results count from the start of the text, not from the offset: searching from 8 skips the
    // match at 7 and gives 17. In "toTOKEN" the partial match at 0 must be given up for the one at
    // 2. An empty needle matches at the offset itself up to the text's length, so 3 is found in
    // "abc" but 4 is not.
    const Case cases[] = {
        {"Bearer TOKEN and token", "token", 0, 7},
        {"Bearer TOKEN and token", "ToKeN", 8, 17},
        {"Bearer TOKEN and token", "token", 18, npos},
        {"tok", "token", 0, npos},
        {"toTOKEN", "token", 0, 2},
        {"x\xC3\x89y", "\xC3\xA9", 0, npos},
        {"abc", "", 1, 1},
        {"abc", "", 3, 3},
        {"abc", "", 4, npos},
        {"abc", "c", 4, npos},
        {"", "a", 0, npos},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qc::ascii_ifind(c.text, c.needle, c.from), c.found)
            << c.text << " / " << c.needle << " from " << c.from;
    }
}

} // namespace
