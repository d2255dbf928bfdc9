// Generates a dense projects/ tree of Claude Code session lines (five models,
// six months, resumed sessions that repeat earlier records; just under the
// scan's 128 MiB budget) and prints measured figures only:
//
//   - the session scan itself: wall time, CPU time (all threads) and peak RSS;
//   - `claude --version` and `claude auth status --json` run one after the
//     other, the part of a request that waits for the command-line tool;
//   - the whole usage.history request through quenfold-engine-cli (a fresh
//     process each round: start, detection, scan, login status, reply), once
//     without any `claude` and once with the real one.
//
//   claude-scan-bench [--keep] [--rounds N] [--threads N] [--engine-cli PATH]
//                     [--claude PATH] [DIR]
//
// Without DIR the tree goes to a fresh temporary directory, removed at the end
// unless --keep is given; a DIR that already holds projects/ is used as it is,
// so that two builds can be compared on the same tree. --threads sets the
// direct scan's thread count (default: what the engine uses on this machine).
// --claude defaults to the pinned tool in tests/peers when it is installed; an
// empty value skips it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

#include <quenfold/claude_code/token_usage.hpp>

namespace fs = std::filesystem;
using quenfold::claude_code::claude_scan_threads;
using quenfold::claude_code::collect_claude_session_files;
using quenfold::claude_code::scan_claude_session_files;
using quenfold::claude_code::SessionFile;

