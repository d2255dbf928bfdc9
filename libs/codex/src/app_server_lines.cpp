/*
 * Cuts the app-server's byte stream into lines, parses them as JSON and matches them to request
 * ids. The reader delivers a JSON value or an error text through the callback, and
 * read_app_server_response turns such a message into a result, an error or "not for this id".
 * Bytes go through feed in arrival order; finish is for the end of a stream that feed has not
 * already ended by returning false.
 */
#include "quenfold/codex/app_server_lines.hpp"

#include <quenfold/common/json.hpp>
#include <quenfold/common/utf8.hpp>

#include <algorithm>

namespace quenfold::codex {

namespace {

AppServerMessage read_line(std::string_view line) {
    auto parsed = common::parse_json(line);
    if (parsed) {
        return std::move(*parsed);
    }
    return "invalid app-server JSON: " + parsed.error();
}

bool is_response_to(const nlohmann::json& value, std::uint64_t id) {
    if (!value.is_object()) {
        return false;
    }
    auto it = value.find("id");
    return it != value.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id;
}

} // namespace

bool AppServerLineReader::feed(std::string_view bytes, const Deliver& deliver) {
    m_pending.append(bytes);
    std::size_t start = 0;
    while (true) {
        // Bytes before m_searched are known to hold no newline and are not scanned again: after
        // "ab", feeding "c\n" searches from 2 and finds it at 3.
        auto newline = m_pending.find('\n', std::max(start, m_searched));
        if (newline == std::string::npos) {
            break;
        }
        std::string_view line(m_pending.data() + start, newline + 1 - start);
        if (!common::is_valid_utf8(line)) {
            deliver(std::string(k_app_server_not_utf8));
            // This skips the erase below, so lines already delivered stay buffered and another
            // feed would deliver them again.
            return false;
        }
        deliver(read_line(line));
        start = newline + 1;
    }
    m_pending.erase(0, start);
    m_searched = m_pending.size();
    return true;
}

void AppServerLineReader::finish(const Deliver& deliver) {
    // Input that ends without a newline still counts as a last line, delivered before the
    // disconnect text.
    if (!m_pending.empty()) {
        if (!common::is_valid_utf8(m_pending)) {
            deliver(std::string(k_app_server_not_utf8));
            return;
        }
        deliver(read_line(m_pending));
    }
    deliver(std::string(k_app_server_disconnected));
}

std::optional<CodexResult<nlohmann::json>> read_app_server_response(AppServerMessage message,
                                                                    std::uint64_t id) {
    if (auto* text = std::get_if<std::string>(&message)) {
        return tl::unexpected(CodexClientError::launch(std::move(*text)));
    }
    auto& value = std::get<nlohmann::json>(message);
    if (!is_response_to(value, id)) {
        // Not an answer to this request, such as a notification or another id; the caller can go
        // on to the next message.
        return std::nullopt;
    }
    // Tested before "result", so a reply carrying both is an error.
    if (auto error = value.find("error"); error != value.end()) {
        auto message_text = common::get_string(*error, "message");
        return tl::unexpected(
            CodexClientError::request(message_text.value_or("codex app-server request failed")));
    }
    if (auto result = value.find("result"); result != value.end()) {
        return std::move(*result);
    }
    return tl::unexpected(CodexClientError::invalid_response());
}

} // namespace quenfold::codex
