#pragma once

#include <quenfold/common/env.hpp>
#include <quenfold/common/result.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quenfold::common {

// Ignores SIGPIPE for the whole process so a dead reader gives EPIPE. Idempotent,
// thread-safe; run_process and ChildProcess::spawn call it.
void ignore_sigpipe();

enum class OutputLimit {
    Truncate, // keep the first max bytes, drop the rest, let the child finish
    Fail,     // kill the child's group and fail with OutputTooLarge
    KeepTail, // keep the last max bytes, let the child finish
};

enum class StderrMode { Null, Pipe, Inherit };

struct ExitStatus {
    std::optional<int> code;   // set when the child exited
    std::optional<int> signal; // set when a signal ended it
    bool success() const { return code && *code == 0; }
};

struct ProcessSpec {
    // argv[0] without '/' is looked up in the absolute entries of PATH of `env` (or of
    // this process).
    std::vector<std::string> argv;
    std::optional<Environment> env; // full replacement; nullopt inherits ours
    std::optional<std::filesystem::path> cwd;
    // Written while output is read; nullopt gives the child /dev/null.
    std::optional<std::string> stdin_data;
    std::chrono::milliseconds deadline{30000}; // on the monotonic clock
    std::size_t max_stdout_bytes = 16 * 1024 * 1024;
    std::size_t max_stderr_bytes = 1024 * 1024;
    OutputLimit output_limit = OutputLimit::Truncate;
    // Once the child itself has exited, its output is read for at most this long more (a
    // descendant may hold the pipes open); then the pipes are closed, the descendant is left
    // alone and the run returns with the child's own status. nullopt reads until the pipes
    // close or the deadline passes.
    std::optional<std::chrono::milliseconds> drain_after_exit;
    // Null suits a child whose errors nobody reads: a background job it leaves behind then
    // cannot hold the wait open through an inherited pipe.
    StderrMode stderr_mode = StderrMode::Pipe;
};

struct ProcessOutput {
    ExitStatus status; // after a timeout: the SIGKILL status
    bool timed_out = false;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    std::string stdout_data;
    std::string stderr_data;
};

struct ProcessError {
    enum class Kind { Spawn, Io, OutputTooLarge, Timeout, Eof, InvalidArgument };
    Kind kind = Kind::Io;
    int error_number = 0; // errno for Spawn / Io (ENOENT when the program is missing)
    std::string message;  // OS failures end with os_error_text(errno)
};

// Runs a program to completion in its own process group with O_CLOEXEC pipes.
// At the deadline the whole group gets SIGKILL, the child is reaped and the
// output so far is returned with timed_out set (not an error). Blocking: call
// from a worker thread.
[[nodiscard]] Result<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec);

struct ChildSpec {
    std::vector<std::string> argv; // argv[0] resolved as for ProcessSpec
    std::optional<Environment> env;
    std::optional<std::filesystem::path> cwd;
    // With Pipe the owner must drain stderr_fd() (or the child may block on it).
    StderrMode stderr_mode = StderrMode::Null;
};

// A long-lived child speaking over stdin/stdout pipes (stream protocols). Lives
// in its own process group; destruction kills the group and reaps the child.
// Not thread-safe: one owner at a time.
class ChildProcess {
  public:
    [[nodiscard]] static Result<ChildProcess, ProcessError> spawn(const ChildSpec& spec);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return m_pid; }
    int stdin_fd() const { return m_stdin; }   // -1 once closed
    int stdout_fd() const { return m_stdout; } // non-blocking, O_CLOEXEC
    int stderr_fd() const { return m_stderr; } // -1 unless StderrMode::Pipe

    // Writes all bytes before the deadline (Timeout otherwise); EPIPE when the
    // child closed its input gives Io.
    [[nodiscard]] Result<void, ProcessError>
    write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    void close_stdin();

    // Reads stdout up to and excluding the next '\n' (a trailing '\r' is kept).
    // Timeout at the deadline, Eof when stdout closed with no partial line left,
    // OutputTooLarge when a line passes max_line_bytes. Bytes after the line are
    // kept for the next call.
    [[nodiscard]] Result<std::string, ProcessError>
    read_line(std::chrono::steady_clock::time_point deadline, std::size_t max_line_bytes);

    // nullopt while running; the status once it has exited (reaped).
    std::optional<ExitStatus> try_wait();
    // Sends SIGKILL to the group (unless already reaped), reaps, closes pipes.
    ExitStatus kill_group_and_reap();

  private:
    ChildProcess() = default;
    void release() noexcept;

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::optional<ExitStatus> m_status;
    std::string m_pending; // stdout bytes read past the last returned line
    bool m_stdout_eof = false;
};

} // namespace quenfold::common
