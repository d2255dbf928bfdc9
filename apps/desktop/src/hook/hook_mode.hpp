#pragma once

#include <cstddef>

namespace quenfold::desktop {

inline constexpr std::size_t k_hook_input_limit = 524'288;

// Claude Code's status-line command: reads the status document from `in_fd` (at most one byte
// more than the limit), prints the status line to `out_fd` and reports a failure on `err_fd`.
// Returns the exit status, 0 or 1.
int run_hook_mode(int in_fd, int out_fd, int err_fd);

} // namespace quenfold::desktop
