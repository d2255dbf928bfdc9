// Generates a projects/ tree of realistic Claude Code session lines (just
// under the scan's 128 MiB budget), scans it, and prints MB/s and peak memory.
// Then it times the whole usage.history request through quenfold-engine-cli
// (a fresh process each round: start, scan, reply) and compares its wall time
// with the figure recorded for a well-known token-usage reporter on such a tree.
//
//   claude-scan-bench [--keep] [--rounds N] [--threads N] [--engine-cli PATH] [DIR]
//
// Without DIR the tree goes to a fresh temporary directory, removed at the end
// unless --keep is given. --threads sets the direct scan's thread count
// (default: what the engine uses on this machine).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr std::uint64_t k_tree_bytes = 128ull * 1024 * 1024 - 64 * 1024;
constexpr int k_projects = 12;
constexpr int k_files = 240;

class LineMaker {
  public:
    explicit LineMaker(std::uint32_t seed) : m_random(seed) {}

    std::string next(int file, int line) {
        std::string day = "2026-01-" + two_digits(1 + (file * 7 + line / 50) % 28);
        std::string timestamp = day + "T" + two_digits(line % 24) + ":" + two_digits(line % 60) +
                                ":" + two_digits((line * 7) % 60) + ".123Z";
        std::string head = R"({"parentUuid":")" + uuid() +
                           R"(","isSidechain":false,"userType":"external",)"
                           R"("cwd":"/home/dev/work/project-)" +
                           std::to_string(file % k_projects) + R"(","sessionId":")" + uuid() +
                           R"(","version":"2.1.351","gitBranch":"main",)";
        if (pick(100) < 55) {
            // Claude Code writes one record per content block with the same message id.
            if (pick(3) != 0 || m_message_id.empty()) {
                m_message_id = "msg_01" + hex(22);
            }
            return head + R"("message":{"id":")" + m_message_id +
                   R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929",)"
                   R"("content":[{"type":"text","text":")" +
                   text(200 + pick(1400)) +
                   R"("}],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)" +
                   std::to_string(pick(12)) + R"(,"cache_creation_input_tokens":)" +
                   std::to_string(pick(5000)) + R"(,"cache_read_input_tokens":)" +
                   std::to_string(10000 + pick(90000)) +
                   R"(,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0},)"
                   R"("output_tokens":)" +
                   std::to_string(1 + pick(2000)) +
                   R"(,"service_tier":"standard"}},"requestId":"req_011)" + hex(21) +
                   R"(","type":"assistant","uuid":")" + uuid() + R"(","timestamp":")" + timestamp +
                   "\"}";
        }
        return head + R"("message":{"role":"user","content":[{"tool_use_id":"toolu_01)" + hex(22) +
               R"(","type":"tool_result","content":")" + text(500 + pick(6000)) +
               R"("}]},"uuid":")" + uuid() + R"(","timestamp":")" + timestamp +
               R"(","toolUseResult":{"stdout":"ok","stderr":"","interrupted":false}})";
    }

  private:
    std::uint32_t pick(std::uint32_t bound) { return m_random() % bound; }
    static std::string two_digits(int n) {
        return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
    }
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
        static const char* words[] = {"the",    "function", "returns", "value",     "\\n",
                                      "const",  "auto",     "=",       "\\\"x\\\"", "if",
                                      "error",  "{",        "}",       "\\t",       "file",
                                      "update", "test",     "(",       ");",        "caf\\u00e9"};
        std::string out;
        while (out.size() < length) {
            out += words[pick(20)];
            out += ' ';
        }
        return out;
    }

    std::mt19937 m_random;
    std::string m_message_id;
};