namespace {

// Pads to two digits, 7 giving 07; correct for 0 to 99 only.
std::string two(int n) {
    return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

// Stays 64 KiB below 128 MiB. Split over 240 files this gives 558967 bytes each, rounded down, so
// the sum cannot pass the limit.
constexpr std::uint64_t k_tree_bytes = 128ull * 1024 * 1024 - 64 * 1024;
constexpr int k_projects = 12;
constexpr int k_files = 240;
// Must equal the sum of the lengths in day_text: 31 + 30 + 31 + 30 + 31 + 31 = 184.
constexpr int k_days = 184; // 2025-08-01 to 2026-01-31

const char* const k_models[] = {"claude-opus-4-5-20251101", "claude-sonnet-4-5-20250929",
                                "claude-haiku-4-5-20251001", "claude-opus-4-1-20250805",
                                "claude-sonnet-4-20250514"};

// Takes whole months off the index until the rest falls inside one. Index 31 becomes 0 in the
// second month, 2025-09-01, and 183 ends as 2026-01-31. There is no bounds check, so the index
// must stay within 0 to k_days - 1.
std::string day_text(int index) {
    static const int lengths[] = {31, 30, 31, 30, 31, 31};
    static const char* months[] = {"2025-08", "2025-09", "2025-10",
                                   "2025-11", "2025-12", "2026-01"};
    int month = 0;
    while (index >= lengths[month]) {
        index -= lengths[month];
        ++month;
    }
    return std::string(months[month]) + "-" + two(index + 1);
}

// Produces the text of session lines from a seeded generator. It carries state from call to call:
// the current message, which several records may share, and the latest assistant records, which
// resumed() hands to a new file. The order of calls therefore decides the content of the tree.
class LineMaker {
  public:
    explicit LineMaker(std::uint32_t seed) : m_random(seed) {}

    // One line of `file`; assistant records are remembered so that a later
    // file can resume the session and repeat them.
    std::string next(int file, int line) {
        std::string day = day_text((file * k_days / k_files + line / 300) % k_days);
        std::string timestamp = day + "T" + two(line / 60 % 24) + ":" + two(line % 60) + ":" +
                                two(line * 7 % 60) + "." + std::to_string(100 + line % 900) + "Z";
        std::string head = R"({"parentUuid":")" + uuid() +
                           R"(","isSidechain":false,"userType":"external",)"
                           R"("cwd":"/home/dev/work/project-)" +
                           std::to_string(file % k_projects) + R"(","sessionId":")" + uuid() +
                           R"(","version":"2.1.351","gitBranch":"main",)";
        // About one line in five is a tool result. It returns before the message state is touched
        // and is not remembered for a resume.
        if (pick(100) >= 80) {
            return head + R"("message":{"role":"user","content":[{"tool_use_id":"toolu_01)" +
                   hex(22) + R"(","type":"tool_result","content":")" + text(100 + pick(1400)) +
                   R"("}]},"uuid":")" + uuid() + R"(","timestamp":")" + timestamp +
                   R"(","toolUseResult":{"stdout":"ok","stderr":"","interrupted":false}})";
        }
        // Claude Code writes one record per content block with the same
        // message id; the output counter may still grow between them.
        if (pick(5) < 3 || m_message_id.empty()) {
            // Three times in five a new message begins with fresh counters. The very first
            // assistant record has to come here, since there is no id to continue yet.
            m_message_id = "msg_01" + hex(22);
            m_model = k_models[pick(5)];
            m_input = pick(12);
            m_creation = pick(5000);
            m_read = 10000 + pick(90000);
            m_output = 1 + pick(400);
        } else {
            // Same id, model, input and cache counts as the record before; only the output counter
            // rises, say from 250 to 290. Adding up all records of a message would count its
            // tokens more than once.
            m_output += pick(600);
        }
        std::string content = pick(2) == 0
                                  ? R"({"type":"text","text":")" + text(20 + pick(500)) + "\"}"
                                  : R"({"type":"tool_use","id":"toolu_01)" + hex(22) +
                                        R"(","name":"Bash","input":{"command":")" +
                                        text(10 + pick(120)) + "\"}}";
        std::string record =
            head + R"("message":{"id":")" + m_message_id +
            R"(","type":"message","role":"assistant","model":")" + m_model + R"(","content":[)" +
            content + R"(],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)" +
            std::to_string(m_input) + R"(,"cache_creation_input_tokens":)" +
            std::to_string(m_creation) + R"(,"cache_read_input_tokens":)" + std::to_string(m_read) +
            R"(,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0},)"
            R"("output_tokens":)" +
            std::to_string(m_output) + R"(,"service_tier":"standard"}},"requestId":"req_011)" +
            hex(21) + R"(","type":"assistant","uuid":")" + uuid() + R"(","timestamp":")" +
            timestamp + "\"}";
        // Keeps the latest 64 assistant records, oldest first, so that a replay has them in their
        // first order. Erasing at the front moves the rest, which is cheap at this size.
        m_recent.push_back(record);
        if (m_recent.size() > 64) {
            m_recent.erase(m_recent.begin());
        }
        return record;
    }

    // A resumed session starts with records of the one before it.
    std::vector<std::string> resumed() {
        // About one file in three is a resume. The first file gets nothing either way, as no
        // record exists yet. The list is returned as a copy because next() goes on changing
        // m_recent while the caller replays it.
        if (pick(3) != 0) {
            return {};
        }
        return m_recent;
    }

  private:
    // Gives 0 to bound - 1, so bound must not be zero. The sequence of mt19937 is fixed by the C++
    // standard, and the plain remainder adds nothing that depends on the library.
    std::uint32_t pick(std::uint32_t bound) { return m_random() % bound; }
    std::string hex(int count) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (int i = 0; i < count; ++i) {
            out += digits[pick(16)];
        }
        return out;
    }
    std::string uuid() {
        return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
    }
    // Prose and code with the escapes real transcripts carry.
    std::string text(std::uint32_t length) {
        // The words are already escaped for JSON: "\\n" puts a backslash and an n into the line,
        // not a line break. The result can go between quotes as it is, and each record stays on
        // one line.
        static const char* words[] = {"the",    "function", "returns", "value",     "\\n",
                                      "const",  "auto",     "=",       "\\\"x\\\"", "if",
                                      "error",  "{",        "}",       "\\t",       "file",
                                      "update", "test",     "(",       ");",        "caf\\u00e9"};
        std::string out;
        // The length is a minimum. Words are added whole, so no escape is cut in half, and the
        // text may run over by up to nine characters.
        while (out.size() < length) {
            out += words[pick(20)];
            out += ' ';
        }
        return out;
    }

    std::mt19937 m_random;
    // This id and the model and counters below belong to the current message and are carried over
    // to its further records.
    std::string m_message_id;
    const char* m_model = k_models[0];
    std::uint32_t m_input = 0;
    std::uint32_t m_creation = 0;
    std::uint32_t m_read = 0;
    std::uint32_t m_output = 0;
    std::vector<std::string> m_recent;
};

