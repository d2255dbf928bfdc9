/*
 * Builds, finds and removes the desktop entry that starts the program at login. The object holds
 * only the entry's data and the home directory; each operation works out the path again and asks
 * the file system, so changes made by other programs are seen. The executable is chosen once, when
 * the object is made from the environment, and enabling later writes that same path.
 */
#include "autostart.hpp"

#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/fs.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/utf8.hpp>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace quenfold::desktop {

namespace {

constexpr std::string_view k_no_home = "Could not find the home directory for launch at login.";

// Characters that force quoting in an Exec argument.
constexpr std::string_view k_reserved = " \t\n\"'\\><~|&;$*?#`()";

// What a plain create gives a new file: 0666 less the process's file-creation mask, read
// without changing it (umask() would, for every thread at once).
mode_t default_file_mode() {
    // Equals 0666 with the common mask 022 taken off; used when the status file cannot be read or
    // has no Umask line.
    constexpr mode_t k_usual = 0644;
    const auto status = common::read_file_bounded("/proc/self/status", 64 * 1024);
    if (!status) {
        return k_usual;
    }
    // The leading line feed ties the match to the start of a line, so the same word inside another
    // field's value is not taken.
    const auto at = status->find("\nUmask:");
    if (at == std::string::npos) {
        return k_usual;
    }
    // 7 is the length of "\nUmask:"; strtoul then skips the blank space and reads octal up to the
    // line's end. A mask of 0022 gives 0644, and 0077 gives 0600.
    const auto mask = std::strtoul(status->c_str() + at + 7, nullptr, 8);
    return static_cast<mode_t>(0666 & ~mask);
}

} // namespace

std::string desktop_entry_exec_argument(std::string_view argument) {
    std::string quoted;
    // Works in two passes whose order matters: quoting for the Exec line first, then escaping for
    // the file format. For example, /opt/My App/50% is quoted because of its space and comes out
    // as "/opt/My App/50%%" with the quotes included.
    if (argument.find_first_of(k_reserved) == std::string_view::npos) {
        quoted = argument;
    } else {
        quoted = "\"";
        for (char c : argument) {
            // The backslash added here is itself doubled by the second pass: $ becomes \$ and then
            // \\$ in the file, and one literal backslash ends up as four.
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
        quoted += '"';
    }
    // The file's own string escapes come on top of the quoting, and % starts a field code.
    std::string out;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '%':
            out += "%%";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string autostart_entry_text(const AutostartEntry& entry) {
    std::string exec = desktop_entry_exec_argument(entry.executable) + " ";
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
        if (i > 0) {
            exec += ' ';
        }
        exec += desktop_entry_exec_argument(entry.args[i]);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" +
           entry.app_name + "\nComment=" + entry.app_name + "startup script\nExec=" + exec +
           "\nStartupNotify=false\nTerminal=false";
}

std::optional<std::string> autostart_executable(const common::Environment& env) {
    // Inside an AppImage, /proc/self/exe points into a mount that is gone after the program exits,
    // so the image's own path is preferred for the next login.
    if (const auto appimage = env.get("APPIMAGE")) {
        const std::filesystem::path path(*appimage);
        std::error_code ec;
        // The cheap text checks come first; the error_code overload makes a failed lookup read as
        // false instead of throwing, and control falls through to the running executable.
        if (common::is_valid_utf8(*appimage) && path.is_absolute() &&
            std::filesystem::is_regular_file(path, ec)) {
            return *appimage;
        }
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) {
        return std::nullopt;
    }
    return self.string();
}

LaunchAtLogin::LaunchAtLogin(AutostartEntry entry, std::optional<std::filesystem::path> home)
    : m_entry(std::move(entry)), m_home(std::move(home)) {}

std::optional<LaunchAtLogin> LaunchAtLogin::from_environment(const common::Environment& env,
                                                             std::string app_name) {
    auto executable = autostart_executable(env);
    if (!executable) {
        return std::nullopt;
    }
    auto home = common::home_dir(env);
    // A home still missing after this fallback does not stop construction; the caller gets an
    // object whose operations report k_no_home.
    if (!home) {
        home = common::account_home_dir();
    }
    return LaunchAtLogin(AutostartEntry{std::move(app_name), std::move(*executable), {}},
                         std::move(home));
}

std::optional<std::filesystem::path> LaunchAtLogin::entry_path() const {
    if (!m_home) {
        return std::nullopt;
    }
    return *m_home / ".config" / "autostart" / (m_entry.app_name + ".desktop");
}

tl::expected<bool, std::string> LaunchAtLogin::is_enabled() const {
    const auto path = entry_path();
    if (!path) {
        return tl::unexpected(std::string(k_no_home));
    }
    std::error_code ec;
    // exists follows symbolic links, so a dangling link at this path reads as not enabled.
    return std::filesystem::exists(*path, ec) && !ec;
}

tl::expected<void, std::string> LaunchAtLogin::enable() const {
    const auto path = entry_path();
    if (!path) {
        return tl::unexpected(std::string(k_no_home));
    }
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    // The error code is tested, not the return value, because create_directories also returns
    // false when the directories already exist.
    if (ec) {
        return tl::unexpected(common::os_error_text(ec.value()));
    }
    // Replaced whole, so a crash never leaves a half-written entry for the next login.
    auto written = common::write_file_atomic(*path, autostart_entry_text(m_entry),
                                             common::AtomicMode{default_file_mode()});
    if (!written) {
        return tl::unexpected(common::os_error_text(written.error().error_number));
    }
    return {};
}

tl::expected<void, std::string> LaunchAtLogin::disable() const {
    const auto path = entry_path();
    if (!path) {
        return tl::unexpected(std::string(k_no_home));
    }
    // ENOENT also covers a missing autostart directory, so disabling twice, or before any enable,
    // succeeds. A symbolic link is removed itself and its target is left alone.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return tl::unexpected(common::os_error_text(errno));
    }
    return {};
}

} // namespace quenfold::desktop
