#pragma once

// The status-line hook: Claude Code runs "quenfold-desktop capture-claude-status"
// on every status-line refresh with its status document on standard input.
// These functions run in that short-lived process, on its only thread.

#include <optional>
#include <string>
#include <string_view>

#include <quenfold/claude_code/config.hpp>

namespace quenfold::claude_code {

// The user's previous status-line command from the backup, unless it would
// run this program again. Never fails.
std::optional<std::string> previous_status_line_command(const ClaudeContext& ctx);

// Runs `command` with /bin/sh -c, writing `input` to it while reading its
// output, under the context's deadline. Operation on start failure, timeout
// or an I/O error.
[[nodiscard]] Result<std::string> run_previous_status_line(const ClaudeContext& ctx,
                                                           const std::string& command,
                                                           std::string_view input);

// "[Model] | 5h: 42% | 7d: 13%\n"
std::string default_status_line_text(const Json& status_document);

// The whole hook on the bytes read from standard input: records the quota
// cache, then returns what to print (the previous status line's output or the
// default text). Fails only on input over 524,288 bytes or input that is not
// JSON; the error is the display text to print after "quenfold-desktop: ".
[[nodiscard]] tl::expected<std::string, std::string> run_status_line_hook(std::string_view input);
[[nodiscard]] tl::expected<std::string, std::string> run_status_line_hook(const ClaudeContext& ctx,
                                                                          std::string_view input);

} // namespace quenfold::claude_code
