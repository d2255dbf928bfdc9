#include "quenfold/codex/app_server.hpp"

#include <quenfold/common/json.hpp>

namespace quenfold::codex {

namespace {

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    if (c == '_') {
        return 63;
    }
    return -1;
}

// Unpadded base64url, strict: no "=", no foreign characters, no stray bits
// in the last character.
std::optional<std::string> decode_base64url(std::string_view text) {
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (char c : text) {
        int value = base64url_value(c);
        if (value < 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
        }
    }
    if (bit_count > 0 && (bits & ((1u << bit_count) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

} // namespace

std::optional<nlohmann::json> decode_jwt_claims(std::string_view token) {
    auto first_dot = token.find('.');
    if (first_dot == std::string_view::npos) {
        return std::nullopt;
    }
    auto payload = token.substr(first_dot + 1);
    payload = payload.substr(0, payload.find('.'));
    auto bytes = decode_base64url(payload);
    if (!bytes) {
        return std::nullopt;
    }
    auto claims = common::parse_json(*bytes);
    if (!claims) {
        return std::nullopt;
    }
    return std::move(*claims);
}

} // namespace quenfold::codex
