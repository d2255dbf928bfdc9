#pragma once

#include <quenfold/common/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenfold::common {

// An absolute http or https URL in the form a browser gives it.
struct WebUrl {
    std::string href;     // the whole serialized URL
    std::string scheme;   // "http" or "https"
    std::string username; // percent-encoded, may be empty
    std::string password; // percent-encoded, may be empty
    std::string host;     // serialized: ASCII domain, dotted IPv4, or "[v6]" compressed
    std::optional<std::uint16_t> port;   // absent when none was given or it is the default
    std::string path;                    // "/" at least
    std::optional<std::string> query;    // without '?'; "" for a bare '?'
    std::optional<std::string> fragment; // without '#'; "" for a bare '#'
};

// Parses `text` as browsers parse an absolute URL (the WHATWG URL rules for the special
// schemes): surrounding C0 controls and spaces are stripped, tabs and newlines dropped,
// '\' read as '/', the host percent-decoded and mapped to ASCII with IDNA (UTS #46,
// non-transitional, through libidn2; an A-label is decoded and kept only when it encodes back
// unchanged), IPv4 number forms and IPv6 literals put in their canonical form, the default port
// dropped, dot segments resolved and each component percent-encoded with its own set. Only http
// and https are accepted; anything else, and every input a browser refuses, gives a short error
// text. Pure: any thread.
[[nodiscard]] Result<WebUrl, std::string> parse_web_url(std::string_view text);

} // namespace quenfold::common
