/*
 * Builds the scripts, titles and messages of the windows from labels, ids and titles, and keeps no
 * state. Each script calls its page function through `?.`, so a page that has not defined the
 * function skips the call instead of throwing.
 */
#include "window_texts.hpp"

#include <quenfold/common/utf8.hpp>

#include <nlohmann/json.hpp>

namespace quenfold::desktop {

namespace {

std::string json_string(const std::string& text) {
    // Page arguments are valid UTF-8 already; replace keeps a stray byte from throwing.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string window_not_created(std::string_view label) {
    return "Quenfold window was not created: " + std::string(label);
}

std::optional<std::string_view> activation_script(std::string_view label) {
    if (label == k_token_history_label) {
        return "window.activateQuenfoldHistory?.()";
    }
    if (label == k_settings_label) {
        return "window.showQuenfoldSettingsSection?.('general')";
    }
    return std::nullopt;
}

std::string history_provider_script(const std::optional<std::string>& provider_id,
                                    const std::optional<std::string>& instance_id) {
    // `value_or` replaces an absent id, not an empty one: absent and "" give `("codex", "")`.
    return "window.setQuenfoldHistoryProvider?.(" + json_string(provider_id.value_or("codex")) +
           ", " + json_string(instance_id.value_or("default")) + ")";
}

std::string settings_window_title(std::string_view title) {
    const auto trimmed = common::trim_white_space(title);
    // Emptiness is tested after the trim, so "  " gives "Settings" while " Usage " gives "Usage".
    return std::string(trimmed.empty() ? k_default_settings_title : trimmed);
}

bool is_auxiliary_label(std::string_view label) {
    return label == k_settings_label || label == k_token_history_label;
}

} // namespace quenfold::desktop
