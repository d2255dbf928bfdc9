#include "integration_commands.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <quenfold/codex/probe.hpp>
#include <quenfold/common/json.hpp>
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

std::string string_at(const nlohmann::json& root, std::string_view pointer,
                      std::string_view fallback) {
    const nlohmann::json* found = common::find_pointer(root, pointer);
    return found != nullptr && found->is_string() ? found->get<std::string>()
                                                  : std::string(fallback);
}

} // namespace

integration::CodexLocator codex_locator() {
    integration::CodexLocator locator;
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
        out += (i > 0 ? "\n" : "") + lines[i];
    }
    return out;
}

tl::expected<BasicDiagnosticsInputs, std::string>
gather_diagnostics_inputs(const DesktopEngine& engine, std::string_view kind) {
    BasicDiagnosticsInputs inputs;
    if (kind != "basic") {
        return inputs;
    }
    auto summary = engine.snapshot_diagnostics.read(
        [](const std::optional<nlohmann::json>& stored) -> std::optional<std::string> {
            if (!stored) {
                return std::nullopt;
            }
            return snapshot_diagnostics_summary(*stored);
        });
    if (!summary) {
        return tl::unexpected(std::string(k_snapshot_diagnostics_lock_poisoned));
    }
    inputs.snapshot_diagnostics = std::move(*summary);
    auto cache = read_usage_cache(engine);
    if (!cache) {
        return tl::unexpected(cache.error());
    }
    if (*cache) {
        inputs.usage_payload = std::move((*cache)->payload);
    }
    return inputs;
}

BodyResult integration_status(integration::ServiceIntegrationState& state) {
    auto status = integration::refresh_integration_status(state);
    if (!status) {
        return tl::unexpected(std::move(status.error()));
    }
    return integration::integration_status_json(*status);
}

BodyResult integration_diagnostics(integration::ServiceIntegrationState& state,
                                   const std::string& kind, BasicDiagnosticsInputs inputs) {
    integration::DiagnosticsInputs in;
    in.kind = kind;
    in.snapshot_diagnostics = std::move(inputs.snapshot_diagnostics);
    in.usage_payload = std::move(inputs.usage_payload);
    in.redact_diagnostic_text = [](std::string_view text) {
        return redact_diagnostic_text(text);
    };
    auto report = integration::build_integration_diagnostics(state, in);
    if (!report) {
        return tl::unexpected(std::move(report.error()));
    }
    return nlohmann::ordered_json(std::move(*report));
}

namespace {

BodyResult status_reply(integration::Result<integration::IntegrationStatus> status) {
    if (!status) {
        return tl::unexpected(std::move(status.error()));
    }
    return integration::integration_status_json(*status);
}

BodyResult version_reply(integration::Result<integration::ConnectorVersionStatus> status) {
    if (!status) {
        return tl::unexpected(std::move(status.error()));
    }
    return integration::connector_version_status_json(*status);
}

// Only the settings window, which offers them, may change the connection or run downloaded code.
Command settings_only(Command command) {
    command.settings_only = true;
    return command;
}

// A command over the state and the page arguments read by `read`; `reply` writes the body's
// result.
template <class Read, class Body, class Reply = decltype(&status_reply)>
Command state_command(const char* name, const char* task_failed, Read read, Body body,
                      Reply reply = &status_reply) {
    return {name, Answered::on_pool, task_failed,
            [read, body, reply](const CommandInputs& in) -> ArgResult<CommandRun> {
                auto state = in.state<integration::ServiceIntegrationState>("state");
                if (!state) {
                    return tl::unexpected(state.error());
                }
                auto arg = read(in.args());
                if (!arg) {
                    return tl::unexpected(arg.error());
                }
                return CommandRun{[body, reply, s = std::move(*state), a = std::move(*arg)] {
                    return reply(body(*s, a));
                }};
            }};
}

// A command over the state alone.
template <class Body>
Command plain_state_command(const char* name, const char* task_failed, Body body) {
    return {name, Answered::on_pool, task_failed,
            [body](const CommandInputs& in) -> ArgResult<CommandRun> {
                auto state = in.state<integration::ServiceIntegrationState>("state");
                if (!state) {
                    return tl::unexpected(state.error());
                }
                return CommandRun{[body, s = std::move(*state)] {
                    return status_reply(body(*s));
                }};
            }};
}

} // namespace