std::uint64_t generate(const fs::path& projects) {
    LineMaker maker(20260102);
    std::uint64_t total = 0;
    const std::uint64_t per_file = k_tree_bytes / k_files;
    for (int file = 0; file < k_files; ++file) {
        fs::path dir = projects / ("-home-dev-work-project-" + std::to_string(file % k_projects));
        fs::create_directories(dir);
        std::ofstream out(dir / ("session-" + std::to_string(file) + ".jsonl"), std::ios::binary);
        std::uint64_t written = 0;
        for (int line = 0;; ++line) {
            std::string text = maker.next(file, line) + "\n";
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

// Wall time of `ccusage daily --offline --json` (npm ccusage@20.0.24, native
// binary) on the same generated tree, as recorded when it was measured side by
// side (0.24-0.54 s); the lower bound is the reference. It is not run here.
constexpr double k_reference_wall_seconds = 0.24;

struct RequestRun {
    double wall = 0;
    double cpu = 0;
    double peak_mib = 0;
    std::string reply;
};

// One engine process answering usage.history for the tree under `config`,
// with no agent on PATH and an empty home.
std::optional<RequestRun> run_request(const std::string& cli, const fs::path& config) {
    fs::path home = config / "home";
    fs::create_directories(home);
    std::vector<std::string> env = {"PATH=/nonexistent", "HOME=" + home.native(),
                                    "CLAUDE_CONFIG_DIR=" + config.native(), "LANG=C.UTF-8"};
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = cli;
    char* argv[] = {program.data(), nullptr};
    auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        std::fprintf(stderr, "cannot start %s: %s\n", cli.c_str(), std::strerror(spawned));
        return std::nullopt;
    }
    std::string request = R"({"method":"usage.history","params":{"providerId":"claude_code"}})"
                          "\n";
    ssize_t written = ::write(in[1], request.data(), request.size());
    ::close(in[1]);
    RequestRun run;
    char chunk[65536];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        run.reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    if (written != static_cast<ssize_t>(request.size()) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "engine request failed\n");
        return std::nullopt;
    }
    run.wall = wall.count();
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return run;
}

double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    bool keep = false;
    int rounds = 3;
    unsigned threads = claude_scan_threads();
    std::string cli;
#ifdef QF_ENGINE_CLI
    cli = QF_ENGINE_CLI;
#endif
    fs::path root;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--keep") {
            keep = true;
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--engine-cli" && i + 1 < argc) {
            cli = argv[++i];
        } else {
            root = arg;
        }
    }
    bool temporary = root.empty();
    if (temporary) {
        std::string pattern = (fs::temp_directory_path() / "claude-scan-bench-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        root = pattern;
    }
    fs::path projects = root / "projects";
    std::printf("generating %s ...\n", projects.c_str());
    std::uint64_t bytes = generate(projects);
    std::printf("tree: %.1f MiB in %d files\n", static_cast<double>(bytes) / (1024 * 1024),
                k_files);
    std::printf("peak memory after generation: %.1f MiB\n", peak_mib());

    std::printf("direct scan with %u thread(s):\n", threads);
    double best = 0;
    std::uint64_t lifetime = 0;
    for (int round = 0; round < rounds; ++round) {
        auto started = std::chrono::steady_clock::now();
        std::vector<SessionFile> files;
        if (auto walked = collect_claude_session_files(projects, 0, files); !walked) {
            std::fprintf(stderr, "walk failed: %s\n", walked.error().message.c_str());
            return 1;
        }
        auto usage = scan_claude_session_files(std::move(files), threads);
        std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
        double rate = static_cast<double>(bytes) / 1e6 / seconds.count();
        best = std::max(best, rate);
        lifetime = usage && usage->lifetime ? *usage->lifetime : 0;
        std::printf("round %d: %.3f s, %.0f MB/s\n", round + 1, seconds.count(), rate);
    }
    std::printf("lifetime tokens: %llu\n", static_cast<unsigned long long>(lifetime));
    std::printf("best: %.0f MB/s; peak memory: %.1f MiB\n", best, peak_mib());

    int status = 0;
    if (!cli.empty()) {
        std::printf("whole usage.history request through %s (a new process each round):\n",
                    cli.c_str());
        std::optional<RequestRun> fastest;
        double most_cpu = 0;
        double most_memory = 0;
        for (int round = 0; round < rounds + 2; ++round) {
            auto run = run_request(cli, root);
            if (!run) {
                status = 1;
                break;
            }
            if (run->reply.find("\"tokenUsage\"") == std::string::npos) {
                std::fprintf(stderr, "unexpected reply: %.300s\n", run->reply.c_str());
                status = 1;
                break;
            }
            std::printf("round %d: %.3f s wall, %.3f s CPU, %.1f MiB peak\n", round + 1, run->wall,
                        run->cpu, run->peak_mib);
            most_cpu = std::max(most_cpu, run->cpu);
            most_memory = std::max(most_memory, run->peak_mib);
            if (!fastest || run->wall < fastest->wall) {
                fastest = std::move(run);
            }
        }
        if (fastest) {
            std::printf("request: best %.3f s wall; at most %.3f s CPU and %.1f MiB peak\n",
                        fastest->wall, most_cpu, most_memory);
            std::printf("reference reporter (ccusage daily --offline --json, recorded figure, not "
                        "run here): %.2f s wall\n",
                        k_reference_wall_seconds);
            std::printf("ratio ours/reference: %.2f (goal: at most 0.25)\n",
                        fastest->wall / k_reference_wall_seconds);
        }
    }
    if (temporary && !keep) {
        fs::remove_all(root);
    }
    return status;
}
