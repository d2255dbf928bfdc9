#pragma once

// How the app-server client reads the child's output: split into lines as it arrives, and each
// line matched against the request that waits for its response. No process and no thread.

#include "quenfold/codex/client_error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenfold::codex {

inline constexpr std::string_view k_app_server_disconnected = "codex app-server disconnected";
inline constexpr std::string_view k_app_server_not_utf8 = "stream did not contain valid UTF-8";

// One line of the child's output as its JSON value, or the text of why the reader gave up on a
// line ("invalid app-server JSON: <cause>") or on the stream.
using AppServerMessage = std::variant<nlohmann::json, std::string>;

// Splits the output into lines however it is cut into reads. Use from one thread.
class AppServerLineReader {
  public:
    using Deliver = std::function<void(AppServerMessage)>;

    // Takes the next bytes and hands over each line they complete, in order. False once a line
    // is not UTF-8: that failure text was handed over and nothing more is to be read.
    bool feed(std::string_view bytes, const Deliver& deliver);

    // The end of the output: the last line, which may lack its newline, then the disconnection
    // text; only the UTF-8 failure when that line is not UTF-8.
    void finish(const Deliver& deliver);

  private:
    std::string m_pending;
    // Bytes of m_pending already known to hold no newline: a long line is searched once, not
    // again after every read.
    std::size_t m_searched = 0;
};

// What the request with `id` makes of the next message: none when it is not that request's
// response (another id, a notification), otherwise the response's "result" or the failure. A
// reader's text is a Launch failure.
[[nodiscard]] std::optional<CodexResult<nlohmann::json>>
read_app_server_response(AppServerMessage message, std::uint64_t id);

} // namespace quenfold::codex
