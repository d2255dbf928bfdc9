/*
 * Builds a plain text report on the integration for a person to read. The kind "enhanced" runs
 * Connector commands and shows their output; other kinds start from the refreshed integration
 * status, and "basic" stops there while the rest add Codex details. Secrets are kept out by
 * masking the token in Connector output and by showing network variables just as set or not set.
 * The enhanced report is not purely a reader: a version it manages to parse is saved to the record
 * first, so the lines printed afterwards show it.
 */
#include <quenfold/integration/diagnostics.hpp>

#include <quenfold/integration/connector.hpp>
#include <quenfold/integration/status.hpp>

#include <quenfold/common/json.hpp>
#include <quenfold/common/utf8.hpp>

#include <filesystem>
#include <vector>

namespace quenfold::integration {

namespace {

// Applies to each Connector run by itself, not to the report as a whole.
constexpr std::chrono::seconds k_run_deadline{20};

// Times are printed as the stored number of seconds, unformatted. The fallback is for an absent
// value, so a stored 0 prints as "0".
std::string time_or(const std::optional<std::uint64_t>& value, std::string_view fallback) {
    return value ? std::to_string(*value) : std::string(fallback);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

Result<std::string> basic_report(ServiceIntegrationState& state, const DiagnosticsInputs& in) {
    // Refreshing first makes the lines below show the current state; if the refresh fails there is
    // no report, just its error.
    QF_TRY_ASSIGN(const IntegrationStatus s, refresh_integration_status(state));
    const std::string head = join(
        {
            "Quenfold Basic Collection Diagnostics",
            "Platform: linux",
            std::string("Configured: ") + (s.configured ? "true" : "false"),
            "Endpoint: " + (s.endpoint.empty() ? std::string("Not configured") : s.endpoint),
            "State: " + std::string(basic_state_name(s.basic_state)),
            "Last collected: " + time_or(s.last_basic_collected_at, "Never"),
            "Last reported: " + time_or(s.last_basic_reported_at, "Never"),
            "Last error: " + s.last_basic_error.value_or("None"),
            "X-Token: stored in an Quenfold-owned file with mode 0600 (not displayed)",
        },
        "\n");
    // The other kinds that reach this function go on to the network, detection and usage parts.
    if (in.kind != "basic") {
        return head;
    }

    std::vector<std::string> network{"Network environment inherited by Codex (values omitted):"};
    // Both spellings are checked because variable names are case-sensitive on Linux. Values are
    // left out since a proxy address can carry a user name and password.
    for (const char* name :
         {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
          "all_proxy", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
        network.push_back(std::string(name) + ": " +
                          (state.env.get_non_empty(name) ? "set" : "not set"));
    }
    // `last_report` is an optional callback; without it a JSON null is printed in place of the
    // detection result.
    const nlohmann::json report =
        state.codex.last_report ? state.codex.last_report() : nlohmann::json(nullptr);
    const std::string detection_json = common::dump_pretty(report);
    // Redaction is supplied by the caller; without it the detection text goes in as dumped.
    const std::string detection =
        in.redact_diagnostic_text ? in.redact_diagnostic_text(detection_json) : detection_json;
    const std::string d = join(network, "\n") + "\n\nCodex installation detection:\n" + detection;

    // Snapshot text wins over a usage payload: when both are given, the payload is not looked at.
    if (in.snapshot_diagnostics) {
        return head + "\n\n" + *in.snapshot_diagnostics + "\n\n" + d;
    }
    if (in.usage_payload) {
        const auto& payload = *in.usage_payload;
        // Fills in the fallback where the payload has no usable string for the key, so a partial
        // payload still gives all four lines.
        auto text = [&](std::string_view key, std::string_view fallback) {
            return common::get_string(payload, key).value_or(std::string(fallback));
        };
        return join({head, d, "Codex rate limits source: " + text("rateLimitsSource", "unknown"),
                     "Codex account source: " + text("accountSource", "unknown"),
                     "Codex token usage source: " + text("accountUsageSource", "unknown"),
                     "Codex app-server error: " + text("codexError", "None")},
                    "\n");
    }
    return head + "\nCodex data: no usage refresh has completed\n\n" + d;
}

Result<std::string> enhanced_report(ServiceIntegrationState& state) {
    // Read once up front, then used to mask the version output here and the list and status output
    // further down.
    const std::string token = token_for_masking(state);
    std::string version_text;
    if (!connector_present(state)) {
        version_text = std::string(k_connector_not_installed);
    } else {
        auto ran = run_connector_command(state, {"version"}, std::nullopt, k_run_deadline);
        if (!ran) {
            // A run that could not be carried out becomes text in the report instead of ending it,
            // as the other sections may still help.
            version_text = ran.error();
        } else {
            const std::string output = connector_output_text(*ran);
            version_text = redact_connector_output(output, token);
            if (!ran->failed) {
                // The parser gets the raw output, and the masked copy goes into the report. Output
                // that does not parse leaves the record as it was, and the text is still shown.
                if (auto report = parse_connector_version(output)) {
                    const std::uint64_t now = unix_time_seconds(*state.clock);
                    const auto store = [&](StoredIntegration& record) {
                        store_connector_version(record, *report);
                        record.enhanced_last_checked_at = now;
                        return write_stored_integration(state, record);
                    };
                    // Unlike a failed run, a failed save ends the report. flatten joins
                    // with_record's own error and the one from `store` into a single result.
                    QF_TRY(flatten(with_record(state, store)));
                }
            }
        }
    }

    // Copied after the version run, so the version lines below include what was just stored.
    QF_TRY_ASSIGN(const StoredIntegration r, copy_record(state));
    // Prepared here so the report can show the executable and PATH; the runs below are given
    // `state`, not this environment.
    QF_TRY_ASSIGN(auto environment, prepare_connector_path(state));
    const auto plugins = enhanced_connector_plugins(r);
    std::vector<std::string> items{
        "Quenfold Enhanced Collection Diagnostics",
        "Platform: linux",
        "Installed version: " + r.enhanced_version.value_or("Unknown"),
        "Latest version: " + r.enhanced_latest_version.value_or("Unavailable"),
        "Version availability: " + r.enhanced_version_availability.value_or("unavailable"),
        "Last version check: " + time_or(r.enhanced_last_checked_at, "Never"),
        "Last update error: " + r.enhanced_update_error.value_or("None"),
        "Last setup error: " + r.last_enhanced_error.value_or("None"),
        std::string("Enhanced collection enabled: ") + (r.enhanced_enabled ? "true" : "false"),
        "Selected Agents: " + join(plugins, ", "),
        "Managed Connector: " + common::lossy_utf8(state.paths.connector_executable.string()),
        "Codex executable: " +
            (environment.codex_executable
                 ? common::lossy_utf8(environment.codex_executable->string())
                 : std::string("Not found")) +
            "\nConnector process PATH: " + common::lossy_utf8(environment.path_value) +
            "\nTemporary Codex command alias: " + (environment.alias_directory ? "yes" : "no"),
        version_text,
    };
    {
        // The alias directory goes now, before the connector runs below.
        const ConnectorProcessEnvironment discard = std::move(environment);
    }

    if (connector_present(state)) {
        // One "list", then one "status" for each selected plugin. With two plugins that is three
        // runs, and at 20 seconds each they can take up to about a minute.
        std::vector<std::vector<std::string>> runs{{"list"}};
        for (const auto& plugin : plugins) {
            runs.push_back({"status", plugin});
        }
        for (const auto& arguments : runs) {
            auto ran = run_connector_command(state, arguments, std::nullopt, k_run_deadline);
            // One entry is added per run whether it worked or not, so a failing plugin does not
            // hide the ones after it.
            items.push_back(ran ? redact_connector_output(connector_output_text(*ran), token)
                                : ran.error());
        }
    }
    return join(items, "\n\n");
}

} // namespace

Result<std::string> build_integration_diagnostics(ServiceIntegrationState& state,
                                                  const DiagnosticsInputs& inputs) {
    if (inputs.kind == "enhanced") {
        return enhanced_report(state);
    }
    return basic_report(state, inputs);
}

} // namespace quenfold::integration
