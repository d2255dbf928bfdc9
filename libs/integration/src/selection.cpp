/*
 * Changes which agents the two collection kinds, basic and enhanced, cover. A basic change is one
 * write of the stored record. An enhanced change compares the old and new id lists, runs connector
 * work for the differences and hands the outcome, with the record edits, to
 * finish_enhanced_change. Migration turns the old switch of both kinds into selections in one
 * locked step. Id lists are normalized before they are compared or stored, and an empty list means
 * the kind is off.
 */
#include <quenfold/integration/selection.hpp>

#include <quenfold/integration/enhanced.hpp>

#include <quenfold/engine/ids.hpp>

#include "enhanced_change.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace quenfold::integration {

namespace {

// An empty list is a valid choice: it switches basic off but still marks the selection as
// initialized and migrated, so a later migrate_collection_controls leaves it alone.
Result<IntegrationStatus> set_basic_ids(ServiceIntegrationState& state,
                                        const std::vector<std::string>& provider_ids) {
    const auto ids = engine::normalize_provider_ids(provider_ids);
    // The callback returns its own Result inside the one for the lock; flatten joins them, so
    // either failure ends the function before the refresh.
    QF_TRY(flatten(with_record(state, [&](StoredIntegration& record) {
        record.basic_provider_ids = ids;
        record.basic_provider_selection_initialized = true;
        record.basic_per_agent_controls_migrated = true;
        record.basic_enabled = !ids.empty();
        return write_stored_integration(state, record);
    })));
    // Runs after the locked step has ended, because the refresh takes the record again through
    // copy_record.
    return refresh_integration_status(state);
}

// The checks before any agent is added; none of them stores anything.
Result<void> ready_to_add(ServiceIntegrationState& state, const StoredIntegration& copy) {
    // Called just for its check: the token it returns is dropped, and apply_enhanced_change reads
    // it again when it needs it.
    QF_TRY(saved_connection_token(state, copy));
    if (!connector_present(state)) {
        return common::unexpected(std::string(k_install_before_enabling));
    }
    return {};
}

// The connector work of an enhanced change: a version report from the last setup, or the
// failure that stopped it.
Result<std::optional<ConnectorVersionReport>>
apply_enhanced_change(ServiceIntegrationState& state, const StoredIntegration& copy,
                      const std::vector<std::string>& added_ids,
                      const std::vector<std::string>& removed_plugins) {
    // Stays empty when agents are only removed, so a missing token does not stop them from being
    // switched off.
    std::string token;
    if (!added_ids.empty()) {
        QF_TRY_ASSIGN(token, required_token(state));
    }
    std::optional<ConnectorVersionReport> report;
    // One setup run per added id, with a copy of the record that lists that id alone. With two
    // added ids there are two runs, and the report of the second is the one returned.
    for (const auto& id : added_ids) {
        StoredIntegration one = copy;
        one.enhanced_provider_ids = {id};
        QF_TRY_ASSIGN(report, setup_enhanced_agents(state, one, token));
    }
    // Removals come last, so a failed setup returns before a plugin is switched off.
    for (const auto& plugin : removed_plugins) {
        QF_TRY(set_connector_agent_enabled(state, plugin, false));
    }
    return report;
}

// Agents in both lists are left alone. With old ids a, b and new ids b, c, the connector sets up c
// and disables the plugin of a, and b sees no connector work.
Result<IntegrationStatus> set_enhanced_ids(ServiceIntegrationState& state,
                                           const std::vector<std::string>& provider_ids) {
    QF_TRY_ASSIGN(StoredIntegration copy, copy_record(state));
    const auto old_ids = engine::normalize_provider_ids(copy.enhanced_provider_ids);
    const auto new_ids = engine::normalize_provider_ids(provider_ids);
    const auto added = missing_from(new_ids, old_ids);
    const auto removed = missing_from(old_ids, new_ids);
    if (added.empty() && removed.empty()) {
        return refresh_integration_status(state);
    }
    if (!added.empty()) {
        QF_TRY(ready_to_add(state, copy));
    }
    // Changes the local copy only; the stored record gets the same values in the last callback
    // below.
    copy.enhanced_provider_ids = new_ids;
    copy.enhanced_provider_selection_initialized = true;
    copy.enhanced_per_agent_controls_migrated = true;
    const auto added_plugins = connector_plugin_names(added);
    const auto removed_plugins = connector_plugin_names(removed);

    // Asked before the connector work, since a plugin missing now may be present once setup has
    // run.
    const bool restart_required = any_plugin_missing(state, added_plugins);
    return finish_enhanced_change(
        state, apply_enhanced_change(state, copy, added, removed_plugins), restart_required,
        [](StoredIntegration&) {},
        [&](StoredIntegration& record) {
            record.enhanced_enabled = !new_ids.empty();
            record.enhanced_provider_ids = new_ids;
            record.enhanced_provider_selection_initialized = true;
            record.enhanced_per_agent_controls_migrated = true;
        });
}

// Once per kind, the selection it gets from its old switch: its stored list, else the offered
// agents, when it was on; nothing when it was off. The switch then follows the selection.
void migrate_kind(bool& enabled, std::vector<std::string>& ids, bool& selection_initialized,
                  bool& migrated, const std::vector<std::string>& offered) {
    // set_basic_ids and set_enhanced_ids set this flag too, so an explicit choice is not replaced
    // by what the old switch would give.
    if (migrated) {
        return;
    }
    if (!enabled) {
        ids.clear();
    } else if (auto stored = engine::normalize_provider_ids(ids); !stored.empty()) {
        ids = std::move(stored);
    } else {
        ids = offered;
    }
    selection_initialized = true;
    migrated = true;
    // A kind that was on ends up off when both its stored list and the offered agents are empty.
    enabled = !ids.empty();
}

} // namespace

// The kind is matched exactly, so "Basic" with a capital is rejected as unknown.
Result<IntegrationStatus>
set_collection_provider_ids(ServiceIntegrationState& state, std::string_view kind,
                            const std::vector<std::string>& provider_ids) {
    if (kind == "basic") {
        return set_basic_ids(state, provider_ids);
    }
    if (kind == "enhanced") {
        return set_enhanced_ids(state, provider_ids);
    }
    // Rejected only once the lock was taken, so a poisoned lock still reports itself.
    QF_TRY(with_record(state, [](StoredIntegration&) {}));
    return common::unexpected(std::string(k_unknown_collection_kind));
}

Result<IntegrationStatus>
migrate_collection_controls(ServiceIntegrationState& state,
                            const std::vector<std::string>& provider_ids) {
    const auto offered = engine::normalize_provider_ids(provider_ids);
    // Both kinds change under one lock and go out in one write, so the file does not hold one kind
    // migrated without the other. The write also happens when both were migrated before.
    QF_TRY(flatten(with_record(state, [&](StoredIntegration& record) {
        migrate_kind(record.basic_enabled, record.basic_provider_ids,
                     record.basic_provider_selection_initialized,
                     record.basic_per_agent_controls_migrated, offered);
        migrate_kind(record.enhanced_enabled, record.enhanced_provider_ids,
                     record.enhanced_provider_selection_initialized,
                     record.enhanced_per_agent_controls_migrated, offered);
        return write_stored_integration(state, record);
    })));
    return refresh_integration_status(state);
}

} // namespace quenfold::integration
