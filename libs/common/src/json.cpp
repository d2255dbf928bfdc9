/*
 * Parses and prints JSON and reads typed values out of a parsed tree. Text is scanned for nesting
 * depth before the library parses it, and parse failures come back as error strings rather than
 * exceptions. Lookups return pointers into the caller's tree, so they are good only while that
 * tree lives unchanged. The typed getters share one member lookup and answer nullopt alike for an
 * absent key and a value of the wrong type.
 */
#include <quenfold/common/json.hpp>

#include <algorithm>
#include <charconv>

namespace quenfold::common {

namespace {

// Accepts one spelling per index: "0" and "12" pass, "", "01" and "-1" fail. The end pointer check
// refuses "1x", and a number too large for size_t fails through ec. out is meaningful only when
// the result is true.
bool parse_index(std::string_view token, std::size_t& out) {
    if (token.empty() || (token.size() > 1 && token[0] == '0')) {
        return false;
    }
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    return ec == std::errc() && ptr == token.data() + token.size();
}

// Offset of the bracket that opens level k_max_json_depth + 1, if any. Brackets inside
// strings do not count; anything else malformed is left to the parser.
std::optional<std::size_t> too_deep_at(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so \" does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > k_max_json_depth) {
                return i;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps a stray closer from wrapping the unsigned counter.
            --depth;
        }
    }
    return std::nullopt;
}

} // namespace

// Follows a JSON Pointer token by token and returns null at the first step that does not exist. In
// {"a/b":[5,6]} the pointer "/a~1b/1" reaches 6. An empty pointer means the root, while "/" means
// the member whose key is empty.
const Json* find_pointer(const Json& root, std::string_view pointer) {
    if (pointer.empty()) {
        return &root;
    }
    if (pointer.front() != '/') {
        return nullptr;
    }
    const Json* current = &root;
    std::size_t pos = 1;
    while (true) {
        const std::size_t next = pointer.find('/', pos);
        const std::string_view raw = pointer.substr(
            pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        std::string token;
        token.reserve(raw.size());
        // Decoding in a single pass matters: "~01" must become "~1", not "/".
        for (std::size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] != '~') {
                token.push_back(raw[k]);
                continue;
            }
            if (k + 1 >= raw.size() || (raw[k + 1] != '0' && raw[k + 1] != '1')) {
                return nullptr;
            }
            token.push_back(raw[k + 1] == '0' ? '~' : '/');
            ++k;
        }
        if (current->is_object()) {
            const auto it = current->find(token);
            if (it == current->end()) {
                return nullptr;
            }
            current = &*it;
        } else if (current->is_array()) {
            std::size_t index = 0;
            if (!parse_index(token, index) || index >= current->size()) {
                return nullptr;
            }
            current = &(*current)[index];
        } else {
            return nullptr;
        }
        if (next == std::string_view::npos) {
            return current;
        }
        pos = next + 1;
    }
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw.
std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<Json, std::string> parse_json(std::string_view text) {
    if (const auto at = too_deep_at(text)) {
        const auto before = text.substr(0, *at);
        const auto last_newline = before.rfind('\n');
        const std::size_t line =
            1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        // Columns are 1-based and count bytes. For a bracket at offset 5 with the last newline at
        // offset 2, this gives 5 + 1 - 3 = 3.
        const std::size_t column =
            *at + 1 - (last_newline == std::string_view::npos ? 0 : last_newline + 1);
        return unexpected("parse error at line " + std::to_string(line) + ", column " +
                          std::to_string(column) + ": nesting is deeper than " +
                          std::to_string(k_max_json_depth) + " levels");
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // Not only parse_error: a number beyond double range ("1e400") throws out_of_range.
        std::string message = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (const auto close = message.find("] ");
            message.starts_with("[json.") && close != std::string::npos) {
            message.erase(0, close + 2);
        }
        return unexpected(std::move(message));
    }
}

const Json* get_member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const Json& object, std::string_view key) {
    const Json* value = get_member(object, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<bool> get_bool(const Json& object, std::string_view key) {
    const Json* value = get_member(object, key);
    if (!value || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

// The parser stores non-negative integers as unsigned, but a tree built in code may hold a
// positive signed one, hence the second test. A float such as 5.0 gives nullopt.
std::optional<std::uint64_t> get_u64(const Json& object, std::string_view key) {
    const Json* value = get_member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::int64_t> get_i64(const Json& object, std::string_view key) {
    const Json* value = get_member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // 9223372036854775807 still fits; one more is refused instead of turning negative.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    return std::nullopt;
}

// Takes integers as well as floats; integers beyond 2^53 may be rounded.
std::optional<double> get_f64(const Json& object, std::string_view key) {
    const Json* value = get_member(object, key);
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

} // namespace quenfold::common
