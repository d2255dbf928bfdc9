// Claude Code's own files that the provider reads: the statistics file, the
// status cache, and settings.json with our backup and preferences beside it.

#include <quenfold/claude_code/status_cache.hpp>
#include <quenfold/claude_code/status_line.hpp>
#include <quenfold/claude_code/token_usage.hpp>

#include "claude_context.hpp"

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const claude_code::ClaudeContext ctx = fuzz::scratch_claude_context();
    auto text = fuzz::as_text(data, size);
    auto config = fuzz::scratch_dir() / "home" / ".claude";
    fuzz::write_file(config / "stats-cache.json", text);
    (void)claude_code::read_claude_stats_cache(config / "stats-cache.json");
    fuzz::write_file(config / claude_code::k_status_cache_file, text);
    (void)claude_code::read_claude_status_cache(config / claude_code::k_status_cache_file);
    for (const char* name : {claude_code::k_settings_file, claude_code::k_backup_file,
                             claude_code::k_preferences_file}) {
        fuzz::write_file(config / name, text);
    }
    (void)claude_code::claude_integration_status(ctx);
    return 0;
}
