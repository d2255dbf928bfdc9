/*
 * Turns text into a normalized http or https URL in the way browsers do, rather than by strict
 * syntax. parse_web_url cleans the input, then moves one position through scheme, authority, path,
 * query and fragment, and finally joins the normalized parts into href. The host goes through
 * parse_host, which picks between bracketed IPv6, IPv4 in its various number forms, and a domain
 * name mapped by libidn2 where needed. Paths, queries, fragments and credentials are
 * percent-encoded, each with its own character set. Errors come back as short texts in the Result,
 * and no state is kept between calls.
 */
#include <quenfold/common/ascii.hpp>
#include <quenfold/common/utf8.hpp>
#include <quenfold/common/web_url.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <idn2.h>
#include <memory>
#include <vector>

namespace quenfold::common {

namespace {

using Error = tl::unexpected<std::string>;

Error fail(const char* text) {
    return Error(std::string(text));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Gives -1 for a character that is not a hex digit; callers test the sign before using the value.
int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Every byte of a multi-byte UTF-8 sequence is encoded, which is the same as encoding the
// code point; C0 controls and DEL are always encoded.
std::string percent_encode(std::string_view text, std::string_view extra) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // '%' is in none of the sets below, so escapes already present are kept and not encoded
        // twice. The bytes C3 A9 become "%C3%A9".
        if (b < 0x20 || b > 0x7E || extra.find(c) != std::string_view::npos) {
            out += '%';
            out += k_hex[b >> 4];
            out += k_hex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

constexpr std::string_view k_fragment_set = " \"<>`";
constexpr std::string_view k_special_query_set = " \"#<>'";
// Browsers in use (and Node, our reference) leave '^' in paths as it is.
constexpr std::string_view k_path_set = " \"#<>?`{}";
// ':' and '@' are included, so that credentials written back into href cannot shift where the user
// name, password or host begins.
constexpr std::string_view k_userinfo_set = " \"#<>?^`{}/:;=@[\\]|";

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it stays as it is: "%41%zz" becomes "A%zz".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The result holds at least one part, so callers may use back() at once: "" gives one empty part,
// and "a." gives "a" and an empty part. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One IPv4 part in decimal, 0-prefixed octal or 0x-prefixed hex. Values above 2^32 are
// clamped: any such value makes the address invalid anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    // A lone "0" is too short for either prefix and stays decimal. "0x" with nothing after it
    // leaves no digits and counts as 0.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    // Clamping after each digit keeps the next multiplication in range: 2^33 times 16 is far below
    // 2^64, whatever the length of the text.
    constexpr std::uint64_t k_clamp = std::uint64_t{1} << 33;
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) {
            return std::nullopt;
        }
        value = std::min(value * radix + static_cast<unsigned>(digit), k_clamp);
    }
    return value;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::string, std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return fail("invalid IPv4 address");
    }
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) {
            return fail("invalid IPv4 address");
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return fail("invalid IPv4 address");
        }
    }
    // With two parts this is 24 bits, so the last must be below 2^24; with four it is 8 bits, a
    // single byte.
    const unsigned fill_bits = 8 * static_cast<unsigned>(5 - numbers.size());
    if (numbers.back() >= (std::uint64_t{1} << fill_bits)) {
        return fail("invalid IPv4 address");
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) {
            out += '.';
        }
    }
    return out;
}

// Takes the address without its brackets and returns it with them, in lower-case hex. `piece` is
// the next 16-bit group to fill. "::" accounts for one zero group at once, and `compress` marks
// the group after it, where the rest of the address begins.
Result<std::string, std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Reading past the end yields NUL, which matches none of the characters tested for, so
    // look-ahead needs no bounds check.
    const auto at = [&](std::size_t i) {
        return i < in.size() ? in[i] : '\0';
    };
    const auto bad = [] {
        return fail("invalid IPv6 address");
    };

    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return bad();
        }
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) {
            return bad();
        }
        // The previous group consumed its own colon, so another one here means "::", which may
        // occur once.
        if (in[p] == ':') {
            if (compress) {
                return bad();
            }
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces; only plain decimal here.
            if (length == 0 || piece > 6) {
                return bad();
            }
            // The digits just read as hex were the first decimal octet; step back and read them
            // again.
            p -= length;
            int numbers_seen = 0;
            while (p < in.size()) {
                if (numbers_seen > 0) {
                    if (in[p] == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return bad();
                    }
                }
                if (!is_digit(at(p))) {
                    return bad();
                }
                std::optional<unsigned> part;
                while (is_digit(at(p))) {
                    const unsigned digit = static_cast<unsigned>(in[p] - '0');
                    // A digit after a leading 0 is refused, so "01" fails while "0" passes.
                    if (!part) {
                        part = digit;
                    } else if (*part == 0) {
                        return bad();
                    } else {
                        *part = *part * 10 + digit;
                    }
                    if (*part > 255) {
                        return bad();
                    }
                    ++p;
                }
                // Two octets share a group: 192 then 168 gives 192 * 256 + 168, which is 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return bad();
            }
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p >= in.size()) {
                return bad();
            }
        } else if (p < in.size()) {
            return bad();
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Groups read after "::" move to the end and the zeros fill the gap. For "::1", compress is 1
    // and piece is 2, so one swap exchanges groups 1 and 7.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }

    // The first longest run of two or more zero pieces becomes "::".
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        // Strictly greater keeps the earlier of two equal runs, and starting from 1 leaves a
        // single zero group written out.
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // Elsewhere than at the start, the group before has already written one colon.
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string hex;
        for (unsigned v = address[i]; v != 0 || hex.empty(); v >>= 4) {
            hex.insert(hex.begin(), k_hex[v & 0xF]);
        }
        out += hex;
        if (i != 7) {
            out += ':';
        }
    }
    out += ']';
    return out;
}

