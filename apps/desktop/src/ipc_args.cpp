/*
 * Turns the JSON arguments of one page call into typed C++ values, or into the text that rejects
 * the call. The readers first go through find, which settles raw payloads and absent keys, then
 * check the JSON type and copy the value out; and_then skips the later steps once one has failed.
 * Nothing is kept between reads, so keys may be read in any order. The reader only refers to the
 * call, which must outlive it.
 */
#include "ipc_args.hpp"

#include <quenfold/common/record.hpp>

#include <array>
#include <cstdio>

namespace quenfold::desktop {
std::string describe_type_mismatch(const nlohmann::json& found, std::string_view expected) {
    return "invalid type: " + common::describe_json_value(found) + ", expected " +
           std::string(expected);
}

std::string ArgReader::fail(std::string_view key, std::string_view cause) const {
    return "invalid args `" + std::string(key) + "` for command `" + m_call.command +
           "`: " + std::string(cause);
}

// `required` decides only what an absent key means; a raw payload fails even for optional
// arguments. The pointer leads into the call's own arguments, so it holds only while those stay
// alive and unchanged.
ArgResult<const nlohmann::json*> ArgReader::find(std::string_view key, bool required) const {
    if (m_call.raw_payload) {
        return tl::unexpected(fail(key, "command " + m_call.command + " expected a value for key " +
                                            std::string(key) +
                                            " but the IPC call used a bytes payload"));
    }
    // Arguments that are not an object, such as an array or null, count as having no keys, so a
    // required read then reports a missing key and not a type mismatch.
    const nlohmann::json* member = nullptr;
    if (m_call.args.is_object()) {
        auto it = m_call.args.find(key);
        if (it != m_call.args.end()) {
            member = &*it;
        }
    }
    // For key "enabled" of command "set_launch_at_login" the whole text is: invalid args `enabled`
    // for command `set_launch_at_login`: command set_launch_at_login missing required key enabled.
    if (member == nullptr && required) {
        return tl::unexpected(
            fail(key, "command " + m_call.command + " missing required key " + std::string(key)));
    }
    return member;
}

ArgResult<bool> ArgReader::boolean(std::string_view key) const {
    return find(key, true).and_then([&](const nlohmann::json* v) -> ArgResult<bool> {
        if (!v->is_boolean()) {
            return tl::unexpected(fail(key, describe_type_mismatch(*v, "a boolean")));
        }
        return v->get<bool>();
    });
}

ArgResult<double> ArgReader::number(std::string_view key) const {
    return find(key, true).and_then([&](const nlohmann::json* v) -> ArgResult<double> {
        // Integers pass as well as fractions: 3 is read as 3.0. A numeric string such as "3" is
        // refused.
        if (!v->is_number()) {
            return tl::unexpected(fail(key, describe_type_mismatch(*v, "f64")));
        }
        return v->get<double>();
    });
}

ArgResult<std::string> ArgReader::text(std::string_view key) const {
    return find(key, true).and_then([&](const nlohmann::json* v) -> ArgResult<std::string> {
        if (!v->is_string()) {
            return tl::unexpected(fail(key, describe_type_mismatch(*v, "a string")));
        }
        return v->get<std::string>();
    });
}

namespace {
// Its errors carry just the cause, since it does not know the key; callers wrap them with fail.
// The first element that is not a string ends the reading: ["a", 1] fails on the 1 and the "a" is
// dropped. An empty array gives an empty list.
ArgResult<std::vector<std::string>> to_text_list(const nlohmann::json& v) {
    if (!v.is_array()) {
        return tl::unexpected(describe_type_mismatch(v, "a sequence"));
    }
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& element : v) {
        if (!element.is_string()) {
            return tl::unexpected(describe_type_mismatch(element, "a string"));
        }
        out.push_back(element.get<std::string>());
    }
    return out;
}
} // namespace

ArgResult<std::vector<std::string>> ArgReader::text_list(std::string_view key) const {
    return find(key, true).and_then(
        [&](const nlohmann::json* v) -> ArgResult<std::vector<std::string>> {
            return to_text_list(*v).map_error([&](const std::string& e) { return fail(key, e); });
        });
}

ArgResult<nlohmann::json> ArgReader::value(std::string_view key) const {
    return find(key, true).map([](const nlohmann::json* v) { return *v; });
}

ArgResult<nlohmann::json> ArgReader::optional_value(std::string_view key) const {
    return find(key, false).map([](const nlohmann::json* v) {
        return v == nullptr ? nlohmann::json(nullptr) : *v;
    });
}

ArgResult<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
    return find(key, false)
        .and_then([&](const nlohmann::json* v) -> ArgResult<std::optional<std::string>> {
            // The pointer test must come first, as an absent key gives nullptr here. An empty
            // string is still a present value, not none.
            if (v == nullptr || v->is_null()) {
                return std::nullopt;
            }
            if (!v->is_string()) {
                return tl::unexpected(fail(key, describe_type_mismatch(*v, "a string")));
            }
            return v->get<std::string>();
        });
}

ArgResult<std::optional<std::vector<std::string>>>
ArgReader::optional_text_list(std::string_view key) const {
    return find(key, false)
        .and_then(
            [&](const nlohmann::json* v) -> ArgResult<std::optional<std::vector<std::string>>> {
                if (v == nullptr || v->is_null()) {
                    return std::nullopt;
                }
                auto list = to_text_list(*v);
                if (!list) {
                    return tl::unexpected(fail(key, list.error()));
                }
                // An empty array arrives here as a present but empty list, which callers can tell
                // from none.
                return std::move(*list);
            });
}

} // namespace quenfold::desktop
