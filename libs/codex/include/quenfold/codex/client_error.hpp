#pragma once

// The errors every Codex operation reports (app-server, probe, file readers).

#include <string>
#include <tl/expected.hpp>

namespace quenfold::codex {

// Order matters: it is the kind's number. The scoped enumerator Json may meet
// a Json type alias in this namespace; that is not a real shadow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class CodexClientErrorKind {
    NotFound,
    Launch,
    Disconnected,
    Timeout,
    InvalidResponse,
    NoCachedRateLimits,
    Request,
    Io,
    Json,
};
#pragma GCC diagnostic pop

struct CodexClientError {
    CodexClientErrorKind kind = CodexClientErrorKind::NotFound;
    // Launch, Request: the text; Io: the OS error text ("... (os error N)");
    // Json: the parser's text. Empty for the other kinds.
    std::string detail;

    static CodexClientError not_found() { return {CodexClientErrorKind::NotFound, {}}; }
    static CodexClientError launch(std::string text) {
        return {CodexClientErrorKind::Launch, std::move(text)};
    }
    static CodexClientError disconnected() { return {CodexClientErrorKind::Disconnected, {}}; }
    static CodexClientError timeout() { return {CodexClientErrorKind::Timeout, {}}; }
    static CodexClientError invalid_response() {
        return {CodexClientErrorKind::InvalidResponse, {}};
    }
    static CodexClientError no_cached_rate_limits() {
        return {CodexClientErrorKind::NoCachedRateLimits, {}};
    }
    static CodexClientError request(std::string text) {
        return {CodexClientErrorKind::Request, std::move(text)};
    }
    static CodexClientError io(std::string os_error_text) {
        return {CodexClientErrorKind::Io, std::move(os_error_text)};
    }
    // Io from an errno value: "<strerror> (os error N)".
    static CodexClientError io_errno(int error_number);
    static CodexClientError json(std::string text) {
        return {CodexClientErrorKind::Json, std::move(text)};
    }

    // The text shown to the user.
    std::string display() const;

    bool operator==(const CodexClientError&) const = default;
};

// True for kinds that leave the connection in an unknown state: the holder
// drops the client and starts a new one next time.
bool breaks_client(CodexClientErrorKind kind);

template <typename T> using CodexResult = tl::expected<T, CodexClientError>;

} // namespace quenfold::codex