// Run on the mapped ASCII host. '%' is listed, so escapes that percent_decode could not resolve
// are refused.
bool is_forbidden_domain_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) {
        return true;
    }
    return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// libidn2 hands back strings from malloc, which must go to free rather than delete.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

bool is_a_label(std::string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

// libidn2 passes an A-label through without looking at what it decodes to, where a browser
// refuses one that holds a code point not valid as it stands (a no-break space, a full-width
// '<'). Such a code point maps to something else, so its U-label does not encode back to the
// same A-label.
bool a_label_round_trips(std::string_view label) {
    char* raw_unicode = nullptr;
    const int decoded = idn2_to_unicode_8z8z(std::string(label).c_str(), &raw_unicode, 0);
    // Taken over before the status is tested, so that the string is released on the failure path
    // too.
    std::unique_ptr<char, FreeDeleter> unicode(raw_unicode);
    if (decoded != IDN2_OK || unicode == nullptr) {
        return false;
    }
    char* raw_ascii = nullptr;
    const int encoded = idn2_to_ascii_8z(unicode.get(), &raw_ascii, IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, FreeDeleter> ascii(raw_ascii);
    return encoded == IDN2_OK && ascii != nullptr && label == ascii.get();
}

// Expects UTF-8 without NUL, as parse_host has checked. libidn2 is used for non-ASCII bytes or a
// label starting "xn--"; other names are just lowered.
Result<std::string, std::string> domain_to_ascii(const std::string& domain) {
    bool needs_idna = false;
    for (auto label : split_dots(domain)) {
        if (is_a_label(label)) {
            needs_idna = true;
        }
    }
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            needs_idna = true;
        }
    }
    if (!needs_idna) {
        // Plain ASCII needs no mapping beyond lower case.
        std::string out = domain;
        for (char& c : out) {
            c = ascii_lower(c);
        }
        return out;
    }
    char* raw = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &raw, IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, FreeDeleter> owned(raw);
    if (rc != IDN2_OK || raw == nullptr) {
        return fail("invalid host");
    }
    std::string ascii(raw);
    for (auto label : split_dots(ascii)) {
        if (is_a_label(label) && !a_label_round_trips(label)) {
            return fail("invalid host");
        }
    }
    return ascii;
}

Result<std::string, std::string> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) {
            return fail("invalid IPv6 address");
        }
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    const std::string domain = percent_decode(input);
    // A decoded NUL would cut the C string handed to libidn2 short.
    if (!is_valid_utf8(domain) || domain.find('\0') != std::string::npos) {
        return fail("invalid host");
    }
    QF_TRY_ASSIGN(std::string ascii, domain_to_ascii(domain));
    // Mapping can turn a full-width character into its ASCII counterpart, so a test on the input
    // alone would miss it.
    if (ascii.empty() || std::any_of(ascii.begin(), ascii.end(), is_forbidden_domain_byte)) {
        return fail("invalid host");
    }
    if (ends_in_number(ascii)) {
        return parse_ipv4(ascii);
    }
    return ascii;
}

// percent_encode leaves "%2e" untouched, so the escaped spelling arrives here and must count as a
// dot.
bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
    if (s == "..") {
        return true;
    }
    if (s.size() != 4 && s.size() != 6) {
        return false;
    }
    std::string l(s);
    for (char& c : l) {
        c = ascii_lower(c);
    }
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// `text` starts right after the host and port and ends before '?' or '#'.
std::string parse_path(std::string_view text) {
    // Each segment is written with its own leading slash, so the first one is dropped here. An
    // empty text still gives one empty segment and thus "/".
    if (!text.empty() && (text[0] == '/' || text[0] == '\\')) {
        text.remove_prefix(1);
    }
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of("/\\", start);
        const bool last = end == std::string_view::npos;
        const std::string segment = percent_encode(
            text.substr(start, last ? std::string_view::npos : end - start), k_path_set);
        if (is_double_dot(segment)) {
            // At the root there is nothing to remove and ".." has no effect. "/a/b/../c" becomes
            // "/a/c".
            if (!segments.empty()) {
                segments.pop_back();
            }
            // A final dot segment names a directory, so an empty segment keeps the trailing slash:
            // "/a/b/.." becomes "/a/".
            if (last) {
                segments.emplace_back();
            }
        } else if (is_single_dot(segment)) {
            if (last) {
                segments.emplace_back();
            }
        } else {
            segments.push_back(segment);
        }
        if (last) {
            break;
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& segment : segments) {
        out += '/';
        out += segment;
    }
    return out;
}

} // namespace

