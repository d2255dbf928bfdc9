#include "commands.hpp"

#include <memory>
#include <string>

#include <quenfold/integration/state.hpp>

#include "diagnostic_log.hpp"
#include "engine_bridge.hpp"

namespace quenfold::desktop {
namespace {

std::string state_not_managed(std::string_view key, const std::string& command) {
    return "state not managed for field `" + std::string(key) + "` on command `" + command +
           "`. You must call `.manage()` before using this command";
}

template <class T>
ArgResult<std::shared_ptr<T>> require_state(std::shared_ptr<T> state, std::string_view key,
                                            const CommandCall& call) {
    if (!state) {
        return tl::unexpected(state_not_managed(key, call.command));
    }
    return state;
}

void answer(const Replier& reply, const BodyResult& result) {
    if (result) {
        reply.resolve(*result);
    } else {
        reply.reject(result.error());
    }
}

BodyResult write_diagnostic_log(const CommandHost& host, const CommandCall& call) {
    const ArgReader args(call);
    auto logger = require_state(host.diagnostic_logger(), "logger", call);
    if (!logger) {
        return tl::unexpected(logger.error());
    }
    auto level = args.text("level");
    if (!level) {
        return tl::unexpected(level.error());
    }
    auto category = args.text("category");
    if (!category) {
        return tl::unexpected(category.error());
    }
    auto message = args.text("message");
    if (!message) {
        return tl::unexpected(message.error());
    }
    auto fields = args.optional_value("fields");
    if (!fields) {
        return tl::unexpected(fields.error());
    }
    (*logger)->write_entry(map_page_log_level(*level), *category, *message, *fields);
    return nlohmann::ordered_json(nullptr);
}

bool start_engine_request(const CommandHost& host, const CommandCall& call, const Replier& reply) {
    const ArgReader args(call);
    auto state = require_state(host.desktop_engine(), "state", call);
    if (!state) {
        reply.reject(state.error());
        return true;
    }
    auto logger = require_state(host.diagnostic_logger(), "logger", call);
    if (!logger) {
        reply.reject(logger.error());
        return true;
    }
    auto method = args.text("method");
    if (!method) {
        reply.reject(method.error());
        return true;
    }
    auto params = args.optional_value("params");
    if (!params) {
        reply.reject(params.error());
        return true;
    }
    engine_request(host, std::move(*state), std::move(*logger), std::move(*method),
                   std::move(*params), reply);
    return true;
}

} // namespace

nlohmann::ordered_json platform_capabilities() {
    nlohmann::ordered_json out;
    out["platform"] = "linux";
    out["displayName"] = "Linux";
    out["trayPopupOnLeftClick"] = true;
    out["trayIconBadge"] = true;
    out["trayTitleIndicator"] = false;
    out["trayTooltip"] = true;
    out["enhancedCollection"] = true;
    integration::write_credential_storage(out);
    return out;
}

nlohmann::ordered_json desktop_app_info() {
    nlohmann::ordered_json out;
    out["version"] = k_desktop_app_version;
    out["buildNumber"] = k_desktop_build_number;
    return out;
}

bool dispatch_ipc_command(const CommandHost& host, const CommandCall& call, const Replier& reply) {
    const std::string& name = call.command;
    if (name == "quit_app") {
        if (!host.request_exit(0)) {
            host.exit_now(0);
        }
        reply.resolve(nullptr);
        return true;
    }
    if (name == "platform_capabilities") {
        reply.resolve(platform_capabilities());
        return true;
    }
    if (name == "desktop_app_info") {
        reply.resolve(desktop_app_info());
        return true;
    }
    if (name == "cached_usage") {
        auto state = require_state(host.desktop_engine(), "state", call);
        answer(reply, state.and_then([](const std::shared_ptr<DesktopEngine>& engine) {
            return cached_usage(*engine);
        }));
        return true;
    }
    if (name == "diagnostic_log_info") {
        auto logger = require_state(host.diagnostic_logger(), "logger", call);
        answer(reply,
               logger.map([](const std::shared_ptr<DiagnosticLogger>& l) { return l->info(); }));
        return true;
    }
    if (name == "write_diagnostic_log") {
        answer(reply, write_diagnostic_log(host, call));
        return true;
    }
    if (name == "engine_request") {
        return start_engine_request(host, call, reply);
    }
    return false;
}

} // namespace quenfold::desktop
