// Prints how long building the metric batches and encoding the export request takes for one
// snapshots reply with three providers. Usage: export-bench [iterations]
#include <quenfold/integration/export.hpp>
#include <quenfold/integration/metrics.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qi = quenfold::integration;
using nlohmann::json;

namespace {

// A fixed time instead of the clock gives every run the same input and so the same request size.
constexpr std::uint64_t k_now = 1'800'000'000;

// Builds one provider entry with account, quotas, credits and thirty days of token usage filled
// in. The entries differ only in provider id and display name, so each has the same number of
// values to turn into metrics.
json snapshot(const char* provider, const char* name) {
    // Shared by account, quotas and credits; token usage carries its own, with another source.
    const json provenance = {{"source", "app_server"},
                             {"scope", "account"},
                             {"quality", "authoritative"},
                             {"observedAt", k_now - 5}};
    json daily = json::array();
    for (int day = 1; day <= 30; ++day) {
        char date[16];
        // A date takes ten characters and the terminator, so it fits into the buffer.
        std::snprintf(date, sizeof date, "2027-01-%02d", day);
        // Rises from 1000 to 30000 tokens, which agrees with the peakDaily value below.
        daily.push_back({{"startDate", date}, {"tokens", 1000 * day}});
    }
    return {
        {"providerId", provider},
        {"instanceId", "default"},
        {"displayName", name},
        {"collectedAt", k_now - 5},
        {"account",
         {{"value",
           {{"accountId", "acct"},
            {"userId", "user"},
            {"accountType", "chatgpt_plus_account"},
            {"email", "dev@example.test"},
            {"planType", "plus"},
            {"planSource", "usage_api"},
            {"planStatus", "current"},
            {"planObservedAt", k_now - 5}}},
          {"provenance", provenance}}},
        {"quotas",
         {{"value", json::array({{{"role", "primary"},
                                  {"usedPercent", 12.5},
                                  {"resetsAt", k_now + 3600},
                                  {"durationMinutes", 300}},
                                 {{"role", "secondary"},
                                  {"usedPercent", 40},
                                  {"resetsAt", k_now + 86400},
                                  {"durationMinutes", 10080}}})},
          {"provenance", provenance}}},
        {"credits",
         {{"value",
           {{"balance", 25.5}, {"available", true}, {"unlimited", false}, {"resetAvailable", 1}}},
          {"provenance", provenance}}},
        {"tokenUsage",
         {{"value", {{"daily", daily}, {"lifetime", 900000}, {"peakDaily", 30000}}},
          {"provenance",
           {{"source", "profile_api"},
            {"scope", "account"},
            {"quality", "authoritative"},
            {"observedAt", k_now - 5}}}}},
        {"tokenUsageStatus", {{"available", true}, {"lastSuccessAt", k_now - 5}}}};
}

} // namespace

int main(int argc, char** argv) {
    // Zero, negative or non-numeric arguments become 1. At least one sample is needed, because the
    // percentile lookup below subtracts one from the unsigned sample count.
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const json reply = {{"snapshots", json::array({snapshot("codex", "Codex"),
                                                   snapshot("claude_code", "Claude Code"),
                                                   snapshot("workbuddy", "WorkBuddy")})}};
    qi::StoredIntegration record;
    record.user_id = "u-1";
    record.user_name = "Dana";

    std::vector<double> micros;
    // Reserved up front so that storing samples does not reallocate during the loop.
    micros.reserve(static_cast<std::size_t>(iterations));
    std::size_t bytes = 0;
    std::size_t gauges = 0;
    for (int i = 0; i < iterations; ++i) {
        // The interval covers building the batches and encoding them. The reply and the record are
        // made once outside it and are not counted.
        const auto start = std::chrono::steady_clock::now();
        auto batches = qi::build_metric_batches(reply, record, k_now);
        const std::string body = qi::encode_export_request(*batches, qi::data_point_time(k_now));
        const auto end = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        bytes = body.size();
        // Reset each time, so the printed number is the gauges of one request and not the sum over
        // all runs.
        gauges = 0;
        for (const auto& batch : *batches) {
            gauges += batch.gauges.size();
        }
    }
    std::sort(micros.begin(), micros.end());
    // Picks a sample from the sorted list by rounding the position down, without interpolating.
    // With 2000 runs the median is index 999 and p95 index 1899.
    const auto at = [&](double q) {
        return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    std::printf("build + encode, 3 providers, %zu gauges, %zu bytes, %d runs\n", gauges, bytes,
                iterations);
    // The target is only printed for comparison; a slower result does not change the exit code.
    std::printf("median %.1f us, p95 %.1f us, max %.1f us (target < 1000 us)\n", at(0.5), at(0.95),
                micros.back());
    return 0;
}
