// Lines from `codex app-server`, and what the provider makes of their results.

#include <quenfold/codex/app_server.hpp>
#include <quenfold/codex/quotas.hpp>
#include <quenfold/codex/session_limits.hpp>
#include <quenfold/codex/snapshot.hpp>
#include <quenfold/common/json.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

namespace {

void use_result(const common::Json& result) {
    (void)codex::build_codex_snapshot(result, 1767225600000);
    auto chosen = codex::choose_codex_rate_limits(result);
    (void)codex::convert_rate_limit_window(chosen, true, 1767225600);
    (void)codex::convert_rate_limit_window(chosen, false, 1767225600);
    (void)codex::normalize_rate_limit_window(result);
    (void)codex::convert_reset_credits(result);
    (void)codex::filter_usable_reset_credits(result, 1767225600);
    (void)codex::parse_credit_balance(result);
    if (result.is_string()) {
        (void)codex::decode_jwt_claims(result.get_ref<const std::string&>());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        auto parsed = common::parse_json(line);
        if (!parsed) {
            continue;
        }
        (void)common::dump_compact(*parsed);
        if (const auto* result = common::get_member(*parsed, "result")) {
            use_result(*result);
        } else {
            use_result(*parsed);
        }
    }
    return 0;
}
