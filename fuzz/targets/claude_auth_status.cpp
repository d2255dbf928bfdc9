// What a run of `claude auth status --json` leaves: the first byte says how the run ended, the
// rest is what it printed. Only the whole output of a run that succeeded, or of one that failed
// but printed a boolean "loggedIn", gives a status, and then the same document the general JSON
// reader finds; the account made from it, with and without a status-line cache, writes out as
// JSON.

#include <quenfold/claude_code/provider.hpp>
#include <quenfold/common/json.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    common::ProcessOutput run;
    switch (data[0] & 3) {
    case 0:
        run.status.code = 0;
        break;
    case 1:
        run.status.code = 1;
        break;
    case 2:
        run.status.signal = 15;
        break;
    default:
        run.timed_out = true;
        run.status.signal = 9;
        break;
    }
    run.stdout_truncated = (data[0] & 4) != 0;
    run.stdout_data = std::string(fuzz::as_text(data + 1, size - 1));

    auto auth = claude_code::read_claude_auth_status_output(run);
    if (auth) {
        if (run.timed_out || run.stdout_truncated) {
            std::abort();
        }
        if (!run.status.success()) {
            const auto* logged_in = common::get_member(*auth, "loggedIn");
            if (logged_in == nullptr || !logged_in->is_boolean()) {
                std::abort();
            }
        }
        auto document = common::parse_json(run.stdout_data);
        if (!document || *document != *auth) {
            std::abort();
        }
    }

    const std::optional<common::Json> status = auth ? std::optional(*auth) : std::nullopt;
    claude_code::ClaudeStatusCache cache;
    cache.captured_at = 1767225600;
    cache.rate_limits.five_hour = claude_code::ClaudeRateLimitWindow{42.5, 1767240000};
    for (const auto& with_cache : {std::optional<claude_code::ClaudeStatusCache>(),
                                   std::optional<claude_code::ClaudeStatusCache>(cache)}) {
        engine::ProviderSnapshot snapshot;
        snapshot.provider_id = "claude-code";
        snapshot.instance_id = "default";
        snapshot.account = claude_code::build_claude_account(status, with_cache, 1767225600);
        snapshot.quotas = claude_code::build_claude_quotas(with_cache);
        (void)common::dump_compact(engine::write_provider_snapshot(snapshot));
    }
    return 0;
}
