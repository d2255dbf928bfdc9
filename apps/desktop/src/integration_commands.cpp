/*
 * Connects the pages' integration commands to the integration library and turns its results into
 * JSON replies. The handlers call the library on a shared ServiceIntegrationState and answer
 * through small reply helpers, so a command that changes the connection returns the resulting
 * status in the same answer. Diagnostics run in two steps: gather_diagnostics_inputs copies what
 * is needed from the engine's caches when the call arrives, then integration_diagnostics builds
 * the report on the pool. Reading a configuration file is split the same way, since it must spend
 * a drop before the read is queued.
 */
#include "integration_commands.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <quenfold/codex/probe.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/result.hpp>
#include <quenfold/integration/basic.hpp>
#include <quenfold/integration/connection.hpp>
#include <quenfold/integration/connector_update.hpp>
#include <quenfold/integration/diagnostics.hpp>
#include <quenfold/integration/disconnect.hpp>
#include <quenfold/integration/enhanced.hpp>
#include <quenfold/integration/install.hpp>
#include <quenfold/integration/selection.hpp>
#include <quenfold/integration/status.hpp>

#include "command_table.hpp"
#include "commands.hpp"
#include "diagnostic_log.hpp"
#include "dropped_files.hpp"
#include "engine_bridge.hpp"
#include "window_texts.hpp"

