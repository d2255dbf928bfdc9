/*
 * Checks how usage snapshots become an OTLP protobuf request and how that request is posted. Some
 * tests call the encoders and the URL builder directly and compare bytes or text. The others go
 * through export_basic_metrics, which needs a token stored in the state first, and read back what
 * a loopback server received. Endpoint is an HTTPS server whose certificate authority the state
 * trusts only when ExportFixture points SSL_CERT_FILE at it. RawEndpoint is a bare socket that
 * shows the headers exactly as sent, and the golden files hold decoded bodies as text.
 */
#include <quenfold/integration/export.hpp>

#include "fixture.hpp"
#include "otlp_decode.hpp"

#include <quenfold/testing/https_server.hpp>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace qi = quenfold::integration;
using nlohmann::json;

namespace {

using qi::testing::read_text;

// A fixed time in seconds, so the encoded timestamps and the golden files do not change from run
// to run.
constexpr std::uint64_t k_now = 1'800'000'000;
const std::filesystem::path k_fixtures = std::filesystem::path(QF_INTEGRATION_FIXTURES);

// With QF_UPDATE_GOLDEN set to any value, even an empty one, the file is rewritten first and the
// comparison then reads the new text. Changes to the golden files therefore have to be read by
// hand.
void expect_golden(const std::string& name, const std::string& actual) {
    const auto path = k_fixtures / "export" / name;
    if (std::getenv("QF_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << actual;
    }
    EXPECT_EQ(read_text(path), actual) << "golden " << name;
}

std::string hex(std::string_view bytes) {
    std::string out;
    char buffer[4];
    // The bytes must be unsigned: a negative char would be widened with its sign and print as
    // "ffffffe9" instead of "e9". The buffer holds two digits, a space and the terminator.
    for (unsigned char c : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x ", c);
        out += buffer;
    }
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

// Leaves the agent selection uninitialized, which the export accepts. Only a selection marked as
// initialized and left empty is refused.
qi::StoredIntegration record_for(const std::string& endpoint) {
    qi::StoredIntegration r;
    r.endpoint = endpoint;
    r.user_id = "u-42";
    r.user_name = "Dana";
    r.basic_enabled = true;
    return r;
}

json snapshots_reply() {
    return json::parse(read_text(k_fixtures / "metrics/snapshots_reply.json"));
}

// What the loopback endpoint saw.
struct Seen {
    // Guards the vectors, which the server fills on its own threads. Tests index them without the
    // lock only after the export has returned and its request is finished.
    std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<std::string> bodies;
    // Keeps a missing header, stored as no value, apart from a header sent with an empty value.
    std::vector<std::optional<std::string>> tokens;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return paths.size();
    }
};

// An HTTPS endpoint answering every POST with `status` and `body`.
struct Endpoint {
    Seen seen;
    // Last, so it stops and waits for its handlers before the members they use go.
    quenfold::testing::HttpsServer server;

    // The handler captures this, so an Endpoint must stay where it was built and cannot be copied
    // or moved.
    Endpoint(int status, std::string body) {
        server.server().Post(
            ".*", [this, status, body](const httplib::Request& req, httplib::Response& res) {
                {
                    std::lock_guard lock(seen.mutex);
                    seen.paths.push_back(req.path);
                    seen.bodies.push_back(req.body);
                    seen.tokens.push_back(req.has_header("X-Token")
                                              ? std::optional(req.get_header_value("X-Token"))
                                              : std::nullopt);
                }
                res.status = status;
                // With an empty body no content is set at all, which gives the error texts a reply
                // without a body to deal with.
                if (!body.empty()) {
                    res.set_content(body, "text/plain");
                }
            });
    }
};

struct ExportFixture {
    qi::testing::Fixture fx;
    std::shared_ptr<qi::ServiceIntegrationState> state;

    explicit ExportFixture(const std::filesystem::path& ca_file) {
        auto env = fx.env();
        env.set("SSL_CERT_FILE", ca_file.string());
        state = fx.state(env);
    }
    // A failed ASSERT returns only from this function, and the calling test goes on.
    void token(std::string_view value) const { ASSERT_TRUE(qi::write_stored_token(*state, value)); }
};

// A plain-HTTP endpoint that keeps the raw bytes of one request, to see header order as sent.
class RawEndpoint {
  public:
    RawEndpoint() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        // The port stays 0, so the system picks a free one, and getsockname reads the choice back
        // below. This lets tests run side by side.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, when the socket is already listening and all members exist. A client can
        // connect before accept is reached, because the connection waits in the backlog.
        m_thread = std::thread([this] { serve(); });
    }
    ~RawEndpoint() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        // Shutting the listener down first wakes a thread still waiting in accept, so this join
        // ends even if no client ever came.
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string request() {
        // Joining makes it possible to read m_request without a lock, but it blocks until a
        // request has been served. Call it after the export.
        m_thread.join();
        // Joining a thread twice throws, so an empty one takes its place for the destructor to
        // join.
        m_thread = std::thread([] {});
        return m_request;
    }

  private:
    void serve() {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        char buffer[4096];
        while (true) {
            // Reads until the blank line and the whole announced body have arrived. The 16 skips
            // "Content-Length: " and the 4 the blank line: with the headers ending at offset 100
            // and a length of 50, 154 bytes are needed.
            const auto end = m_request.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = m_request.find("Content-Length: ");
                const std::size_t length =
                    at == std::string::npos ? 0 : std::stoul(m_request.substr(at + 16));
                if (m_request.size() >= end + 4 + length) {
                    break;
                }
            }
            const auto n = ::read(client, buffer, sizeof buffer);
            // A closed connection or a read error ends the loop, and the request keeps whatever
            // came before.
            if (n <= 0) {
                break;
            }
            m_request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string reply =
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] auto written = ::write(client, reply.data(), reply.size());
        ::close(client);
    }

    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::string m_request;
};

} // namespace

