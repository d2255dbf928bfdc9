/*
 * Answers engine requests by method name. dispatch_engine_request looks the name up in one
 * constant table, runs the handler found there and packs the outcome into a response that carries
 * the request's id and either a result or an error. The same table produces the capability list
 * that initialize reports, so a new row both routes a method and, if listed, advertises it.
 * Handlers share the UsageEngine they are given: initialize marks it initialized, and health
 * reports that state.
 */
#include "quenfold/engine/engine.hpp"
#include "quenfold/engine/methods.hpp"

#include <quenfold/common/record.hpp>

#include <cstddef>
#include <iterator>
#include <string_view>

#include "params.hpp"

namespace quenfold::engine {

namespace {

using Reply = common::Result<Json, EngineError>;

EngineError invalid_params(std::string message) {
    return {"invalid_params", std::move(message)};
}

// The capabilities initialize lists: from the method table below.
Json capabilities();

// Tells the architecture this binary was built for; it is fixed by the preprocessor, not asked of
// the running system.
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
    // A hook set in the services takes precedence; an empty one falls back to the lookup through
    // /proc.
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
    // A build or engine without the Codex provider reports codexConnected as false instead of
    // failing the health request.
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
    // This check comes before mark_initialized, so a refused client leaves the engine's state, and
    // what health reports, as it was.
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
        // A provider that is registered but not available is left alone. A failed path lookup is
        // dropped here as well, since the reply does not depend on it.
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
    // Params that are not an object, null included, simply mean no rediscovery. The flag counts
    // only as a JSON true: 1 or "true" is ignored. The reset has to come before the listing below
    // so that descriptors are asked for after it.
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
    // The method name travels on to the provider as it came, which lets several table rows share
    // this one function.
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
    // One entry point serves all three status-line methods. Status and uninstall return before the
    // executable path is looked up, so a failing lookup can affect install alone. Any action other
    // than those two ends up as an install, so a new action needs its own branch above that
    // lookup.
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
    // Blocks until the post has finished or timed out; the notifier options come from the engine's
    // services, which is where a test can swap them.
    auto sent = send_bot_notification(*read, engine.services().notifier);
    if (!sent) {
        return common::unexpected(
            EngineError{"notification_error", display_notification_error(sent.error())});
    }
    return Json{{"sent", true}};
}

// Each request method once: its handler, and whether initialize lists it as a capability.
// Capabilities are listed in this order.
enum class Listed { as_capability, hidden };

// The handler is a plain function pointer, so a lambda in the table cannot capture anything and
// gets all it needs through its arguments. Functions with this exact signature, such as
// route_codex_raw_request, go in directly.
struct Method {
    std::string_view name;
    Listed listed;
    Reply (*handler)(UsageEngine& engine, const std::string& method, Json params);
};

// The table is constexpr so that the uniqueness check below can run while compiling.
constexpr Method k_methods[] = {
    {"health", Listed::hidden,
     [](UsageEngine& engine, const std::string&, Json) {
         return health(engine);
     }},
    {"initialize", Listed::hidden,
     [](UsageEngine& engine, const std::string&, Json params) {
         return initialize(engine, params);
     }},
    {methods::k_usage_refresh, Listed::as_capability,
     [](UsageEngine& engine, const std::string& method, Json) {
         // Params sent by the caller are dropped here; the provider gets null in their place.
         return route_codex_raw_request(engine, method, nullptr);
     }},
    {"account.read", Listed::as_capability, route_codex_raw_request},
    {"account.usage.read", Listed::as_capability, route_codex_raw_request},
    {"threads.list", Listed::as_capability, route_codex_raw_request},
    {"threads.read", Listed::as_capability, route_codex_raw_request},
    {"codex.raw", Listed::as_capability, route_codex_raw_request},
    {methods::k_providers_list, Listed::as_capability,
     [](UsageEngine& engine, const std::string&, Json params) {
         return providers_list(engine, params);
     }},
    {methods::k_snapshots_refresh, Listed::as_capability,
     [](UsageEngine& engine, const std::string&, Json params) {
         // Refresh and read share one function and differ in the last argument alone: false here,
         // true for snapshots.read.
         return read_provider_snapshots(engine, params, false);
     }},
    {methods::k_snapshots_read, Listed::as_capability,
     [](UsageEngine& engine, const std::string&, Json params) {
         return read_provider_snapshots(engine, params, true);
     }},
    {"usage.history", Listed::as_capability,
     [](UsageEngine& engine, const std::string&, Json params) {
         return read_usage_history(engine, params);
     }},
    {"claude.statusline.status", Listed::as_capability,
     [](UsageEngine& engine, const std::string&, Json) {
         return claude_status_line(engine, "status");
     }},
    {"claude.statusline.install", Listed::as_capability,
     [](UsageEngine& engine, const std::string&, Json) {
         return claude_status_line(engine, "install");
     }},
    {"claude.statusline.uninstall", Listed::as_capability,
     [](UsageEngine& engine, const std::string&, Json) {
         return claude_status_line(engine, "uninstall");
     }},
    {"notifications.send", Listed::as_capability,
     [](UsageEngine& engine, const std::string&, Json params) {
         return send_notification(engine, params);
     }},
    // dispatch_engine_request tells the caller to stop.
    {"shutdown", Listed::as_capability,
     [](UsageEngine&, const std::string&, Json) -> Reply {
         return Json{{"accepted", true}};
     }},
};

// Compares each pair of rows once, at compile time. dispatch stops at the first match, so a second
// row with the same name could never be reached.
constexpr bool method_names_unique() {
    for (std::size_t i = 0; i < std::size(k_methods); ++i) {
        for (std::size_t j = i + 1; j < std::size(k_methods); ++j) {
            if (k_methods[i].name == k_methods[j].name) {
                return false;
            }
        }
    }
    return true;
}
static_assert(method_names_unique(), "an engine method is listed twice");

// Defined after the table it walks but declared near the top, because initialize calls it from
// above the table. Rows marked hidden, health and initialize, are left out.
Json capabilities() {
    Json out = Json::array();
    for (const auto& method : k_methods) {
        if (method.listed == Listed::as_capability) {
            out.push_back(method.name);
        }
    }
    return out;
}

Reply dispatch(UsageEngine& engine, const std::string& method, Json params) {
    // A linear search with an exact, case-sensitive comparison. Params are moved into the one
    // handler that matches, so nothing may use them afterwards.
    for (const auto& entry : k_methods) {
        if (entry.name == method) {
            return entry.handler(engine, method, std::move(params));
        }
    }
    return common::unexpected(
        EngineError{"method_not_found", "Unsupported engine method: " + method});
}

} // namespace

EngineResponse dispatch_engine_request(UsageEngine& engine, EngineRequest request) {
    EngineResponse response;
    response.id = request.id;
    // The flag depends on the name alone. The shutdown handler merely answers "accepted"; stopping
    // is left to whoever receives this response.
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
