/*
 * Runs child processes through posix_spawn and exchanges data with them over pipes under
 * deadlines. run_process is the one-shot form: it feeds input and collects output in one poll
 * loop, then reaps the child. ChildProcess instead keeps a child open for writes and line reads
 * until it is killed or destroyed. Both use the same spawn helper, which makes the child leader of
 * its own process group so that a kill reaches its descendants there too. The parent's pipe ends
 * are nonblocking, so waiting happens in poll, with a timeout worked out afresh from the deadline
 * each time.
 */
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/process.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quenfold::common {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The code is a parameter because posix_spawn returns its error instead of setting errno.
ProcessError os_error(ProcessError::Kind kind, int err, std::string_view what) {
    return ProcessError{kind, err, std::string(what) + ": " + os_error_text(err)};
}

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so two
// objects cannot come to close the same number by copying.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    // Hands the descriptor to the caller, who must now close it.
    int release() { return std::exchange(m_fd, -1); }
    void reset() {
        if (m_fd >= 0) {
            ::close(m_fd);
            // Forgetting the number keeps a second reset from closing a descriptor that has since
            // been given the same number.
            m_fd = -1;
        }
    }

  private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe, ProcessError> make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of other children. A child holding a stray copy of a
    // write end would keep the reader from ever seeing end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return unexpected(os_error(ProcessError::Kind::Io, errno, "cannot create a pipe"));
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The flag belongs to one end of a pipe only, so the child's end stays blocking as ordinary
// programs expect.
void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// Looks argv[0] up in the absolute entries of the child's PATH.
Result<std::string, ProcessError> resolve_program(const std::string& program,
                                                  const std::optional<Environment>& env) {
    if (program.empty()) {
        return unexpected(
            ProcessError{ProcessError::Kind::InvalidArgument, EINVAL, "empty program name"});
    }
    // A name with a slash skips the search. If it is relative, it is resolved at exec time, after
    // the change to the requested working directory.
    if (program.find('/') != std::string::npos) {
        return program;
    }
    std::string path;
    // A given environment without PATH leads to the default list below; the parent's PATH is not
    // consulted.
    if (env) {
        path = env->get("PATH").value_or("");
    } else if (const char* p = std::getenv("PATH")) {
        path = p;
    }
    if (path.empty()) {
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    // EACCES from one entry is remembered over ENOENT from later ones, so a program that exists
    // but may not be run is reported as a permission problem.
    int last_error = ENOENT;
    std::size_t start = 0;
    // start may equal the size: "/bin:" ends in an empty entry, which is skipped before the loop
    // breaks.
    while (start <= path.size()) {
        const auto colon = path.find(':', start);
        const std::string_view dir = std::string_view(path).substr(
            start, colon == std::string::npos ? std::string::npos : colon - start);
        // Empty and relative entries would run whatever sits in the working directory.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate;
            candidate.reserve(dir.size() + 1 + program.size());
            candidate.append(dir).append(1, '/').append(program);
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            if (errno == EACCES) {
                last_error = EACCES;
            }
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return unexpected(os_error(ProcessError::Kind::Spawn, last_error, "cannot run " + program));
}

// Borrows everything: the pointers and descriptors must stay valid during the spawn call, and argv
// must have at least one element.
struct SpawnRequest {
    const std::vector<std::string>* argv;
    const std::optional<Environment>* env;
    const std::optional<std::filesystem::path>* cwd;
    int stdin_fd;  // -1: /dev/null
    int stdout_fd; // -1: /dev/null
    int stderr_fd; // -1: /dev/null, -2: inherit
};

// Starts the child and returns its pid, which the caller must reap. The caller also still owns the
// descriptors in the request and has to close the child's ends itself.
Result<pid_t, ProcessError> spawn(const SpawnRequest& request) {
    // With SIGPIPE ignored, writing to a child that has closed its input fails with EPIPE instead
    // of ending this process.
    ignore_sigpipe();
    QF_TRY_ASSIGN(const auto program, resolve_program(request.argv->front(), *request.env));
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Destroys both posix_spawn objects on every way out of the function.
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(actions);
            posix_spawnattr_destroy(attr);
        }
    } cleanup{&actions, &attr};

    // dup2 gives the target a copy without close-on-exec, while the original closes at exec. With
    // -2 no action is added, so the child keeps the parent's descriptor.
    auto wire = [&](int fd, int target, int flags) {
        if (fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        } else if (fd == -1) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
        }
    };
    wire(request.stdin_fd, STDIN_FILENO, O_RDONLY);
    wire(request.stdout_fd, STDOUT_FILENO, O_WRONLY);
    wire(request.stderr_fd, STDERR_FILENO, O_WRONLY);
    if (*request.cwd) {
        posix_spawn_file_actions_addchdir_np(&actions, (*request.cwd)->c_str());
    }

    // Own process group so a deadline can kill grandchildren too; default
    // signal handling and an empty mask, since ignored signals survive exec.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    // Each flag switches on one attribute set below; without its flag the value would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
    // Zero makes a new group whose id is the child's pid, which is why killpg can later be called
    // with that pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);

    // The pointers borrow from the request's strings. The cast only satisfies the signature, since
    // posix_spawn does not write to the arguments.
    std::vector<char*> argv;
    for (const auto& arg : *request.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    char** env_ptr = environ;
    if (*request.env) {
        // The strings must be complete before pointers to them are taken, and must outlive the
        // posix_spawn call, hence the vector outside this block.
        env_strings = (*request.env)->to_envp();
        for (auto& entry : env_strings) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        env_ptr = envp.data();
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env_ptr);
    if (rc != 0) {
        return unexpected(
            os_error(ProcessError::Kind::Spawn, rc, "cannot run " + request.argv->front()));
    }
    return pid;
}

// Fills in either the exit code or the signal: exit(3) gives code 3, a SIGKILL gives signal 9.
ExitStatus decode_status(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) {
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

// A signal handler may interrupt the wait, so EINTR retries. Other failures, such as ECHILD, give
// a default ExitStatus.
ExitStatus wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return {};
        }
    }
    return decode_status(status);
}

