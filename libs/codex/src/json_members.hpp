#pragma once
// Typed member reads on Codex JSON where a member of the wrong kind counts as absent.

#include "whole_number.hpp"

#include <quenfold/common/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quenfold::codex::detail {

// The member, or nullptr when object is not an object or lacks it.
inline const common::Json* member(const common::Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> text_member(const common::Json& object, const char* key) {
    const common::Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// A non-negative integer member (no fraction).
inline std::optional<std::uint64_t> u64_member(const common::Json& object, const char* key) {
    const common::Json* value = member(object, key);
    return value == nullptr ? std::nullopt : as_u64(*value);
}

inline std::optional<bool> bool_member(const common::Json& object, const char* key) {
    const common::Json* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

} // namespace quenfold::codex::detail
