/*
 * Keeps at most one pending drop per window label in a mutex-guarded map: grant overwrites it, and
 * take erases it whatever the answer.
 */
#include "dropped_files.hpp"

#include <algorithm>
#include <utility>

namespace quenfold::desktop {

DroppedFiles::DroppedFiles(std::function<std::chrono::steady_clock::time_point()> now)
    : m_now(std::move(now)) {}

void DroppedFiles::grant(const std::string& label, std::vector<std::string> paths) {
    const auto now = m_now();
    std::lock_guard lock(m_mutex);
    m_drops[label] = Drop{std::move(paths), now};
}

bool DroppedFiles::take(std::string_view label, std::string_view path) {
    const auto now = m_now();
    std::lock_guard lock(m_mutex);
    auto it = m_drops.find(label);
    if (it == m_drops.end()) {
        return false;
    }
    const Drop& drop = it->second;
    // Exactly 60 s still passes. A grant that locks after `now` was read can carry a later stamp,
    // which counts as not fresh.
    const bool fresh = now >= drop.at && now - drop.at <= k_lifetime;
    const bool listed = std::find(drop.paths.begin(), drop.paths.end(), path) != drop.paths.end();
    // Any request spends the drop: a page gets one try.
    m_drops.erase(it);
    return fresh && listed;
}

} // namespace quenfold::desktop
