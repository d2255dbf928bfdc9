// The output of `codex app-server` through the client's own reader, cut into reads at places the
// first bytes choose, and the responses that requests 1, 2, ... take from it in turn. The lines
// come out the same however the output is cut, the stream ends with exactly one closing text,
// and a request takes only the response with its own id. The results then go through what the
// provider makes of them.

#include <quenfold/codex/app_server.hpp>
#include <quenfold/codex/app_server_lines.hpp>
#include <quenfold/codex/quotas.hpp>
#include <quenfold/codex/session_limits.hpp>
#include <quenfold/codex/snapshot.hpp>
#include <quenfold/common/json.hpp>

#include "fuzz_support.hpp"

#include <algorithm>
#include <vector>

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

// Everything the reader hands over for `output` fed in pieces of the given sizes (the last one
// repeating), as the reader thread feeds it until end of output or a UTF-8 failure.
std::vector<codex::AppServerMessage> read_all(std::string_view output,
                                              const std::vector<std::size_t>& pieces) {
    std::vector<codex::AppServerMessage> messages;
    const codex::AppServerLineReader::Deliver deliver = [&](codex::AppServerMessage message) {
        messages.push_back(std::move(message));
    };
    codex::AppServerLineReader reader;
    std::size_t next = 0;
    while (!output.empty()) {
        const std::size_t take =
            std::min(pieces[std::min(next++, pieces.size() - 1)], output.size());
        if (!reader.feed(output.substr(0, take), deliver)) {
            return messages;
        }
        output.remove_prefix(take);
    }
    reader.finish(deliver);
    return messages;
}

bool is_closing(const codex::AppServerMessage& message) {
    const auto* text = std::get_if<std::string>(&message);
    return text != nullptr &&
           (*text == codex::k_app_server_disconnected || *text == codex::k_app_server_not_utf8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // Two bytes choose the read sizes; the rest is the output.
    const std::vector<std::size_t> pieces = {std::size_t{data[0]} + 1,
                                             std::size_t{data[1]} % 7 + 1};
    const auto output = fuzz::as_text(data + 2, size - 2);

    const auto messages = read_all(output, {output.size() + 1});
    if (read_all(output, pieces) != messages) {
        std::abort();
    }
    if (messages.empty() || !is_closing(messages.back()) ||
        std::count_if(messages.begin(), messages.end(), is_closing) != 1) {
        std::abort();
    }
    const auto lines = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
    if (messages.size() > lines + 2) {
        std::abort();
    }

    // Requests in turn, each reading on from where the one before stopped, as the client does.
    std::uint64_t id = 1;
    for (const auto& message : messages) {
        auto response = codex::read_app_server_response(message, id);
        if (!response) {
            continue;
        }
        if (*response) {
            const auto* sent = common::get_member(std::get<common::Json>(message), "id");
            if (sent == nullptr || !sent->is_number_unsigned() ||
                sent->get<std::uint64_t>() != id) {
                std::abort();
            }
            (void)common::dump_compact(**response);
            use_result(**response);
        }
        ++id;
    }
    return 0;
}
