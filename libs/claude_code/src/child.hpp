#pragma once

// Short-lived child processes run on the calling thread: no helper threads,
// so the status-line hook stays light. Input is written while output is read,
// all under one deadline; the child runs in its own process group, which is
// killed and reaped when the deadline passes.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quenfold::claude_code {

struct ChildRun {
    std::vector<std::string> argv;    // argv[0] is the file run (no PATH search)
    std::optional<std::string> input; // nullopt: standard input is the null device
    bool capture_output = false;      // false: standard output is the null device
    // Output beyond this is read and dropped, so the child never blocks on it.
    std::size_t output_limit = 0;
    std::chrono::milliseconds deadline{0};
};

struct ChildResult {
    bool timed_out = false;
    bool exited = false; // normal exit; else killed by a signal
    int exit_code = 0;
    int signal = 0;
    std::string output;
    std::size_t output_size = 0; // total bytes written, kept or not
};

enum class ChildStage { Spawn, Io, Wait };

struct ChildError {
    ChildStage stage;
    int error_number;
};

tl::expected<ChildResult, ChildError> run_child(const ChildRun& run);

} // namespace quenfold::claude_code
