/*
 * Splits a URL into its parts through libcurl's URL API and judges whether a host is the local
 * machine. loopback_https_override ties the two together: it takes a value from the environment,
 * parses it, and hands the value back when the scheme, host and remaining parts meet its
 * conditions. Nothing is shared between calls; the libcurl handle lives for one parse.
 */
#include <quenfold/common/url.hpp>

#include <charconv>
#include <curl/curl.h>
#include <memory>

namespace quenfold::common {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl allocates the string it returns, so it is copied and then released with curl_free. A
// part the URL lacks and a failed lookup both give nullopt.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
}

} // namespace

// A port given in the URL wins; 0 means the scheme has no default known here.
std::uint16_t Url::effective_port() const {
    if (port) {
        return *port;
    }
    if (scheme == "https") {
        return 443;
    }
    if (scheme == "http") {
        return 80;
    }
    return 0;
}

Result<Url, std::string> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) {
        return unexpected(std::string("out of memory"));
    }
    // libcurl needs a NUL-terminated string, which a string_view does not promise.
    const std::string owned(text);
    const CURLUcode rc =
        curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        return unexpected(std::string(curl_url_strerror(rc)));
    }
    Url url;
    url.scheme = part(handle.get(), CURLUPART_SCHEME).value_or("");
    url.host = part(handle.get(), CURLUPART_HOST).value_or("");
    if (auto port = part(handle.get(), CURLUPART_PORT)) {
        std::uint16_t value = 0;
        std::from_chars(port->data(), port->data() + port->size(), value);
        url.port = value;
    }
    url.path = part(handle.get(), CURLUPART_PATH).value_or("/");
    url.query = part(handle.get(), CURLUPART_QUERY);
    url.fragment = part(handle.get(), CURLUPART_FRAGMENT);
    url.user = part(handle.get(), CURLUPART_USER).value_or("");
    url.password = part(handle.get(), CURLUPART_PASSWORD).value_or("");
    return url;
}

std::optional<std::string> loopback_https_override(const Environment& env,
                                                   std::string_view variable) {
    auto value = env.get_non_empty(variable);
    if (!value) {
        return std::nullopt;
    }
    auto url = parse_url(*value);
    if (!url || url->scheme != "https" || !is_loopback_host(url->host) || !url->user.empty() ||
        !url->password.empty() || url->query || url->fragment) {
        return std::nullopt;
    }
    std::string base = *value;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

bool is_loopback_host(std::string_view host) {
    // An IPv6 host from libcurl keeps its brackets, so "[::1]" is reduced to "::1" first.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost" || host == "::1") {
        return true;
    }
    // 127.0.0.0/8 in dotted-quad form.
    if (!host.starts_with("127.")) {
        return false;
    }
    int parts = 0;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing dot yields an empty last piece, which is refused:
    // "127.0.0.1." fails.
    while (start <= host.size()) {
        const auto dot = host.find('.', start);
        const auto piece = host.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                            : dot - start);
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || ec != std::errc() || ptr != piece.data() + piece.size() ||
            value > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // Short forms such as "127.1" have two pieces and are refused.
    return parts == 4;
}

} // namespace quenfold::common
