#pragma once

// The collection diagnostics text the settings page shows for basic or enhanced collection.

#include <quenfold/integration/state.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenfold::integration {

struct DiagnosticsInputs {
    std::string kind; // "enhanced", "basic", anything else: the short basic report
    // Gathered by the command only for "basic".
    std::optional<std::string> snapshot_diagnostics;
    std::optional<nlohmann::json> usage_payload;
    // The diagnostic log's redaction of free text (one line, credentials masked, bounded).
    std::function<std::string(std::string_view)> redact_diagnostic_text;
};

// The report, or the error text of a step that could not produce its part (the status, a
// poisoned state lock, a failed save, the connector PATH). Blocking: it may run the connector
// several times. Any thread.
[[nodiscard]] Result<std::string> build_integration_diagnostics(ServiceIntegrationState& state,
                                                                const DiagnosticsInputs& inputs);

} // namespace quenfold::integration
