/*
 * Turns metric batches into plain text, in the order given, for comparison with golden files and
 * single expected lines. The layout is part of what those tests compare, so changing it means
 * renewing both.
 */
#pragma once

#include <quenfold/integration/metrics.hpp>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

namespace quenfold::integration::testing {

// A readable form of batches: one line per resource attribute and per gauge, the gauge's unit
// and description on the line after it.
inline std::string dump_batches(const std::vector<MetricBatch>& batches) {
    std::string out;
    int n = 0;
    for (const auto& batch : batches) {
        out += "batch " + std::to_string(++n) + "\n";
        for (const auto& [key, value] : batch.resource_attributes) {
            out += "  resource " + key + "=" + value + "\n";
        }
        for (const auto& gauge : batch.gauges) {
            out += "  " + gauge.name + " = ";
            // The type is spelled out, so 40 as an integer and 40 as a double give different
            // lines.
            if (const auto* whole = std::get_if<std::int64_t>(&gauge.value)) {
                out += "int " + std::to_string(*whole);
            } else {
                char buffer[64];
                // 17 significant digits tell any two different doubles apart, while 12.5 still
                // prints as 12.5.
                std::snprintf(buffer, sizeof buffer, "double %.17g", std::get<double>(gauge.value));
                out += buffer;
            }
            out += " {";
            for (std::size_t i = 0; i < gauge.attributes.size(); ++i) {
                out += (i > 0 ? ", " : "") + gauge.attributes[i].first + "=" +
                       gauge.attributes[i].second;
            }
            out += "}\n    unit=" + gauge.unit + " \"" + gauge.description + "\"\n";
        }
    }
    return out;
}

} // namespace quenfold::integration::testing
