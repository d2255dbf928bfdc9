/*
 * Keeps the registered providers by id and forwards engine calls to them. Snapshot, refresh,
 * cached snapshot and raw requests all resolve the id through find, answer not_found for an
 * unknown one and otherwise hand back the provider's own result unchanged. Listing and discovery
 * resets walk the whole map instead. The file's last function resolves the path of the running
 * executable.
 */
#include "quenfold/engine/engine.hpp"

#include <quenfold/common/os_error.hpp>

#include <cerrno>
#include <stdexcept>

namespace quenfold::engine {

ProviderResult<void> UsageEngine::register_provider(std::shared_ptr<UsageProvider> provider) {
    // The id is read before the pointer is moved away. The provider must not be null, since its
    // descriptor is asked for here.
    auto id = provider->descriptor().id;
    return register_provider(std::move(id), std::move(provider));
}

ProviderResult<void> UsageEngine::register_provider(std::string id,
                                                    std::shared_ptr<UsageProvider> provider) {
    // A clash leaves the provider registered first in place and drops the new one. Testing up
    // front also means the id is still intact for the error.
    if (m_providers.contains(id)) {
        return tl::unexpected(ProviderError::duplicate_provider(std::move(id)));
    }
    m_providers.emplace(std::move(id), std::move(provider));
    return {};
}

std::vector<ProviderDescriptor> UsageEngine::list_provider_descriptors() {
    std::vector<ProviderDescriptor> out;
    out.reserve(m_providers.size());
    for (auto& [id, provider] : m_providers) {
        // Descriptors are asked for anew on each listing and not stored, so a provider can report
        // a changed state, for example after reset_discovery.
        out.push_back(provider->descriptor());
    }
    return out;
}

void UsageEngine::reset_discovery() {
    for (auto& [id, provider] : m_providers) {
        provider->reset_discovery();
    }
}

UsageProvider* UsageEngine::find(std::string_view provider_id) const {
    auto it = m_providers.find(provider_id);
    // The returned pointer does not own the provider; it stays valid as long as the engine keeps
    // its entry. Callers must handle null for an unknown id.
    return it == m_providers.end() ? nullptr : it->second.get();
}

namespace {
ProviderError not_registered(std::string_view id) {
    return ProviderError::not_found(std::string(id));
}
} // namespace

ProviderResult<ProviderSnapshot> UsageEngine::snapshot(std::string_view provider_id,
                                                       const std::string& instance_id) {
    auto* provider = find(provider_id);
    if (provider == nullptr) {
        return tl::unexpected(not_registered(provider_id));
    }
    return provider->snapshot(instance_id);
}

ProviderResult<ProviderSnapshot> UsageEngine::refresh(std::string_view provider_id,
                                                      const std::string& instance_id) {
    auto* provider = find(provider_id);
    if (provider == nullptr) {
        return tl::unexpected(not_registered(provider_id));
    }
    return provider->refresh(instance_id);
}

ProviderResult<ProviderSnapshot> UsageEngine::cached_snapshot(std::string_view provider_id,
                                                              const std::string& instance_id) {
    auto* provider = find(provider_id);
    if (provider == nullptr) {
        return tl::unexpected(not_registered(provider_id));
    }
    return provider->cached_snapshot(instance_id);
}

ProviderResult<Json> UsageEngine::raw_request(std::string_view provider_id,
                                              const std::string& method, Json params) {
    auto* provider = find(provider_id);
    if (provider == nullptr) {
        return tl::unexpected(not_registered(provider_id));
    }
    return provider->raw_request(method, std::move(params));
}

common::Result<std::filesystem::path, std::string> current_executable_path() {
    std::error_code ec;
    // The error_code overload keeps a failed read from throwing, so callers receive the system's
    // error text as a value.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return common::unexpected(common::os_error_text(ec.value()));
    }
    return path;
}

} // namespace quenfold::engine
