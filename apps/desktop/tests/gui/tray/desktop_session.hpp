#pragma once
// A desktop on the private X display: a window manager (openbox) and a system tray (trayer) in
// the top right corner, the pointer driven with xdotool, and on request a compositing manager
// (xcompmgr), under which transparent windows draw as on a desktop. Main thread.

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <quenfold/webshell/testing/gui.hpp>

extern char** environ;
// From gdkx.h, whose X11 macros clash with GoogleTest.
extern "C" const char* gdk_x11_screen_get_window_manager_name(GdkScreen* screen);

namespace quenfold::desktop::testing {

// trayer's left edge: 120 pixels wide in the top right corner of the 1920 x 1080 screen.
inline constexpr int k_tray_left = 1800;

// The child's pid, or -1; its output goes nowhere.
inline pid_t spawn_quietly(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

class DesktopSession {
  public:
    DesktopSession() = default;
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;
    ~DesktopSession() {
        for (pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts the window manager and the tray; false when either is missing or the window
    // manager did not come up in time. gtk_init must have run.
    bool start(std::chrono::milliseconds wait) {
        if (!launch({"openbox", "--sm-disable"})) {
            return false;
        }
        const bool managed = webshell::testing::run_until(
            [] {
                return std::string(gdk_x11_screen_get_window_manager_name(
                           gdk_screen_get_default())) == "Openbox";
            },
            wait);
        return managed && launch({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                  "pixel", "--width", std::to_string(1920 - k_tray_left),
                                  "--height", "24", "--SetDockType", "true", "--SetPartialStrut",
                                  "true", "--transparent", "false"});
    }

    // Starts the compositing manager; false when it is missing or the screen did not become
    // composited in time. gtk_init must have run.
    bool start_compositor(std::chrono::milliseconds wait) {
        return launch({"xcompmgr"}) &&
               webshell::testing::run_until(
                   [] { return gdk_screen_is_composited(gdk_screen_get_default()) != FALSE; },
                   wait);
    }

    // The icon's centre once it sits in the tray and has kept its place for a moment (the tray
    // lays its icons out again while it settles); none after `wait`.
    static std::optional<std::pair<int, int>> settled_icon_centre(GtkStatusIcon* icon,
                                                                  std::chrono::milliseconds wait) {
        if (icon == nullptr) {
            return std::nullopt;
        }
        const auto place = [icon] {
            GdkRectangle area{};
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (!gtk_status_icon_is_embedded(icon) ||
                !gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr) || area.width <= 1 ||
                area.height <= 1 || area.x <= 0) {
                return std::optional<GdkRectangle>();
            }
            G_GNUC_END_IGNORE_DEPRECATIONS
            return std::optional<GdkRectangle>(area);
        };
        std::optional<GdkRectangle> settled;
        webshell::testing::run_until(
            [&] {
                const auto first = place();
                webshell::testing::run_for(std::chrono::milliseconds(200));
                const auto second = place();
                if (first && second && first->x == second->x && first->y == second->y) {
                    settled = second;
                }
                return settled.has_value();
            },
            wait);
        if (!settled) {
            return std::nullopt;
        }
        return std::pair{settled->x + settled->width / 2, settled->y + settled->height / 2};
    }

    // Moves the pointer there and clicks the first button; the main loop keeps running while
    // xdotool works. False when it failed or took longer than `wait`.
    static bool click_at(int x, int y, std::chrono::milliseconds wait) {
        return xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}, wait);
    }

    // Moves the pointer there, as click_at does.
    static bool move_to(int x, int y, std::chrono::milliseconds wait) {
        return xdotool({"mousemove", std::to_string(x), std::to_string(y)}, wait);
    }

  private:
    static bool xdotool(std::vector<std::string> args, std::chrono::milliseconds wait) {
        args.insert(args.begin(), "xdotool");
        const pid_t pid = spawn_quietly(args);
        if (pid <= 0) {
            return false;
        }
        int status = -1;
        if (!webshell::testing::run_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                          wait)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    bool launch(const std::vector<std::string>& args) {
        const pid_t pid = spawn_quietly(args);
        if (pid > 0) {
            m_children.push_back(pid);
        }
        return pid > 0;
    }

    std::vector<pid_t> m_children;
};

} // namespace quenfold::desktop::testing
