/*
 * Picks the first codex candidate that answers --version with exit status 0, within a
 * per-candidate limit and an overall time budget. Each attempt runs with a PATH built by
 * child_process_path, so that a Node-based codex can find its node. The outcome, including the
 * reasons for failures, goes into one process-wide report guarded by a mutex, because the caller
 * only gets a path or "not found".
 */
#include "quenfold/codex/probe.hpp"

#include <quenfold/common/json.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/process.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace quenfold::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Limits only what the report lists; later candidates are still tried.
constexpr std::size_t k_max_recorded_attempts = 8;
constexpr int k_node_search_levels = 8;
constexpr auto k_exit_poll = std::chrono::milliseconds(20);

// report may be touched only with mutex held. Until the first probe is stored it says
// "not_checked".
struct ReportSlot {
    std::mutex mutex;
    json report = {{"status", "not_checked"}};
};

ReportSlot& report_slot() {
    static ReportSlot slot;
    return slot;
}

void store_report(const std::optional<fs::path>& executable, json attempts,
                  const LoginShellPathCache& cache) {
    // Worked out before attempts is moved into the report. No executable means "not_found" if
    // nothing was tried and "probe_failed" if something was.
    std::string status = executable ? "found" : (attempts.empty() ? "not_found" : "probe_failed");
    json report = {
        {"attempts", std::move(attempts)},
        {"binary", executable ? json(common::lossy_utf8(executable->native())) : json(nullptr)},
        {"shell_path", cache.summary().value_or(json{{"status", "not_queried"}})},
        {"status", status},
    };
    auto& slot = report_slot();
    // The report is complete by now, so the lock covers only the assignment.
    std::lock_guard lock(slot.mutex);
    slot.report = std::move(report);
}

std::string exit_status_text(const common::ExitStatus& status) {
    if (status.code) {
        return "exit status: " + std::to_string(*status.code);
    }
    if (status.signal) {
        std::string text = "signal: " + std::to_string(*status.signal);
        // Signal 9 gives "signal: 9 (SIGKILL)"; a number without a known abbreviation stays bare.
        if (const char* abbrev = ::sigabbrev_np(*status.signal)) {
            text += std::string(" (SIG") + abbrev + ")";
        }
        return text;
    }
    return "unknown exit status";
}

// Runs `candidate --version` and returns the failure text, or none when it
// answered with exit status 0. Only the exit status counts: the output is
// thrown away as it comes, so a helper the tool leaves behind holding its
// output cannot make a working candidate look hung.
std::optional<std::string> run_version(const fs::path& candidate, const Environment& env,
                                       const LoginShellPathCache& cache,
                                       std::chrono::milliseconds limit) {
    common::ChildSpec spec;
    // A bare name would be looked up in PATH; the candidate means the file here.
    const auto& text = candidate.native();
    spec.argv = {text.find('/') == std::string::npos ? "./" + text : text, "--version"};
    spec.env = env;
    // Without a usable joined list the child keeps the PATH from env.
    if (auto path = child_process_path(candidate, env, cache)) {
        spec.env->set("PATH", *path);
    }
    spec.stderr_mode = common::StderrMode::Null;
    // Taken before the spawn, so starting the process counts against the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto child = common::ChildProcess::spawn(spec);
    if (!child) {
        return "could not execute --version: " + common::os_error_text(child.error().error_number);
    }
    // A candidate that reads its input sees end of file instead of waiting for more.
    child->close_stdin();
    char discard[4096];
    while (true) {
        // Emptying the pipe keeps a talkative child from blocking on a full one. The loop relies
        // on read returning once nothing is left, or the exit and deadline checks below would not
        // be reached.
        while (::read(child->stdout_fd(), discard, sizeof discard) > 0) {
        }
        // Checked before the deadline, so a child that exited during the last sleep is judged by
        // its status and not as timed out.
        if (auto status = child->try_wait()) {
            if (status->success()) {
                return std::nullopt;
            }
            return "--version failed: " + exit_status_text(*status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            child->kill_group_and_reap();
            return std::string("--version timed out (maximum 3 seconds per candidate)");
        }
        std::this_thread::sleep_for(k_exit_poll);
    }
}

bool is_absolute_text(std::string_view text) {
    return !text.empty() && text.front() == '/';
}

} // namespace

