#include <quenfold/common/utf8.hpp>

#include <gtest/gtest.h>

namespace qc = quenfold::common;

namespace {

TEST(Utf8, DecodesStrictlyAndSpansMaximalBrokenPrefixes) {
    struct Case {
        std::string text;
        char32_t code;
        std::size_t length;
        bool valid;
    };
    const char32_t r = qc::k_replacement_char;
    const Case cases[] = {
        {"A", U'A', 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xE3\x80\x80", 0x3000, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\xC0\xA0", r, 1, false},         // overlong space
        {"\xE0\x80\xA0", r, 1, false},     // overlong space, three bytes
        {"\xF0\x80\x80\xA0", r, 1, false}, // overlong space, four bytes
        {"\xED\xA0\x80", r, 1, false},     // surrogate
        {"\xF4\x90\x80\x80", r, 1, false}, // above U+10FFFF
        {"\xF5\x80\x80\x80", r, 1, false},
        {"\x80", r, 1, false},
        {"\xE3\x80", r, 2, false}, // truncated
        {"\xE3\x80"
         "A",
         r, 2, false},
        {"\xF0\x9F\x98", r, 3, false}, // truncated
    };
    for (const auto& c : cases) {
        const auto ch = qc::decode_utf8(c.text, 0);
        EXPECT_EQ(ch.code, c.code) << c.text;
        EXPECT_EQ(ch.length, c.length) << c.text;
        EXPECT_EQ(ch.valid, c.valid) << c.text;
        EXPECT_EQ(qc::is_valid_utf8(c.text), c.valid && c.length == c.text.size()) << c.text;
    }
    // Counting characters: a broken sequence is one, as lossy_utf8 replaces it.
    EXPECT_EQ(qc::first_chars("a\xC3\xA9\xE3\x80\x80z", 3), "a\xC3\xA9\xE3\x80\x80");
    EXPECT_EQ(qc::first_chars("\xE3\x80!", 1), "\xE3\x80");
    EXPECT_EQ(qc::first_chars("ab", 5), "ab");

    std::string encoded;
    for (char32_t code : {0x41U, 0xE9U, 0x3000U, 0x1F600U}) {
        qc::append_utf8(encoded, code);
    }
    EXPECT_EQ(encoded, "A\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80");
}

TEST(Utf8, TrimsWhiteSpacePropertyOnly) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {" \t\r\n\v\f x y \n", "x y"},
        {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                     // U+0085, U+00A0, U+1680
        {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"}, // U+2000, U+200A, U+2028/9
        {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},             // U+202F, U+205F, U+3000
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"}, // U+200B, U+FEFF are not
        {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                         // U+180E is not
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},                 // overlong space is not
        {" \xFF x \xE3\x80", "\xFF x \xE3\x80"},                    // broken text stays
        {" \xE3\x80\x80 ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qc::trim_white_space(c.text), c.expected) << c.text;
    }
}

} // namespace
