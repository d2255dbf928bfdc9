#pragma once

// The export of basic collection: the metric batches of one cycle as an OTLP
// ExportMetricsServiceRequest in protobuf, posted to the user's data endpoint.

#include <quenfold/integration/metrics.hpp>
#include <quenfold/integration/state.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenfold::integration {

inline constexpr std::string_view k_invalid_endpoint =
    "The Data Endpoint is not a valid HTTP or HTTPS URL.";
inline constexpr std::string_view k_scope_name = "app.quenfold.basic-collection";
inline constexpr std::chrono::seconds k_export_timeout{30};

// Every occurrence of the token (ASCII case ignored) as eight bullets; an empty token changes
// nothing.
std::string mask_token(std::string_view text, std::string_view token);

// Appends one length-delimited field (field numbers below 16).
void encode_protobuf_field(std::string& buffer, unsigned field_number, std::string_view bytes);
// One KeyValue with a string AnyValue.
std::string encode_string_key_value(std::string_view key, std::string_view text);
// One Metric holding a Gauge with a single NumberDataPoint at `time_unix_nano`.
std::string encode_gauge_metric(const GaugeMetric& gauge, std::uint64_t time_unix_nano);
// The whole request: one ResourceMetrics per batch.
std::string encode_export_request(const std::vector<MetricBatch>& batches,
                                  std::uint64_t time_unix_nano);

// Seconds as nanoseconds, saturating at 2^64-1.
std::uint64_t data_point_time(std::uint64_t collection_time);

// The URL the request goes to: query and fragment dropped, trailing "/" and a trailing
// "/otel/v1/metrics" then "/v1/write/otel-metrics" removed, "/v1/write/otel-metrics" appended.
[[nodiscard]] Result<std::string> export_url(std::string_view endpoint);

// One export: success or a sentence fit to show the user (never the token). Blocks up to the
// 30 s request time-out; call it without holding any lock.
[[nodiscard]] Result<void> export_basic_metrics(const ServiceIntegrationState& state,
                                                const StoredIntegration& record,
                                                const nlohmann::json& usage,
                                                std::uint64_t collection_time);

} // namespace quenfold::integration
