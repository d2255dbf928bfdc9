// quenfold-desktop: Claude Code's status-line command, or the desktop application.
//
// The status line runs on every refresh, so that mode must start as fast as a plain C program:
// this executable links only the hook, and the user interface (GTK, WebKit, the engine) lives in
// a private library beside it that is loaded only when the user interface starts.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "hook/hook_mode.hpp"

namespace {

constexpr std::string_view k_hook_argument = "capture-claude-status";
constexpr const char* k_ui_library = "libquenfold-desktop-ui.so";
constexpr const char* k_ui_entry = "quenfold_desktop_ui_main";

std::string executable_directory() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return {};
    }
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int start_user_interface(int argc, char** argv) {
    const std::string library = executable_directory() + "/" + k_ui_library;
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "error while running Quenfold: %s\n", ::dlerror());
        return 101;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, k_ui_entry));
    if (entry == nullptr) {
        std::fprintf(stderr, "error while running Quenfold: %s\n", ::dlerror());
        return 101;
    }
    return entry(argc, argv);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && k_hook_argument == argv[1]) {
        return quenfold::desktop::run_hook_mode(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
    }
    return start_user_interface(argc, argv);
}
