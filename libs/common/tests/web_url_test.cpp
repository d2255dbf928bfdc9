#include <quenfold/common/process.hpp>
#include <quenfold/common/web_url.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qc = quenfold::common;

namespace {

// Each input is parsed by Node's URL class at test time; our href must equal Node's, and
// where Node throws we must fail too.
const std::vector<std::string> k_oracle_inputs = {
    // Stripping, tabs and newlines, backslashes, scheme case, missing slashes.
    " \x01http://example.com/ \x1f",
    "ht\ttp://exa\nmple.com/a\r/b",
    "HTTPS://EXAMPLE.com",
    "http:\\\\example.com\\a\\b",
    "http:example.com/x",
    "https:////example.com///x",
    "http://",
    "http:///",
    "http://?q",
    "http://#f",
    "1http://example.com/",
    "://example.com/",
    // Credentials.
    "http://user:pass@example.com/",
    "http://us er:p@ss:w\"rd@example.com/",
    "http://u:p:q@@h/",
    "http://:@example.com/",
    "http://u:@example.com/",
    "http://:p@example.com/",
    "http://a^b|c;d=e[@h/",
    "http://\xc3\xbcser@h/",
    "http://user@/",
    "http://user@:80/",
    // Hosts: percent-decoding, forbidden code points, lower case.
    "http://%41%42.com/",
    "http://a%2Eb/",
    "http://a%20b/",
    "http://a b/",
    "http://a<b/",
    "http://a^b/",
    "http://a|b/",
    "http://%zz/",
    "http://a%/",
    "http://%00/",
    "http://a_b.com/",
    "http://a*b.com/",
    "http://example.com./",
    "http://./",
    "http://a[b]/",
    "http://xn--a.com/",
    "http://a=b/",
    "http://a!b/",
    "http://a$b/",
    "http://a&b'c(d)e+f,g;h~i/",
    // IDNA.
    "https://B\xc3\xbc"
    "cher.example/",
    "https://\xc3\x9f.de/",
    "https://\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85"
    "\xe3\x80\x82\xef\xbd\x83\xef\xbd\x8f\xef\xbd\x8d/",
    "http://a\xef\xbc\x8e"
    "b\xef\xbd\xa1"
    "c/",
    "http://%C3%BC.com/",
    "http://xn--BCHER-KVA.example/",
    "http://e\xcc\x81.com/",
    "http://\xe2\x80\x8d.com/",
    "http://b\xc3\xbc"
    "cher.de./",
    "http://%ef%bf%bd.com/",
    "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/",
    "http://b\xc3\xbc"
    "cher..de/",
    "http://B\xc3\xbc"
    "CHER.DE/",
    "http://a_b.b\xc3\xbc"
    "cher.de/",
    "http://\xd7\x90\xd7\x91.com/",
    "http://a.\xd7\x90"
    "1/",
    "http://\xe2\x84\xab.com/",
    "http://xn--zca.de/",
    "http://b\xc3\xbc%00.evil.com/",
    "http://b\xc3\xbc\xef\xbc\x8f"
    "evil.com/",
    "http://b\xc3\xbc\xef\xbc\x9a"
    "81/",
    // A-labels: decoded and checked as a U-label would be.
    "http://xn--nxasmq6b/",
    "http://XN--NXASMQ6B.example/",
    "http://xn--zca.xn--bcher-kva.de/",
    "http://xn--6aa/",
    "http://xn--bcher-kva.xn--6aa/",
    "http://xn--a-vo0i.com/",
    "http://xn--a-53t.com/",
    "http://xn--1ug.com/",
    "http://xn--/",
    "http://xn--0/",
    "http://xn--a-0e.com/",
    // IPv4 number forms.
    "http://127.0.0.1/",
    "http://2130706433/",
    "http://0x7f.1/",
    "http://0177.0.0.01/",
    "http://0x7F000001/",
    "http://127.1/",
    "http://127.0.1/",
    "http://1.2.3.4./",
    "http://1.2.3.4.5/",
    "http://256.0.0.0/",
    "http://1.256/",
    "http://1.16777216/",
    "http://4294967295/",
    "http://4294967296/",
    "http://999999999999999999999/",
    "http://09.1/",
    "http://0x/",
    "http://0xg.1/",
    "http://1..2/",
    "http://foo.1/",
    "http://foo.0x1/",
    "http://1.foo/",
    "http://%31%32%37.1/",
    "http://1.2.3.4..",
    // IPv6.
    "http://[::1]/",
    "http://[0:0:0:0:0:0:0:1]:8080/",
    "http://[2001:DB8:0:0:1:0:0:1]/",
    "http://[2001:db8::0:1:0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[0:0:1:0:0:0:0:0]/",
    "http://[1:2:3:4:5:6:7:8]/",
    "http://[1:0:3:4:5:6:7:8]/",
    "http://[::]/",
    "http://[::ffff:1.2.3.4]/",
    "http://[::1.2.3.4]/",
    "http://[::ffff:1.2.3]/",
    "http://[::ffff:1.2.3.04]/",
    "http://[::ffff:1.2.3.256]/",
    "http://[1:2:3:4:5:6:7:1.2.3.4]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1::2::3]/",
    "http://[:1]/",
    "http://[1:]/",
    "http://[12345::]/",
    "http://[::1/",
    "http://[::1]x/",
    "http://[g::]/",
    // Ports.
    "http://example.com:80/",
    "https://example.com:443/",
    "http://example.com:443/",
    "https://example.com:80/",
    "http://example.com:0/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:0080/",
    "http://example.com:/",
    "http://example.com:8a/",
    "http://example.com:-1/",
    "http://example.com:99999999999999999999/",
    "http://:80/",
    "http://[::1]:/",
    // Paths.
    "http://h/a/./b/../c",
    "http://h/a/..",
    "http://h/a/.",
    "http://h/..",
    "http://h/../../x",
    "http://h/a/%2e%2E/b",
    "http://h/a/.%2e/b/%2e./c/%2E",
    "http://h/a/..%2f/b",
    "http://h/a/.../b",
    "http://h/a\\..\\b",
    "http://h/a//b//",
    "http://h/ a\"b<c>d`e{f}g|h^i%j%41",
    "http://h/\xc3\xa9\x7f\x01",
    "http://h?x",
    "http://h#x",
    // Query and fragment, empty versus none.
    "http://h/?",
    "http://h/#",
    "http://h/?#",
    "http://h/p?a'b c\"d<e>f`g{h}#i j\"k<l>m`n'o#p",
    "http://h/?\xc3\xa9&%41",
    "http://h/#\xc3\xa9?x",
    "http://h/?a\\b/c",
    "http://h/#a\\b",
};

std::vector<nlohmann::json> node_hrefs(const std::vector<std::string>& inputs) {
    qc::ProcessSpec spec;
    spec.argv = {"node", "-e",
                 "const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
                 "process.stdout.write(JSON.stringify(inputs.map((s) => {"
                 "  try { return new URL(s).href; }"
                 "  catch (e) { if (e instanceof TypeError) return null; throw e; }"
                 "})));"};
    spec.stdin_data = nlohmann::json(inputs).dump();
    auto run = qc::run_process(spec);
    if (!run) {
        ADD_FAILURE() << "node: " << run.error().message;
        return {};
    }
    if (!run->status.success()) {
        ADD_FAILURE() << "node failed: " << run->stderr_data;
        return {};
    }
    return nlohmann::json::parse(run->stdout_data).get<std::vector<nlohmann::json>>();
}

TEST(WebUrl, MatchesNodeUrlHref) {
    const auto expected = node_hrefs(k_oracle_inputs);
    ASSERT_EQ(expected.size(), k_oracle_inputs.size());
    for (std::size_t i = 0; i < k_oracle_inputs.size(); ++i) {
        const auto& input = k_oracle_inputs[i];
        const auto parsed = qc::parse_web_url(input);
        const std::string label = nlohmann::json(input).dump();
        if (expected[i].is_null()) {
            EXPECT_FALSE(parsed.has_value()) << label << " gave " << parsed->href;
        } else if (!parsed) {
            ADD_FAILURE() << label << " failed (" << parsed.error() << "), Node gives "
                          << expected[i].get<std::string>();
        } else {
            EXPECT_EQ(parsed->href, expected[i].get<std::string>()) << label;
        }
    }
}

TEST(WebUrl, Components) {
    auto url = qc::parse_web_url(" HTTPS://us%er:p@ss@B\xc3\xbc"
                                 "cher.Example:8443\\a/./b/../c?x=1&y#frag \n");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href, "https://us%er:p%40ss@xn--bcher-kva.example:8443/a/c?x=1&y#frag");
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "us%er");
    EXPECT_EQ(url->password, "p%40ss");
    EXPECT_EQ(url->host, "xn--bcher-kva.example");
    EXPECT_EQ(url->port, std::optional<std::uint16_t>(8443));
    EXPECT_EQ(url->path, "/a/c");
    EXPECT_EQ(url->query, std::optional<std::string>("x=1&y"));
    EXPECT_EQ(url->fragment, std::optional<std::string>("frag"));

    url = qc::parse_web_url("http://[0:0::1]:80");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host, "[::1]");
    EXPECT_EQ(url->port, std::nullopt);
    EXPECT_EQ(url->path, "/");
    EXPECT_EQ(url->query, std::nullopt);
    EXPECT_EQ(url->fragment, std::nullopt);
    EXPECT_EQ(url->username, "");
    EXPECT_EQ(url->password, "");

    url = qc::parse_web_url("http://0x7f.1:0/?#");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host, "127.0.0.1");
    EXPECT_EQ(url->port, std::optional<std::uint16_t>(0));
    EXPECT_EQ(url->query, std::optional<std::string>(""));
    EXPECT_EQ(url->fragment, std::optional<std::string>(""));
    EXPECT_EQ(url->href, "http://127.0.0.1:0/?#");
}

