/*
 * Extracts the claims of a JWT by decoding its middle segment; the signature is not examined. A
 * missing dot, bad base64url and bad JSON all give nullopt.
 */
#include "quenfold/codex/app_server.hpp"

#include <quenfold/common/crypto.hpp>
#include <quenfold/common/json.hpp>

namespace quenfold::codex {

std::optional<nlohmann::json> decode_jwt_claims(std::string_view token) {
    auto first_dot = token.find('.');
    if (first_dot == std::string_view::npos) {
        return std::nullopt;
    }
    auto payload = token.substr(first_dot + 1);
    // "a.b.c" yields "b", and so does "a.b", because a missing second dot leaves the rest whole.
    payload = payload.substr(0, payload.find('.'));
    // Unpadded base64url, strict: no "=", no foreign characters, no stray bits.
    auto bytes = common::base64_decode(payload, common::Base64Form::UrlUnpadded);
    if (!bytes) {
        return std::nullopt;
    }
    auto claims = common::parse_json(*bytes);
    if (!claims) {
        return std::nullopt;
    }
    // Valid JSON of any type passes, so callers must not assume an object.
    return std::move(*claims);
}

} // namespace quenfold::codex
