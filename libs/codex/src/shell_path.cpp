/*
 * Asks the user's shell for its PATH and looks for codex executables in the directories it names.
 * The shell runs twice side by side, as an interactive and as an interactive login shell, and
 * prints PATH between two marker frames so that other start-up output can be told apart.
 * LoginShellPathCache merges both answers and keeps the directories for a configured time, with
 * one mutex over all its state.
 */
#include "quenfold/codex/shell_path.hpp"

#include <quenfold/common/json.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/process.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace quenfold::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Limits accepted directories; skipped elements of PATH do not count towards it.
constexpr std::size_t k_max_shell_dirs = 256;
constexpr std::size_t k_read_chunk = 4096;

// Environment strings cannot contain a NUL byte, so marker text that happens to stand inside PATH
// is not taken for a frame.
std::string frame(std::string_view marker) {
    std::string out(1, '\0');
    out += marker;
    out += '\0';
    return out;
}

} // namespace

std::string shell_path_query_command() {
    // The doubled backslash leaves the two characters \0 for printf to turn into a NUL, since an
    // argument cannot carry a raw NUL. The absolute program paths make the query independent of
    // aliases and of the PATH being asked for.
    return "/usr/bin/printf '\\0" + std::string(k_shell_path_begin) +
           "\\0'; /usr/bin/printenv PATH; /usr/bin/printf '\\0" + std::string(k_shell_path_end) +
           "\\0'";
}

// Output before the first begin frame and after the end frame is ignored. An empty or unset PATH
// inside complete frames is a success with no directories, not an error.
tl::expected<PathList, std::string> parse_shell_path_frame(std::string_view output) {
    const std::string begin = frame(k_shell_path_begin);
    const std::string end = frame(k_shell_path_end);
    auto begin_at = output.find(begin);
    if (begin_at == std::string_view::npos) {
        return tl::unexpected(std::string("shell did not return a PATH frame"));
    }
    auto body_at = begin_at + begin.size();
    auto end_at = output.find(end, body_at);
    if (end_at == std::string_view::npos) {
        return tl::unexpected(std::string("shell returned an incomplete PATH frame"));
    }
    auto text = output.substr(body_at, end_at - body_at);
    // printenv ends its output with one newline, which would otherwise become part of the last
    // directory.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    PathList dirs;
    while (dirs.size() < k_max_shell_dirs) {
        auto colon = text.find(':');
        auto element = text.substr(0, colon);
        // Empty and relative elements depend on the current directory and are dropped:
        // "/usr/bin::bin:/opt" gives /usr/bin and /opt.
        if (!element.empty() && element.front() == '/') {
            dirs.emplace_back(element);
        }
        if (colon == std::string_view::npos) {
            break;
        }
        text = text.substr(colon + 1);
    }
    return dirs;
}

tl::expected<PathList, std::string> run_shell_path_query(const std::string& shell,
                                                         const std::string& mode,
                                                         const Environment& env,
                                                         const ShellQueryOptions& options) {
    // A bare name such as "bash" is refused.
    if (shell.empty() || shell.front() != '/') {
        return tl::unexpected(std::string("SHELL must be an absolute executable path"));
    }
    common::ChildSpec spec;
    spec.argv = {shell, mode, shell_path_query_command()};
    spec.env = env;
    // Set so that this interactive shell does not add to the user's history file; a start-up file
    // can still override it.
    spec.env->set("HISTFILE", "/dev/null");
    spec.env->set("HISTSIZE", "0");
    spec.cwd = user_home_dir(env);

    const auto started = std::chrono::steady_clock::now();
    auto child = common::ChildProcess::spawn(spec);
    if (!child) {
        return tl::unexpected("could not start shell: " +
                              common::os_error_text(child.error().error_number));
    }
    // The shell reads end of input, as from the null device.
    child->close_stdin();
    // Start-up files may leave helpers in the shell's group: the group is
    // killed and the shell reaped on every way out.
    auto finish = [&](tl::expected<PathList, std::string> outcome) {
        child->kill_group_and_reap();
        return outcome;
    };
    const int fd = child->stdout_fd();
    if (fd < 0) {
        return finish(tl::unexpected(std::string("shell stdout unavailable")));
    }
    // The descriptor must not block, or a silent shell would hold read() past the deadline;
    // waiting is left to poll().
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return finish(
            tl::unexpected(std::string("could not configure bounded shell output capture")));
    }

    const auto deadline = started + options.run_deadline;
    const std::string end_frame = frame(k_shell_path_end);
    std::string buffer;
    char chunk[k_read_chunk];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Wake on output, its end, or the deadline; not on a fixed tick.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // The remaining time is rounded up, so 0.4 ms waits 1 ms instead of spinning. The
                // clamp turns a passed deadline into 0, because poll() takes a negative value as
                // no time limit.
                pollfd ready{fd, POLLIN, 0};
                ::poll(&ready, 1,
                       static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000)));
            } else if (errno != EINTR) {
                return finish(
                    tl::unexpected("could not read shell PATH: " + common::os_error_text(errno)));
            }
        } else if (n == 0) {
            // If the output ended early, the parser reports which frame was missing.
            return finish(parse_shell_path_frame(buffer));
        } else {
            buffer.append(chunk, static_cast<std::size_t>(n));
            // Tested before the search for the end frame, so an answer over the limit is refused
            // even if it is complete.
            if (buffer.size() > options.output_limit) {
                return finish(tl::unexpected(std::string("shell output exceeded 64 KiB")));
            }
            // Returning here avoids waiting for end of output, which a helper still holding the
            // pipe could delay. The whole buffer is searched because a frame may be split between
            // two reads.
            if (buffer.find(end_frame) != std::string::npos) {
                return finish(parse_shell_path_frame(buffer));
            }
        }
        // Checked after data as well as after a wait, so a shell that prints without pause cannot
        // outlast the deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
            return finish(tl::unexpected(std::string("shell PATH query timed out")));
        }
    }
}

