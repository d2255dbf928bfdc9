/*
 * Stands in for the application around the command code, so commands can run without windows or a
 * real exit. A test fills the host's public members with the services it needs, passes the host to
 * the code and then reads back what was recorded. Work handed to spawn_blocking runs on real
 * threads, so its reply may arrive on another thread. ReplyProbe supplies the reply callbacks and
 * lets the test wait for the answer under a mutex.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "autostart.hpp"
#include <quenfold/integration/state.hpp>

#include "command_host.hpp"
#include "diagnostic_log.hpp"
#include "dropped_files.hpp"
#include "engine_bridge.hpp"
#include "window_control.hpp"

namespace quenfold::desktop::test {

// A command host whose blocking pool is one thread per task, joined at the end of the test.
class TestHost : public CommandHost {
  public:
    ~TestHost() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            // The threads are taken out under the mutex but joined after its release; joining with
            // it held would deadlock with a task that is itself inside spawn_blocking.
            threads.swap(m_threads);
        }
        for (auto& t : threads) {
            t.join();
        }
    }

    // The type must match exactly, since the pointer is returned without its type. A service the
    // test left unset comes back null, just like an unknown type.
    std::shared_ptr<void> state_erased(std::type_index type) const override {
        if (type == typeid(DesktopEngine)) {
            return engine;
        }
        if (type == typeid(DiagnosticLogger)) {
            return logger;
        }
        if (type == typeid(LaunchAtLogin)) {
            return launch_at_login;
        }
        if (type == typeid(integration::ServiceIntegrationState)) {
            return integration;
        }
        if (type == typeid(DroppedFiles)) {
            return dropped_files;
        }
        return nullptr;
    }
    std::shared_ptr<const WindowControl> windows() const override { return window_control; }
    tl::expected<std::filesystem::path, std::string> app_data_dir() const override {
        return data_dir;
    }
    bool request_exit(int code) const override {
        // The request is recorded even when exit_deliverable is false, so a test can check both
        // the attempt and how its failure is handled.
        exit_requests.push_back(code);
        return exit_deliverable;
    }
    // Throwing keeps the promise not to return while letting the test catch the exit code and
    // carry on.
    [[noreturn]] void exit_now(int code) const override { throw ForcedExit{code}; }
    bool spawn_blocking(std::function<void()> task) const override {
        // With the pool closed the task is dropped without running, and the caller learns this
        // from the false result.
        if (!pool_open) {
            return false;
        }
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back(std::move(task));
        return true;
    }

    struct ForcedExit {
        int code;
    };

    std::shared_ptr<DesktopEngine> engine;
    std::shared_ptr<integration::ServiceIntegrationState> integration;
    std::shared_ptr<DroppedFiles> dropped_files;
    std::shared_ptr<DiagnosticLogger> logger;
    std::shared_ptr<LaunchAtLogin> launch_at_login;
    std::shared_ptr<const WindowControl> window_control;
    // The default is meant not to exist; a test that needs files assigns its own directory.
    std::filesystem::path data_dir = "/nonexistent/quenfold-test-data";
    bool exit_deliverable = true;
    bool pool_open = true;
    mutable std::vector<int> exit_requests;

  private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::thread> m_threads;
};

// Captures the one reply of a call.
class ReplyProbe {
  public:
    // value holds the result or, when ok is false, the error text as a JSON string. answers counts
    // the calls to either callback.
    struct Reply {
        bool ok = false;
        nlohmann::ordered_json value;
        int answers = 0;
    };

    Replier replier() {
        // The callbacks share ownership of the state, so a reply that comes after the probe is
        // destroyed still writes to live memory.
        auto state = m_state;
        return Replier{
            [state](nlohmann::ordered_json value) { state->answer(true, std::move(value)); },
            [state](std::string text) {
                state->answer(false, nlohmann::ordered_json(text));
            }};
    }

    // The reply, or none when nothing arrived within the timeout.
    std::optional<Reply> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_state->mutex);
        // The predicate is tested before blocking, so a reply that came before wait was called is
        // returned at once and spurious wake-ups are ignored.
        if (!m_state->cv.wait_for(lock, timeout, [&] { return m_state->reply.answers > 0; })) {
            return std::nullopt;
        }
        return m_state->reply;
    }
    bool answered() {
        std::lock_guard lock(m_state->mutex);
        return m_state->reply.answers > 0;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        Reply reply;
        void answer(bool ok, nlohmann::ordered_json value) {
            std::lock_guard lock(mutex);
            // The first answer wins, and later ones only raise the count. A success followed by an
            // error leaves ok true and answers at 2, which lets a test detect a double reply.
            if (reply.answers++ == 0) {
                reply.ok = ok;
                reply.value = std::move(value);
            }
            cv.notify_all();
        }
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace quenfold::desktop::test
