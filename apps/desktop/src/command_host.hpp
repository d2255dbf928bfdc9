#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace quenfold::desktop {

class WindowControl;

// The one reply of a call. Values keep their member order (fixed records are written in their
// declared order). Either function may be called from any thread; the first answer counts.
struct Replier {
    std::function<void(nlohmann::ordered_json)> resolve;
    std::function<void(std::string)> reject;
};

// What the commands need from the window shell. The user interface implements it on top of the
// application handle; tools/quenfold-commands-cli and tests implement it without windows.
class CommandHost {
  public:
    virtual ~CommandHost() = default;

    // The managed state of type T; nullptr when none was registered. Any thread.
    template <class T> std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
    }
    virtual std::shared_ptr<void> state_erased(std::type_index type) const = 0;

    // The windows and the tray; nullptr where the program runs without them. Any thread.
    virtual std::shared_ptr<const WindowControl> windows() const = 0;

    // The application data directory (not created here), or the reason it cannot be found.
    [[nodiscard]] virtual tl::expected<std::filesystem::path, std::string> app_data_dir() const = 0;

    // Asks the event loop to end with this status; false when the request could not be sent.
    virtual bool request_exit(int code) const = 0;
    // Last resort when the loop cannot be asked: clean up and end the process.
    [[noreturn]] virtual void exit_now(int code) const = 0;

    // Runs the task on the blocking pool; false when the pool takes no more work (the program is
    // shutting down), in which case the task is dropped without running.
    virtual bool spawn_blocking(std::function<void()> task) const = 0;
};

// Why a pool task produced no value.
struct TaskFailure {
    std::uint64_t id = 0;
    bool cancelled = false;
    std::optional<std::string> message;

    // "task 3 was cancelled", "task 3 panicked with message \"boom\"" or "task 3 panicked".
    std::string describe() const;
};

// Process-wide numbering of pool tasks, starting at 1.
std::uint64_t next_task_id();

// Runs work on the blocking pool and hands its outcome to done, on the pool thread (or at once,
// on the caller's thread, when the pool refuses the task). An exception escaping work becomes a
// TaskFailure; done itself must not throw.
template <class T>
void spawn_pool_task(const CommandHost& host, std::function<T()> work,
                     std::function<void(tl::expected<T, TaskFailure>)> done) {
    const std::uint64_t id = next_task_id();
    auto done_shared = std::make_shared<decltype(done)>(std::move(done));
    const bool spawned = host.spawn_blocking([id, work = std::move(work), done_shared]() {
        tl::expected<T, TaskFailure> outcome = tl::unexpected(TaskFailure{id, false, std::nullopt});
        try {
            outcome = work();
        } catch (const std::exception& e) {
            outcome = tl::unexpected(TaskFailure{id, false, std::string(e.what())});
        } catch (...) {
            outcome = tl::unexpected(TaskFailure{id, false, std::nullopt});
        }
        (*done_shared)(std::move(outcome));
    });
    if (!spawned) {
        (*done_shared)(tl::unexpected(TaskFailure{id, true, std::nullopt}));
    }
}

using BodyResult = tl::expected<nlohmann::ordered_json, std::string>;

// The common road of a later command: the body runs on the blocking pool; its value resolves
// the call, its error text rejects it unchanged, and a body that failed abnormally rejects it
// with `failure_prefix` followed by the task's description, which `on_task_failure` (when set)
// is told first.
void run_async_command(const CommandHost& host, std::string failure_prefix,
                       std::function<BodyResult()> body, Replier reply,
                       std::function<void(const std::string&)> on_task_failure = {});

} // namespace quenfold::desktop
