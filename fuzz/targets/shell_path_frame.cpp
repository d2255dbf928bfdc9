// What the user's login shell prints for the PATH query, start-up noise included. At most 256
// directories come out, each absolute and without ':'; a PATH between the two frames always
// reads, and its directories read the same when framed again.

#include <quenfold/codex/shell_path.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

namespace {

std::string framed(std::string_view path) {
    std::string out(1, '\0');
    out += codex::k_shell_path_begin;
    out += '\0';
    out += path;
    out += '\0';
    out += codex::k_shell_path_end;
    out += '\0';
    return out;
}

void check(const codex::PathList& dirs) {
    if (dirs.size() > 256) {
        std::abort();
    }
    for (const auto& dir : dirs) {
        const auto& text = dir.native();
        if (text.empty() || text.front() != '/' || text.find(':') != std::string::npos) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    if (auto dirs = codex::parse_shell_path_frame(text)) {
        check(*dirs);
    }
    auto dirs = codex::parse_shell_path_frame(framed(text));
    if (!dirs) {
        std::abort();
    }
    check(*dirs);
    std::string joined;
    for (const auto& dir : *dirs) {
        joined += joined.empty() ? "" : ":";
        joined += dir.native();
    }
    auto again = codex::parse_shell_path_frame(framed(joined + "\n"));
    if (!again || *again != *dirs) {
        std::abort();
    }
    return 0;
}
