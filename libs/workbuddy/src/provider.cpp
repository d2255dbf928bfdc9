/*
 * Describes the WorkBuddy provider to the engine and answers data requests with an unavailable
 * error unless a snapshot is already held. snapshot and refresh go straight to one shared helper,
 * and cached_snapshot falls back to it after looking at m_held_snapshot. The factory picks the
 * config directory from the process environment and hands it to the constructor, which just stores
 * it.
 */
#include "quenfold/workbuddy/provider.hpp"

namespace quenfold::workbuddy {

using engine::ProviderError;
using engine::ProviderResult;
using engine::ProviderSnapshot;

// The first variable that is set wins, even with an empty value, and its text is taken unchanged.
// Only the home fallback gets .workbuddy appended, so HOME=/h gives /h/.workbuddy.
std::optional<std::filesystem::path> resolve_workbuddy_config_dir(const common::Environment& env) {
    for (const char* name :
         {"QUENFOLD_WORKBUDDY_CONFIG_DIR", "WORKBUDDY_CONFIG_DIR", "CODEBUDDY_CONFIG_DIR"}) {
        if (auto value = env.get(name)) {
            return std::filesystem::path(*value);
        }
    }
    auto home = env.get("HOME");
    if (!home) {
        home = env.get("USERPROFILE");
    }
    if (home) {
        return std::filesystem::path(*home) / ".workbuddy";
    }
    return std::nullopt;
}

engine::ProviderDescriptor workbuddy_descriptor() {
    return {std::string(engine::k_workbuddy_provider_id),
            "WorkBuddy",
            false,
            {"account.read", "usage.credits"},
            {{std::string(engine::k_default_instance_id),
              std::string(engine::k_default_instance_display_name), false, std::nullopt}}};
}

namespace {

ProviderError not_discovered(const std::string& instance_id) {
    return ProviderError::unavailable("WorkBuddy instance " + instance_id + " was not discovered");
}

// The id is checked before the platform, so a wrong id is reported as not discovered and only the
// default one gets the platform message.
ProviderResult<ProviderSnapshot> unsupported(const std::string& instance_id) {
    if (instance_id != engine::k_default_instance_id) {
        return tl::unexpected(not_discovered(instance_id));
    }
    return tl::unexpected(ProviderError::unavailable(std::string(k_unsupported_platform_message)));
}

} // namespace

WorkBuddyProvider::WorkBuddyProvider(std::optional<std::filesystem::path> config_dir)
    : m_config_dir(std::move(config_dir)) {}

engine::ProviderDescriptor WorkBuddyProvider::descriptor() {
    return workbuddy_descriptor();
}

ProviderResult<ProviderSnapshot> WorkBuddyProvider::snapshot(const std::string& instance_id) {
    return unsupported(instance_id);
}

ProviderResult<ProviderSnapshot> WorkBuddyProvider::refresh(const std::string& instance_id) {
    return unsupported(instance_id);
}

ProviderResult<ProviderSnapshot>
WorkBuddyProvider::cached_snapshot(const std::string& instance_id) {
    // The reply is a copy, so the snapshot stays held for later calls.
    if (instance_id == engine::k_default_instance_id && m_held_snapshot) {
        return *m_held_snapshot;
    }
    return unsupported(instance_id);
}

std::unique_ptr<WorkBuddyProvider> new_workbuddy_provider() {
    return std::make_unique<WorkBuddyProvider>(
        resolve_workbuddy_config_dir(common::Environment::current()));
}

} // namespace quenfold::workbuddy
