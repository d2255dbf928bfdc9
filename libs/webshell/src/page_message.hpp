#pragma once

// What the bridge takes from a page, apart from the toolkit: the origin check and the message
// the bridge script posts. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace quenfold::webshell::detail {

inline constexpr std::string_view k_foreign_caller_text =
    "IPC calls are accepted only from the application's pages.";
inline constexpr std::string_view k_malformed_message_text = "Malformed IPC message.";

// Whether a page or request URI lies on our own origin: k_origin, then the end, '/', '?' or '#'.
bool is_own_origin(std::string_view uri);

struct PageMessage {
    std::string command;
    // As the page passed it; an empty object when it passed none, null when `raw` is set.
    nlohmann::json args = nlohmann::json::object();
    std::optional<std::vector<std::uint8_t>> raw;
};

// Reads the text a page posted, {"cmd", "args" or "raw", "token"}. Text that does not carry the
// bridge's `token` is refused with k_foreign_caller_text (whatever else it holds), a message
// without a text "cmd" with k_malformed_message_text.
tl::expected<PageMessage, std::string> read_page_message(std::string_view text,
                                                         std::string_view token);

} // namespace quenfold::webshell::detail
