#pragma once

// What native code writes into page scripts: the bridge script and JSON literals. Apart from the
// toolkit; any thread.

#include <string>

#include <nlohmann/json.hpp>

namespace quenfold::webshell::detail {

// The value as script source; invalid UTF-8 from outside becomes U+FFFD instead of an exception.
std::string json_literal(const nlohmann::json& value);

extern const char* const k_bridge_script;
// The bridge script with the token in place.
std::string bridge_script(const std::string& token);
// Random per call; throws when the system has no random bytes to give.
std::string random_token();

} // namespace quenfold::webshell::detail