// Relative references are not resolved: a text without its own http or https scheme is an error.
Result<WebUrl, std::string> parse_web_url(std::string_view text) {
    // Browsers see code points: bytes that are not UTF-8 become U+FFFD.
    std::string input = lossy_utf8(text);
    {
        std::size_t begin = 0, end = input.size();
        // Spaces and control characters go from both ends, while tabs and line breaks are removed
        // from the middle too: "http" with a line break inside it still reads as "http".
        while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) {
            ++begin;
        }
        while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) {
            --end;
        }
        std::string cleaned;
        cleaned.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') {
                cleaned += input[i];
            }
        }
        input = std::move(cleaned);
    }
    // Views `input`, which must stay unchanged from here on.
    const std::string_view in = input;

    WebUrl url;
    std::size_t p = 0;
    if (in.empty() || !is_alpha(in[0])) {
        return fail("missing scheme");
    }
    while (p < in.size() &&
           (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
        url.scheme += ascii_lower(in[p++]);
    }
    if (p >= in.size() || in[p] != ':') {
        return fail("missing scheme");
    }
    ++p;
    if (url.scheme != "http" && url.scheme != "https") {
        return fail("unsupported scheme");
    }
    while (p < in.size() && (in[p] == '/' || in[p] == '\\')) {
        ++p;
    }

    const std::size_t authority_end = std::min(in.find_first_of("/\\?#", p), in.size());
    std::string_view authority = in.substr(p, authority_end - p);
    p = authority_end;
    // The last '@' ends the credentials, so in "a@b@c" the host is "c" and the user name becomes
    // "a%40b".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        const std::size_t colon = credentials.find(':');
        url.username = percent_encode(credentials.substr(0, colon), k_userinfo_set);
        if (colon != std::string_view::npos) {
            url.password = percent_encode(credentials.substr(colon + 1), k_userinfo_set);
        }
        authority.remove_prefix(at + 1);
    }

    std::size_t host_end = authority.size();
    // Colons inside brackets belong to an IPv6 address; the first one outside starts the port.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') {
            in_brackets = true;
        } else if (authority[i] == ']') {
            in_brackets = false;
        } else if (authority[i] == ':' && !in_brackets) {
            host_end = i;
            break;
        }
    }
    if (host_end == 0) {
        return fail("missing host");
    }
    QF_TRY_ASSIGN(url.host, parse_host(authority.substr(0, host_end)));

    if (host_end < authority.size()) {
        const std::string_view digits = authority.substr(host_end + 1);
        std::uint32_t port = 0;
        for (char c : digits) {
            if (!is_digit(c)) {
                return fail("invalid port");
            }
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after each digit, so the value stays far below the 32-bit limit however many
            // digits follow.
            if (port > 65535) {
                return fail("invalid port");
            }
        }
        const std::uint32_t default_port = url.scheme == "https" ? 443 : 80;
        if (!digits.empty() && port != default_port) {
            url.port = static_cast<std::uint16_t>(port);
        }
    }

    const std::size_t path_end = std::min(in.find_first_of("?#", p), in.size());
    url.path = parse_path(in.substr(p, path_end - p));
    p = path_end;
    // A bare '?' gives an empty query rather than none, and href keeps the '?'. The same holds for
    // '#'.
    if (p < in.size() && in[p] == '?') {
        const std::size_t query_end = std::min(in.find('#', p), in.size());
        url.query = percent_encode(in.substr(p + 1, query_end - p - 1), k_special_query_set);
        p = query_end;
    }
    if (p < in.size() && in[p] == '#') {
        url.fragment = percent_encode(in.substr(p + 1), k_fragment_set);
    }

    url.href = url.scheme + "://";
    // An empty password drops its colon, and empty credentials drop the '@' as well.
    if (!url.username.empty() || !url.password.empty()) {
        url.href += url.username;
        if (!url.password.empty()) {
            url.href += ':' + url.password;
        }
        url.href += '@';
    }
    url.href += url.host;
    if (url.port) {
        url.href += ':' + std::to_string(*url.port);
    }
    url.href += url.path;
    if (url.query) {
        url.href += '?' + *url.query;
    }
    if (url.fragment) {
        url.href += '#' + *url.fragment;
    }
    return url;
}

} // namespace quenfold::common
