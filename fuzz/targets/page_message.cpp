// What a page posts to the window shell's bridge, and the page addresses the bridge answers.
// No call is taken without the bridge's token; a call taken reads back the same when the bridge
// script writes it again; an address counts as ours only with our host exactly.

#include <quenfold/common/json.hpp>
#include <quenfold/webshell/types.hpp>

#include "fuzz_support.hpp"
#include "page_message.hpp"

using namespace quenfold;
using webshell::detail::PageMessage;

namespace {

constexpr std::string_view k_token = "fuzz-bridge-token-0123456789";

// JSON.stringify of the bridge script's message for this call.
std::string as_posted(const PageMessage& call) {
    nlohmann::json message{{"cmd", call.command}, {"token", k_token}};
    if (call.raw) {
        message["raw"] = *call.raw;
    } else {
        message["args"] = call.args;
    }
    return message.dump();
}

void check_origin(std::string_view uri) {
    if (!webshell::detail::is_own_origin(uri)) {
        return;
    }
    constexpr std::string_view k_prefix = "quenfold://";
    if (!uri.starts_with(k_prefix)) {
        std::abort();
    }
    const auto rest = uri.substr(k_prefix.size());
    if (rest.substr(0, rest.find_first_of("/?#")) != "localhost") {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    check_origin(text);

    auto call = webshell::detail::read_page_message(text, k_token);
    if (!call) {
        if (call.error() != webshell::detail::k_foreign_caller_text &&
            call.error() != webshell::detail::k_malformed_message_text) {
            std::abort();
        }
        return 0;
    }
    const auto sent = common::parse_json(text);
    if (!sent || !sent->is_object() || common::get_string(*sent, "token") != k_token ||
        common::get_string(*sent, "cmd") != call->command) {
        std::abort();
    }
    if (call->raw && !call->args.is_null()) {
        std::abort();
    }
    auto again = webshell::detail::read_page_message(as_posted(*call), k_token);
    if (!again || again->command != call->command || again->args != call->args ||
        again->raw != call->raw) {
        std::abort();
    }
    return 0;
}