// Converts a deadline to a poll timeout, where 0 means expired to the callers. With 1.4 ms left
// the result is 2; with less than a whole millisecond left it is 0. The cap of 60000 keeps the
// value within int, and callers loop, so a longer deadline is waited out in pieces.
int poll_timeout_ms(SteadyTime deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    // Round up so a sub-millisecond remainder does not spin.
    return static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
}

} // namespace

// Changes the disposition for the whole process, and only on the first call, so a handler
// installed later is left in place.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Runs a command to its end and gathers its output. Passing the deadline is not an error: the
// result has timed_out set and keeps the output read so far. Too much output is an error only
// under OutputLimit::Fail.
Result<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec) {
    if (spec.argv.empty()) {
        return unexpected(
            ProcessError{ProcessError::Kind::InvalidArgument, EINVAL, "empty command line"});
    }
    QF_TRY_ASSIGN(auto out_pipe, make_pipe());
    Pipe err_pipe;
    if (spec.stderr_mode == StderrMode::Pipe) {
        QF_TRY_ASSIGN(err_pipe, make_pipe());
    }
    Pipe in_pipe;
    // Without stdin_data the child reads /dev/null. With empty data it gets a pipe that is closed
    // right after the start. It sees end of file either way.
    if (spec.stdin_data) {
        QF_TRY_ASSIGN(in_pipe, make_pipe());
    }
    // Taken before the spawn, so starting the child counts against the deadline.
    const SteadyTime deadline = std::chrono::steady_clock::now() + spec.deadline;
    QF_TRY_ASSIGN(
        const pid_t pid,
        spawn(SpawnRequest{&spec.argv, &spec.env, &spec.cwd,
                           spec.stdin_data ? in_pipe.read.get() : -1, out_pipe.write.get(),
                           spec.stderr_mode == StderrMode::Pipe      ? err_pipe.write.get()
                           : spec.stderr_mode == StderrMode::Inherit ? -2
                                                                     : -1}));
    // The parent must drop its copies of the child's ends. If it kept a write end open, the reads
    // below would never reach end of file.
    in_pipe.read.reset();
    out_pipe.write.reset();
    err_pipe.write.reset();

    Fd in = std::move(in_pipe.write);
    Fd out = std::move(out_pipe.read);
    Fd err = std::move(err_pipe.read);
    for (int fd : {in.get(), out.get(), err.get()}) {
        if (fd >= 0) {
            set_nonblocking(fd);
        }
    }

    ProcessOutput result;
    std::string_view pending =
        spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
    if (in.get() >= 0 && pending.empty()) {
        in.reset();
    }
    // The whole group is killed, so descendants still in it go too. SIGKILL cannot be caught,
    // which lets the wait afterwards block without a deadline.
    auto kill_and_reap = [&] {
        ::killpg(pid, SIGKILL);
        return wait_blocking(pid);
    };

    // With a drain bound the child's exit is watched while its pipes are still open.
    std::optional<ExitStatus> exited;
    // Has no meaning until exited is set.
    SteadyTime drain_deadline{};
    auto keep_tail = [&](std::string& sink, std::size_t limit) {
        if (sink.size() > limit) {
            sink.erase(0, sink.size() - limit);
        }
    };

    char buffer[65536];
    // Input does not keep the loop going: a child may close its outputs without having read
    // everything.
    while (out.get() >= 0 || err.get() >= 0) {
        if (spec.drain_after_exit) {
            if (!exited) {
                int status = 0;
                // A pid can be reaped only once, so the status is kept in exited and waitpid is
                // not repeated here. The drain period starts when the exit is noticed.
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    exited = decode_status(status);
                    drain_deadline = std::chrono::steady_clock::now() + *spec.drain_after_exit;
                }
            }
            if (exited && std::chrono::steady_clock::now() >= drain_deadline) {
                break;
            }
        }
        // Rebuilt on each round, because any of the three descriptors may have been closed in the
        // last one.
        pollfd fds[3];
        nfds_t n = 0;
        const int in_fd = in.get();
        if (in_fd >= 0) {
            fds[n++] = {in_fd, POLLOUT, 0};
        }
        if (out.get() >= 0) {
            fds[n++] = {out.get(), POLLIN, 0};
        }
        if (err.get() >= 0) {
            fds[n++] = {err.get(), POLLIN, 0};
        }
        int timeout = poll_timeout_ms(exited ? std::min(deadline, drain_deadline) : deadline);
        if (timeout == 0) {
            // If the child has already exited, only the draining ran out of time, and that does
            // not count as a timeout.
            result.timed_out = !exited;
            break;
        }
        // Poll does not wake for a child's exit while a descendant holds the pipes open, so the
        // exit is checked for at least every 50 ms.
        if (spec.drain_after_exit && !exited) {
            timeout = std::min(timeout, 50);
        }
        const int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, since the kill and the wait may overwrite errno.
            const int e = errno;
            kill_and_reap();
            return unexpected(os_error(ProcessError::Kind::Io, e, "cannot wait for child output"));
        }
        for (nfds_t k = 0; k < n; ++k) {
            // Hang-ups and errors show up here without being asked for. They go on to the read or
            // write below, which reports what happened.
            if (fds[k].revents == 0) {
                continue;
            }
            const int fd = fds[k].fd;
            if (fd == in_fd) {
                // A pipe may take only part of the data, so pending shrinks by what was written.
                // Closing after the last byte is what tells the child its input is complete.
                const ssize_t w = ::write(fd, pending.data(), pending.size());
                if (w > 0) {
                    pending.remove_prefix(static_cast<std::size_t>(w));
                    if (pending.empty()) {
                        in.reset();
                    }
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    // EPIPE: the child does not want its input; that is its business.
                    in.reset();
                }
                continue;
            }
            const bool is_out = fd == out.get();
            std::string& sink = is_out ? result.stdout_data : result.stderr_data;
            bool& truncated = is_out ? result.stdout_truncated : result.stderr_truncated;
            const std::size_t limit = is_out ? spec.max_stdout_bytes : spec.max_stderr_bytes;
            // One read per wakeup lets the other output and the input have their turn, so the
            // child does not get stuck on one pipe while another is served.
            const ssize_t r = ::read(fd, buffer, sizeof buffer);
            if (r > 0) {
                const auto got = static_cast<std::size_t>(r);
                if (spec.output_limit == OutputLimit::KeepTail) {
                    sink.append(buffer, got);
                    if (sink.size() > limit) {
                        truncated = true;
                        // Trimmed in large steps so a chatty child costs linear time.
                        if (sink.size() > 2 * limit) {
                            keep_tail(sink, limit);
                        }
                    }
                    continue;
                }
                // With a limit of 10, 8 bytes held and 5 read, room is 2: two bytes are stored and
                // truncated is set. Unless the mode is Fail, later data is still read and dropped,
                // so the child never blocks on a full pipe.
                const std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
                sink.append(buffer, std::min(room, got));
                if (got > room) {
                    truncated = true;
                    if (spec.output_limit == OutputLimit::Fail) {
                        kill_and_reap();
                        return unexpected(ProcessError{
                            ProcessError::Kind::OutputTooLarge, 0,
                            std::string(is_out ? "standard output" : "standard error") + " of " +
                                spec.argv.front() + " passed " + std::to_string(limit) + " bytes"});
                    }
                }
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                (is_out ? out : err).reset();
            }
        }
    }
    // Lets a child that still waits for input see its end and finish.
    in.reset();
    if (spec.output_limit == OutputLimit::KeepTail) {
        // The loop may leave up to twice the limit, so the exact cut is made here.
        keep_tail(result.stdout_data, spec.max_stdout_bytes);
        keep_tail(result.stderr_data, spec.max_stderr_bytes);
    }
    if (exited) {
        // The child is reaped. A descendant it left behind may go on running; it only loses
        // the pipes, which close here.
        result.status = *exited;
        return result;
    }

    if (!result.timed_out) {
        // Output is closed; the child may still be running until the deadline.
        while (true) {
            // waitpid takes no timeout, so the exit is polled for with short sleeps until the
            // deadline.
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                result.status = decode_status(status);
                return result;
            }
            if (done < 0 && errno != EINTR) {
                const int e = errno;
                return unexpected(os_error(ProcessError::Kind::Io, e, "cannot wait for child"));
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Reached only after a timeout. The status normally shows SIGKILL, unless the child exited
    // just before the kill.
    result.status = kill_and_reap();
    return result;
}

// ---- ChildProcess ----

Result<ChildProcess, ProcessError> ChildProcess::spawn(const ChildSpec& spec) {
    if (spec.argv.empty()) {
        return unexpected(
            ProcessError{ProcessError::Kind::InvalidArgument, EINVAL, "empty command line"});
    }
    QF_TRY_ASSIGN(auto in_pipe, make_pipe());
    QF_TRY_ASSIGN(auto out_pipe, make_pipe());
    Pipe err_pipe;
    int child_err = -1;
    if (spec.stderr_mode == StderrMode::Pipe) {
        QF_TRY_ASSIGN(err_pipe, make_pipe());
        child_err = err_pipe.write.get();
    } else if (spec.stderr_mode == StderrMode::Inherit) {
        child_err = -2;
    }
    // The qualifier is needed because the member function's name hides the free function.
    QF_TRY_ASSIGN(const pid_t pid,
                  common::spawn(SpawnRequest{&spec.argv, &spec.env, &spec.cwd, in_pipe.read.get(),
                                             out_pipe.write.get(), child_err}));
    ChildProcess child;
    child.m_pid = pid;
    // The raw numbers move into the object; without release, the Pipe destructors would close them
    // on return. Those destructors do close the child's ends, which the parent must not keep.
    child.m_stdin = in_pipe.write.release();
    child.m_stdout = out_pipe.read.release();
    child.m_stderr = err_pipe.read.release();
    for (int fd : {child.m_stdin, child.m_stdout, child.m_stderr}) {
        if (fd >= 0) {
            set_nonblocking(fd);
        }
    }
    return child;
}

// Leaves the source without pid or descriptors, so its destructor neither kills the child nor
// closes anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_stdin(std::exchange(other.m_stdin, -1)),
      m_stdout(std::exchange(other.m_stdout, -1)), m_stderr(std::exchange(other.m_stderr, -1)),
      m_status(std::exchange(other.m_status, std::nullopt)), m_pending(std::move(other.m_pending)),
      m_stdout_eof(other.m_stdout_eof) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its pid is overwritten, since nothing
        // else would do so afterwards.
        release();
        m_pid = std::exchange(other.m_pid, -1);
        m_stdin = std::exchange(other.m_stdin, -1);
        m_stdout = std::exchange(other.m_stdout, -1);
        m_stderr = std::exchange(other.m_stderr, -1);
        m_status = std::exchange(other.m_status, std::nullopt);
        m_pending = std::move(other.m_pending);
        m_stdout_eof = other.m_stdout_eof;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

// A running child does not outlive its object. If try_wait has already reaped it, m_pid is still
// set, so this call still closes the descriptors.
void ChildProcess::release() noexcept {
    if (m_pid > 0) {
        kill_group_and_reap();
    }
}

// Sends all bytes or fails; on failure, part of them may already have reached the child. Writing
// comes before the deadline check, so data that fits in the pipe goes out even when the deadline
// has passed. Child output is not read meanwhile, so a child stuck on a full stdout can hold this
// up until the deadline.
Result<void, ProcessError> ChildProcess::write_all(std::string_view bytes, SteadyTime deadline) {
    while (!bytes.empty()) {
        if (m_stdin < 0) {
            return unexpected(os_error(ProcessError::Kind::Io, EPIPE, "child input is closed"));
        }
        const ssize_t w = ::write(m_stdin, bytes.data(), bytes.size());
        if (w > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(w));
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return unexpected(os_error(ProcessError::Kind::Io, errno, "cannot write to child"));
        }
        const int timeout = poll_timeout_ms(deadline);
        if (timeout == 0) {
            return unexpected(
                ProcessError{ProcessError::Kind::Timeout, ETIMEDOUT, "timed out writing to child"});
        }
        // The poll result does not matter: the next write finds out whether there is room, an
        // error or nothing new.
        pollfd fd{m_stdin, POLLOUT, 0};
        ::poll(&fd, 1, timeout);
    }
    return {};
}

