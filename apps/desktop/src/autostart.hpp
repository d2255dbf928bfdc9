#pragma once

#include <quenfold/common/env.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// Launch at login: one XDG autostart entry under ~/.config/autostart. Its presence is the setting.
namespace quenfold::desktop {

struct AutostartEntry {
    std::string app_name;
    std::string executable;
    std::vector<std::string> args;
};

// One Exec= argument: unchanged unless it holds a space or another reserved character, then
// double-quoted with the desktop-entry escapes; a literal % is doubled.
std::string desktop_entry_exec_argument(std::string_view argument);

// The eight lines of the entry, joined by line feeds, with no final line feed. The Exec line
// ends in a blank when there are no arguments.
std::string autostart_entry_text(const AutostartEntry& entry);

// The program the entry starts: $APPIMAGE when it is UTF-8 text naming an existing regular file
// by an absolute path, otherwise the running executable. None when neither can be found.
std::optional<std::string> autostart_executable(const common::Environment& env);

// Any thread; the operations take no lock, so overlapping enables and disables race and the last
// one to finish wins.
class LaunchAtLogin {
  public:
    // `home` is the user's home directory; none makes every operation fail.
    LaunchAtLogin(AutostartEntry entry, std::optional<std::filesystem::path> home);

    // Configured from the process: the product name, the executable of autostart_executable and
    // the home from $HOME (when not empty) or the password database. None when the executable
    // cannot be found.
    static std::optional<LaunchAtLogin> from_environment(const common::Environment& env,
                                                         std::string app_name);

    // ~/.config/autostart/<name>.desktop; XDG_CONFIG_HOME is deliberately not followed.
    std::optional<std::filesystem::path> entry_path() const;

    // Whether anything exists at the entry's path; a failed test reads as false. Fails only
    // when there is no home directory.
    [[nodiscard]] tl::expected<bool, std::string> is_enabled() const;
    // Writes the entry, creating missing directories; an existing entry is replaced. Fails with
    // the operating system's error text, e.g. "Permission denied (os error 13)".
    [[nodiscard]] tl::expected<void, std::string> enable() const;
    // Removes the entry; no entry is not an error.
    [[nodiscard]] tl::expected<void, std::string> disable() const;

    const AutostartEntry& entry() const { return m_entry; }

  private:
    AutostartEntry m_entry;
    std::optional<std::filesystem::path> m_home;
};

} // namespace quenfold::desktop
