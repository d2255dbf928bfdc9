#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenfold::engine {

inline constexpr std::string_view k_codex_provider_id = "codex";
inline constexpr std::string_view k_claude_code_provider_id = "claude_code";
inline constexpr std::string_view k_workbuddy_provider_id = "workbuddy";
inline constexpr std::string_view k_default_instance_id = "default";
inline constexpr std::string_view k_default_instance_display_name = "Default";

// Cleans a list of provider ids from pages or settings files: exact, case-sensitive ids
// "codex", "claude_code", "workbuddy", with "claude" taken as "claude_code"; other texts are
// dropped, later duplicates are dropped, first-appearance order is kept. The engine's own
// requests never call this: they take ids exactly as they arrive.
std::vector<std::string> normalize_provider_ids(const std::vector<std::string>& ids);

} // namespace quenfold::engine
