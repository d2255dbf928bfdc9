/*
 * Connects Codex to the engine's provider interface: it describes the installation, hands out
 * snapshots and answers raw requests by name. Constructing a CodexProvider fills the unset hooks
 * of its context, and the later calls work from that context. Raw reads of accounts and threads go
 * through client_check and the app-server client. The usage requests instead run a snapshot
 * collection first and then take their answer from m_state, so that order must be kept.
 */
#include <quenfold/codex/codex_home.hpp>
#include <quenfold/codex/probe.hpp>
#include <quenfold/codex/provider.hpp>
#include <quenfold/codex/session_limits.hpp>

#include "whole_number.hpp"

#include <quenfold/common/result.hpp>
#include <quenfold/common/utf8.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace quenfold::codex {

namespace {

constexpr std::uint32_t k_default_thread_limit = 50;
constexpr std::uint32_t k_max_thread_limit = 200;

// What "codex.raw" may pass through: reads only. Anything else could make the user's agent
// run commands, write files, change its configuration or hand out the login token.
constexpr std::array<std::string_view, 4> k_raw_read_only_methods = {
    "thread/list",
    "thread/read",
    "account/read",
    "account/rateLimits/read",
};

// A missing limit, or one that as_u64 cannot read, gives 50. Otherwise the value is clamped: 0
// becomes 1 and 500 becomes 200.
std::uint32_t thread_limit(const Json& params) {
    const Json* limit = common::get_member(params, "limit");
    auto value = limit == nullptr ? std::nullopt : detail::as_u64(*limit);
    if (!value) {
        return k_default_thread_limit;
    }
    // Clamped while still 64 bits wide. Narrowing first would turn 4294967297 into 1 instead of
    // 200.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*value, 1, k_max_thread_limit));
}

// Sets only what is still empty, so a caller can replace a single hook and keep the defaults for
// the rest. Running it twice changes nothing.
void fill_defaults(CodexProviderContext& context) {
    if (!context.probe) {
        context.probe = [] {
            return probe_codex_binary();
        };
    }
    if (!context.start_app_server) {
        context.start_app_server = [] {
            return start_first_working_app_server();
        };
    }
    if (context.profile_client == nullptr) {
        // Points at a function-local static that lives until the program exits, so the context
        // need not own it.
        context.profile_client = &default_profile_usage_client();
    }
    if (!context.read_auth_file) {
        context.read_auth_file = [] {
            return read_codex_auth_file();
        };
    }
    if (!context.read_session_rate_limits) {
        context.read_session_rate_limits = [] {
            return read_cached_session_rate_limits();
        };
    }
    if (context.clock == nullptr) {
        context.clock = &common::system_clock();
    }
}

} // namespace

CodexProviderContext system_codex_context() {
    CodexProviderContext context;
    fill_defaults(context);
    return context;
}

engine::ProviderDescriptor codex_descriptor(const CodexProviderContext& context) {
    // The context may come straight from a caller without passing through fill_defaults, so an
    // empty probe is handled here; calling it would throw std::bad_function_call.
    auto found = context.probe ? context.probe() : probe_codex_binary();
    engine::ProviderInstance instance;
    instance.id = "default";
    instance.display_name = "Default";
    // The "default" instance is listed even when no binary is found; it is then marked unavailable
    // and has no detail.
    instance.available = found.has_value();
    if (found) {
        // A file path need not be valid UTF-8, while the descriptor's text should be, so the path
        // is converted with possible loss.
        instance.detail = common::lossy_utf8(found->string());
    }
    engine::ProviderDescriptor descriptor;
    descriptor.id = std::string(k_codex_provider_id);
    descriptor.display_name = "Codex";
    descriptor.available = instance.available;
    descriptor.capabilities = {"account.read", "usage.quotas",         "usage.credits",
                               "usage.tokens", "usage.tokens.history", "tasks.list",
                               "tasks.read",   "diagnostics.read"};
    // Moves instance away, so descriptor.available has to be copied from it before this point.
    descriptor.instances = {std::move(instance)};
    return descriptor;
}

engine::ProviderDescriptor codex_descriptor() {
    return codex_descriptor(system_codex_context());
}

// Filling the gaps here lets the default constructor path and a partly filled context end in the
// same state.
CodexProvider::CodexProvider(CodexProviderContext context) : m_context(std::move(context)) {
    fill_defaults(m_context);
}

engine::ProviderDescriptor CodexProvider::descriptor() {
    return codex_descriptor(m_context);
}

