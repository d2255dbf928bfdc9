#pragma once

// A Claude Code context rooted in the fuzz scratch directory, with no system search paths, so
// the targets never read or write the real home.

#include <quenfold/claude_code/context.hpp>

#include "fuzz_support.hpp"

namespace quenfold::fuzz {

inline claude_code::ClaudeContext scratch_claude_context() {
    auto c = claude_code::ClaudeContext::system();
    c.env = common::Environment();
    auto home = scratch_dir() / "home";
    std::filesystem::create_directories(home / ".claude");
    c.env.set("HOME", home.native());
    c.fixed_search_dirs.clear();
    return c;
}

} // namespace quenfold::fuzz