CodexResult<fs::path> probe_codex_binary(CodexCandidates candidates, const Environment& env,
                                         const ProbeOptions& options) {
    const auto& cache = login_shell_path_cache();
    auto remaining =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.budget);
    json attempts = json::array();
    while (auto candidate = candidates.next_candidate()) {
        // Started after next_candidate returns, so time spent asking the login shell for paths is
        // not charged to the budget.
        const auto started = std::chrono::steady_clock::now();
        // With 2 s of budget left and a 3 s candidate limit, the candidate gets 2 s. Rounding up
        // keeps a remainder below one millisecond from becoming a zero limit.
        const auto deadline = std::min(options.per_candidate,
                                       std::chrono::ceil<std::chrono::milliseconds>(remaining));
        auto failure = run_version(*candidate, env, cache, deadline);
        if (attempts.size() < k_max_recorded_attempts) {
            attempts.push_back({{"error", failure ? json(*failure) : json(nullptr)},
                                {"path", common::lossy_utf8(candidate->native())}});
        }
        if (!failure) {
            store_report(*candidate, std::move(attempts), cache);
            return *candidate;
        }
        remaining -= std::chrono::steady_clock::now() - started;
        if (remaining <= std::chrono::steady_clock::duration::zero()) {
            break;
        }
    }
    store_report(std::nullopt, std::move(attempts), cache);
    // Failed candidates and an empty search give the same error; the report tells them apart.
    return tl::unexpected(CodexClientError::not_found());
}

CodexResult<fs::path> probe_codex_binary() {
    return probe_codex_binary(discover_codex_binaries(), Environment::current(), {});
}

void codex_discovery_report(const std::optional<fs::path>& executable, json attempts) {
    store_report(executable, std::move(attempts), login_shell_path_cache());
}

json last_codex_discovery_report() {
    auto& slot = report_slot();
    std::lock_guard lock(slot.mutex);
    // The copy is made before the lock is released, so callers own their report.
    return slot.report;
}

void reset_login_shell_path_cache() {
    login_shell_path_cache().reset();
}

// Joins the directories a codex child should search, most specific first: beside the executable,
// its Node installation, cached shell directories, env's PATH, Node managers, then system
// directories. nullopt means that no valid PATH can be formed.
std::optional<std::string> child_process_path(const fs::path& executable, const Environment& env,
                                              const LoginShellPathCache& cache) {
    PathList dirs;
    // Relative and empty entries would resolve against the working directory.
    auto push = [&](const fs::path& dir) {
        if (is_absolute_text(dir.native())) {
            push_unique_path(dirs, dir);
        }
    };

    if (executable.has_parent_path()) {
        push(executable.parent_path());
    }

    // A node-based Codex needs the node of the installation it came from.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(executable.c_str(), nullptr), std::free);
    if (real) {
        fs::path dir = fs::path(real.get()).parent_path();
        for (int level = 0; level < k_node_search_levels; ++level) {
            if (is_executable_file(dir / "bin" / "node")) {
                push(dir / "bin");
            }
            auto parent = dir.parent_path();
            // The root is its own parent, so the walk stops there after testing /bin/node.
            if (parent == dir || parent.empty()) {
                break;
            }
            dir = parent;
        }
    }

    if (auto cached = cache.directories()) {
        for (const auto& dir : *cached) {
            push(dir);
        }
    }

    if (auto path = env.get("PATH")) {
        std::string_view rest(*path);
        while (true) {
            auto colon = rest.find(':');
            auto element = rest.substr(0, colon);
            if (is_absolute_text(element)) {
                // Added without the duplicate check, so env's PATH keeps its own order and
                // repeats.
                dirs.emplace_back(element);
            }
            if (colon == std::string_view::npos) {
                break;
            }
            rest = rest.substr(colon + 1);
        }
    }

    for (const auto& dir : node_manager_bin_dirs(env, user_home_dir(env))) {
        // Only directories holding a node are worth adding here, as node_manager_bin_dirs also
        // returns ones that may not exist.
        if (is_executable_file(dir / "node")) {
            push(dir);
        }
    }

    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        push(dir);
    }

    std::string joined;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const auto& text = dirs[i].native();
        // PATH has no escape for ":", so such a directory would be read as two; the whole list is
        // given up.
        if (text.find(':') != std::string::npos) {
            return std::nullopt;
        }
        if (i > 0) {
            joined += ':';
        }
        joined += text;
    }
    return joined;
}

std::optional<std::string> child_process_path(const fs::path& executable) {
    return child_process_path(executable, Environment::current(), login_shell_path_cache());
}

} // namespace quenfold::codex
