#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quenfold/engine/provider_error.hpp"
#include "quenfold/engine/snapshot.hpp"

namespace quenfold::engine {

struct ProviderInstance {
    std::string id;           // "default"
    std::string display_name; // "Default"
    bool available = false;
    std::optional<std::string> detail; // e.g. the executable found; absent rather than empty

    friend bool operator==(const ProviderInstance&, const ProviderInstance&) = default;
};

struct ProviderDescriptor {
    std::string id;
    std::string display_name;
    bool available = false;
    std::vector<std::string> capabilities; // in the provider's order
    std::vector<ProviderInstance> instances;

    friend bool operator==(const ProviderDescriptor&, const ProviderDescriptor&) = default;
};

// {"available", "capabilities", "displayName", "id", "instances"} as "providers.list" writes it.
Json write_provider_descriptor(const ProviderDescriptor& descriptor);

// Failure of the shared raw-request default: CapabilityUnsupported naming the method.
inline ProviderError default_raw_request_error(const std::string& method) {
    return ProviderError::capability_unsupported(method);
}

// A provider whose agent can run this program as its status-line command. Each operation answers
// the integration status record already written as JSON, or the provider's error. Called on the
// thread that holds the engine.
class StatusLineIntegration {
  public:
    virtual ~StatusLineIntegration() = default;

    [[nodiscard]] virtual ProviderResult<Json> status() = 0;
    [[nodiscard]] virtual ProviderResult<Json> install(const std::filesystem::path& executable) = 0;
    [[nodiscard]] virtual ProviderResult<Json> uninstall() = 0;
    // Re-installs when installed or allowed to install unasked; otherwise only reads the status.
    [[nodiscard]] virtual ProviderResult<Json> ensure(const std::filesystem::path& executable) = 0;

  protected:
    StatusLineIntegration() = default;
    StatusLineIntegration(const StatusLineIntegration&) = default;
    StatusLineIntegration& operator=(const StatusLineIntegration&) = default;
};

// The provider interface: all the engine ever asks of a provider. Every operation is called on
// the thread that holds the engine (one at a time) and may update the provider's own state.
class UsageProvider {
  public:
    virtual ~UsageProvider() = default;

    // Built anew at each call; may do discovery work.
    virtual ProviderDescriptor descriptor() = 0;
    // The normal read; may serve a recent cached snapshot.
    [[nodiscard]] virtual ProviderResult<ProviderSnapshot>
    snapshot(const std::string& instance_id) = 0;
    // A forced fresh collection.
    [[nodiscard]] virtual ProviderResult<ProviderSnapshot>
    refresh(const std::string& instance_id) = 0;
    // The last kept snapshot where the provider keeps one; otherwise answers as it can.
    [[nodiscard]] virtual ProviderResult<ProviderSnapshot>
    cached_snapshot(const std::string& instance_id) = 0;
    // Default: false.
    virtual bool is_connected() { return false; }
    // Default: discards the params and fails with CapabilityUnsupported naming the method.
    [[nodiscard]] virtual ProviderResult<Json> raw_request(const std::string& method, Json params) {
        (void)params;
        return tl::unexpected(default_raw_request_error(method));
    }

    // Forgets what discovery cached, so the next descriptor looks again. Default: nothing.
    virtual void reset_discovery() {}
    // The provider's status-line integration, owned by the provider. Default: none.
    virtual StatusLineIntegration* status_line() { return nullptr; }

  protected:
    UsageProvider() = default;
    UsageProvider(const UsageProvider&) = default;
    UsageProvider& operator=(const UsageProvider&) = default;
};

} // namespace quenfold::engine
