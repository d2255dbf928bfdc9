/*
 * Supplies the checks that several integration features share: whether the connector is there, how
 * a file error reads, and access to the stored token. The token helpers build on read_stored_token
 * and differ in what they make of a missing token: an empty string, or one of two messages.
 */
#include "stored.hpp"

#include <quenfold/integration/basic.hpp>

#include <quenfold/common/os_error.hpp>

#include <system_error>
#include <utility>

namespace quenfold::integration {

bool names_regular_file(const std::filesystem::path& path) {
    // With an error_code the lookup reports failure by returning false instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string io_error_text(const common::IoError& error) {
    // Zero means that no system error is attached, so the error's own message is used.
    return error.error_number != 0 ? common::os_error_text(error.error_number) : error.message;
}

bool connector_present(const ServiceIntegrationState& state) {
    return names_regular_file(state.paths.connector_executable);
}

std::string token_for_masking(const ServiceIntegrationState& state) {
    auto token = read_stored_token(state);
    return token && *token ? **token : std::string();
}

Result<std::string> required_token(const ServiceIntegrationState& state) {
    auto token = read_stored_token(state);
    if (!token) {
        return common::unexpected(std::move(token.error()));
    }
    // The outer test above was for a failed read; this one is for a read that found no token file.
    if (!*token) {
        return common::unexpected(std::string(k_token_missing));
    }
    return std::move(**token);
}

Result<std::string> saved_connection_token(const ServiceIntegrationState& state,
                                           const StoredIntegration& record) {
    // Comes before the read, so an incomplete connection is named first even if the token file is
    // unreadable.
    if (record.endpoint.empty() || record.user_id.empty() || record.user_name.empty()) {
        return common::unexpected(std::string(k_save_configuration_first));
    }
    auto token = read_stored_token(state);
    if (!token) {
        return common::unexpected(std::move(token.error()));
    }
    if (!*token) {
        return common::unexpected(std::string(k_save_configuration_first));
    }
    return std::move(**token);
}

Result<void> flatten(Result<Result<void>> nested) {
    if (!nested) {
        return common::unexpected(std::move(nested.error()));
    }
    return std::move(*nested);
}

} // namespace quenfold::integration
