/*
 * Reduces a list of provider ids to the known ones, in first-seen order and without repeats.
 */
#include "quenfold/engine/ids.hpp"

#include <algorithm>

namespace quenfold::engine {

std::vector<std::string> normalize_provider_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
        std::string mapped;
        if (id == "claude" || id == k_claude_code_provider_id) {
            mapped = k_claude_code_provider_id;
        } else if (id == k_codex_provider_id || id == k_workbuddy_provider_id) {
            mapped = id;
        } else {
            continue;
        }
        // Compared after mapping, so "claude" followed by "claude_code" gives a single entry.
        if (std::find(out.begin(), out.end(), mapped) == out.end()) {
            out.push_back(std::move(mapped));
        }
    }
    return out;
}

} // namespace quenfold::engine
