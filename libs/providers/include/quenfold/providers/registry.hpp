#pragma once

// The one place that knows every provider: the program and its tools build their engine here.

#include <quenfold/engine/engine.hpp>

namespace quenfold::providers {

// The engine with the Codex, Claude Code and WorkBuddy providers, not yet initialised. Detects
// Claude Code on the machine, so it may block for a few seconds; call it off the main thread or
// before the loop starts. Throws std::logic_error when two providers claim one id (a broken
// build, not a user error).
engine::UsageEngine build_provider_registry();

} // namespace quenfold::providers