void register_integration_commands(CommandTable& table) {
    using integration::ServiceIntegrationState;
    table.add(
        {"integration_save_configuration", Answered::on_pool, k_save_task_failed,
         [](const CommandInputs& in) -> ArgResult<CommandRun> {
             auto state = in.state<ServiceIntegrationState>("state");
             if (!state) {
                 return tl::unexpected(state.error());
             }
             integration::ConnectionSettings settings;
             for (auto [key, target] :
                  {std::pair{"endpoint", &settings.endpoint},
                   std::pair{"xToken", &settings.x_token}, std::pair{"userId", &settings.user_id},
                   std::pair{"userName", &settings.user_name}}) {
                 auto value = in.args().text(key);
                 if (!value) {
                     return tl::unexpected(value.error());
                 }
                 *target = std::move(*value);
             }
             return CommandRun{[s = std::move(*state), settings = std::move(settings)] {
                 return status_reply(integration::save_connection_configuration(*s, settings));
             }};
         },
         true});
    table.add({"read_configuration_file", Answered::on_pool, k_read_configuration_task_failed,
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   auto dropped = in.state<DroppedFiles>("droppedFiles");
                   if (!dropped) {
                       return tl::unexpected(dropped.error());
                   }
                   auto path = in.args().text("path");
                   if (!path) {
                       return tl::unexpected(path.error());
                   }
                   if (!(*dropped)->take(in.call().window_label, *path)) {
                       return tl::unexpected(std::string(k_file_not_dropped));
                   }
                   return CommandRun{[p = std::move(*path)]() -> BodyResult {
                       auto text = integration::read_configuration_file(p);
                       if (!text) {
                           return tl::unexpected(std::move(text.error()));
                       }
                       return nlohmann::ordered_json(std::move(*text));
                   }};
               },
               true});
    table.add(settings_only(plain_state_command(
        "integration_install_enhanced_connector", k_install_task_failed,
        [](ServiceIntegrationState& s) { return integration::install_enhanced_connector(s); })));
    table.add(settings_only(plain_state_command(
        "integration_disconnect", k_disconnect_task_failed,
        [](ServiceIntegrationState& s) { return integration::disconnect_integration(s); })));
    table.add(state_command(
        "integration_enable_basic", k_basic_enable_task_failed,
        [](const ArgReader& args) { return args.value("usage"); },
        [](ServiceIntegrationState& s, const nlohmann::json& usage) {
            return integration::enable_basic_collection(s, usage);
        }));
    table.add(state_command(
        "integration_report_basic", k_basic_report_task_failed,
        [](const ArgReader& args) { return args.value("usage"); },
        [](ServiceIntegrationState& s, const nlohmann::json& usage) {
            return integration::run_basic_collection(s, usage, false, false);
        }));
    table.add(state_command(
        "integration_set_basic_enabled", k_integration_update_task_failed,
        [](const ArgReader& args) { return args.boolean("enabled"); },
        [](ServiceIntegrationState& s, bool enabled) {
            return integration::set_basic_enabled(s, enabled);
        }));
    // Settings-only for the enhanced kind alone: it installs and configures connector plugins
    // with the token, while the basic kind only changes the stored selection.
    table.add(
        {"integration_set_collection_provider_ids", Answered::on_pool,
         k_collection_provider_task_failed, [](const CommandInputs& in) -> ArgResult<CommandRun> {
             auto state = in.state<ServiceIntegrationState>("state");
             if (!state) {
                 return tl::unexpected(state.error());
             }
             auto kind = in.args().text("kind");
             if (!kind) {
                 return tl::unexpected(kind.error());
             }
             if (*kind == "enhanced" && in.call().window_label != k_settings_label) {
                 return tl::unexpected(
                     settings_only_text("integration_set_collection_provider_ids"));
             }
             auto ids = in.args().text_list("providerIds");
             if (!ids) {
                 return tl::unexpected(ids.error());
             }
             return CommandRun{[s = std::move(*state), k = std::move(*kind), i = std::move(*ids)] {
                 return status_reply(integration::set_collection_provider_ids(*s, k, i));
             }};
         }});
    table.add(state_command(
        "integration_migrate_collection_controls", k_collection_migration_task_failed,
        [](const ArgReader& args) { return args.text_list("providerIds"); },
        [](ServiceIntegrationState& s, const std::vector<std::string>& ids) {
            return integration::migrate_collection_controls(s, ids);
        }));
    table.add(settings_only(state_command(
        "integration_set_enhanced_enabled", k_integration_update_task_failed,
        [](const ArgReader& args)
            -> ArgResult<std::pair<bool, std::optional<std::vector<std::string>>>> {
            auto enabled = args.boolean("enabled");
            if (!enabled) {
                return tl::unexpected(enabled.error());
            }
            auto ids = args.optional_text_list("providerIds");
            if (!ids) {
                return tl::unexpected(ids.error());
            }
            return std::pair{*enabled, std::move(*ids)};
        },
        [](ServiceIntegrationState& s,
           const std::pair<bool, std::optional<std::vector<std::string>>>& a) {
            return integration::set_enhanced_enabled(s, a.first, a.second);
        })));
    table.add(state_command(
        "integration_refresh_enhanced_version", k_connector_version_task_failed,
        [](const ArgReader& args) { return args.boolean("force"); },
        [](ServiceIntegrationState& s, bool force) {
            return integration::refresh_enhanced_version(s, force);
        },
        &version_reply));
    table.add(settings_only(state_command(
        "integration_update_enhanced_connector", k_connector_update_task_failed,
        [](const ArgReader&) -> ArgResult<std::monostate> { return std::monostate{}; },
        [](ServiceIntegrationState& s, std::monostate) {
            return integration::update_enhanced_connector(s);
        },
        &version_reply)));
    table.add({"integration_status", Answered::on_pool, k_integration_status_task_failed,
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   return in.state<ServiceIntegrationState>("state").map(
                       [](std::shared_ptr<ServiceIntegrationState> state) {
                           return CommandRun{[s = std::move(state)] {
                               return integration_status(*s);
                           }};
                       });
               }});
    table.add({"integration_diagnostics", Answered::on_pool, k_integration_diagnostics_task_failed,
               [](const CommandInputs& in) -> ArgResult<CommandRun> {
                   auto state = in.state<ServiceIntegrationState>("integrationState");
                   if (!state) {
                       return tl::unexpected(state.error());
                   }
                   auto engine = in.state<DesktopEngine>("engineState");
                   if (!engine) {
                       return tl::unexpected(engine.error());
                   }
                   auto kind = in.args().text("kind");
                   if (!kind) {
                       return tl::unexpected(kind.error());
                   }
                   // Short copies under the caches' own locks; the report runs on the pool.
                   auto inputs = gather_diagnostics_inputs(**engine, *kind);
                   if (!inputs) {
                       return tl::unexpected(inputs.error());
                   }
                   return CommandRun{[s = std::move(*state), k = std::move(*kind),
                                      i = std::move(*inputs)]() mutable {
                       return integration_diagnostics(*s, k, std::move(i));
                   }};
               }});
}

} // namespace quenfold::desktop
