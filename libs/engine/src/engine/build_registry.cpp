#include "quenfold/engine/engine.hpp"

#include <stdexcept>

#include <quenfold/workbuddy/provider.hpp>

namespace quenfold::engine {

namespace {
// The ids are fixed and distinct, so a clash is a broken build.
void must_register(UsageEngine& engine, std::shared_ptr<UsageProvider> provider, const char* what) {
    auto registered = engine.register_provider(std::move(provider));
    if (!registered) {
        throw std::logic_error(std::string(what) + ": " + debug_provider_error(registered.error()));
    }
}
} // namespace

UsageEngine build_provider_registry() {
    UsageEngine engine;
    must_register(engine, workbuddy::new_workbuddy_provider(), "unique WorkBuddy provider");
    return engine;
}

} // namespace quenfold::engine
