#include "quenfold/providers/registry.hpp"

#include <stdexcept>
#include <string>

#include <quenfold/claude_code/provider.hpp>
#include <quenfold/codex/provider.hpp>
#include <quenfold/workbuddy/provider.hpp>

namespace quenfold::providers {

namespace {

// The ids are fixed and distinct, so a clash is a broken build.
void must_register(engine::UsageEngine& engine, std::shared_ptr<engine::UsageProvider> provider,
                   const char* what) {
    auto registered = engine.register_provider(std::move(provider));
    if (!registered) {
        throw std::logic_error(std::string(what) + ": " +
                               engine::debug_provider_error(registered.error()));
    }
}

} // namespace

engine::UsageEngine build_provider_registry() {
    engine::UsageEngine engine;
    must_register(engine, codex::make_codex_provider(), "unique Codex provider");
    must_register(engine, claude_code::make_claude_code_provider(), "unique Claude Code provider");
    must_register(engine, workbuddy::new_workbuddy_provider(), "unique WorkBuddy provider");
    return engine;
}

} // namespace quenfold::providers