TEST(WebUrl, ErrorTexts) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {"ftp://example.com/", "unsupported scheme"},
        {"file:///etc/passwd", "unsupported scheme"},
        {"javascript:alert(1)", "unsupported scheme"},
        {"example.com/path", "missing scheme"},
        {"", "missing scheme"},
        {"http://", "missing host"},
        {"https://user@/", "missing host"},
        {"http://a b/", "invalid host"},
        {"http://xn--a.com/", "invalid host"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://h:65536/", "invalid port"},
        {"http://h:1x/", "invalid port"},
        // libidn2 adds IDNA2008's checks to UTS #46: symbols, hyphens in the third and fourth
        // place or at a label's ends, over-long labels and empty punycode tails are refused,
        // where browsers let them through.
        {"http://\xe2\x98\x83.net/", "invalid host"},
        {"http://xn--n3h.net/", "invalid host"},
        {"http://\xf0\x9f\x98\x80.com/", "invalid host"},
        {"http://ab--c.b\xc3\xbc"
         "cher.de/",
         "invalid host"},
        {"http://-x.b\xc3\xbc"
         "cher.de/",
         "invalid host"},
        {"http://xn--ss-.de/", "invalid host"},
    };
    for (const auto& c : cases) {
        const auto parsed = qc::parse_web_url(c.input);
        ASSERT_FALSE(parsed) << c.input;
        EXPECT_EQ(parsed.error(), c.error) << c.input;
    }
}

} // namespace
