#include "hook/hook_mode.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include <unistd.h>

#include <quenfold/claude_code/hook.hpp>
#include <quenfold/common/os_error.hpp>

namespace quenfold::desktop {
namespace {

// EPIPE and friends as an error number, 0 on success.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int fail(int err_fd, const std::string& display) {
    write_all(err_fd, "quenfold-desktop: " + display + "\n");
    return 1;
}

} // namespace

int run_hook_mode(int in_fd, int out_fd, int err_fd) {
    // A status line whose reader went away is a failed write, not a killed process.
    std::signal(SIGPIPE, SIG_IGN);

    // One byte past the limit tells an overlong input without reading all of it.
    // The buffer grows as needed: a status document is a few KiB, and touching the whole
    // limit's worth of memory on every refresh would cost more than the rest of the hook.
    constexpr std::size_t k_read_limit = k_hook_input_limit + 1;
    std::string input(16 * 1024, '\0');
    std::size_t used = 0;
    while (used < k_read_limit) {
        if (used == input.size()) {
            input.resize(std::min(input.size() * 2, k_read_limit));
        }
        const ssize_t n = ::read(in_fd, input.data() + used, input.size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(err_fd, common::os_error_text(errno));
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    input.resize(used);

    auto output = claude_code::run_status_line_hook(input);
    if (!output) {
        return fail(err_fd, output.error());
    }
    if (const int err = write_all(out_fd, *output); err != 0) {
        return fail(err_fd, "provider operation failed: " + common::os_error_text(err));
    }
    return 0;
}

} // namespace quenfold::desktop
