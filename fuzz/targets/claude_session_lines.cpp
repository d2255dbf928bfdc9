// A Claude Code session file under projects/, read by the token scan.

#include <quenfold/claude_code/token_usage.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto path = fuzz::scratch_dir() / "projects" / "p" / "session.jsonl";
    fuzz::write_file(path, fuzz::as_text(data, size));
    std::vector<claude_code::SessionFile> files{{path, std::chrono::nanoseconds(0), size}};
    (void)claude_code::scan_claude_session_files(files, 1);
    return 0;
}