// Fills each file up to an equal share of the budget and returns the bytes written. One LineMaker
// serves the files in order, which lets a file repeat records of the ones before it.
std::uint64_t generate(const fs::path& projects) {
    LineMaker maker(20260102);
    std::uint64_t total = 0;
    const std::uint64_t per_file = k_tree_bytes / k_files;
    for (int file = 0; file < k_files; ++file) {
        fs::path dir = projects / ("-home-dev-work-project-" + std::to_string(file % k_projects));
        fs::create_directories(dir);
        std::ofstream out(dir / ("session-" + std::to_string(file) + ".jsonl"), std::ios::binary);
        std::uint64_t written = 0;
        std::vector<std::string> replay = maker.resumed();
        for (int line = 0;; ++line) {
            std::string text = (static_cast<std::size_t>(line) < replay.size()
                                    ? replay[static_cast<std::size_t>(line)]
                                    : maker.next(file, line)) +
                               "\n";
            // Tested before writing, so a file never exceeds its share and never ends in a partial
            // record. A new line that does not fit is dropped here, but if it was an assistant
            // record it is still in m_recent and may turn up in the next replay.
            if (written + text.size() > per_file) {
                break;
            }
            out << text;
            written += text.size();
        }
        total += written;
    }
    return total;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system time together. With several threads this can exceed the wall time.
double cpu_seconds(const rusage& usage) {
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

struct Run {
    double wall = 0;
    double cpu = 0;
    double peak_mib = 0;
    std::string output;
};

// Runs `argv` with `env`, `input` on its standard input, and collects its
// standard output, wall time and the CPU time and peak memory of it and the
// children it waited for.
std::optional<Run> run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& input) {
    // posix_spawn wants pointers to non-const characters, hence the copies. The pointers are taken
    // once the vectors are complete and stay valid because neither changes afterwards.
    std::vector<std::string> args = argv;
    std::vector<std::string> vars = env;
    std::vector<char*> argp;
    std::vector<char*> envp;
    for (auto& arg : args) {
        argp.push_back(arg.data());
    }
    argp.push_back(nullptr);
    for (auto& var : vars) {
        envp.push_back(var.data());
    }
    envp.push_back(nullptr);
    int in[2];
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below
    // do not inherit the flag. If the child held the write end of its own input, it would never
    // see the end of it.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The clock starts before the spawn, so process start is part of the wall time.
    auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn does not search PATH, so args[0] has to be a path to the program. It returns the
    // error number instead of setting errno, which is why strerror gets that value below.
    int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        std::fprintf(stderr, "cannot start %s: %s\n", args[0].c_str(), std::strerror(spawned));
        return std::nullopt;
    }
    // The input used here is at most one short request line, which fits into the pipe at once.
    // Closing the write end afterwards tells the child that no more will come.
    ssize_t written = input.empty() ? 0 : ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    Run result;
    char chunk[65536];
    // Reads to the end of the output before waiting; a child with more output than the pipe holds
    // would otherwise block and never exit. A read interrupted by a signal is repeated.
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        result.output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child. RUSAGE_CHILDREN would add up all the rounds so
    // far.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    // Failure means that the input was not fully written or that a signal ended the child. A
    // non-zero exit code still counts as a run, so a caller that needs a good reply must look at
    // the output.
    if (written != static_cast<ssize_t>(input.size()) || !WIFEXITED(status)) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        return std::nullopt;
    }
    result.wall = wall.count();
    result.cpu = cpu_seconds(usage);
    // Linux reports ru_maxrss in KiB.
    result.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return result;
}

// Wall and CPU time over the rounds (best and median: the machine may be
// busy with other work), and the most memory any round took.
struct Summary {
    std::vector<double> walls;
    std::vector<double> cpus;
    double peak_mib = 0;

