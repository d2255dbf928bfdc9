#pragma once
// Codex's home directory and the local account record read from its login file.

#include <quenfold/codex/app_server.hpp>
#include <quenfold/common/env.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/result.hpp>

#include <filesystem>
#include <optional>

namespace quenfold::codex {

using common::Json;

// CODEX_HOME when set and not empty, else HOME/.codex (an empty HOME counts), else
// USERPROFILE/.codex; none when none of them is set.
std::optional<std::filesystem::path> codex_home_dir(const common::Environment& env);
// The same for the process environment, read at every call.
std::optional<std::filesystem::path> codex_home_dir();

// {"account": {"type", ["email"], ["planType"]}, "source": "local_auth"} from
// <home>/auth.json. Fails with Io (missing or unreadable), InvalidResponse (over 1 MiB, or no
// home) or Json (not JSON). Reads the file anew on every call; callable from any thread.
[[nodiscard]] common::Result<common::Json, CodexClientError>
read_codex_auth_file(const std::optional<std::filesystem::path>& codex_home);
[[nodiscard]] common::Result<common::Json, CodexClientError> read_codex_auth_file();

} // namespace quenfold::codex