namespace quenfold::desktop {

namespace {

// A value of the wrong type counts as missing: a numeric providerId prints as the fallback and
// does not throw.
std::string string_at(const nlohmann::json& root, std::string_view pointer,
                      std::string_view fallback) {
    const nlohmann::json* found = common::find_pointer(root, pointer);
    return found != nullptr && found->is_string() ? found->get<std::string>()
                                                  : std::string(fallback);
}

} // namespace

integration::CodexLocator codex_locator() {
    integration::CodexLocator locator;
    // A probe that finds nothing gives an empty optional, not an error; the discovery details
    // travel separately through last_report.
    locator.probe = []() -> std::optional<std::filesystem::path> {
        auto found = codex::probe_codex_binary();
        if (!found) {
            return std::nullopt;
        }
        return *found;
    };
    locator.child_path = [](const std::filesystem::path& executable) {
        return codex::child_process_path(executable);
    };
    locator.last_report = [] {
        return codex::last_codex_discovery_report();
    };
    return locator;
}

tl::expected<std::shared_ptr<integration::ServiceIntegrationState>, std::string>
load_service_integration_state(const std::filesystem::path& app_data_dir,
                               const common::Environment& env) {
    return integration::build_service_integration_state(app_data_dir, env, codex_locator());
}

// The heading is there even when the reply has nothing else to show. A snapshot with providerId
// "codex", no provenance and no warnings adds six lines: "Agent: codex", four ending in
// "unavailable", and "Request error: None".
std::string snapshot_diagnostics_summary(const nlohmann::json& reply) {
    std::vector<std::string> lines{"Agent usage diagnostics: snapshots.refresh"};
    const nlohmann::json* snapshots = common::get_member(reply, "snapshots");
    if (snapshots != nullptr && snapshots->is_array()) {
        for (const auto& snapshot : *snapshots) {
            lines.push_back("Agent: " + string_at(snapshot, "/providerId", "unknown"));
            lines.push_back("Quota source: " +
                            string_at(snapshot, "/quotas/provenance/source", "unavailable"));
            lines.push_back("Quota quality: " +
                            string_at(snapshot, "/quotas/provenance/quality", "unavailable"));
            lines.push_back("Account source: " +
                            string_at(snapshot, "/account/provenance/source", "unavailable"));
            lines.push_back("Token usage source: " +
                            string_at(snapshot, "/tokenUsage/provenance/source", "unavailable"));
            const nlohmann::json* warnings = common::get_member(snapshot, "warnings");
            if (warnings != nullptr && warnings->is_array() && !warnings->empty()) {
                for (const auto& warning : *warnings) {
                    if (warning.is_string()) {
                        // The stored reply is the engine's result unchanged, so free text such as
                        // warnings and error messages has to be redacted here, before it joins the
                        // summary.
                        lines.push_back("Request error: " +
                                        redact_diagnostic_text(warning.get<std::string>()));
                    }
                }
            } else {
                lines.emplace_back("Request error: None");
            }
        }
    }
    const nlohmann::json* errors = common::get_member(reply, "errors");
    if (errors != nullptr && errors->is_array()) {
        for (const auto& error : *errors) {
            const nlohmann::json* message = common::get_member(error, "message");
            lines.push_back("Agent " + string_at(error, "/providerId", "unknown") + " failed: " +
                            (message != nullptr && message->is_string()
                                 ? redact_diagnostic_text(message->get<std::string>())
                                 : std::string("Unknown error")));
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The newline goes in front of every line but the first, so the text ends without one: two
        // lines A and B give "A\nB".
        out += (i > 0 ? "\n" : "") + lines[i];
    }
    return out;
}

tl::expected<BasicDiagnosticsInputs, std::string>
gather_diagnostics_inputs(const DesktopEngine& engine, std::string_view kind) {
    BasicDiagnosticsInputs inputs;
    // Other kinds get empty inputs without touching the caches, so a poisoned cache lock cannot
    // fail them.
    if (kind != "basic") {
        return inputs;
    }
    // The summary is built under the read lock, so only the finished text leaves it and the stored
    // JSON need not be copied.
    auto summary = engine.snapshot_diagnostics.read(
        [](const std::optional<nlohmann::json>& stored) -> std::optional<std::string> {
            if (!stored) {
                return std::nullopt;
            }
            return snapshot_diagnostics_summary(*stored);
        });
    // The outer value tells whether the lock could be read. An empty inner one means no snapshot
    // result has been stored yet, and is passed on as a missing summary, not as a failure.
    if (!summary) {
        return tl::unexpected(std::string(k_snapshot_diagnostics_lock_poisoned));
    }
    inputs.snapshot_diagnostics = std::move(*summary);
    // This is a separate lock taken after the first is done, so the summary and the usage payload
    // may come from different moments.
    QF_TRY_ASSIGN(auto cache, read_usage_cache(engine));
    if (cache) {
        inputs.usage_payload = std::move(cache->payload);
    }
    return inputs;
}

BodyResult integration_status(integration::ServiceIntegrationState& state) {
    QF_TRY_ASSIGN(const auto status, integration::refresh_integration_status(state));
    return integration::integration_status_json(status);
}

BodyResult integration_diagnostics(integration::ServiceIntegrationState& state,
                                   const std::string& kind, BasicDiagnosticsInputs inputs) {
    integration::DiagnosticsInputs in;
    in.kind = kind;
    in.snapshot_diagnostics = std::move(inputs.snapshot_diagnostics);
    in.usage_payload = std::move(inputs.usage_payload);
    // Hands the report builder the same redaction that the summary's messages have already been
    // through.
    in.redact_diagnostic_text = [](std::string_view text) {
        return redact_diagnostic_text(text);
    };
    QF_TRY_ASSIGN(auto report, integration::build_integration_diagnostics(state, in));
    return nlohmann::ordered_json(std::move(report));
}

namespace {

BodyResult status_reply(integration::Result<integration::IntegrationStatus> status) {
    // Returns the library's error to the caller at once, so the dereference below is reached only
    // with a value.
    QF_TRY(status);
    return integration::integration_status_json(*status);
}

BodyResult version_reply(integration::Result<integration::ConnectorVersionStatus> status) {
    QF_TRY(status);
    return integration::connector_version_status_json(*status);
}

// The `kind` of integration_set_collection_provider_ids. Only the settings window may ask for
// the enhanced kind: it installs and configures connector plugins with the token, while the
// basic kind only changes the stored selection.
struct CollectionKind {
    // A window limit on the table entry covers the whole command, so a rule that depends on an
    // argument sits in the reader of that argument. From any other window "enhanced" is refused
    // with a text naming the command, while "basic" passes. An unknown kind passes too and is left
    // to set_collection_provider_ids.
    [[nodiscard]] ArgResult<std::string> read(const CommandInputs& in) const {
        QF_TRY_ASSIGN(auto kind, in.args().text("kind"));
        if (kind == "enhanced" && in.call().window_label != k_settings_label) {
            return tl::unexpected(settings_only_text(in.call().command));
        }
        return kind;
    }
};

} // namespace

void register_integration_commands(CommandTable& table) {
    using integration::ServiceIntegrationState;
    using Integration = std::shared_ptr<ServiceIntegrationState>;
    // The diagnostics entry does not use this one: it takes two states and has to name them apart.
    constexpr State<ServiceIntegrationState> integration_state{"state"};
    // Only the settings window, which offers them, may change the connection or run downloaded
    // code.
    table.add(
        {"integration_save_configuration", Answered::on_pool, k_save_task_failed,
         read_inputs(integration_state, Arg<std::string>{"endpoint"}, Arg<std::string>{"xToken"},
                     Arg<std::string>{"userId"}, Arg<std::string>{"userName"},
                     [](const Integration& state, std::string& endpoint, std::string& x_token,
                        std::string& user_id, std::string& user_name) {
                         // The braces fill the library's struct by position and all four values
                         // are strings, so swapping two of them would still compile and save them
                         // in the wrong fields.
                         return status_reply(integration::save_connection_configuration(
                             *state, {std::move(endpoint), std::move(x_token), std::move(user_id),
                                      std::move(user_name)}));
                     }),
         k_settings_window_only});
    table.add(
        {"read_configuration_file", Answered::on_pool, k_read_configuration_task_failed,
         read_inputs(State<DroppedFiles>{"droppedFiles"}, Arg<std::string>{"path"}, CallingWindow{},
                     [](const std::shared_ptr<DroppedFiles>& dropped, std::string& path,
                        const std::string& window) -> ArgResult<CommandRun> {
                         // The drop is spent in the handler, not in the run it returns, so its
                         // lifetime is measured when the call arrives and time spent waiting for
                         // the pool does not count. A read that fails later does not bring the
                         // drop back. The window is not one of the page's arguments, so a page
                         // cannot name another window's drop.
                         if (!dropped->take(window, path)) {
                             return tl::unexpected(std::string(k_file_not_dropped));
                         }
                         // `path` may be moved only now, after take has compared it; the closure
                         // needs its own copy because it outlives the handler.
                         return CommandRun{[path = std::move(path)]() -> BodyResult {
                             QF_TRY_ASSIGN(auto text, integration::read_configuration_file(path));
                             return nlohmann::ordered_json(std::move(text));
                         }};
                     }),
         k_settings_window_only});
    table.add({"integration_install_enhanced_connector", Answered::on_pool, k_install_task_failed,
               read_inputs(integration_state,
                           [](const Integration& state) {
                               return status_reply(integration::install_enhanced_connector(*state));
                           }),
               k_settings_window_only});
    table.add({"integration_disconnect", Answered::on_pool, k_disconnect_task_failed,
               read_inputs(integration_state,
                           [](const Integration& state) {
                               return status_reply(integration::disconnect_integration(*state));
                           }),
               k_settings_window_only});
    // The usage comes with the call; the payload in the engine's usage cache is not consulted
    // here.
    table.add({"integration_enable_basic", Answered::on_pool, k_basic_enable_task_failed,
               read_inputs(integration_state, Arg<nlohmann::json>{"usage"},
                           [](const Integration& state, const nlohmann::json& usage) {
                               return status_reply(
                                   integration::enable_basic_collection(*state, usage));
                           })});
    table.add({"integration_report_basic", Answered::on_pool, k_basic_report_task_failed,
               read_inputs(integration_state, Arg<nlohmann::json>{"usage"},
                           [](const Integration& state, const nlohmann::json& usage) {
                               // Both flags are fixed here, so a page can choose the usage but not
                               // these.
                               return status_reply(
                                   integration::run_basic_collection(*state, usage, false, false));
                           })});
    table.add({"integration_set_basic_enabled", Answered::on_pool, k_integration_update_task_failed,
               read_inputs(integration_state, Arg<bool>{"enabled"},
                           [](const Integration& state, bool enabled) {
                               return status_reply(integration::set_basic_enabled(*state, enabled));
                           })});
    // This entry has no window limit of its own. CollectionKind supplies it, so reading `kind`
    // with a plain Arg<std::string> would open the enhanced kind to other windows.
    table.add({"integration_set_collection_provider_ids", Answered::on_pool,
               k_collection_provider_task_failed,
               read_inputs(integration_state, CollectionKind{},
                           Arg<std::vector<std::string>>{"providerIds"},
                           [](const Integration& state, const std::string& kind,
                              const std::vector<std::string>& ids) {
                               return status_reply(
                                   integration::set_collection_provider_ids(*state, kind, ids));
                           })});
    table.add({"integration_migrate_collection_controls", Answered::on_pool,
               k_collection_migration_task_failed,
               read_inputs(integration_state, Arg<std::vector<std::string>>{"providerIds"},
                           [](const Integration& state, const std::vector<std::string>& ids) {
                               return status_reply(
                                   integration::migrate_collection_controls(*state, ids));
                           })});
    // The list stays optional all the way to the library, which keeps an absent list distinct from
    // an empty one. Unlike its basic counterpart, this switch is limited to the settings window.
    table.add({"integration_set_enhanced_enabled", Answered::on_pool,
               k_integration_update_task_failed,
               read_inputs(integration_state, Arg<bool>{"enabled"},
                           Arg<std::optional<std::vector<std::string>>>{"providerIds"},
                           [](const Integration& state, bool enabled,
                              const std::optional<std::vector<std::string>>& ids) {
                               return status_reply(
                                   integration::set_enhanced_enabled(*state, enabled, ids));
                           }),
               k_settings_window_only});
    table.add(
        {"integration_refresh_enhanced_version", Answered::on_pool, k_connector_version_task_failed,
         read_inputs(integration_state, Arg<bool>{"force"},
                     [](const Integration& state, bool force) {
                         return version_reply(integration::refresh_enhanced_version(*state, force));
                     })});
    // Falls under the rule on downloaded code above, hence the window limit that the version
    // refresh does without.
    table.add({"integration_update_enhanced_connector", Answered::on_pool,
               k_connector_update_task_failed,
               read_inputs(integration_state,
                           [](const Integration& state) {
                               return version_reply(integration::update_enhanced_connector(*state));
                           }),
               k_settings_window_only});
    table.add({"integration_status", Answered::on_pool, k_integration_status_task_failed,
               read_inputs(integration_state,
                           [](const Integration& state) { return integration_status(*state); })});
    table.add(
        {"integration_diagnostics", Answered::on_pool, k_integration_diagnostics_task_failed,
         read_inputs(State<ServiceIntegrationState>{"integrationState"},
                     State<DesktopEngine>{"engineState"}, Arg<std::string>{"kind"},
                     [](const Integration& state, const std::shared_ptr<DesktopEngine>& engine,
                        const std::string& kind) -> ArgResult<CommandRun> {
                         // Short copies under the caches' own locks; the report runs on
                         // the pool.
                         QF_TRY_ASSIGN(auto inputs, gather_diagnostics_inputs(*engine, kind));
                         // A poisoned cache lock has already failed the command by now, before
                         // anything was queued. State and kind are copied because the handler's
                         // references end with it, and `mutable` lets the single run move the
                         // inputs out.
                         return CommandRun{[state, kind, inputs = std::move(inputs)]() mutable {
                             return integration_diagnostics(*state, kind, std::move(inputs));
                         }};
                     })});
}

} // namespace quenfold::desktop
