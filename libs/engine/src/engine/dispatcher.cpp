#include "quenfold/engine/engine.hpp"
#include "quenfold/engine/methods.hpp"

#include <quenfold/common/record.hpp>

#include "params.hpp"

namespace quenfold::engine {

namespace {

using Reply = common::Result<Json, EngineError>;

EngineError invalid_params(std::string message) {
    return {"invalid_params", std::move(message)};
}

Json capabilities() {
    return Json::array({"usage.refresh", "account.read", "account.usage.read", "threads.list",
                        "threads.read", "codex.raw", "providers.list", "snapshots.refresh",
                        "snapshots.read", "usage.history", "claude.statusline.status",
                        "claude.statusline.install", "claude.statusline.uninstall",
                        "notifications.send", "shutdown"});
}

const char* build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

common::Result<std::filesystem::path, std::string> executable_path(UsageEngine& engine) {
    const auto& lookup = engine.services().executable_path;
    return lookup ? lookup() : current_executable_path();
}

// The Claude Code provider's status-line integration; null when the provider or its
// integration is missing.
StatusLineIntegration* claude_status_line_integration(UsageEngine& engine) {
    auto* provider = engine.find(k_claude_code_provider_id);
    return provider == nullptr ? nullptr : provider->status_line();
}

Reply health(UsageEngine& engine) {
    auto* codex = engine.find(k_codex_provider_id);
    bool connected = codex != nullptr && codex->is_connected();
    return Json{{"status", engine.initialized() ? "ready" : "starting"},
                {"protocolVersion", k_protocol_version},
                {"codexConnected", connected}};
}

Reply initialize(UsageEngine& engine, const Json& params) {
    auto read = common::read_record<InitializeParams>(params);
    if (!read) {
        return common::unexpected(invalid_params(std::move(read.error())));
    }
    if (read->protocol_version != k_protocol_version) {
        return common::unexpected(EngineError{
            "incompatible_protocol", "Protocol " + std::to_string(read->protocol_version) +
                                         " is unsupported; engine supports " +
                                         std::to_string(k_minimum_protocol_version) + " through " +
                                         std::to_string(k_protocol_version)});
    }
    engine.mark_initialized();

    // Keep the Claude Code status line pointing at this executable. Best effort: nothing here
    // may change the reply.
    for (const auto& descriptor : engine.list_provider_descriptors()) {
        if (descriptor.id == k_claude_code_provider_id && descriptor.available) {
            if (auto* integration = claude_status_line_integration(engine)) {
                if (auto path = executable_path(engine)) {
                    (void)integration->ensure(*path);
                }
            }
            break;
        }
    }

    return Json{{"protocolVersion", k_protocol_version},
                {"minimumProtocolVersion", k_minimum_protocol_version},
                {"engineVersion", k_engine_version},
                {"platform", "linux"},
                {"architecture", build_architecture()},
                {"capabilities", capabilities()}};
}

Reply providers_list(UsageEngine& engine, const Json& params) {
    if (params.is_object()) {
        auto it = params.find("refreshDiscovery");
        if (it != params.end() && it->is_boolean() && it->get<bool>()) {
            engine.reset_discovery();
        }
    }
    Json providers = Json::array();
    for (const auto& descriptor : engine.list_provider_descriptors()) {
        providers.push_back(write_provider_descriptor(descriptor));
    }
    return Json{{"providers", std::move(providers)}};
}

Reply route_codex_raw_request(UsageEngine& engine, const std::string& method, Json params) {
    auto reply = engine.raw_request(k_codex_provider_id, method, std::move(params));
    if (!reply) {
        return common::unexpected(to_engine_error(reply.error()));
    }
    return std::move(*reply);
}

Reply status_line_reply(ProviderResult<Json> status) {
    if (!status) {
        return common::unexpected(to_engine_error(status.error()));
    }
    return std::move(*status);
}

Reply claude_status_line(UsageEngine& engine, std::string_view action) {
    auto* integration = claude_status_line_integration(engine);
    if (integration == nullptr) {
        // Nobody to answer for Claude Code.
        return common::unexpected(
            to_engine_error(ProviderError::not_found(std::string(k_claude_code_provider_id))));
    }
    if (action == "status") {
        return status_line_reply(integration->status());
    }
    if (action == "uninstall") {
        return status_line_reply(integration->uninstall());
    }
    auto path = executable_path(engine);
    if (!path) {
        return common::unexpected(EngineError{"provider_error", std::move(path.error())});
    }
    return status_line_reply(integration->install(*path));
}

Reply send_notification(UsageEngine& engine, const Json& params) {
    auto read = common::read_record<SendNotificationParams>(params);
    if (!read) {
        return common::unexpected(invalid_params(std::move(read.error())));
    }
    auto sent = send_bot_notification(*read, engine.services().notifier);
    if (!sent) {
        return common::unexpected(
            EngineError{"notification_error", display_notification_error(sent.error())});
    }
    return Json{{"sent", true}};
}

Reply dispatch(UsageEngine& engine, const std::string& method, Json params) {
    if (method == "health") {
        return health(engine);
    }
    if (method == "initialize") {
        return initialize(engine, params);
    }
    if (method == "shutdown") {
        return Json{{"accepted", true}};
    }
    if (method == methods::k_providers_list) {
        return providers_list(engine, params);
    }
    if (method == methods::k_snapshots_read) {
        return read_provider_snapshots(engine, params, true);
    }
    if (method == methods::k_snapshots_refresh) {
        return read_provider_snapshots(engine, params, false);
    }
    if (method == "usage.history") {
        return read_usage_history(engine, params);
    }
    if (method == methods::k_usage_refresh) {
        return route_codex_raw_request(engine, method, nullptr);
    }
    if (method == "account.read" || method == "account.usage.read" || method == "threads.list" ||
        method == "threads.read" || method == "codex.raw") {
        return route_codex_raw_request(engine, method, std::move(params));
    }
    if (method == "claude.statusline.status") {
        return claude_status_line(engine, "status");
    }
    if (method == "claude.statusline.install") {
        return claude_status_line(engine, "install");
    }
    if (method == "claude.statusline.uninstall") {
        return claude_status_line(engine, "uninstall");
    }
    if (method == "notifications.send") {
        return send_notification(engine, params);
    }
    return common::unexpected(
        EngineError{"method_not_found", "Unsupported engine method: " + method});
}

} // namespace

EngineResponse dispatch_engine_request(UsageEngine& engine, EngineRequest request) {
    EngineResponse response;
    response.id = request.id;
    response.shutdown_requested = request.method == "shutdown";
    auto reply = dispatch(engine, request.method, std::move(request.params));
    if (reply) {
        response.result = std::move(*reply);
    } else {
        response.error = std::move(reply.error());
    }
    return response;
}

} // namespace quenfold::engine
