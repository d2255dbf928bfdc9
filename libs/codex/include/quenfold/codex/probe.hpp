#pragma once

// Probing the Codex candidates with "--version", the discovery report kept for
// diagnostics, and the PATH handed to Codex children.

#include "quenfold/codex/client_error.hpp"
#include "quenfold/codex/discovery.hpp"
#include "quenfold/codex/shell_path.hpp"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quenfold::codex {

struct ProbeOptions {
    std::chrono::milliseconds budget{10000};
    std::chrono::milliseconds per_candidate{3000};
};

// The first candidate that exits 0 on "--version", or NotFound. Always stores
// a new discovery report. Blocks up to about the budget plus a login-shell
// query. Any thread.
[[nodiscard]] CodexResult<std::filesystem::path> probe_codex_binary();
[[nodiscard]] CodexResult<std::filesystem::path>
probe_codex_binary(CodexCandidates candidates, const Environment& env, const ProbeOptions& options);

// Builds the report {"attempts", "binary", "shell_path", "status"} and stores
// it as the last one.
void codex_discovery_report(const std::optional<std::filesystem::path>& executable,
                            nlohmann::json attempts);

// A copy of the last report; {"status": "not_checked"} before any probe.
nlohmann::json last_codex_discovery_report();

// Forgets the login shell's PATH so the next query runs the shell again. The
// engine calls this for "providers.list" with "refreshDiscovery": true.
void reset_login_shell_path_cache();

// PATH for a child running `executable`: its directory, the node install it
// belongs to, the login shell's directories, the inherited PATH, node-manager
// directories holding node, and the system directories. None when a directory
// holds ":" (the child then inherits PATH unchanged). Relative and empty
// entries are left out so nothing runs from the working directory.
std::optional<std::string> child_process_path(const std::filesystem::path& executable);
std::optional<std::string> child_process_path(const std::filesystem::path& executable,
                                              const Environment& env,
                                              const LoginShellPathCache& cache);

} // namespace quenfold::codex
