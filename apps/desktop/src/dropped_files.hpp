#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quenfold::desktop {

// The files the user dropped onto a window, as the window shell delivered them: a page may read
// a file only when its path comes from such a drop, once, shortly after it.
class DroppedFiles {
  public:
    static constexpr std::chrono::seconds k_lifetime{60};

    explicit DroppedFiles(std::function<std::chrono::steady_clock::time_point()> now =
                              std::chrono::steady_clock::now);

    // A drop onto the window labelled `label`; it replaces that window's earlier one. Any thread.
    void grant(const std::string& label, std::vector<std::string> paths);
    // True when `path` is one of the paths of the window's last drop, not yet taken and not
    // older than k_lifetime. Any request spends the window's drop. Any thread.
    bool take(std::string_view label, std::string_view path);

  private:
    struct Drop {
        std::vector<std::string> paths;
        std::chrono::steady_clock::time_point at;
    };
    std::function<std::chrono::steady_clock::time_point()> m_now;
    std::mutex m_mutex;
    std::map<std::string, Drop, std::less<>> m_drops;
};

} // namespace quenfold::desktop
