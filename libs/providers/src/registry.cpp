#include "quenfold/providers/registry.hpp"

#include <stdexcept>
#include <string>

#include <quenfold/claude_code/provider.hpp>
#include <quenfold/codex/provider.hpp>
#include <quenfold/engine/ids.hpp>
#include <quenfold/workbuddy/provider.hpp>

namespace quenfold::providers {

namespace {

// The ids are fixed and distinct, so a clash is a broken build.
void must_succeed(const engine::ProviderResult<void>& registered, const char* what) {
    if (!registered) {
        throw std::logic_error(std::string(what) + ": " +
                               engine::debug_provider_error(registered.error()));
    }
}

} // namespace

engine::UsageEngine build_provider_registry() {
    engine::UsageEngine engine;
    // The Codex descriptor probes for the executable (a login-shell query and a "--version"
    // run); its id is fixed, so requests that never touch Codex do not wait for that.
    must_succeed(engine.register_provider(std::string(codex::k_codex_provider_id),
                                          codex::make_codex_provider()),
                 "unique Codex provider");
    // Claude Code searches for its executable at the first request that needs
    // it; its fixed id keeps registration from making that search.
    must_succeed(engine.register_provider(std::string(engine::k_claude_code_provider_id),
                                          claude_code::make_claude_code_provider()),
                 "unique Claude Code provider");
    must_succeed(engine.register_provider(workbuddy::new_workbuddy_provider()),
                 "unique WorkBuddy provider");
    return engine;
}

} // namespace quenfold::providers
