/*
 * Runs the HTTP client against real local servers: an HTTPS one for responses, limits, redirects
 * and certificate checks, and a plain one that plays the proxy. The handlers for /teapot and /echo
 * count their hits, which lets a test prove that a refused request did not reach them. The last
 * test needs no network and feeds header lines straight to read_response_head_line().
 */
#include <quenfold/common/http.hpp>
#include <quenfold/testing/https_server.hpp>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qc = quenfold::common;
using namespace std::chrono_literals;

namespace {

class HttpClientTest : public ::testing::Test {
  protected:
    // Runs before each test body, so the handlers are in place before the first request. Only
    // /teapot and /echo count hits; /big, /slow and /moved do not.
    void SetUp() override {
        server.server().Get("/teapot", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            res.status = 418;
            res.set_header("X-Echo", req.get_header_value("X-Token"));
            res.set_content("short and stout", "text/plain");
        });
        server.server().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            res.set_content(req.body, "application/json");
        });
        server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100000, 'b'), "text/plain");
        });
        server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(800ms);
            res.set_content("late", "text/plain");
        });
        server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/teapot", 302);
        });
    }

    // Builds a request that trusts the test CA; tests then change just the field they are about.
    qc::HttpRequest request(const std::string& path) {
        qc::HttpRequest r;
        r.url = server.base_url() + path;
        r.ca_file = server.ca_file();
        r.timeout = 5s;
        return r;
    }

    // Built from an empty Environment, so a test that needs variables makes its own client.
    qc::HttpClient client{qc::Environment{}};
    // Atomic because handlers run on the server's threads while the test reads it.
    std::atomic<int> hits{0};
    // Last, so it stops and waits for its handlers before the members they use go.
    quenfold::testing::HttpsServer server;
};

TEST_F(HttpClientTest, StatusReasonHeadersAndBody) {
    auto r = request("/teapot");
    // A tab is the one control character these tests expect to pass in a header value; the next
    // test lists refused ones.
    r.headers = {{"X-Token", "abc\tdef"}};
    auto response = client.send(r);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 418);
    EXPECT_EQ(response->reason, "I'm a teapot");
    EXPECT_EQ(response->body, "short and stout");
    // Header lookup ignores case: the server sent X-Echo.
    EXPECT_EQ(response->header("x-echo"), "abc\tdef");

    auto post = request("/echo");
    post.method = "POST";
    post.body = R"({"a":1})";
    post.headers = {{"Content-Type", "application/json"}};
    auto echoed = client.send(post);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->status, 200);
    EXPECT_EQ(echoed->reason, "OK");
    EXPECT_EQ(echoed->body, R"({"a":1})");
}

TEST_F(HttpClientTest, ControlCharactersInHeadersAreRefusedBeforeConnecting) {
    // CR or LF would end the header line and let the value add a header of its own. NUL, 0x01 and
    // DEL are refused too, and the explicit length keeps the NUL inside its string.
    const std::string values[] = {"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3), "a\x01",
                                  "a\x7f"};
    for (const auto& value : values) {
        auto r = request("/teapot");
        r.headers = {{"X-Token", value}};
        auto response = client.send(r);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, qc::HttpErrorKind::InvalidHeader);
    }
    auto bad_name = request("/teapot");
    bad_name.headers = {{"X-Bad\r\nName", "v"}};
    ASSERT_FALSE(client.send(bad_name));
    // The handler did not run for any of these requests.
    EXPECT_EQ(hits.load(), 0);
}

TEST_F(HttpClientTest, BodyCapTimeoutAndRedirects) {
    auto big = request("/big");
    big.max_body_bytes = 1000;
    auto capped = client.send(big);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, qc::HttpErrorKind::BodyTooLarge);
    // The cap is inclusive: a body of exactly 100000 bytes passes.
    big.max_body_bytes = 100000;
    ASSERT_TRUE(client.send(big));

    auto slow = request("/slow");
    // Well below the handler's 800 ms sleep, so the timeout comes first.
    slow.timeout = 200ms;
    auto timed_out = client.send(slow);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, qc::HttpErrorKind::Timeout);

    // Redirects are not followed by default: the caller gets the 302 itself, and the zero hit
    // count shows that /teapot was not requested.
    auto moved = client.send(request("/moved"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->header("Location"), "/teapot");
    EXPECT_EQ(hits.load(), 0);

    auto follow = request("/moved");
    follow.follow_redirects = true;
    auto followed = client.send(follow);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 418);
    // The reason belongs to the final response, not to the 302 before it.
    EXPECT_EQ(followed->reason, "I'm a teapot");
}

