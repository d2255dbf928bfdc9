#include <quenfold/common/crypto.hpp>
#include <quenfold/common/url.hpp>

#include <gtest/gtest.h>

namespace qc = quenfold::common;

namespace {

TEST(Crypto, KnownDigestsAndBase64) {
    EXPECT_EQ(qc::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(qc::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    qc::Sha256 streamed;
    streamed.update("a");
    streamed.update("bc");
    EXPECT_EQ(streamed.finish(), qc::sha256("abc"));
    // RFC 4231 test case 2.
    EXPECT_EQ(qc::to_hex(qc::hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    struct Case {
        std::string plain;
        std::string encoded;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {std::string("\0\xff", 2), "AP8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(qc::base64_encode(c.plain), c.encoded);
        EXPECT_EQ(qc::base64_decode(c.encoded), c.plain) << c.encoded;
    }
    for (const char* bad : {"Zg=", "Z===", "Zm9v\n", "Zm 9", "=Zm9", "Zg=a"}) {
        EXPECT_EQ(qc::base64_decode(bad), std::nullopt) << bad;
    }
}

TEST(Url, PartsAndLoopbackHosts) {
    auto url = qc::parse_url("https://user:pw@Example.com:8443/a/b?x=1#frag");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "Example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "frag");
    EXPECT_EQ(url->user, "user");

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
    for (const char* host : {"example.com", "127.0.0.256", "127.0.0", "128.0.0.1", "localhost.evil",
                             "127.0.0.1.evil", "0.0.0.0", ""}) {
        EXPECT_FALSE(qc::is_loopback_host(host)) << host;
    }
}

} // namespace
