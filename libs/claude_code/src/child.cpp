/*
 * Runs one child process to its end on the calling thread, feeding input and collecting output in
 * a single poll loop. run_child makes the pipes and spawns the child as leader of a new process
 * group; each turn then asks waitpid whether it has ended, checks the deadline, and only then
 * waits for events. Pipe ends close themselves on every return, but a spawned child has to be
 * reaped explicitly. A timeout is an ordinary result; ChildError reports failed system calls.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

extern char** environ;

namespace quenfold::claude_code {

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, -1 meaning none. Copies are deleted because two owners would close
// the same number twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
};

// Writes to a child that has gone away must give EPIPE, not kill us, without
// touching the process-wide disposition: SIGPIPE is blocked on this thread for
// the run and any SIGPIPE it raised is taken back before unblocking.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // A SIGPIPE pending before the run is not ours, so the destructor must leave it pending.
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        m_blocked = pthread_sigmask(SIG_BLOCK, &block, &m_old) == 0;
    }
    ~SigpipeGuard() {
        if (!m_blocked) {
            return;
        }
        if (!m_was_pending) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            timespec zero{0, 0};
            // The zero timeout makes this a check without waiting: it takes a pending SIGPIPE or
            // fails with EAGAIN, and only an interrupted call is repeated.
            while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t m_old{};
    bool m_blocked = false;
    bool m_was_pending = false;
};

// Rounds up so that 0 means the deadline has passed: 0.3 ms left gives 1, where rounding down
// would report a timeout early. Negative remainders become 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Ends a run early. The blocking waitpid collects the killed child's status, so that it does not
// stay behind as a zombie.
void kill_and_reap(pid_t pid) {
    ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Exit code 3 gives exited true and exit_code 3; death by SIGKILL leaves exited false and sets
// signal to 9.
void fill_status(ChildResult& result, int status) {
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

} // namespace

tl::expected<ChildResult, ChildError> run_child(const ChildRun& run) {
    SigpipeGuard sigpipe_guard;
    Fd in_read, in_write, out_read, out_write;
    int fds[2];
    if (run.input) {
        // O_CLOEXEC closes the original descriptors at exec, while the dup2 copies on 0 and 1 stay
        // open. Otherwise the child would hold a write end of its own input pipe and never see end
        // of file.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return tl::unexpected(ChildError{ChildStage::Spawn, errno});
        }
        in_read.fd = fds[0];
        in_write.fd = fds[1];
    }
    if (run.capture_output) {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return tl::unexpected(ChildError{ChildStage::Spawn, errno});
        }
        out_read.fd = fds[0];
        out_write.fd = fds[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (run.input) {
        posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (run.capture_output) {
        posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child would inherit the mask in which the guard blocks SIGPIPE, so it gets an empty one.
    // An ignored SIGPIPE also survives exec, hence the explicit default.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    // Group 0 asks for a new group whose id is the child's pid, which is why killpg(pid) reaches
    // its helpers.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& arg : run.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        return tl::unexpected(ChildError{ChildStage::Spawn, spawned});
    }
    const auto deadline = Clock::now() + run.deadline;
    // The parent must drop its copies of the child's ends: with out_write open, read would never
    // report end of output, and with in_read open, writing to a departed child would not give
    // EPIPE.
    in_read.reset();
    out_write.reset();
    // Poll promises room for some bytes only. A blocking write of a long input could stall while
    // the child itself waits for its output to be read.
    if (in_write.fd >= 0) {
        ::fcntl(in_write.fd, F_SETFL, O_NONBLOCK);
    }
    // A pidfd lets the exit wake the poll; without one, poll in short steps.
    Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    ChildResult result;
    std::size_t written = 0;
    const std::string empty;
    const std::string& input = run.input ? *run.input : empty;
    // The loop closes this pipe only after a write finishes the text, so empty input must be
    // closed here to give the child end of file.
    if (in_write.fd >= 0 && input.empty()) {
        in_write.reset();
    }
    char buffer[65536];
    for (;;) {
        int status = 0;
        // Asked before the deadline check, so a child that ended just as time ran out still counts
        // as finished.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno != EINTR) {
            int saved = errno;
            kill_and_reap(pid);
            return tl::unexpected(ChildError{ChildStage::Wait, saved});
        }
        if (done == pid) {
            fill_status(result, status);
            // Whatever is left in the pipe (writers that outlived the child
            // may keep it open, so only what is there now).
            if (out_read.fd >= 0) {
                ::fcntl(out_read.fd, F_SETFL, O_NONBLOCK);
                for (;;) {
                    ssize_t n = ::read(out_read.fd, buffer, sizeof buffer);
                    if (n > 0) {
                        // With a limit of 100 and 90 bytes kept, a read of 30 appends 10 but adds
                        // 30 to output_size, which shows that output was cut.
                        std::size_t keep =
                            std::min<std::size_t>(static_cast<std::size_t>(n),
                                                  run.output_limit > result.output.size()
                                                      ? run.output_limit - result.output.size()
                                                      : 0);
                        result.output.append(buffer, keep);
                        result.output_size += static_cast<std::size_t>(n);
                        continue;
                    }
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n < 0 && errno != EAGAIN) {
                        ::killpg(pid, SIGKILL);
                        return tl::unexpected(ChildError{ChildStage::Io, errno});
                    }
                    break;
                }
            }
            ::killpg(pid, SIGKILL); // helpers the child left behind
            return result;
        }
        int wait_ms = remaining_ms(deadline);
        if (wait_ms == 0) {
            kill_and_reap(pid);
            result.timed_out = true;
            return result;
        }
        pollfd polls[3];
        nfds_t count = 0;
        int in_index = -1, out_index = -1;
        if (in_write.fd >= 0) {
            in_index = static_cast<int>(count);
            polls[count++] = {in_write.fd, POLLOUT, 0};
        }
        if (out_read.fd >= 0) {
            out_index = static_cast<int>(count);
            polls[count++] = {out_read.fd, POLLIN, 0};
        }
        // Readiness here only wakes the loop; waitpid collects the status on the next turn.
        if (exit_fd.fd >= 0) {
            polls[count++] = {exit_fd.fd, POLLIN, 0};
        } else {
            wait_ms = std::min(wait_ms, 10);
        }
        int ready = ::poll(polls, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            int saved = errno;
            kill_and_reap(pid);
            return tl::unexpected(ChildError{ChildStage::Io, saved});
        }
        // Any event counts, not just POLLOUT: a closed read end shows as POLLERR, and the write
        // then returns EPIPE.
        if (in_index >= 0 && polls[in_index].revents != 0) {
            ssize_t n = ::write(in_write.fd, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                if (written == input.size()) {
                    in_write.reset();
                }
            } else if (n < 0 && errno == EPIPE) {
                // The command stopped reading; its output still counts.
                in_write.reset();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                int saved = errno;
                kill_and_reap(pid);
                return tl::unexpected(ChildError{ChildStage::Io, saved});
            }
        }
        if (out_index >= 0 && polls[out_index].revents != 0) {
            ssize_t n = ::read(out_read.fd, buffer, sizeof buffer);
            if (n > 0) {
                std::size_t room = run.output_limit > result.output.size()
                                       ? run.output_limit - result.output.size()
                                       : 0;
                result.output.append(buffer, std::min<std::size_t>(room, n));
                result.output_size += static_cast<std::size_t>(n);
            } else if (n == 0) {
                // End of output does not end the run, since the child may work on with it closed.
                // Leaving the pipe in the poll set would wake every turn at once.
                out_read.reset();
            } else if (errno != EAGAIN && errno != EINTR) {
                int saved = errno;
                kill_and_reap(pid);
                return tl::unexpected(ChildError{ChildStage::Io, saved});
            }
        }
    }
}

} // namespace quenfold::claude_code
