#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenfold/engine/engine_error.hpp"
#include "quenfold/engine/ids.hpp"
#include "quenfold/engine/notifications.hpp"
#include "quenfold/engine/provider.hpp"
#include "quenfold/version.hpp"

namespace quenfold::engine {

inline constexpr std::uint32_t k_protocol_version = 1;
inline constexpr std::uint32_t k_minimum_protocol_version = 1;

struct EngineRequest {
    std::uint64_t id = 0;
    std::string method;
    Json params; // null when the caller sent none
};

// Exactly one of result and error is set.
struct EngineResponse {
    std::uint64_t id = 0;
    std::optional<Json> result;
    std::optional<EngineError> error;
    bool shutdown_requested = false;
};

// The notifier's surroundings and how the program finds its own executable.
struct EngineServices {
    // The running program's executable; the error is the OS error text. Empty: /proc/self/exe.
    std::function<common::Result<std::filesystem::path, std::string>()> executable_path;
    NotifierOptions notifier;
};

// The running program's own executable as the kernel reports it.
[[nodiscard]] common::Result<std::filesystem::path, std::string> current_executable_path();

// The registry of providers keyed by id (byte order) and the initialised flag. Not
// thread-safe: the owner serialises requests.
class UsageEngine {
  public:
    UsageEngine() = default;
    explicit UsageEngine(EngineServices services) : m_services(std::move(services)) {}

    // Keys the provider by its descriptor's id; DuplicateProvider (registry unchanged) when the
    // id is taken.
    [[nodiscard]] ProviderResult<void> register_provider(std::shared_ptr<UsageProvider> provider);
    // The same under an id known in advance, for a provider whose descriptor is costly to
    // build (it may run discovery).
    [[nodiscard]] ProviderResult<void> register_provider(std::string id,
                                                         std::shared_ptr<UsageProvider> provider);

    // Every provider's fresh descriptor, in ascending id order.
    std::vector<ProviderDescriptor> list_provider_descriptors();

    // Lookups by exact id; ProviderNotFound carrying the id when nothing is registered there.
    [[nodiscard]] ProviderResult<ProviderSnapshot> snapshot(std::string_view provider_id,
                                                            const std::string& instance_id);
    [[nodiscard]] ProviderResult<ProviderSnapshot> refresh(std::string_view provider_id,
                                                           const std::string& instance_id);
    [[nodiscard]] ProviderResult<ProviderSnapshot> cached_snapshot(std::string_view provider_id,
                                                                   const std::string& instance_id);
    [[nodiscard]] ProviderResult<Json> raw_request(std::string_view provider_id,
                                                   const std::string& method, Json params);

    // Asks every provider to forget what its discovery cached.
    void reset_discovery();

    // nullptr when no provider has this id.
    UsageProvider* find(std::string_view provider_id) const;

    bool initialized() const { return m_initialized; }
    void mark_initialized() { m_initialized = true; }

    EngineServices& services() { return m_services; }

  private:
    std::map<std::string, std::shared_ptr<UsageProvider>, std::less<>> m_providers;
    bool m_initialized = false;
    EngineServices m_services;
};

// The single entry for requests. Never fails: every failure is the response's error.
EngineResponse dispatch_engine_request(UsageEngine& engine, EngineRequest request);

// Handlers reached through the dispatcher; exposed for the desktop shell's diagnostics.
[[nodiscard]] common::Result<Json, EngineError>
read_provider_snapshots(UsageEngine& engine, const Json& params, bool read);
[[nodiscard]] common::Result<Json, EngineError> read_usage_history(UsageEngine& engine,
                                                                   const Json& params);

} // namespace quenfold::engine
