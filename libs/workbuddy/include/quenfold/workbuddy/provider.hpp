#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quenfold/common/env.hpp"
#include "quenfold/engine/ids.hpp"
#include "quenfold/engine/provider.hpp"
#include "quenfold/version.hpp"

namespace quenfold::workbuddy {

inline constexpr std::string_view k_unsupported_platform_message =
    "WorkBuddy Desktop is supported on macOS and Windows";

// WorkBuddy's configuration directory: QUENFOLD_WORKBUDDY_CONFIG_DIR, WORKBUDDY_CONFIG_DIR,
// CODEBUDDY_CONFIG_DIR (the first set one, even if empty, taken as it is), else HOME (or
// USERPROFILE when HOME is unset) joined with ".workbuddy", else none.
std::optional<std::filesystem::path> resolve_workbuddy_config_dir(const common::Environment& env);

engine::ProviderDescriptor workbuddy_descriptor();

// Settings of the HTTP client the provider would use for WorkBuddy's service; nothing on this
// platform talks to it, so only the settings are kept.
struct WorkBuddyHttpSettings {
    std::chrono::seconds timeout{8};
    std::string user_agent = std::string(k_user_agent);
};

// On Linux the provider is listed but unavailable: every data request fails with Unavailable.
class WorkBuddyProvider final : public engine::UsageProvider {
  public:
    explicit WorkBuddyProvider(std::optional<std::filesystem::path> config_dir);

    engine::ProviderDescriptor descriptor() override;
    [[nodiscard]] engine::ProviderResult<engine::ProviderSnapshot>
    snapshot(const std::string& instance_id) override;
    [[nodiscard]] engine::ProviderResult<engine::ProviderSnapshot>
    refresh(const std::string& instance_id) override;
    [[nodiscard]] engine::ProviderResult<engine::ProviderSnapshot>
    cached_snapshot(const std::string& instance_id) override;

    const std::optional<std::filesystem::path>& config_dir() const { return m_config_dir; }
    const WorkBuddyHttpSettings& http_settings() const { return m_http; }

  private:
    std::optional<engine::ProviderSnapshot> m_held_snapshot; // never filled on this platform
    std::optional<std::filesystem::path> m_config_dir;
    WorkBuddyHttpSettings m_http;
};

// Resolves the configuration directory from the process environment. Never fails.
std::unique_ptr<WorkBuddyProvider> new_workbuddy_provider();

} // namespace quenfold::workbuddy
