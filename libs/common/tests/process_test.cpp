/*
 * Runs real programs to check how children are started, fed, bounded and ended. run_process takes
 * a spec, runs it to its end and returns the collected output with the exit status; ChildProcess
 * keeps a live child that is written to and read line by line, with a deadline for each call.
 * Running out of time is reported differently: run_process succeeds with timed_out set, while
 * read_line fails with a Timeout error. Tests about leftover processes have the shell print a pid
 * and then look it up with process_alive.
 */
#include <quenfold/common/process.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace qc = quenfold::common;
using namespace std::chrono_literals;

namespace {

// The 10 second deadline keeps a broken test from hanging; tests about deadlines set a shorter one
// after the call.
qc::ProcessSpec shell(std::string script) {
    qc::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", std::move(script)};
    spec.deadline = 10s;
    return spec;
}

// A zombie waiting for a reaper that is not ours counts as gone.
bool process_alive(pid_t pid) {
    // Signal 0 delivers nothing and just checks that the pid can be signalled.
    if (::kill(pid, 0) != 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The stat line reads "pid (name) state ...", and the name may itself hold spaces or brackets.
    // Searching from the end finds the true closing one: in "42 (a) b) Z 1" the state is two
    // characters past the last bracket.
    const auto close = line.rfind(')');
    // If the stat line could not be read or is cut short, the process counts as alive, since the
    // signal check has already passed.
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

TEST(RunProcess, ExitCodeOutputEnvironmentAndDirectory) {
    quenfold::testing::TempDir dir;
    auto spec = shell("echo out; echo err >&2; pwd; printf %s \"$QF_X\"; exit 3");
    spec.cwd = dir.path();
    qc::Environment env;
    env.set("QF_X", "value");
    env.set("PATH", "/usr/bin:/bin");
    spec.env = env;
    auto result = qc::run_process(spec);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status.code, 3);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->stdout_data, "out\n" + dir.path().string() + "\nvalue");
    EXPECT_EQ(result->stderr_data, "err\n");

    // argv goes through untouched, with PATH lookup for a bare name.
    qc::ProcessSpec printf_spec;
    // A shell would expand $HOME and end the command at the semicolon. printf reuses its format
    // for each argument, so the bars in the output show where each of the three began and ended.
    printf_spec.argv = {"printf", "%s|", "a b", "$HOME", ";"};
    auto printed = qc::run_process(printf_spec);
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->stdout_data, "a b|$HOME|;|");
    EXPECT_TRUE(printed->status.success());
}

TEST(RunProcess, MissingProgramIsASpawnError) {
    // One name is a path and the other has to be searched for in PATH; both must end in the same
    // error.
    for (const char* program : {"/nonexistent/quenfold-nothing", "quenfold-no-such-program"}) {
        qc::ProcessSpec spec;
        spec.argv = {program};
        auto result = qc::run_process(spec);
        ASSERT_FALSE(result) << program;
        EXPECT_EQ(result.error().kind, qc::ProcessError::Kind::Spawn);
        EXPECT_EQ(result.error().error_number, ENOENT);
        EXPECT_TRUE(result.error().message.ends_with("No such file or directory (os error 2)"))
            << result.error().message;
    }
}

TEST(RunProcess, NothingIsRunFromTheWorkingDirectory) {
    // A program planted in our working directory must not be found through an empty or
    // relative PATH entry.
    quenfold::testing::TempDir dir;
    dir.write_file("quenfold-planted", "#!/bin/sh\necho planted\n", 0755);
    // The working directory belongs to the whole test process, so it is put back after the loop.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // An empty PATH entry traditionally means the working directory, the second names it outright,
    // and the third is relative without starting with a dot.
    for (const char* path : {":/usr/bin", ".:/usr/bin", "bin/../.:/usr/bin"}) {
        qc::ProcessSpec spec;
        spec.argv = {"quenfold-planted"};
        qc::Environment env;
        env.set("PATH", path);
        spec.env = env;
        auto result = qc::run_process(spec);
        // EXPECT rather than ASSERT, because an early return would leave later tests in the
        // temporary directory.
        EXPECT_FALSE(result) << path;
        if (!result) {
            EXPECT_EQ(result.error().error_number, ENOENT) << path;
        }
    }
    std::filesystem::current_path(previous);
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
    // The grandchild keeps the output pipe open and would outlive a plain kill.
    auto spec = shell("sleep 30 & echo $!; wait");
    spec.deadline = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto result = qc::run_process(spec);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->status.signal, SIGKILL);
    // Well below the 30 second sleep, which shows that the call returned because of the kill and
    // not because the pipe closed by itself.
    EXPECT_LT(took, 5s);
    const pid_t grandchild = std::stoi(result->stdout_data);
    // A killed process may take a moment to disappear, so this polls for about a second (100 times
    // 10 ms) before judging.
    for (int i = 0; i < 100 && process_alive(grandchild); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(process_alive(grandchild));
}

TEST(RunProcess, UnreadInputDoesNotHang) {
    auto spec = shell("exit 0");
    // More than a Linux pipe holds by default (64 KiB), so the input cannot all be handed over to
    // a child that never reads. The write then fails when the child exits, and that must not spoil
    // the result.
    spec.stdin_data = std::string(512 * 1024, 'x');
    auto result = qc::run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->status.code, 0);

    // A child that neither reads nor exits is ended at the deadline.
    auto stuck = shell("sleep 30");
    stuck.stdin_data = std::string(512 * 1024, 'x');
    stuck.deadline = 200ms;
    auto stuck_result = qc::run_process(stuck);
    ASSERT_TRUE(stuck_result);
    EXPECT_TRUE(stuck_result->timed_out);
}