engine::ProviderResult<engine::ProviderSnapshot>
CodexProvider::snapshot(const std::string& instance) {
    return collect_codex_snapshot(instance, false);
}

engine::ProviderResult<engine::ProviderSnapshot>
CodexProvider::refresh(const std::string& instance) {
    return collect_codex_snapshot(instance, true);
}

engine::ProviderResult<engine::ProviderSnapshot>
CodexProvider::cached_snapshot(const std::string& instance) {
    // Only "default" is looked up in the cache. Another id, or a cache with nothing to offer, goes
    // on to a collection with the same arguments as snapshot.
    if (instance == "default") {
        if (auto cached = read_cached_codex_snapshot(false)) {
            return std::move(*cached);
        }
    }
    return collect_codex_snapshot(instance, false);
}

bool CodexProvider::is_connected() {
    // The null check comes first, so a provider without a client answers false. Asking does not
    // start one.
    return m_state.client && is_alive(*m_state.client);
}

void CodexProvider::reset_discovery() {
    reset_login_shell_path_cache();
}

engine::ProviderResult<Json> CodexProvider::raw_request(const std::string& method, Json params) {
    // One read over the app-server client; its failure reads as a failed request.
    const auto over_client = [this](const auto& read) -> engine::ProviderResult<Json> {
        // An error from client_check is returned unchanged, while a failed read is first converted
        // by request_failed. The client pointer is used only within this call.
        QF_TRY_ASSIGN(auto* client, client_check());
        auto result = read(*client);
        if (!result) {
            return tl::unexpected(request_failed(result.error()));
        }
        return std::move(*result);
    };
    if (method == "codex.raw") {
        auto inner = common::get_string(params, "method");
        if (!inner || common::trim_white_space(*inner).empty()) {
            return tl::unexpected(engine::ProviderError::invalid_data("codex.raw requires method"));
        }
        // Compares the exact text: "Thread/List" or " thread/list" is refused. This runs before
        // over_client, so a refused method never reaches the app server.
        if (std::find(k_raw_read_only_methods.begin(), k_raw_read_only_methods.end(), *inner) ==
            k_raw_read_only_methods.end()) {
            return tl::unexpected(engine::ProviderError::capability_unsupported(*inner));
        }
        const Json* inner_params = common::get_member(params, "params");
        // Left-out params are sent as JSON null; given ones are forwarded as they are.
        Json sent = inner_params == nullptr ? Json(nullptr) : *inner_params;
        // Capturing by reference is sound because over_client runs the lambda before it returns.
        return over_client(
            [&](CodexAppServerClient& client) { return app_server_request(client, *inner, sent); });
    }
    if (method == "account.read" || method == "threads.list") {
        return over_client([&](CodexAppServerClient& client) {
            return method == "account.read" ? account_read(client)
                                            : thread_list(client, thread_limit(params));
        });
    }
    if (method == "threads.read") {
        auto thread_id = common::get_string(params, "threadId");
        if (!thread_id) {
            return tl::unexpected(
                engine::ProviderError::invalid_data("threads.read requires threadId"));
        }
        // A missing or non-boolean includeTurns counts as false.
        const bool include_turns = common::get_bool(params, "includeTurns").value_or(false);
        return over_client([&](CodexAppServerClient& client) {
            return thread_read(client, *thread_id, include_turns);
        });
    }
    if (method == "usage.refresh") {
        // Only the success of the collection matters here; the answer comes from m_state.cached,
        // which is checked separately because it may still be empty.
        QF_TRY(collect_codex_snapshot("default", false));
        if (!m_state.cached) {
            return tl::unexpected(engine::ProviderError::unavailable("Codex usage unavailable"));
        }
        return m_state.cached->payload;
    }
    if (method == "account.usage.read") {
        // Goes through cached_snapshot, so a cached result can satisfy the call without a new
        // collection. Account usage is optional in m_state, hence the separate error.
        QF_TRY(cached_snapshot("default"));
        if (!m_state.account_usage) {
            return tl::unexpected(
                engine::ProviderError::unavailable("Profile token usage unavailable"));
        }
        return *m_state.account_usage;
    }
    return tl::unexpected(engine::ProviderError::capability_unsupported(method));
}

std::shared_ptr<engine::UsageProvider> make_codex_provider() {
    return std::make_shared<CodexProvider>();
}

std::shared_ptr<engine::UsageProvider> make_codex_provider(CodexProviderContext context) {
    return std::make_shared<CodexProvider>(std::move(context));
}

} // namespace quenfold::codex
