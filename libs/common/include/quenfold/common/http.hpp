#pragma once

#include <quenfold/common/env.hpp>
#include <quenfold/common/result.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenfold::common {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body; // sent when non-empty or when the method is not GET/HEAD
    std::chrono::milliseconds timeout{30000};         // whole transfer
    std::chrono::milliseconds connect_timeout{10000}; // TCP + TLS handshake
    bool follow_redirects = false;
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    // Only https:// is allowed, also for redirects.
    bool https_only = false;
    // Trust exactly this CA bundle instead of the system store / SSL_CERT_*.
    std::optional<std::filesystem::path> ca_file;
    // Fails with Timeout when no byte arrives for this long (the wait for the head included);
    // zero: no such limit. A zero `timeout` puts no limit on the whole transfer.
    std::chrono::milliseconds stall_timeout{0};
};

struct HttpResponse;

// Streaming: the body is handed over as it arrives instead of being collected (max_body_bytes
// does not apply). `on_head` gets the final response without body before the first chunk, or
// after the transfer when the body is empty; `on_chunk` gets each piece in order (at most
// 64 KiB). Returning false from either ends the transfer at once with a Transport error; the
// caller keeps its own reason.
struct HttpStreamHandlers {
    std::function<bool(const HttpResponse& head)> on_head;
    std::function<bool(std::string_view chunk)> on_chunk;
};

struct HttpResponse {
    long status = 0;
    std::string reason;              // reason phrase of the final status line, may be empty
    std::vector<HttpHeader> headers; // of the final response, in order received
    std::string body;

    // First header with this name (ASCII case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
    InvalidUrl,
    InvalidHeader,
    Connect,
    Tls,
    Timeout,
    BodyTooLarge,
    Transport
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transport;
    std::string message;
};

// Blocking HTTP(S) client over libcurl. TLS peers are verified against the
// system store, SSL_CERT_FILE / SSL_CERT_DIR, or the request's ca_file. Proxies
// come from HTTPS_PROXY / HTTP_PROXY / ALL_PROXY / NO_PROXY (either case) of the
// injected environment only. A non-2xx status is a response, not an error.
// send() may be called from any thread except the GTK main thread; one client
// may be shared between threads.
class HttpClient {
  public:
    explicit HttpClient(Environment env = Environment::current());

    // Fails with InvalidHeader (before connecting) when a header name or value
    // holds a control character other than tab, with InvalidUrl for a URL that
    // does not parse or is not http(s) (https only when asked), BodyTooLarge once
    // the body passes max_body_bytes, Timeout, Connect, Tls or Transport.
    [[nodiscard]] Result<HttpResponse, HttpError> send(const HttpRequest& request) const;
    // Same rules; the returned response has an empty body.
    [[nodiscard]] Result<HttpResponse, HttpError>
    send_streaming(const HttpRequest& request, const HttpStreamHandlers& handlers) const;

  private:
    [[nodiscard]] Result<HttpResponse, HttpError> perform(const HttpRequest& request,
                                                          const HttpStreamHandlers* stream) const;

    Environment m_env;
};

// One line of a response head as libcurl hands it over, line end included: a status line
// ("HTTP/...") starts the head afresh, so an interim or redirected response leaves nothing
// behind, and keeps its reason phrase; a "name: value" line adds a header, its value trimmed
// of spaces and tabs. Other lines are skipped. The status code is libcurl's. Pure.
void read_response_head_line(HttpResponse& head, std::string_view line);

// True when the text is fit for a header name (token characters) / value (no
// CR, LF, NUL or other control characters except tab, no DEL).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// The standard reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string_view http_reason_phrase(long status);

} // namespace quenfold::common
