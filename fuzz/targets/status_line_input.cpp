// What Claude Code writes to the status-line command's standard input.

#include <quenfold/claude_code/hook.hpp>

#include "claude_context.hpp"

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const claude_code::ClaudeContext ctx = fuzz::scratch_claude_context();
    auto text = claude_code::run_status_line_hook(ctx, fuzz::as_text(data, size));
    if (text && text->empty()) {
        std::abort(); // the default text is never empty
    }
    return 0;
}