TEST(RunProcess, InputAndOutputFlowTogether) {
    // More than a pipe buffer each way: needs writing and reading at once.
    std::string input;
    // Comes to 428,890 bytes. If the input were written in full before any output was read, cat
    // would block on its full output pipe and stop reading.
    for (int i = 0; i < 40000; ++i) {
        input += "line " + std::to_string(i) + "\n";
    }
    qc::ProcessSpec spec;
    spec.argv = {"cat"};
    spec.stdin_data = input;
    auto result = qc::run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stdout_data, input);
    EXPECT_TRUE(result->status.success());
}

TEST(RunProcess, OutputIsBounded) {
    // With the default limit mode the first 1000 bytes are kept and the rest is still drained:
    // head finishes, the shell goes on to print "done", and the exit is a success. The stdout
    // limit leaves stderr alone.
    auto spec = shell("head -c 1000000 /dev/zero; echo done >&2");
    spec.max_stdout_bytes = 1000;
    auto truncated = qc::run_process(spec);
    ASSERT_TRUE(truncated);
    EXPECT_EQ(truncated->stdout_data, std::string(1000, '\0'));
    EXPECT_TRUE(truncated->stdout_truncated);
    EXPECT_EQ(truncated->stderr_data, "done\n");
    EXPECT_TRUE(truncated->status.success());

    // yes never stops by itself, so Fail has to end the run when the limit is passed and return an
    // error instead of cut output.
    auto endless = shell("yes");
    endless.max_stdout_bytes = 4096;
    endless.output_limit = qc::OutputLimit::Fail;
    auto failed = qc::run_process(endless);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, qc::ProcessError::Kind::OutputTooLarge);
}

TEST(RunProcess, TailKeptAndADescendantHoldingThePipesIsLeftBehind) {
    // 300,003 bytes are written in all; the last 1000 are 997 zero bytes and the three letters.
    auto tail = shell("head -c 300000 /dev/zero; printf END");
    tail.max_stdout_bytes = 1000;
    tail.output_limit = qc::OutputLimit::KeepTail;
    auto kept = qc::run_process(tail);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->stdout_data, std::string(997, '\0') + "END");
    EXPECT_TRUE(kept->stdout_truncated);

    // The child exits at once; its background sleeper keeps stdout open for a minute.
    auto spec = shell("sleep 60 & echo $!; exit 4");
    // Once the child has exited, this bounds how long output is still awaited from whoever holds
    // the pipe.
    spec.drain_after_exit = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto out = qc::run_process(spec);
    ASSERT_TRUE(out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->status.code, 4);
    const pid_t sleeper = std::stoi(out->stdout_data);
    // Unlike at a deadline, a descendant of a child that exited by itself is not killed, so the
    // test has to end it.
    EXPECT_TRUE(process_alive(sleeper));
    ::kill(sleeper, SIGKILL);
}

TEST(ChildProcess, LinesBothWaysAndKillOnDestruction) {
    qc::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "while read -r l; do echo \"got $l\"; done"};
    auto child = qc::ChildProcess::spawn(spec);
    ASSERT_TRUE(child) << child.error().message;
    // A lambda, so that each call gets a fresh five seconds from its own start.
    const auto deadline = [] {
        return std::chrono::steady_clock::now() + 5s;
    };
    // Both lines go out in one write, so the replies may arrive together; read_line must return
    // one and keep the rest for the next call.
    ASSERT_TRUE(child->write_all("one\ntwo\n", deadline()));
    auto first = child->read_line(deadline(), 1024);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, "got one");
    auto second = child->read_line(deadline(), 1024);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "got two");

    // Both replies are used up, so the deadline has to pass. A timeout leaves the child running
    // and usable, as try_wait and the later calls show.
    auto waiting = child->read_line(std::chrono::steady_clock::now() + 50ms, 1024);
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().kind, qc::ProcessError::Kind::Timeout);
    EXPECT_FALSE(child->try_wait());

    // End of input makes the shell's read fail, so the loop ends, the shell exits and its output
    // closes, which read_line reports as Eof.
    child->close_stdin();
    auto eof = child->read_line(deadline(), 1024);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().kind, qc::ProcessError::Kind::Eof);

    qc::ChildSpec sleeper;
    sleeper.argv = {"sleep", "30"};
    pid_t pid = 0;
    {
        // The child lives only as long as this variable. The pid is copied out so it can be looked
        // up after the block, with no polling: the child must be gone once the destructor returns.
        auto running = qc::ChildProcess::spawn(sleeper);
        ASSERT_TRUE(running);
        pid = running->pid();
        EXPECT_TRUE(process_alive(pid));
    }
    EXPECT_FALSE(process_alive(pid)); // killed and reaped, not a zombie
}

TEST(ChildProcess, LongLineIsRefused) {
    qc::ChildSpec spec;
    // Writes 5000 letters before the first newline. The limit of 1000 is passed first, and the
    // line is refused rather than returned in part.
    spec.argv = {"/bin/sh", "-c", "head -c 5000 /dev/zero | tr '\\0' a; echo"};
    auto child = qc::ChildProcess::spawn(spec);
    ASSERT_TRUE(child);
    auto line = child->read_line(std::chrono::steady_clock::now() + 5s, 1000);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind, qc::ProcessError::Kind::OutputTooLarge);
}

} // namespace