    void add(double wall, double cpu, double peak) {
        walls.push_back(wall);
        cpus.push_back(cpu);
        peak_mib = std::max(peak_mib, peak);
    }
    // Takes a copy so that sorting leaves the rounds in order. An even count gives the mean of the
    // middle two: 1, 2, 4, 9 yields 3. The list must not be empty.
    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        std::size_t middle = values.size() / 2;
        return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }
    // Needs at least one add() before it; main makes sure of that by raising the round count to 1
    // or more.
    void print(const char* what) const {
        std::printf("%s: wall best %.3f s, median %.3f s; CPU best %.3f s, median %.3f s; "
                    "peak RSS %.1f MiB\n",
                    what, *std::min_element(walls.begin(), walls.end()), median(walls),
                    *std::min_element(cpus.begin(), cpus.end()), median(cpus), peak_mib);
    }
};

// The environment of the engine and of `claude`: a private home and config
// directory, and none of the tool's optional network traffic.
std::vector<std::string> environment(const fs::path& root, const std::string& claude) {
    // This list replaces the caller's environment completely, so settings of the user's shell do
    // not reach the measured programs.
    std::vector<std::string> env = {"HOME=" + (root / "home").native(),
                                    "CLAUDE_CONFIG_DIR=" + root.native(),
                                    "LANG=C.UTF-8",
                                    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                                    "DISABLE_TELEMETRY=1",
                                    "DISABLE_ERROR_REPORTING=1",
                                    "DISABLE_AUTOUPDATER=1"};
    if (claude.empty()) {
        // With no claude wanted, PATH names a directory that should not exist, so a search through
        // it finds no installed copy.
        env.push_back("PATH=/nonexistent");
    } else {
        env.push_back("PATH=/usr/bin:/bin");
        env.push_back("CLAUDE_BINARY=" + claude);
    }
    return env;
}

// usage.history for the tree, `rounds` fresh engine processes.
std::optional<Summary> time_requests(const std::string& cli, const fs::path& root,
                                     const std::string& claude, int rounds) {
    const std::string request =
        R"({"method":"usage.history","params":{"providerId":"claude_code"}})"
        "\n";
    Summary summary;
    for (int round = 0; round < rounds; ++round) {
        auto result = run({cli}, environment(root, claude), request);
        if (!result) {
            return std::nullopt;
        }
        // A reply without token usage, such as an error, would be quick and spoil the figures, so
        // it ends the measurement. The message shows at most 300 bytes of it.
        if (result->output.find("\"tokenUsage\"") == std::string::npos) {
            std::fprintf(stderr, "unexpected reply: %.300s\n", result->output.c_str());
            return std::nullopt;
        }
        std::printf("  round %d: %.3f s wall, %.3f s CPU, %.1f MiB peak RSS\n", round + 1,
                    result->wall, result->cpu, result->peak_mib);
        summary.add(result->wall, result->cpu, result->peak_mib);
    }
    return summary;
}

// The two runs of `claude` a fresh engine makes, one after the other.
std::optional<Summary> time_claude(const std::string& claude, const fs::path& root, int rounds) {
    Summary summary;
    for (int round = 0; round < rounds; ++round) {
        auto version = run({claude, "--version"}, environment(root, claude), "");
        auto status = run({claude, "auth", "status", "--json"}, environment(root, claude), "");
        if (!version || !status) {
            return std::nullopt;
        }
        // The two runs follow each other, so their times add up. Their memory is never in use
        // together, so the peak is the larger of the two.
        double wall = version->wall + status->wall;
        double cpu = version->cpu + status->cpu;
        std::printf("  round %d: %.3f s wall (--version %.3f s), %.3f s CPU\n", round + 1, wall,
                    version->wall, cpu);
        summary.add(wall, cpu, std::max(version->peak_mib, status->peak_mib));
    }
    return summary;
}

// Covers all threads of this process since its start; callers subtract two readings to get one
// round.
rusage self_usage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage;
}

} // namespace

