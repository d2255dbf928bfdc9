/*
 * Decides whether a URI belongs to the application and turns posted JSON text into a command with
 * either arguments or raw bytes. The token is checked before anything else in the message is
 * looked at.
 */
#include "page_message.hpp"

#include <quenfold/common/json.hpp>
#include <quenfold/webshell/types.hpp>

namespace quenfold::webshell::detail {

bool is_own_origin(std::string_view uri) {
    if (!uri.starts_with(k_origin)) {
        return false;
    }
    if (uri.size() == k_origin.size()) {
        return true;
    }
    const char next = uri[k_origin.size()];
    return next == '/' || next == '?' || next == '#';
}

tl::expected<PageMessage, std::string> read_page_message(std::string_view text,
                                                         std::string_view token) {
    // Unreadable or too deeply nested text carries no token, so it is refused below.
    auto parsed = common::parse_json(text);
    nlohmann::json message = parsed ? std::move(*parsed) : nlohmann::json();
    // A non-object gives `end()`, which the next test refuses just like a missing token.
    const auto sent_token = message.is_object() ? message.find("token") : message.end();
    if (sent_token == message.end() || !sent_token->is_string() ||
        sent_token->get_ref<const std::string&>() != token) {
        return tl::unexpected(std::string(k_foreign_caller_text));
    }
    const auto command = message.find("cmd");
    if (command == message.end() || !command->is_string()) {
        return tl::unexpected(std::string(k_malformed_message_text));
    }
    PageMessage out;
    out.command = command->get<std::string>();
    // An array in `raw` wins over `args`; with neither present, `out.args` keeps its default empty
    // object.
    if (auto raw = message.find("raw"); raw != message.end() && raw->is_array()) {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(raw->size());
        for (const auto& b : *raw) {
            // Anything but an unsigned number becomes 0 and keeps its place, so later bytes do not
            // shift.
            bytes.push_back(b.is_number_unsigned() ? b.get<std::uint8_t>() : 0);
        }
        out.raw = std::move(bytes);
        out.args = nullptr;
    } else if (auto args = message.find("args"); args != message.end()) {
        out.args = std::move(*args);
    }
    return out;
}

} // namespace quenfold::webshell::detail
