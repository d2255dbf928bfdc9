/*
 * Reads the installed Connector version, or has the Connector update itself, and keeps the result
 * in the stored record. The Connector commands run before the record is locked, so a slow run does
 * not hold up other users of the record. Their result, good or bad, then goes through
 * store_and_answer, which changes the record, saves it and builds the answer from it. A failed
 * version check is answered as a status with the error stored inside, while a failed update is
 * stored and also returned as an error.
 */
#include <quenfold/integration/connector_update.hpp>

#include <quenfold/integration/connector.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace quenfold::integration {

namespace {

// Stores under the lock with `change`, saves, and answers the stored version fields; the save's
// error when it fails (the change stays in memory).
template <class Change>
Result<ConnectorVersionStatus> store_and_answer(ServiceIntegrationState& state, Change change) {
    const auto store = [&](StoredIntegration& record) -> Result<ConnectorVersionStatus> {
        change(record);
        QF_TRY(write_stored_integration(state, record));
        return connector_version_status(record);
    };
    // The macro unwraps only the outer result, which is with_record's own. `answered` is still a
    // Result, so an error from the save inside `store` reaches the caller through the return.
    QF_TRY_ASSIGN(auto answered, with_record(state, store));
    return answered;
}

// The self-update and the version run that confirms it.
Result<ConnectorVersionReport> run_self_update(ServiceIntegrationState& state) {
    QF_TRY_ASSIGN(auto updated, run_connector_command(state, {"version", "-u"}, std::nullopt,
                                                      std::chrono::seconds(180)));
    // Two kinds of failure are kept apart: a run that gave no output at all has already left
    // through the macro above, while `failed` marks a run whose output can explain the problem.
    if (updated.failed) {
        return common::unexpected(
            "Connector update failed: " +
            redact_connector_output(connector_output_text(updated), token_for_masking(state)));
    }
    // The version reported comes from a fresh run after the update, not from what the update
    // command printed.
    QF_TRY_ASSIGN(auto confirmed, run_connector_command(state, {"version"}, std::nullopt,
                                                        std::chrono::seconds(20)));
    if (confirmed.failed) {
        return common::unexpected(
            "Could not verify the updated Connector version: " +
            redact_connector_output(connector_output_text(confirmed), token_for_masking(state)));
    }
    return parse_connector_version(connector_output_text(confirmed));
}

} // namespace

Result<ConnectorVersionStatus> refresh_enhanced_version(ServiceIntegrationState& state,
                                                        bool force) {
    QF_TRY_ASSIGN(auto copied, copy_record(state));
    // Taken before the version run, so the stored check time is when the check began.
    const std::uint64_t now = unix_time_seconds(*state.clock);
    if (!connector_present(state)) {
        return connector_version_status(copied);
    }
    if (!force && copied.enhanced_last_checked_at) {
        const std::uint64_t last = *copied.enhanced_last_checked_at;
        // Guards the unsigned subtraction when the clock has moved back: with last 1000 and now
        // 900 it gives 0 instead of a huge number, so the check counts as recent. `force` skips
        // this test.
        const std::uint64_t elapsed = now > last ? now - last : 0;
        if (elapsed < k_version_check_interval_seconds) {
            return connector_version_status(copied);
        }
    }
    auto report = read_connector_version(state);
    return store_and_answer(state, [&](StoredIntegration& record) {
        // The time is stamped on failure too, so a Connector that cannot report its version is not
        // run again until the interval has passed, unless forced.
        record.enhanced_last_checked_at = now;
        if (report) {
            store_connector_version(record, *report);
            record.enhanced_update_error.reset();
        } else {
            record.enhanced_version_availability = "unavailable";
            record.enhanced_update_error = report.error();
        }
    });
}

Result<ConnectorVersionStatus> update_enhanced_connector(ServiceIntegrationState& state) {
    if (!connector_present(state)) {
        return common::unexpected(std::string(k_install_before_updating));
    }
    auto report = run_self_update(state);
    // Carries the failure out of the lambda, because the record has to be saved before the error
    // is returned.
    std::optional<std::string> outcome_error;
    const auto record_outcome = [&](StoredIntegration& record) {
        record.enhanced_last_checked_at = unix_time_seconds(*state.clock);
        if (!report) {
            outcome_error = report.error();
            record.enhanced_update_error = outcome_error;
            return;
        }
        // This compares with the latest version known before this run, so it has to come before
        // store_connector_version puts the new report into the record.
        if (record.enhanced_latest_version &&
            compare_versions(*record.enhanced_latest_version, report->version)) {
            outcome_error = "Connector update completed, but the installed version is still " +
                            report->version + ".";
        }
        store_connector_version(record, *report);
        // Empty when the update worked, which clears an older error. If the version did not move,
        // both the report and the error are stored.
        record.enhanced_update_error = outcome_error;
    };
    QF_TRY_ASSIGN(auto answered, store_and_answer(state, record_outcome));
    // Reached only once the save has worked; a save error has already been returned in place of
    // this one.
    if (outcome_error) {
        return common::unexpected(std::move(*outcome_error));
    }
    return answered;
}

} // namespace quenfold::integration