int main(int argc, char** argv) {
    bool keep = false;
    int rounds = 5;
    unsigned threads = claude_scan_threads();
    std::string cli;
    std::string claude;
#ifdef QF_ENGINE_CLI
    cli = QF_ENGINE_CLI;
#endif
#ifdef QF_PEERS_CLAUDE
    // These build-time paths are only defaults; the options read below replace them.
    if (fs::exists(QF_PEERS_CLAUDE)) {
        claude = QF_PEERS_CLAUDE;
    }
#endif
    fs::path root;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--keep") {
            keep = true;
        } else if (arg == "--rounds" && i + 1 < argc) {
            // atoi gives 0 for text that is no number, which becomes 1, so the later loops have at
            // least one round.
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--engine-cli" && i + 1 < argc) {
            cli = argv[++i];
        } else if (arg == "--claude" && i + 1 < argc) {
            claude = argv[++i];
        } else {
            root = arg;
        }
    }
    bool temporary = root.empty();
    if (temporary) {
        // mkdtemp writes the final name over the X characters, so it needs a writable string, and
        // root is set from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "claude-scan-bench-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        root = pattern;
    }
    fs::path projects = root / "projects";
    fs::create_directories(root / "home");
    std::uint64_t bytes = 0;
    // An existing tree is not changed, just measured: its size is needed for the throughput.
    if (fs::exists(projects)) {
        std::printf("using the tree in %s\n", projects.c_str());
        for (const auto& entry : fs::recursive_directory_iterator(projects)) {
            if (entry.is_regular_file()) {
                bytes += entry.file_size();
            }
        }
    } else {
        std::printf("generating %s ...\n", projects.c_str());
        bytes = generate(projects);
    }
    std::printf("tree: %.1f MiB\n", static_cast<double>(bytes) / (1024 * 1024));

    std::printf("session scan with %u thread(s) (walk included):\n", threads);
    Summary scan;
    std::uint64_t lifetime = 0;
    std::size_t days = 0;
    for (int round = 0; round < rounds; ++round) {
        rusage before = self_usage();
        auto started = std::chrono::steady_clock::now();
        // A new list each round, because the scan below takes it over by move. The walk that fills
        // it lies inside the timed part.
        std::vector<SessionFile> files;
        if (auto walked = collect_claude_session_files(projects, 0, files); !walked) {
            std::fprintf(stderr, "walk failed: %s\n", walked.error().message.c_str());
            return 1;
        }
        auto usage = scan_claude_session_files(std::move(files), threads);
        std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
        rusage after = self_usage();
        double cpu = cpu_seconds(after) - cpu_seconds(before);
        // Overwritten each round, so the line after the loop shows the last one. A scan without a
        // result shows as 0.
        lifetime = usage && usage->lifetime ? *usage->lifetime : 0;
        days = usage ? usage->daily.size() : 0;
        // Throughput is in decimal megabytes, whereas the tree size above is in MiB.
        std::printf("  round %d: %.3f s wall (%.0f MB/s), %.3f s CPU\n", round + 1, wall.count(),
                    static_cast<double>(bytes) / 1e6 / wall.count(), cpu);
        // This peak belongs to the whole process and never falls, so it includes earlier rounds
        // and, if it ran, the generation of the tree.
        scan.add(wall.count(), cpu, static_cast<double>(after.ru_maxrss) / 1024.0);
    }
    std::printf("lifetime tokens: %llu over %zu days\n", static_cast<unsigned long long>(lifetime),
                days);
    scan.print("scan");

    // From here a failed measurement only sets the exit code; the others still run, and the
    // summary and the removal of the temporary tree still follow.
    int status = 0;
    std::optional<Summary> lookup;
    if (!claude.empty()) {
        std::printf("%s --version, then auth status --json:\n", claude.c_str());
        lookup = time_claude(claude, root, rounds);
        if (!lookup) {
            status = 1;
        }
    }
    std::optional<Summary> bare;
    std::optional<Summary> full;
    if (!cli.empty()) {
        std::printf("usage.history through %s without claude (a new process each round):\n",
                    cli.c_str());
        // The empty claude selects the environment without the tool.
        bare = time_requests(cli, root, "", rounds);
        if (!bare) {
            status = 1;
        }
        if (!claude.empty()) {
            std::printf("usage.history with claude:\n");
            full = time_requests(cli, root, claude, rounds);
            if (!full) {
                status = 1;
            }
        }
    }
    std::printf("\nsummary of %d rounds each:\n", rounds);
    scan.print("scan");
    if (lookup) {
        lookup->print("claude --version + auth status");
    }
    if (bare) {
        bare->print("request without claude");
    }
    if (full) {
        full->print("request with claude");
    }
    // Only a directory created by this run is removed; a DIR given by the user stays.
    if (temporary && !keep) {
        fs::remove_all(root);
    }
    return status;
}
