#pragma once

#include <quenfold/common/result.hpp>
#include <quenfold/common/utf8.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenfold::common {

// std::map-backed: object keys come out in byte order. Unsigned, negative and
// floating numbers stay distinct kinds; non-finite floats are written as null.
using Json = nlohmann::json;

// JSON Pointer lookup (RFC 6901). Returns nullptr on a malformed pointer, a
// missing member, an index out of range or a non-container on the way.
const Json* find_pointer(const Json& root, std::string_view pointer);

// Compact text ({"a":1}). Invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_compact(const Json& value);

// Two-space indented text with ": " separators, like serde_json's pretty printer
// (empty objects and arrays stay "{}" and "[]").
std::string dump_pretty(const Json& value);

// Deepest nesting of arrays and objects accepted from outside text: far above any real
// document, and low enough that the recursive readers and writers of a value stay within
// the stack.
inline constexpr std::size_t k_max_json_depth = 512;

// Parses exactly one JSON document (surrounding whitespace allowed). The error
// text is a short description with the byte offset. Nesting deeper than
// k_max_json_depth is an error.
[[nodiscard]] Result<Json, std::string> parse_json(std::string_view text);

// Typed member lookups on an object; nullopt when the value is not an object,
// the member is absent or has another kind.
std::optional<std::string> get_string(const Json& object, std::string_view key);
std::optional<bool> get_bool(const Json& object, std::string_view key);
// Accepts unsigned and non-negative signed numbers only (not floats).
std::optional<std::uint64_t> get_u64(const Json& object, std::string_view key);
// Accepts any integer that fits in i64 (not floats).
std::optional<std::int64_t> get_i64(const Json& object, std::string_view key);
// Accepts any number.
std::optional<double> get_f64(const Json& object, std::string_view key);
// The member itself, or nullptr.
const Json* get_member(const Json& object, std::string_view key);

} // namespace quenfold::common