TEST(MetricExport, FieldEncodings) {
    std::string resource;
    // 0a is field 1 with a length, (1 << 3) | 2. The 0x13 counts 19 bytes: 10 for the key
    // "provider" with its two-byte header and 9 for the value, which wraps "codex" once more.
    qi::encode_protobuf_field(resource, 1, qi::encode_string_key_value("provider", "codex"));
    EXPECT_EQ(hex(resource), "0a 13 0a 08 70 72 6f 76 69 64 65 72 12 07 0a 05 63 6f 64 65 78");

    std::string empty;
    qi::encode_protobuf_field(empty, 3, "");
    // An empty field is still written, as its tag and a zero length, and is not dropped.
    EXPECT_EQ(hex(empty), "1a 00");

    std::string long_field;
    qi::encode_protobuf_field(long_field, 2, std::string(300, 'x'));
    // 300 is 2 * 128 + 44, so the length takes two bytes: 44 with the continuation bit is ac, then
    // 02. With the tag that makes 303 bytes in all.
    EXPECT_EQ(hex(long_field.substr(0, 3)), "12 ac 02");
    EXPECT_EQ(long_field.size(), 303U);

    const qi::GaugeMetric fraction{"g", "d", "%", {}, 12.5};
    const std::string encoded = qi::encode_gauge_metric(fraction, 0x0102030405060708ULL);
    // ... data point: time (0x19, little-endian) then the double (0x21).
    EXPECT_NE(hex(encoded).find("19 08 07 06 05 04 03 02 01 21 00 00 00 00 00 00 29 40"),
              std::string::npos)
        << hex(encoded);
    // The type of the value picks the field: a double goes to field 4 (0x21) and an integer to
    // field 6 (0x31). -2 is written as eight little-endian two's complement bytes.
    const qi::GaugeMetric whole{"g", "d", "%", {}, std::int64_t{-2}};
    EXPECT_NE(hex(qi::encode_gauge_metric(whole, 0)).find("31 fe ff ff ff ff ff ff ff"),
              std::string::npos);

    EXPECT_EQ(qi::data_point_time(1'800'000'000), 1'800'000'000'000'000'000ULL);
    // The largest number of seconds whose nanoseconds still fit in 64 bits. One second more would
    // overflow, so the result stops at UINT64_MAX and does not wrap to an early time.
    EXPECT_EQ(qi::data_point_time(18'446'744'073), 18'446'744'073'000'000'000ULL);
    EXPECT_EQ(qi::data_point_time(18'446'744'074), UINT64_MAX);
}

TEST(MetricExport, UrlRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://h.test/base/otel/v1/metrics/", "https://h.test/base/v1/write/otel-metrics"},
        {"https://h.test/base/v1/write/otel-metrics", "https://h.test/base/v1/write/otel-metrics"},
        {"https://h.test/", "https://h.test/v1/write/otel-metrics"},
        {"https://h.test", "https://h.test/v1/write/otel-metrics"},
        {"http://h.test:8080/x?q=1#frag", "http://h.test:8080/x/v1/write/otel-metrics"},
        {"https://h.test/a/v1/write/otel-metrics/otel/v1/metrics",
         "https://h.test/a/v1/write/otel-metrics"},
        {"https://h.test/a/otel/v1/metrics/otel/v1/metrics",
         "https://h.test/a/otel/v1/metrics/v1/write/otel-metrics"},
        {"https://user:pw@h.test//", "https://user:pw@h.test/v1/write/otel-metrics"},
        {" HTTPS://H.test:443/a/../b\\otel/v1/\tmetrics ",
         "https://h.test/b/v1/write/otel-metrics"},
        {"http://0x7f.1:80/", "http://127.0.0.1/v1/write/otel-metrics"},
        {"https://b\u00fccher.example/x", "https://xn--bcher-kva.example/x/v1/write/otel-metrics"},
        {"https:///h.test/x", "https://h.test/x/v1/write/otel-metrics"},
        {"https://h.test:99999/", "The Data Endpoint is not a valid HTTP or HTTPS URL."},
        {"ftp://h.test/", "The Data Endpoint is not a valid HTTP or HTTPS URL."},
        {"not a url", "The Data Endpoint is not a valid HTTP or HTTPS URL."},
        {"", "The Data Endpoint is not a valid HTTP or HTTPS URL."},
    };
    for (const auto& [endpoint, expected] : cases) {
        auto url = qi::export_url(endpoint);
        EXPECT_EQ(url ? *url : url.error(), expected) << endpoint;
    }
}

TEST(MetricExport, BodyDecodesWithRealDecoders) {
    Endpoint endpoint(200, "");
    ExportFixture ex(endpoint.server.ca_file());
    ex.token("tok-123");
    auto done = qi::export_basic_metrics(
        *ex.state, record_for(endpoint.server.base_url() + "/base/otel/v1/metrics"),
        snapshots_reply(), k_now);
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(endpoint.seen.count(), 1U);
    EXPECT_EQ(endpoint.seen.paths[0], "/base/v1/write/otel-metrics");
    EXPECT_EQ(endpoint.seen.tokens[0], "tok-123");
    const std::string& body = endpoint.seen.bodies[0];
    // The raw decoding shows field numbers without a schema, and the JSON one reads the same bytes
    // as OTLP. Together they catch a wrong number as well as a wrong meaning.
    expect_golden("snapshots_reply.decode_raw.txt", qi::testing::decode_raw(body));
    expect_golden("snapshots_reply.otlp.json", qi::testing::decode_otlp_json(body));

    const auto payload = json::parse(read_text(k_fixtures / "metrics/codex_usage_payload.json"));
    // Building batches does not look at the endpoint, so an empty one will do. This payload is
    // encoded directly and never sent.
    auto batches = qi::build_metric_batches(payload, record_for(""), k_now);
    ASSERT_TRUE(batches);
    expect_golden("codex_usage_payload.otlp.json",
                  qi::testing::decode_otlp_json(
                      qi::encode_export_request(*batches, qi::data_point_time(k_now))));
}

TEST(MetricExport, SaturatedTimeDecodes) {
    const std::vector<qi::MetricBatch> batches = {
        {{{"service.name", "quenfold"}},
         {{"quenfold.collector.up", "d", "1", {}, std::int64_t{1}}}}};
    // UINT64_MAX seconds saturates to UINT64_MAX nanoseconds. Protobuf's JSON form writes 64-bit
    // integers as strings, hence the quoted number below.
    const std::string body = qi::encode_export_request(batches, qi::data_point_time(UINT64_MAX));
    const json decoded = json::parse(qi::testing::decode_otlp_json(body));
    EXPECT_EQ(decoded.at(json::json_pointer(
                  "/resourceMetrics/0/scopeMetrics/0/metrics/0/gauge/dataPoints/0/timeUnixNano")),
              "18446744073709551615");
    EXPECT_EQ(decoded.at(json::json_pointer("/resourceMetrics/0/scopeMetrics/0/scope/name")),
              "app.quenfold.basic-collection");
}

TEST(MetricExport, HeadersInOrderAsSent) {
    RawEndpoint endpoint;
    qi::testing::Fixture fx;
    auto state = fx.state();
    // An empty token is stored on purpose: the file exists, so the export goes ahead, which a
    // missing file would prevent.
    ASSERT_TRUE(qi::write_stored_token(*state, ""));
    auto done = qi::export_basic_metrics(*state, record_for(endpoint.url() + "/otel/v1/metrics"),
                                         snapshots_reply(), k_now);
    ASSERT_TRUE(done) << done.error();
    const std::string request = endpoint.request();
    EXPECT_TRUE(request.starts_with("POST /v1/write/otel-metrics HTTP/1.1\r\n")) << request;
    std::vector<std::string> ours;
    // Only the header part is split, because the body is binary. getline cuts at the line feed, so
    // each line keeps its "\r" and the expected texts end in one.
    std::istringstream lines(request.substr(0, request.find("\r\n\r\n")));
    for (std::string line; std::getline(lines, line);) {
        // Keeps only the headers whose order matters here. Others that the HTTP client adds, such
        // as Host, are skipped.
        for (const char* name : {"Content-Type:", "Accept:", "To-Headless:", "X-Token:"}) {
            if (line.starts_with(name)) {
                ours.push_back(line);
            }
        }
    }
    // An empty token file sends an empty X-Token.
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/x-protobuf\r",
                                              "Accept: application/x-protobuf\r",
                                              "To-Headless: true\r", "X-Token:\r"}));
}

TEST(MetricExport, StatusAndBodyTexts) {
    const std::string token = "s3cr3t-token";
    const std::string long_body(10'000, 'z');
    struct Case {
        int status;
        std::string body;
        std::string expected; // empty: success
    };
    const std::vector<Case> cases = {
        {204, "", ""},
        {200, "ignored", ""},
        {401, "  Invalid token\n\t  for user Dana  \n",
         "The Data Endpoint returned HTTP 401: Invalid token for user Dana"},
        {500, "", "The Data Endpoint returned HTTP 500."},
        {500, " \n\t ", "The Data Endpoint returned HTTP 500."},
        {403, "token " + token + " rejected",
         "The Data Endpoint returned HTTP 403: token "
         "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022 rejected"},
        {413, long_body, "The Data Endpoint returned HTTP 413: " + long_body.substr(0, 240)},
        {502,
         std::string(230, 'a') +
             " \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "The Data Endpoint returned HTTP 502: " + std::string(230, 'a') +
             " \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Endpoint endpoint(c.status, c.body);
        ExportFixture ex(endpoint.server.ca_file());
        ex.token(token);
        auto done = qi::export_basic_metrics(*ex.state, record_for(endpoint.server.base_url()),
                                             snapshots_reply(), k_now);
        // Exactly one request arrives for each status, so a 500 or 502 is not tried again.
        EXPECT_EQ(endpoint.seen.count(), 1U);
        if (c.expected.empty()) {
            EXPECT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.expected);
        }
    }
}

// The checks run in a fixed order: token file, endpoint, agent selection, then sending. Each call
// below gets past one check more than the call before it.
TEST(MetricExport, FailuresBeforeSending) {
    Endpoint endpoint(204, "");
    ExportFixture ex(endpoint.server.ca_file());
    const std::string url = endpoint.server.base_url();
    // No token file comes first, even before a bad endpoint.
    auto missing = qi::export_basic_metrics(*ex.state, record_for("ftp://h.test/"), json(), k_now);
    EXPECT_EQ(missing.error(), "The X-Token is missing.");

    // The line break is stored as given. It does no harm to the next two calls, which fail before
    // a header is built.
    ex.token("tok\n");
    auto bad_url = qi::export_basic_metrics(*ex.state, record_for("ftp://h.test/"), json(), k_now);
    EXPECT_EQ(bad_url.error(), "The Data Endpoint is not a valid HTTP or HTTPS URL.");

    auto record = record_for(url);
    // Marks the empty selection as a real choice of no agents.
    record.basic_provider_selection_initialized = true;
    auto unselected = qi::export_basic_metrics(*ex.state, record, snapshots_reply(), k_now);
    EXPECT_EQ(unselected.error(), "Select at least one Agent for basic collection.");

    // A token ending in a line break cannot be a header value: the client refuses to send.
    auto header = qi::export_basic_metrics(*ex.state, record_for(url), snapshots_reply(), k_now);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), "invalid HTTP header value for X-Token");
    // Covers all the calls above: none of them reached the server.
    EXPECT_EQ(endpoint.seen.count(), 0U);
}

TEST(MetricExport, TransportFailureIsMaskedAndUntrusted) {
    Endpoint endpoint(204, "");
    qi::testing::Fixture fx;
    auto state = fx.state(); // the throw-away CA is not trusted here
    // The token equals the loopback address, so a transport error that named the address would
    // have to mask it. The check below looks for the bare text.
    ASSERT_TRUE(qi::write_stored_token(*state, "127.0.0.1"));
    auto done = qi::export_basic_metrics(*state, record_for(endpoint.server.base_url()),
                                         snapshots_reply(), k_now);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().find("127.0.0.1"), std::string::npos) << done.error();
    // The TLS handshake fails before any HTTP data is exchanged, so the token is not sent to a
    // server without a trusted certificate.
    EXPECT_EQ(endpoint.seen.count(), 0U);
}
