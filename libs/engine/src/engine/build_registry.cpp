/*
 * Assembles a ready-to-use engine: it gathers the service hooks of the integrations compiled in,
 * constructs a UsageEngine around them, then registers one provider per integration and returns
 * the result. The QF_HAVE_* macros decide at build time which hooks and providers take part, while
 * the WorkBuddy provider is registered in every build. The hooks go in through the constructor, so
 * they are in place before the first provider is registered.
 */
#include "quenfold/engine/engine.hpp"

#include <stdexcept>

#include <quenfold/workbuddy/provider.hpp>

#if QF_HAVE_CODEX_PROVIDER
#include <quenfold/codex/provider.hpp>
#endif
#if QF_HAVE_CODEX
#include <quenfold/codex/probe.hpp>
#endif
#if QF_HAVE_CLAUDE_CODE
#include <quenfold/claude_code/provider.hpp>
#include <quenfold/claude_code/status_line.hpp>
#endif

namespace quenfold::engine {

namespace {

// The ids are fixed and distinct, so a clash is a broken build.
void must_register(UsageEngine& engine, std::shared_ptr<UsageProvider> provider, const char* what) {
    auto registered = engine.register_provider(std::move(provider));
    // Throwing here means build_provider_registry never returns an engine that lacks a provider
    // the build asked for.
    if (!registered) {
        throw std::logic_error(std::string(what) + ": " + debug_provider_error(registered.error()));
    }
}

#if QF_HAVE_CLAUDE_CODE
ProviderResult<Json>
status_json(const claude_code::Result<claude_code::ClaudeStatusLineStatus>& s) {
    if (!s) {
        return tl::unexpected(s.error());
    }
    return claude_code::write_claude_status_line_status(*s);
}

ClaudeStatusLineHooks claude_status_line_hooks() {
    // The hooks are matched by position: status, install, uninstall, ensure. Status and uninstall
    // have the same signature, as do install and ensure, so swapping either pair would go
    // unnoticed by the compiler.
    return {
        [] { return status_json(claude_code::claude_integration_status()); },
        [](const std::filesystem::path& exe) {
            return status_json(claude_code::install_claude_status_line(exe));
        },
        [] { return status_json(claude_code::uninstall_claude_status_line()); },
        [](const std::filesystem::path& exe) {
            return status_json(claude_code::ensure_claude_status_line(exe));
        },
    };
}
#endif

EngineServices build_services() {
    EngineServices services;
#if QF_HAVE_CODEX
    services.reset_discovery = [] {
        codex::reset_login_shell_path_cache();
    };
#endif
#if QF_HAVE_CLAUDE_CODE
    services.claude_status_line = claude_status_line_hooks();
#endif
    return services;
}

} // namespace

UsageEngine build_provider_registry() {
    UsageEngine engine(build_services());
#if QF_HAVE_CODEX_PROVIDER
    must_register(engine, codex::make_codex_provider(), "unique Codex provider");
#endif
#if QF_HAVE_CLAUDE_CODE
    must_register(engine, claude_code::make_claude_code_provider(), "unique Claude Code provider");
#endif
    must_register(engine, workbuddy::new_workbuddy_provider(), "unique WorkBuddy provider");
    return engine;
}

} // namespace quenfold::engine
