/*
 * Builds the context that gives its users the environment variables and both clocks, so they need
 * not ask the process directly.
 */
#include "quenfold/claude_code/context.hpp"

namespace quenfold::claude_code {

ClaudeContext ClaudeContext::system() {
    ClaudeContext ctx;
    ctx.env = common::Environment::current();
    ctx.clock = &common::system_clock();
    return ctx;
}

// A time before 1970 gives no value: half a second before it floors to -1.
std::optional<std::uint64_t> ClaudeContext::unix_now() const {
    auto seconds =
        std::chrono::floor<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
    if (seconds < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(seconds);
}

std::chrono::steady_clock::time_point ClaudeContext::monotonic_now() const {
    return clock->monotonic_now();
}

} // namespace quenfold::claude_code