LoginShellPathCache::LoginShellPathCache(ShellQueryOptions options)
    : m_options(std::move(options)) {}

// The mutex is held while the shells run, so callers arriving together share one query instead of
// each starting two shells. The other methods that take it wait as well.
PathList LoginShellPathCache::login_shell_path(const Environment& env) {
    PathList dirs;
    {
        std::lock_guard lock(m_mutex);
        const auto now = m_options.clock->monotonic_now();
        if (m_directories && now - m_queried_at < m_options.ttl) {
            dirs = *m_directories;
        } else {
            const std::string shell = env.get_non_empty("SHELL").value_or("/bin/bash");
            json attempts = json::array();
            // Both shells start at once; their answers are taken in this order.
            constexpr const char* modes[] = {"-ic", "-ilc"};
            // Each thread writes its own element, so the array needs no lock.
            tl::expected<PathList, std::string> outcomes[2];
            {
                // The jthread joins at the end of this block; only then are both outcomes complete
                // and ready to be read.
                std::jthread second(
                    [&] { outcomes[1] = run_shell_path_query(shell, modes[1], env, m_options); });
                outcomes[0] = run_shell_path_query(shell, modes[0], env, m_options);
            }
            for (std::size_t i = 0; i < 2; ++i) {
                const char* mode = modes[i];
                auto& outcome = outcomes[i];
                if (outcome) {
                    attempts.push_back(
                        {{"directory_count", outcome->size()}, {"mode", mode}, {"status", "ok"}});
                    for (const auto& dir : *outcome) {
                        // Directories from the first mode come ahead of those that only the second
                        // mode adds.
                        push_unique_path(dirs, dir);
                    }
                } else {
                    attempts.push_back({{"error", common::lossy_utf8(outcome.error())},
                                        {"mode", mode},
                                        {"status", "failed"}});
                }
            }
            // Stored even if both attempts failed: an empty list then stands for the full ttl, so
            // a broken shell is not started again on each call.
            m_directories = dirs;
            m_queried_at = m_options.clock->monotonic_now();
            m_summary = {{"attempts", std::move(attempts)}, {"shell", common::lossy_utf8(shell)}};
        }
    }
    PathList candidates;
    for (const auto& dir : dirs) {
        // Only the directories are cached. The programs are looked for on each call, so a new
        // install in a known directory shows up at once.
        push_if_executable(candidates, dir / "codex");
    }
    return candidates;
}

std::optional<PathList> LoginShellPathCache::directories() const {
    std::lock_guard lock(m_mutex);
    return m_directories;
}

std::optional<json> LoginShellPathCache::summary() const {
    std::lock_guard lock(m_mutex);
    // The presence of m_directories marks a finished query, even one that found no directory.
    if (!m_directories) {
        return std::nullopt;
    }
    return m_summary;
}

void LoginShellPathCache::reset() {
    std::lock_guard lock(m_mutex);
    // Enough to force a new query; m_queried_at is not consulted without directories.
    m_directories.reset();
    m_summary = json();
}

LoginShellPathCache& login_shell_path_cache() {
    static LoginShellPathCache cache;
    return cache;
}

PathList login_shell_path() {
    return login_shell_path_cache().login_shell_path(Environment::current());
}

} // namespace quenfold::codex
