#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace quenfold::desktop {

// One page call as the command layer sees it.
struct CommandCall {
    std::string command;
    // The argument object; ignored when the page sent raw bytes.
    nlohmann::json args = nlohmann::json::object();
    bool raw_payload = false;
    // Label of the window whose page made the call.
    std::string window_label = {};
};

template <class T> using ArgResult = tl::expected<T, std::string>;

// Reads payload arguments by key and kind. Every failure is the full rejection text:
// "invalid args `key` for command `name`: cause".
class ArgReader {
  public:
    explicit ArgReader(const CommandCall& call) : m_call(call) {}

    [[nodiscard]] ArgResult<bool> boolean(std::string_view key) const;
    [[nodiscard]] ArgResult<double> number(std::string_view key) const;
    [[nodiscard]] ArgResult<std::string> text(std::string_view key) const;
    [[nodiscard]] ArgResult<std::vector<std::string>> text_list(std::string_view key) const;
    // Any value, null included; only an absent key fails.
    [[nodiscard]] ArgResult<nlohmann::json> value(std::string_view key) const;
    // Absent or null gives null.
    [[nodiscard]] ArgResult<nlohmann::json> optional_value(std::string_view key) const;
    [[nodiscard]] ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
    [[nodiscard]] ArgResult<std::optional<std::vector<std::string>>>
    optional_text_list(std::string_view key) const;

    // The argument as the body takes it, by type: bool, double, std::string,
    // std::vector<std::string> and nlohmann::json (any value, null included) are required;
    // std::optional of std::string, std::vector<std::string> or nlohmann::json is none when the
    // key is absent or null.
    template <class T> [[nodiscard]] ArgResult<T> read(std::string_view key) const {
        if constexpr (std::is_same_v<T, bool>) {
            return boolean(key);
        } else if constexpr (std::is_same_v<T, double>) {
            return number(key);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return text(key);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            return text_list(key);
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
            return value(key);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            return optional_text(key);
        } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
            return optional_text_list(key);
        } else {
            static_assert(std::is_same_v<T, std::optional<nlohmann::json>>,
                          "no reading for this argument type");
            return optional_value(key).map([](nlohmann::json v) -> std::optional<nlohmann::json> {
                if (v.is_null()) {
                    return std::nullopt;
                }
                return v;
            });
        }
    }

  private:
    // The member, nullptr when absent; or the failure text of a raw payload / missing key.
    [[nodiscard]] ArgResult<const nlohmann::json*> find(std::string_view key, bool required) const;
    std::string fail(std::string_view key, std::string_view cause) const;

    const CommandCall& m_call;
};

// "invalid type: string \"yes\", expected a boolean", as the JSON reader words a mismatch.
std::string describe_type_mismatch(const nlohmann::json& found, std::string_view expected);

} // namespace quenfold::desktop
