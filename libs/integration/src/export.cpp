/*
 * Exports usage metrics by hand-encoding them as an OpenTelemetry protobuf request and posting it
 * to the record's endpoint. Messages are built from the inside out: a nested message is finished
 * as its own string first, because its length has to stand before its bytes. export_basic_metrics
 * obtains the token, the address and the batches in that order and sends nothing unless all three
 * succeed. Its response handlers fill a status and an error text that it reads after the transfer,
 * and the token is masked in whatever failure text comes back.
 */
#include <quenfold/integration/export.hpp>

#include <quenfold/common/http.hpp>
#include <quenfold/common/utf8.hpp>
#include <quenfold/common/web_url.hpp>

#include "text.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace quenfold::integration {

namespace {

// export_url strips both paths from the end of an endpoint and then appends this one, so a base
// address and a full ingest address lead to the same URL.
constexpr std::string_view k_export_path = "/v1/write/otel-metrics";
constexpr std::string_view k_otel_path = "/otel/v1/metrics";
constexpr std::size_t k_detail_chars = 240;
// Far more than the detail needs; an error page beyond it is cut, not an error of its own.
constexpr std::size_t k_max_error_body = 1024 * 1024;

// The tag is one byte, field number times 8 plus wire type 1, so field 3 gives 25; this holds for
// field numbers up to 15. Shifting writes the lowest byte first whatever the byte order of the
// machine.
void encode_fixed64(std::string& buffer, unsigned field_number, std::uint64_t value) {
    buffer.push_back(static_cast<char>(field_number * 8 + 1));
    for (int i = 0; i < 8; ++i) {
        buffer.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

bool strip_suffix(std::string& text, std::string_view suffix) {
    if (!text.ends_with(suffix)) {
        return false;
    }
    text.resize(text.size() - suffix.size());
    return true;
}

// One batch becomes one resource with a single scope; its gauges all carry the same time.
std::string encode_resource_metrics(const MetricBatch& batch, std::uint64_t time) {
    std::string resource;
    for (const auto& [key, value] : batch.resource_attributes) {
        encode_protobuf_field(resource, 1, encode_string_key_value(key, value));
    }
    std::string scope;
    encode_protobuf_field(scope, 1, k_scope_name);
    std::string scope_metrics;
    encode_protobuf_field(scope_metrics, 1, scope);
    for (const auto& gauge : batch.gauges) {
        encode_protobuf_field(scope_metrics, 2, encode_gauge_metric(gauge, time));
    }
    std::string out;
    encode_protobuf_field(out, 1, resource);
    encode_protobuf_field(out, 2, scope_metrics);
    return out;
}

// Returns the end of a sentence the caller has begun: "." for a blank body, otherwise ": " and the
// page's text on one line.
std::string error_detail(std::string_view body, std::string_view token) {
    std::string collapsed;
    for (const auto& word : text::split_white_space(common::lossy_utf8(body))) {
        collapsed += (collapsed.empty() ? "" : " ") + word;
    }
    if (collapsed.empty()) {
        return ".";
    }
    // Masking comes before cutting: a token lying across the cut would otherwise lose its tail, no
    // longer match, and leave its first characters in the message.
    const std::string masked = mask_token(collapsed, token);
    return ": " + std::string(common::first_chars(masked, k_detail_chars));
}

} // namespace

std::string mask_token(std::string_view text, std::string_view token) {
    // The parameter `text` does not hide the namespace here, since lookup before :: considers only
    // namespaces and types.
    return text::mask_token(text, token);
}

// Writes a length-delimited field (wire type 2), used for strings and nested messages alike. The
// length is a varint, seven bits per byte with the low ones first and the high bit meaning more
// follow: 300 becomes 0xAC 0x02. Empty input still writes the tag and a zero length.
void encode_protobuf_field(std::string& buffer, unsigned field_number, std::string_view bytes) {
    buffer.push_back(static_cast<char>(field_number * 8 + 2));
    std::uint64_t length = bytes.size();
    while (length >= 0x80) {
        buffer.push_back(static_cast<char>((length & 0x7f) | 0x80));
        length >>= 7;
    }
    buffer.push_back(static_cast<char>(length));
    buffer.append(bytes);
}

std::string encode_string_key_value(std::string_view key, std::string_view text) {
    std::string any_value;
    encode_protobuf_field(any_value, 1, text);
    std::string out;
    encode_protobuf_field(out, 1, key);
    encode_protobuf_field(out, 2, any_value);
    return out;
}

std::string encode_gauge_metric(const GaugeMetric& gauge, std::uint64_t time_unix_nano) {
    std::string point;
    for (const auto& [key, value] : gauge.attributes) {
        // Attributes may precede the lower field numbers because protobuf readers go by the tag,
        // not by position.
        encode_protobuf_field(point, 7, encode_string_key_value(key, value));
    }
    encode_fixed64(point, 3, time_unix_nano);
    // A whole number goes to the integer field with its bits unchanged, so -1 is sent as eight
    // 0xff bytes; a double goes to field 4 as its bit pattern. Exactly one of the two is written.
    if (const auto* whole = std::get_if<std::int64_t>(&gauge.value)) {
        encode_fixed64(point, 6, static_cast<std::uint64_t>(*whole));
    } else {
        encode_fixed64(point, 4, std::bit_cast<std::uint64_t>(std::get<double>(gauge.value)));
    }
    std::string gauge_message;
    encode_protobuf_field(gauge_message, 1, point);
    std::string out;
    encode_protobuf_field(out, 1, gauge.name);
    encode_protobuf_field(out, 2, gauge.description);
    encode_protobuf_field(out, 3, gauge.unit);
    encode_protobuf_field(out, 5, gauge_message);
    return out;
}

std::string encode_export_request(const std::vector<MetricBatch>& batches,
                                  std::uint64_t time_unix_nano) {
    std::string out;
    for (const auto& batch : batches) {
        // Repeating field 1 is how protobuf spells a list; no batches give an empty string, which
        // is a valid empty message.
        encode_protobuf_field(out, 1, encode_resource_metrics(batch, time_unix_nano));
    }
    return out;
}

std::uint64_t data_point_time(std::uint64_t collection_time) {
    constexpr std::uint64_t k_nanos = 1'000'000'000;
    // Saturates instead of wrapping round: 18446744073 seconds is the last value whose nanoseconds
    // fit in 64 bits.
    if (collection_time > std::numeric_limits<std::uint64_t>::max() / k_nanos) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return collection_time * k_nanos;
}

Result<std::string> export_url(std::string_view endpoint) {
    // Parsed as a browser would; the parser accepts only http and https, always with a host.
    auto parsed = common::parse_web_url(endpoint);
    if (!parsed || parsed->host.empty()) {
        return common::unexpected(std::string(k_invalid_endpoint));
    }
    std::string path = parsed->path;
    // Slashes go first, or the suffixes would not match: "/api/otel/v1/metrics/" becomes "/api"
    // and ends up as "/api/v1/write/otel-metrics".
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    strip_suffix(path, k_otel_path);
    strip_suffix(path, k_export_path);
    std::string url = parsed->scheme + "://";
    if (!parsed->username.empty() || !parsed->password.empty()) {
        url += parsed->username;
        if (!parsed->password.empty()) {
            url += ":" + parsed->password;
        }
        url += "@";
    }
    url += parsed->host;
    if (parsed->port) {
        url += ":" + std::to_string(*parsed->port);
    }
    return url + path + std::string(k_export_path);
}

Result<void> export_basic_metrics(const ServiceIntegrationState& state,
                                  const StoredIntegration& record, const nlohmann::json& usage,
                                  std::uint64_t collection_time) {
    QF_TRY_ASSIGN(const std::string token, required_token(state));
    QF_TRY_ASSIGN(auto url, export_url(record.endpoint));
    QF_TRY_ASSIGN(auto batches, build_metric_batches(usage, record, collection_time));

    common::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/x-protobuf"},
                       {"Accept", "application/x-protobuf"},
                       {"To-Headless", "true"},
                       {"X-Token", token}};
    request.body = encode_export_request(batches, data_point_time(collection_time));
    request.timeout = k_export_timeout;

    const common::HttpClient client(state.env);
    long status = 0;
    std::string body;
    common::HttpStreamHandlers handlers;
    handlers.on_head = [&](const common::HttpResponse& head) {
        status = head.status;
        return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        // A success's body is never read; an error page only as far as the detail can use.
        if ((status < 200 || status > 299) && body.size() < k_max_error_body) {
            // The condition above keeps the subtraction from going below zero, and a chunk that
            // crosses the limit is kept up to it.
            body.append(chunk.substr(0, k_max_error_body - body.size()));
        }
        return true;
    };
    auto sent = client.send_streaming(request, handlers);
    if (!sent) {
        return common::unexpected(mask_token(sent.error().message, token));
    }
    status = sent->status;
    if (status >= 200 && status <= 299) {
        return {};
    }
    return common::unexpected("The Data Endpoint returned HTTP " + std::to_string(status) +
                              error_detail(body, token));
}

} // namespace quenfold::integration
