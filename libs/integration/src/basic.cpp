/*
 * Runs basic collection cycles and switches the collection on and off. A cycle takes the state
 * lock twice: once to claim its turn and copy the record, and once to store the outcome, with the
 * export in between working on the copy. Enabling saves the flag first, then forces a cycle at
 * once, and switches the flag off again with the reason stored when that cycle does not end in the
 * active state.
 */
#include <quenfold/integration/basic.hpp>

#include <quenfold/integration/export.hpp>

#include <optional>
#include <utility>

namespace quenfold::integration {

namespace {

// What the locked claim step decided.
struct Claim {
    std::optional<StoredIntegration> copy; // none: no cycle
    std::uint64_t disconnects_started = 0;
    std::optional<std::string> save_error;
};

} // namespace

Result<IntegrationStatus> run_basic_collection(ServiceIntegrationState& state,
                                               const nlohmann::json& usage, bool force,
                                               bool strict) {
    const std::uint64_t now = unix_time_seconds(*state.clock);
    // The throttle test and the claim of the cycle are one lock hold, so parallel calls cannot
    // both start a cycle.
    const auto claim_cycle = [&](StoredIntegration& record) {
        Claim out;
        // None of these cases is an error: the claim stays empty and the caller still gets a
        // freshly computed status.
        if (state.disconnecting || !record.basic_enabled || !has_connection(record)) {
            return out;
        }
        if (!force && record.last_basic_collected_at) {
            const std::uint64_t last = *record.last_basic_collected_at;
            // A clock set back counts as no time passed: with a last cycle at 1000 and now at 900,
            // elapsed is 0 instead of a huge wrapped number.
            const std::uint64_t elapsed = now > last ? now - last : 0;
            if (elapsed < k_basic_interval_seconds) {
                return out;
            }
        }
        // Stamped before the export, so a cycle whose export fails still uses up its interval.
        record.last_basic_collected_at = now;
        if (auto saved = write_stored_integration(state, record); !saved) {
            out.save_error = std::move(saved.error());
            return out;
        }
        out.copy = record;
        out.disconnects_started = state.disconnects_started;
        return out;
    };
    QF_TRY_ASSIGN(auto claim, with_record(state, claim_cycle));
    if (claim.save_error) {
        return common::unexpected(std::move(*claim.save_error));
    }
    if (!claim.copy) {
        return refresh_integration_status(state);
    }

    // Runs without the state lock, so other commands can use the record while the export is under
    // way.
    auto exported = export_basic_metrics(state, *claim.copy, usage, now);

    QF_TRY(flatten(with_record(state, [&](StoredIntegration& record) -> Result<void> {
        if (state.disconnects_started != claim.disconnects_started) {
            // A disconnect began meanwhile: the outcome belongs to a connection that is gone.
            return {};
        }
        if (exported) {
            record.last_basic_reported_at = now;
            record.last_basic_error.reset();
        } else {
            record.last_basic_error = exported.error();
        }
        return write_stored_integration(state, record);
    })));
    QF_TRY_ASSIGN(auto status, refresh_integration_status(state));
    // Checked last, so the failure is already stored in the record when a strict caller receives
    // it as an error.
    if (strict && !exported) {
        return common::unexpected(std::move(exported.error()));
    }
    return status;
}

Result<void> set_basic_collection_enabled(ServiceIntegrationState& state, bool enabled) {
    return flatten(with_record(state, [&](StoredIntegration& record) -> Result<void> {
        if (!enabled) {
            record.basic_enabled = false;
            record.last_basic_error.reset();
            return write_stored_integration(state, record);
        }
        // Enabling needs a saved connection and a token on file; disabling above needs neither.
        QF_TRY(saved_connection_token(state, record));
        // A failed save leaves the record as it was on disk and in memory.
        StoredIntegration next = record;
        next.basic_enabled = true;
        QF_TRY(write_stored_integration(state, next));
        record = std::move(next);
        return {};
    }));
}

Result<void> record_basic_error(ServiceIntegrationState& state, const std::string& message) {
    return flatten(with_record(state, [&](StoredIntegration& record) -> Result<void> {
        record.basic_enabled = false;
        record.last_basic_error = message;
        return write_stored_integration(state, record);
    }));
}

Result<IntegrationStatus> enable_basic_collection(ServiceIntegrationState& state,
                                                  const nlohmann::json& usage) {
    QF_TRY(set_basic_collection_enabled(state, true));
    // Forced, so a recent cycle does not suppress this one, and strict, so a failed export comes
    // back as an error.
    auto first = run_basic_collection(state, usage, true, true);
    if (!first) {
        if (auto off = record_basic_error(state, first.error()); !off) {
            return common::unexpected(first.error() + std::string(k_disable_after_failed_report) +
                                      off.error());
        }
        return common::unexpected(std::move(first.error()));
    }
    // Success alone does not prove that a report went out: a claim refused because a disconnect is
    // running also returns a plain status.
    if (first->basic_state == BasicState::Active) {
        return first;
    }
    QF_TRY(record_basic_error(state, std::string(k_first_report_incomplete)));
    return common::unexpected(std::string(k_first_report_incomplete));
}

Result<IntegrationStatus> set_basic_enabled(ServiceIntegrationState& state, bool enabled) {
    QF_TRY(set_basic_collection_enabled(state, enabled));
    return refresh_integration_status(state);
}

} // namespace quenfold::integration