// Signals end of input to the child. Further calls do nothing, and a later write_all with data
// fails with EPIPE.
void ChildProcess::close_stdin() {
    if (m_stdin >= 0) {
        ::close(m_stdin);
        m_stdin = -1;
    }
}

// Returns the next line without its newline and keeps what follows for later calls: after reading
// "ab\ncd" it returns "ab" and holds "cd". Buffered lines are served before the pipe is read or
// the deadline is looked at.
Result<std::string, ProcessError> ChildProcess::read_line(SteadyTime deadline,
                                                          std::size_t max_line_bytes) {
    // Marks how much of m_pending has no newline, so a long line arriving in pieces is not
    // searched from the start each time.
    std::size_t scanned = 0;
    char buffer[65536];
    while (true) {
        const auto newline = m_pending.find('\n', scanned);
        if (newline != std::string::npos) {
            // The newline's index is the line's length, so a limit of 5 allows exactly five bytes.
            // A refused line stays in the buffer.
            if (newline > max_line_bytes) {
                return unexpected(ProcessError{ProcessError::Kind::OutputTooLarge, 0,
                                               "child output line passed " +
                                                   std::to_string(max_line_bytes) + " bytes"});
            }
            std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            return line;
        }
        scanned = m_pending.size();
        // Stops a line that has no newline yet from growing the buffer without bound.
        if (m_pending.size() > max_line_bytes) {
            return unexpected(ProcessError{ProcessError::Kind::OutputTooLarge, 0,
                                           "child output line passed " +
                                               std::to_string(max_line_bytes) + " bytes"});
        }
        if (m_stdout_eof || m_stdout < 0) {
            if (!m_pending.empty()) {
                // A last line without its newline still counts.
                return std::exchange(m_pending, std::string());
            }
            return unexpected(ProcessError{ProcessError::Kind::Eof, 0, "child output ended"});
        }
        const ssize_t r = ::read(m_stdout, buffer, sizeof buffer);
        if (r > 0) {
            m_pending.append(buffer, static_cast<std::size_t>(r));
            continue;
        }
        if (r == 0) {
            // Going round again first lets the buffered remainder be returned; Eof is reported
            // once nothing is left.
            m_stdout_eof = true;
            continue;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return unexpected(os_error(ProcessError::Kind::Io, errno, "cannot read child output"));
        }
        const int timeout = poll_timeout_ms(deadline);
        if (timeout == 0) {
            return unexpected(ProcessError{ProcessError::Kind::Timeout, ETIMEDOUT,
                                           "timed out waiting for child output"});
        }
        pollfd fd{m_stdout, POLLIN, 0};
        ::poll(&fd, 1, timeout);
    }
}

// Checks for the exit without blocking. The status is cached, as the kernel gives it out only
// once; nullopt means no status is available yet or no child is held.
std::optional<ExitStatus> ChildProcess::try_wait() {
    if (m_status) {
        return m_status;
    }
    if (m_pid <= 0) {
        return std::nullopt;
    }
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
        m_status = decode_status(status);
        return m_status;
    }
    return std::nullopt;
}

ExitStatus ChildProcess::kill_group_and_reap() {
    // Once the child is reaped its pid may belong to another process, so a known status rules out
    // the kill.
    if (m_pid > 0 && !m_status) {
        ::killpg(m_pid, SIGKILL);
        m_status = wait_blocking(m_pid);
    }
    for (int* fd : {&m_stdin, &m_stdout, &m_stderr}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    // Makes further calls harmless: they only return the stored status.
    m_pid = -1;
    return m_status.value_or(ExitStatus{});
}

} // namespace quenfold::common
