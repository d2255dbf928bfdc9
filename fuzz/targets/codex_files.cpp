// Files under the Codex home: auth.json and the session-history files.

#include <quenfold/codex/codex_home.hpp>
#include <quenfold/codex/session_limits.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

// Feeds one input to both Codex home readers in turn; their results are discarded, so a refused
// file is no failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto home = fuzz::scratch_dir() / "codex";
    auto text = fuzz::as_text(data, size);
    fuzz::write_file(home / "auth.json", text);
    (void)codex::read_codex_auth_file(home);
    // The reader is given only the home, so it has to find this file itself.
    fuzz::write_file(home / "sessions" / "2026" / "01" / "02" / "rollout-a.jsonl", text);
    (void)codex::read_session_rate_limits(home);
    return 0;
}
