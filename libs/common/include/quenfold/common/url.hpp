#pragma once

#include <quenfold/common/env.hpp>
#include <quenfold/common/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenfold::common {

struct Url {
    std::string scheme;                  // lower-case, e.g. "https"
    std::string host;                    // IPv6 literals keep their brackets, e.g. "[::1]"
    std::optional<std::uint16_t> port;   // explicit port only
    std::string path;                    // "/" at least
    std::optional<std::string> query;    // without '?'
    std::optional<std::string> fragment; // without '#'
    std::string user;
    std::string password;

    // The explicit port, else 443 for https and 80 for http, else 0.
    std::uint16_t effective_port() const;
};

// Parses an absolute URL with libcurl's URL API (no guessed scheme). The error
// text is libcurl's description.
[[nodiscard]] Result<Url, std::string> parse_url(std::string_view text);

// "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// The value of `variable` without its trailing slashes when it is an https URL on a loopback
// host without user, password, query or fragment: the only kind of address a test may put in
// place of a built-in service, since credentials or run code go wherever it points. None for
// any other value.
std::optional<std::string> loopback_https_override(const Environment& env,
                                                   std::string_view variable);

} // namespace quenfold::common