TEST_F(HttpClientTest, TlsIsVerifiedAndSchemesChecked) {
    auto untrusted = request("/teapot");
    untrusted.ca_file.reset(); // system store does not know the test CA
    auto refused = client.send(untrusted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, qc::HttpErrorKind::Tls);

    // SSL_CERT_FILE from the injected environment is honoured.
    qc::Environment env;
    env.set("SSL_CERT_FILE", server.ca_file().string());
    // The request still has no ca_file, so trust can come only from the variable.
    auto trusted = qc::HttpClient(env).send(untrusted);
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(trusted->status, 418);

    auto plain = request("/teapot");
    plain.url = "http://127.0.0.1:1/teapot";
    // With https_only the plain scheme itself is the error, reported as InvalidUrl and not as a
    // failed connection to port 1.
    plain.https_only = true;
    auto not_https = client.send(plain);
    ASSERT_FALSE(not_https);
    EXPECT_EQ(not_https.error().kind, qc::HttpErrorKind::InvalidUrl);

    for (const char* url : {"not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
        auto r = request("/");
        r.url = url;
        auto result = client.send(r);
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error().kind, qc::HttpErrorKind::InvalidUrl) << url;
    }
    // The single hit is the request trusted through SSL_CERT_FILE; the one with the unknown CA did
    // not get as far as the handler.
    EXPECT_EQ(hits.load(), 1);
}

TEST(HttpProxy, ProxyVariablesComeFromTheInjectedEnvironment) {
    std::string seen_target;
    // After what its handler uses, so it stops before that goes.
    quenfold::testing::HttpServer proxy;
    // The pattern matches any target because a proxied plain HTTP request carries the full URL on
    // its request line, not just a path.
    proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        seen_target = req.target;
        res.set_content("via proxy", "text/plain");
    });
    qc::HttpRequest r;
    r.url = "http://192.0.2.1:9/path"; // never reached directly
    r.timeout = 3s;
    r.connect_timeout = 300ms;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        qc::Environment env;
        env.set(name, proxy.base_url());
        // Cleared so that a value left from the previous variable cannot satisfy this round.
        seen_target.clear();
        auto response = qc::HttpClient(env).send(r);
        ASSERT_TRUE(response) << name << ": " << response.error().message;
        EXPECT_EQ(response->body, "via proxy") << name;
        EXPECT_EQ(seen_target, "http://192.0.2.1:9/path") << name;
    }

    qc::Environment bypass;
    bypass.set("HTTP_PROXY", proxy.base_url());
    // The same server is now both the configured proxy and the destination, and its body is the
    // same either way. Only the target tells the routes apart: "/direct" for a direct request, the
    // full URL for a proxied one.
    bypass.set("NO_PROXY", "127.0.0.1");
    qc::HttpRequest local;
    local.url = proxy.base_url() + "/direct";
    seen_target.clear();
    auto direct = qc::HttpClient(bypass).send(local);
    ASSERT_TRUE(direct);
    EXPECT_EQ(seen_target, "/direct");
}

} // namespace

TEST(HttpResponseHead, LinesBuildTheHeadOfTheLastResponse) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string reason;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // A new status line starts the head afresh, so X-Early from the interim 100 is dropped. Blanks
    // around reasons and values are trimmed, and a header splits at its first colon, so "a:b:c"
    // gives "a" and "b:c". An empty value is kept, but a line with no name or no colon is skipped.
    // A line starting with a tab is read as a header of its own.
    const std::vector<Case> cases = {
        {"interim then final",
         {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
          "Content-Type:  text/plain \r\n", "\r\n"},
         "OK",
         {{"Content-Type", "text/plain"}}},
        {"no reason phrase", {"HTTP/2 204\r\n", "Server:\r\n"}, "", {{"Server", ""}}},
        {"reason with blanks and colons",
         {"HTTP/1.1 418  I'm a teapot: short \r\n", "a:b:c\n"},
         "I'm a teapot: short",
         {{"a", "b:c"}}},
        {"lines that are not headers",
         {"HTTP/1.1 200 OK\r\n", ": no name\r\n", "no colon\r\n", "\tX-Folded: v\r\n"},
         "OK",
         {{"X-Folded", "v"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qc::HttpResponse head;
        for (const auto& line : c.lines) {
            // One head is reused for the lines of a case, as the function builds on what earlier
            // lines left in it.
            qc::read_response_head_line(head, line);
        }
        EXPECT_EQ(head.reason, c.reason);
        // Copied into pairs, which compare and print directly; order counts in the comparison.
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& h : head.headers) {
            headers.emplace_back(h.name, h.value);
        }
        EXPECT_EQ(headers, c.headers);
    }
}
