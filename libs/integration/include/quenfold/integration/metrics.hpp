#pragma once

// The gauges basic collection reports: one batch (one OTLP resource) per provider snapshot of an
// engine snapshots reply, or a single batch from a Codex usage payload. Pure: no clock, file,
// lock or network.

#include <quenfold/integration/state.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quenfold::integration {

inline constexpr std::string_view k_select_basic_agent =
    "Select at least one Agent for basic collection.";
inline constexpr std::string_view k_no_selected_agent_data =
    "No selected Agent data is available yet.";

using Attributes = std::vector<std::pair<std::string, std::string>>;

// One gauge with its single data point.
struct GaugeMetric {
    std::string name;
    std::string description;
    std::string unit;
    Attributes attributes;
    std::variant<std::int64_t, double> value;

    bool operator==(const GaugeMetric&) const = default;
};

// The content of one OTLP resource.
struct MetricBatch {
    Attributes resource_attributes;
    std::vector<GaugeMetric> gauges;

    bool operator==(const MetricBatch&) const = default;
};

// The batches of one export, never empty, or one of the two selection texts above.
[[nodiscard]] Result<std::vector<MetricBatch>> build_metric_batches(const nlohmann::json& usage,
                                                                    const StoredIntegration& record,
                                                                    std::uint64_t collection_time);

// One provider snapshot of an engine snapshots reply.
MetricBatch build_metric_batch(const nlohmann::json& snapshot, std::uint64_t collection_time,
                               const std::string& user_id, const std::string& user_name);

// A Codex usage payload as the Codex provider answers "usage.refresh".
MetricBatch build_codex_payload_batch(const nlohmann::json& payload, std::uint64_t collection_time,
                                      const std::string& user_id, const std::string& user_name);

// The account-type label: "_" as blanks, a trailing " account" dropped, a few fixed names, else
// every word capitalised.
std::string display_name_from_id(const std::string* text, std::string_view fallback);

} // namespace quenfold::integration
