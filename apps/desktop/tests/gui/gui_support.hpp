#pragma once
// Helpers for tests that run the application in their own process: waiting on its pages, and a
// Claude Code that has only a statistics file. Main thread only.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <quenfold/webshell/testing/gui.hpp>

namespace quenfold::desktop::testing {

// Waits until the page's own script ran (it marks the document with data-page), so the bridge
// is in place.
inline bool page_ready(const webshell::Window& w, std::chrono::milliseconds timeout) {
    return webshell::testing::run_until(
        [&] {
            auto page =
                webshell::testing::evaluate(w, "document.documentElement.dataset.page || null");
            return page && page->is_string();
        },
        timeout);
}

// Waits for the object a script stored in window.__outcome when its promise settled; none when
// the timeout passes first.
inline std::optional<nlohmann::json> await_outcome(const webshell::Window& w,
                                                   std::chrono::milliseconds timeout) {
    std::optional<nlohmann::json> out;
    webshell::testing::run_until(
        [&] {
            auto value = webshell::testing::evaluate(
                w, "window.__outcome === undefined ? null : window.__outcome");
            if (value && value->is_object()) {
                out = value;
            }
            return out.has_value();
        },
        timeout);
    return out;
}

// A Claude Code under `home` whose statistics file holds `stats` and whose program answers only
// its version; CLAUDE_BINARY names the program.
inline void install_stats_only_claude(const std::filesystem::path& home, const char* stats) {
    const auto config = home / ".claude";
    std::filesystem::create_directories(config);
    std::ofstream(config / "stats-cache.json") << stats;
    const auto claude = home / "bin" / "claude";
    std::filesystem::create_directories(claude.parent_path());
    std::ofstream(claude) << "#!/bin/sh\necho '2.1.351 (Claude Code)'\n";
    std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
    ::setenv("CLAUDE_BINARY", claude.c_str(), 1);
}

} // namespace quenfold::desktop::testing
