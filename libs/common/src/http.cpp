/*
 * Sends one HTTP request per call through libcurl, either collecting the body up to a limit or
 * handing it to handlers as it arrives. perform checks the request, sets up a fresh handle and
 * runs the transfer, during which the callbacks fill a Transfer on its stack. A callback can only
 * tell libcurl to stop, so it records the reason there, and perform reads those flags before
 * libcurl's own code. The client keeps nothing but its environment, from which proxies and
 * certificate locations are taken.
 */
#include <quenfold/common/ascii.hpp>
#include <quenfold/common/http.hpp>
#include <quenfold/common/url.hpp>

#include <algorithm>
#include <curl/curl.h>
#include <map>
#include <memory>
#include <mutex>

namespace quenfold::common {

namespace {

struct Transfer {
    HttpResponse response;
    std::size_t max_body = 0;
    bool body_too_large = false;
    CURL* easy = nullptr;
    // Null means the body is collected in response; otherwise the handlers receive it.
    const HttpStreamHandlers* stream = nullptr;
    bool head_delivered = false;
    bool aborted = false;
};

// Gives the response head to the receiver once, before the first body bytes or, for an empty body,
// after the transfer. The flag is set before the handler runs, so a refused head is not offered
// again.
bool deliver_head(Transfer& transfer) {
    if (transfer.head_delivered) {
        return true;
    }
    transfer.head_delivered = true;
    long status = 0;
    // The header parser does not store the status, so it is taken from the handle before the
    // handler sees the head.
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    if (transfer.stream->on_head && !transfer.stream->on_head(transfer.response)) {
        transfer.aborted = true;
        return false;
    }
    return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // When streaming, nothing is added to response.body and max_body does not apply.
    if (transfer->stream != nullptr) {
        if (!deliver_head(*transfer)) {
            // Any count other than the one offered makes libcurl end the transfer with a write
            // error.
            return 0;
        }
        if (transfer->stream->on_chunk &&
            !transfer->stream->on_chunk(std::string_view(data, bytes))) {
            transfer->aborted = true;
            return 0;
        }
        return bytes;
    }
    // With a limit of 10 and 8 bytes held, a chunk of 2 fits. A chunk of 3 ends the transfer, and
    // none of it is kept.
    if (transfer->response.body.size() + bytes > transfer->max_body) {
        transfer->body_too_large = true;
        return 0; // aborts the transfer
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    return s;
}

// libcurl passes one complete line per call, including status lines and the blank line that ends
// the head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    read_response_head_line(transfer->response, std::string_view(data, bytes));
    return bytes;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The lower-case name wins. An empty value counts as unset, so the upper-case name is then tried.
std::optional<std::string> proxy_variable(const Environment& env, std::string_view lower,
                                          std::string_view upper) {
    if (auto value = env.get_non_empty(lower)) {
        return value;
    }
    return env.get_non_empty(upper);
}

// Reduces libcurl's codes to the kinds callers tell apart; a code not listed becomes Transport.
HttpErrorKind classify(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return HttpErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpErrorKind::InvalidUrl;
    default:
        return HttpErrorKind::Transport;
    }
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return true;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    // Together with letters and digits this is the HTTP token set, which leaves out spaces, colons
    // and control characters.
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

void read_response_head_line(HttpResponse& head, std::string_view text) {
    const std::string_view line = trim(text);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim or redirected response is replaced.
        head.headers.clear();
        head.reason.clear();
        const auto first = line.find(' ');
        if (first != std::string_view::npos) {
            // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason is "Not
            // Found". "HTTP/2 200" has no second space and leaves the reason empty.
            const auto second = line.find(' ', first + 1);
            if (second != std::string_view::npos) {
                head.reason = std::string(trim(line.substr(second + 1)));
            }
        }
        return;
    }
    const auto colon = line.find(':');
    // The first colon separates, so "Date: 10:20" keeps "10:20" whole. A line without a name is
    // ignored, as is the blank last line, and repeated headers stay separate entries in order of
    // arrival.
    if (colon != std::string_view::npos && colon > 0) {
        head.headers.push_back(
            {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }
}

// An empty name is refused. The request method is checked with this too, since it follows the same
// token rule.
bool is_valid_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
}

// Tabs and bytes from 0x80 up are accepted, and so is an empty value.
bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// When a header is repeated, the first one received is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (ascii_iequals(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

HttpClient::HttpClient(Environment env) : m_env(std::move(env)) {
    // libcurl's global setup must come before any handle is made, and call_once keeps clients
    // built on several threads from running it twice.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
    return perform(request, nullptr);
}

Result<HttpResponse, HttpError>
HttpClient::send_streaming(const HttpRequest& request, const HttpStreamHandlers& handlers) const {
    return perform(request, &handlers);
}

// Validation comes first, so a malformed request fails before a handle exists. An HTTP status such
// as 404 is still a successful Result; only a refused, failed or stopped transfer gives an error.
Result<HttpResponse, HttpError> HttpClient::perform(const HttpRequest& request,
                                                    const HttpStreamHandlers* stream) const {
    // libcurl would put CR/LF in a header on the wire as they are.
    for (const auto& h : request.headers) {
        if (!is_valid_header_name(h.name)) {
            return unexpected(HttpError{HttpErrorKind::InvalidHeader, "invalid HTTP header name"});
        }
        if (!is_valid_header_value(h.value)) {
            return unexpected(
                HttpError{HttpErrorKind::InvalidHeader, "invalid HTTP header value for " + h.name});
        }
    }
    if (request.method.empty() || !is_valid_header_name(request.method)) {
        return unexpected(HttpError{HttpErrorKind::InvalidUrl, "invalid HTTP method"});
    }
    auto url = parse_url(request.url);
    if (!url) {
        return unexpected(HttpError{HttpErrorKind::InvalidUrl, "invalid URL: " + url.error()});
    }
    // https is accepted in either case, and http only when https_only is off.
    if (url->scheme != "https" && (request.https_only || url->scheme != "http")) {
        return unexpected(
            HttpError{HttpErrorKind::InvalidUrl, "URL scheme is not allowed: " + url->scheme});
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return unexpected(HttpError{HttpErrorKind::Transport, "cannot create an HTTP handle"});
    }
    CURL* h = easy.get();
    Transfer transfer;
    transfer.max_body = request.max_body_bytes;
    transfer.easy = h;
    transfer.stream = stream;
    // libcurl writes here during the transfer. It starts empty so that the first byte later tells
    // whether a message was left.
    char error_buffer[CURL_ERROR_SIZE] = {};

    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects get the same list, so an https_only request cannot be led on to plain http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // Covers the whole transfer, connecting included; libcurl takes 0 as no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    if (request.stall_timeout.count() > 0) {
        // Below one byte per second for the whole period: nothing arrived.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // libcurl takes whole seconds here, so 1500 ms becomes 2. Rounding down would turn 400 ms
        // into 0, which switches the check off.
        curl_easy_setopt(
            h, CURLOPT_LOW_SPEED_TIME,
            static_cast<long>(std::max<long long>(
                1, std::chrono::ceil<std::chrono::seconds>(request.stall_timeout).count())));
    }
    if (stream != nullptr) {
        // A larger receive buffer lets on_chunk get bigger pieces in fewer calls.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // The first option checks the certificate chain, the second that the certificate names the
    // host; both are needed.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

    const std::string ca_file = request.ca_file ? request.ca_file->string()
                                                : m_env.get_non_empty("SSL_CERT_FILE").value_or("");
    // A file named by the request replaces both environment settings, so the directory is left out
    // with it.
    const std::string ca_dir =
        request.ca_file ? std::string() : m_env.get_non_empty("SSL_CERT_DIR").value_or("");
    // When neither location is set, libcurl keeps its built-in default.
    if (!ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    }
    if (!ca_dir.empty()) {
        curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
    }

    // Proxies come from the injected environment only; "" stops libcurl from
    // reading the process environment itself.
    std::optional<std::string> proxy = url->scheme == "https"
                                           ? proxy_variable(m_env, "https_proxy", "HTTPS_PROXY")
                                           : proxy_variable(m_env, "http_proxy", "HTTP_PROXY");
    // The general variable counts only when the one for the URL's scheme is missing or empty.
    if (!proxy) {
        proxy = proxy_variable(m_env, "all_proxy", "ALL_PROXY");
    }
    const std::string proxy_text = proxy.value_or("");
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_text.c_str());
    const std::string no_proxy = proxy_variable(m_env, "no_proxy", "NO_PROXY").value_or("");
    if (!no_proxy.empty()) {
        curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    }

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto append = [&](const std::string& line) {
        // The call returns the head of the list, the same pointer once the list has entries.
        // Ownership is therefore released before the reset, which would otherwise free the list it
        // is about to hold.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (const auto& header : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // A name with a colon and no value removes a header libcurl would add itself. Without this,
    // libcurl could ask for "100 Continue" and wait before sending a larger body.
    append("Expect:");
    // libcurl keeps the pointer and does not copy the list, so headers must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "HEAD") {
        // Tells libcurl that no body follows; with just the method name changed it would wait for
        // one.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // The explicit size lets the body contain NUL bytes, where libcurl would otherwise measure
        // it with strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        // The bytes are not copied, so request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") {
            // Setting post fields makes the request a POST, so PUT, DELETE or a GET with a body
            // needs its own name put back.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }

    const CURLcode code = curl_easy_perform(h);
    // Tested before code, which in this case holds only the write error caused by the callback's
    // return value.
    if (transfer.aborted) {
        return unexpected(HttpError{HttpErrorKind::Transport, "transfer ended by the receiver"});
    }
    // A response without body bytes, such as a 204 or the answer to HEAD, never reached on_body,
    // so its head is delivered now.
    if (code == CURLE_OK && stream != nullptr && !deliver_head(transfer)) {
        return unexpected(HttpError{HttpErrorKind::Transport, "transfer ended by the receiver"});
    }
    // This too must precede the test of code, or the limit would be reported as a plain transport
    // error.
    if (transfer.body_too_large) {
        return unexpected(HttpError{HttpErrorKind::BodyTooLarge,
                                    "response body is larger than " +
                                        std::to_string(request.max_body_bytes) + " bytes"});
    }
    if (code != CURLE_OK) {
        // The buffer usually has more detail than the fixed text for the code, which serves when
        // the buffer is empty.
        std::string message = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
        return unexpected(HttpError{classify(code), std::move(message)});
    }
    // After redirects this is the status of the last response. A collected transfer has had no
    // status stored until now.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    // A member of a local is not moved implicitly, so without std::move the whole body would be
    // copied.
    return std::move(transfer.response);
}

std::string_view http_reason_phrase(long status) {
    // Built on the first call and kept. The views refer to string literals, so a returned phrase
    // stays valid for the life of the program.
    static const std::map<long, std::string_view> k_reasons = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto it = k_reasons.find(status);
    // An unlisted status such as 299 gives the placeholder text, so the result is not empty for
    // any number.
    return it == k_reasons.end() ? std::string_view("<unknown status code>") : it->second;
}

} // namespace quenfold::common
