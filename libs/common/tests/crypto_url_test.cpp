/*
 * Checks hashing, HMAC and base64 against known values, then URL splitting and the loopback host
 * test. The base64 table fixes the exact error texts as well as the decoded bytes, so a change of
 * wording in the decoder shows up here.
 */
#include <quenfold/common/crypto.hpp>
#include <quenfold/common/url.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qc = quenfold::common;

namespace {

TEST(Crypto, KnownDigestsAndBase64) {
    EXPECT_EQ(qc::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(qc::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Input split across updates must give the same digest as the whole input at once.
    qc::Sha256 streamed;
    streamed.update("a");
    streamed.update("bc");
    EXPECT_EQ(streamed.finish(), qc::sha256("abc"));
    // RFC 4231 test case 2.
    EXPECT_EQ(qc::to_hex(qc::hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // Each pair is checked in both directions. The last one needs its explicit length to keep the
    // leading NUL: bytes 00 FF split into the six-bit values 0, 15 and 60, which are written "AP8"
    // plus one pad.
    for (const auto& [plain, encoded] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {{"\0\xff", 2}, "AP8="}}) {
        EXPECT_EQ(qc::base64_encode(plain), encoded);
        EXPECT_EQ(qc::base64_decode(encoded), plain) << encoded;
    }
}

TEST(Crypto, Base64DecodesStrictlyInBothForms) {
    using qc::Base64Form;
    struct Case {
        Base64Form form;
        std::string input;
        std::string expected; // decoded bytes, or "!" + error text
    };
    // Symbols are reported by decimal byte value, so '*' is 42, with a zero-based offset. A length
    // of 5 leaves one symbol over, whose six bits cannot fill a byte, so it is a length error,
    // while 6 or 3 padded symbols are a padding error. Unused low bits of the last symbol must be
    // zero: in "QR==" the R is 17, binary 010001, and its low four bits are not. The two forms
    // also refuse each other's symbols for 62 and 63, and the unpadded form refuses '='.
    const Case cases[] = {
        {Base64Form::Padded, "", ""},
        {Base64Form::Padded, "QQ==", "A"},
        {Base64Form::Padded, "QUI=", "AB"},
        {Base64Form::Padded, "QUJD", "ABC"},
        {Base64Form::Padded, "+/+/", "\xfb\xff\xbf"},
        {Base64Form::Padded, "QUJDRA", "!Invalid padding"},
        {Base64Form::Padded, "Zg=", "!Invalid padding"},
        {Base64Form::Padded, "Q===", "!Invalid padding"},
        {Base64Form::Padded, "QUJDR", "!Invalid input length: 5"},
        {Base64Form::Padded, "Zm9v\n", "!Invalid input length: 5"},
        {Base64Form::Padded, "QU*D", "!Invalid symbol 42, offset 2."},
        {Base64Form::Padded, "QQ=A", "!Invalid symbol 61, offset 2."},
        {Base64Form::Padded, "=Zm9", "!Invalid symbol 61, offset 0."},
        {Base64Form::Padded, "Zm 9", "!Invalid symbol 32, offset 2."},
        {Base64Form::Padded, "QUJ\n", "!Invalid symbol 10, offset 3."},
        {Base64Form::Padded, "-_-_", "!Invalid symbol 45, offset 0."},
        {Base64Form::Padded, "QR==", "!Invalid last symbol 82, offset 1."},
        {Base64Form::Padded, "QUJ=", "!Invalid last symbol 74, offset 2."},
        // As JWT segments are written.
        {Base64Form::UrlUnpadded, "", ""},
        {Base64Form::UrlUnpadded, "QQ", "A"},
        {Base64Form::UrlUnpadded, "QUI", "AB"},
        {Base64Form::UrlUnpadded, "QUJDRA", "ABCD"},
        {Base64Form::UrlUnpadded, "-_-_", "\xfb\xff\xbf"},
        {Base64Form::UrlUnpadded, "QUJDR", "!Invalid input length: 5"},
        {Base64Form::UrlUnpadded, "QQ==", "!Invalid symbol 61, offset 2."},
        {Base64Form::UrlUnpadded, "+/+/", "!Invalid symbol 43, offset 0."},
        {Base64Form::UrlUnpadded, "e30+", "!Invalid symbol 43, offset 3."},
        {Base64Form::UrlUnpadded, "e31", "!Invalid last symbol 49, offset 2."},
        {Base64Form::UrlUnpadded, "QR", "!Invalid last symbol 82, offset 1."},
    };
    for (const auto& c : cases) {
        const auto out = qc::base64_decode(c.input, c.form);
        // Folds both outcomes into one string, so that a single comparison covers bytes and error
        // text.
        EXPECT_EQ(out ? *out : "!" + out.error(), c.expected)
            << c.input << (c.form == Base64Form::Padded ? " padded" : " url");
    }
}

TEST(Url, PartsAndLoopbackHosts) {
    auto url = qc::parse_url("https://user:pw@Example.com:8443/a/b?x=1#frag");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, "https");
    // The host keeps the case it was written in.
    EXPECT_EQ(url->host, "Example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "frag");
    EXPECT_EQ(url->user, "user");

    // An IPv6 host keeps its brackets. A missing port stays empty while effective_port() supplies
    // the scheme's default, and a missing path becomes "/" although a missing query stays empty.
    auto plain = qc::parse_url("http://[::1]");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "[::1]");
    EXPECT_EQ(plain->port, std::nullopt);
    EXPECT_EQ(plain->effective_port(), 80);
    EXPECT_EQ(plain->path, "/");
    EXPECT_EQ(plain->query, std::nullopt);

    EXPECT_FALSE(qc::parse_url("example.com/no-scheme"));
    EXPECT_FALSE(qc::parse_url("https://"));

    for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) {
        EXPECT_TRUE(qc::is_loopback_host(host)) << host;
    }
    // Near misses: an octet over 255, too few octets, the next network up, and loopback names that
    // are only the start of a longer host name.
    for (const char* host : {"example.com", "127.0.0.256", "127.0.0", "128.0.0.1", "localhost.evil",
                             "127.0.0.1.evil", "0.0.0.0", ""}) {
        EXPECT_FALSE(qc::is_loopback_host(host)) << host;
    }
}

} // namespace
