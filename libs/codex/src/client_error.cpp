/*
 * Turns client errors into user-facing text and decides which kinds make the client unusable. The
 * two switches are independent, so a new kind needs a case in both; neither has a default label,
 * which lets compiler switch warnings point out the gap.
 */
#include "quenfold/codex/client_error.hpp"

#include <cstring>

namespace quenfold::codex {

// Error number 2 gives "No such file or directory (os error 2)" on Linux. The text is copied at
// once because strerror may reuse its buffer.
CodexClientError CodexClientError::io_errno(int error_number) {
    return io(std::string(std::strerror(error_number)) + " (os error " +
              std::to_string(error_number) + ")");
}

std::string CodexClientError::display() const {
    switch (kind) {
    case CodexClientErrorKind::NotFound:
        return "Could not find Codex CLI. Install it with `npm install -g @openai/codex`, restart "
               "Quenfold, or set CODEX_BINARY to the native codex executable.";
    case CodexClientErrorKind::Launch:
        return "Could not launch codex app-server: " + detail;
    case CodexClientErrorKind::Disconnected:
        return "codex app-server disconnected";
    case CodexClientErrorKind::Timeout:
        return "Timed out waiting for codex app-server.";
    case CodexClientErrorKind::InvalidResponse:
        return "codex app-server returned an invalid response";
    case CodexClientErrorKind::NoCachedRateLimits:
        return "No cached Codex rate limits were found in the local session history.";
    case CodexClientErrorKind::Request:
        // The request's own message is shown without a prefix, unlike the other kinds that carry
        // detail.
        return detail;
    case CodexClientErrorKind::Io:
        return "I/O error: " + detail;
    case CodexClientErrorKind::Json:
        return "JSON error: " + detail;
    }
    return detail;
}

// False means only this one call failed and the client can still be used, as when the server
// answers a request with an error.
bool breaks_client(CodexClientErrorKind kind) {
    switch (kind) {
    case CodexClientErrorKind::Launch:
    case CodexClientErrorKind::Disconnected:
    case CodexClientErrorKind::Timeout:
    case CodexClientErrorKind::InvalidResponse:
    case CodexClientErrorKind::Io:
    case CodexClientErrorKind::Json:
        return true;
    case CodexClientErrorKind::NotFound:
    case CodexClientErrorKind::NoCachedRateLimits:
    case CodexClientErrorKind::Request:
        return false;
    }
    // Reached only by a value outside the listed kinds, which is treated as breaking the client.
    return true;
}

} // namespace quenfold::codex
