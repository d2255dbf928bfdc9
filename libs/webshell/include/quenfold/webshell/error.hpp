#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quenfold::webshell {

enum class ErrorKind {
    // The event loop has ended (or never ran and the app is gone): nothing reaches the main
    // thread any more.
    LoopEnded,
    // The window was destroyed (its close was not prevented).
    WindowClosed,
    // A label, id or path the caller named does not exist.
    NotFound,
    // The toolkit refused: no display, no monitor, an image GdkPixbuf could not make, ...
    Toolkit,
    // A library loaded at run time is missing or lacks a symbol.
    Unavailable,
    // An argument the caller gave cannot be used (duplicate label, bad image size, ...).
    InvalidArgument,
    // A file or directory operation failed; the message carries the OS error text.
    Io,
    // Work on the main thread threw; the message carries what() when there was one.
    Internal,
};

// Every fallible shell operation returns Result<T>; message is a plain sentence fragment
// that callers may put after their own prefix.
struct Error {
    ErrorKind kind;
    std::string message;
};

template <class T> using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> make_error(ErrorKind kind, std::string message) {
    return tl::unexpected<Error>(Error{kind, std::move(message)});
}

} // namespace quenfold::webshell
