// What Claude Code writes to the status-line command's standard input.

#include <quenfold/claude_code/hook.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const claude_code::ClaudeContext ctx = [] {
        auto c = claude_code::ClaudeContext::system();
        c.env = common::Environment();
        auto home = fuzz::scratch_dir() / "home";
        std::filesystem::create_directories(home / ".claude");
        c.env.set("HOME", home.native());
        c.fixed_search_dirs.clear();
        return c;
    }();
    auto text = claude_code::run_status_line_hook(ctx, fuzz::as_text(data, size));
    if (text && text->empty()) {
        std::abort(); // the default text is never empty
    }
    return 0;
}
