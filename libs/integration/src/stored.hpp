#pragma once

#include <quenfold/integration/state.hpp>

#include <quenfold/common/fs.hpp>

#include <filesystem>
#include <string>

// Checks and steps that several integration features share.
namespace quenfold::integration {

// A regular file at `path`, links followed; a failed lookup counts as none.
bool names_regular_file(const std::filesystem::path& path);

// A file error as the integration shows it: the OS text without the path, else the message.
std::string io_error_text(const common::IoError& error);

bool connector_present(const ServiceIntegrationState& state);

// The stored token, to mask in outputs that would otherwise show it; unreadable counts as none.
std::string token_for_masking(const ServiceIntegrationState& state);

// The stored token; k_token_missing when none is on file, the token file's read error when it
// cannot be read.
Result<std::string> required_token(const ServiceIntegrationState& state);

// The stored token of a saved connection (endpoint, user id and name, and a token on file); the
// token file's read error when it cannot be read.
Result<std::string> saved_connection_token(const ServiceIntegrationState& state,
                                           const StoredIntegration& record);

// A locked step's own failure and the lock's failure as one.
Result<void> flatten(Result<Result<void>> nested);

} // namespace quenfold::integration
