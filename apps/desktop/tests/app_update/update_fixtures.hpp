/*
 * Gives the update tests their shared helpers: signing keys made by running the minisign tool, a
 * shell that records status events, and a runner that records installer commands. A test hands the
 * shell and the runner to the updater, drives an install, then reads the recorded lists back. Both
 * recorders guard their lists with a mutex and return copies, so reading is possible while another
 * thread appends. The fake restart throws RestartRequested, which is how a completed install
 * returns control to the test.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <quenfold/common/crypto.hpp>
#include <quenfold/testing/build.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include "app_update.hpp"

namespace quenfold::app_update::test {

// The manifest key of this build's package in `format`, e.g. "linux-x86_64-deb".
inline std::string artifact_key(const std::string& format) {
    return "linux-" + std::string(quenfold::testing::k_build_architecture) + "-" + format;
}

// Tool output is discarded, so the exception carries the command text and nothing from the tool. A
// status other than 0 throws, which also covers a missing program.
inline void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

// A minisign key pair made by Debian's minisign in its own directory.
class MinisignKey {
  public:
    MinisignKey() {
        // -W makes the secret key without a password, so neither this call nor later signing stops
        // at a prompt.
        run_or_throw("minisign -G -W -p '" + pub().string() + "' -s '" + sec().string() + "'");
    }
    // Base64 of the public-key file, as the program holds its key.
    std::string public_key_base64() const {
        return common::base64_encode(testing::read_file(pub()));
    }
    // Base64 of a signature file for `file` (prehashed unless legacy).
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted_comment = "timestamp:1 file:pkg") const {
        const auto sig = m_dir.path() / "out.minisig";
        // Paths and the trusted comment go into single quotes, so none of them may contain one.
        // Each call writes the same out.minisig, which is read back before another call can
        // replace it.
        run_or_throw("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec().string() +
                     "' -m '" + file.string() + "' -x '" + sig.string() + "' -t '" +
                     trusted_comment + "'");
        return common::base64_encode(testing::read_file(sig));
    }
    std::string signature_text(const std::filesystem::path& file, bool legacy = false) const {
        return *common::base64_decode(sign(file, legacy));
    }

  private:
    std::filesystem::path pub() const { return m_dir.path() / "key.pub"; }
    std::filesystem::path sec() const { return m_dir.path() / "key.sec"; }
    testing::TempDir m_dir;
};

struct RestartRequested {};

class FakeShell final : public UpdateShell {
  public:
    void emit_status(const nlohmann::ordered_json& status) const override {
        // With the replace handler, invalid UTF-8 in a status becomes a replacement character
        // instead of making dump throw.
        const std::string status_json =
            status.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(status_json);
        }
        // The lock is already released here, so the callback may call events() or start something
        // that emits again without deadlocking on the non-recursive mutex.
        if (on_emit) {
            on_emit(status_json);
        }
    }
    // Runs after each event is recorded, on the emitting thread.
    std::function<void(const std::string&)> on_emit;
    [[noreturn]] void restart() const override {
        {
            std::lock_guard lock(m_mutex);
            ++m_restarts;
        }
        // A [[noreturn]] function may not return, so the exception unwinds through the installer
        // code to the test. The restart is counted first.
        throw RestartRequested{};
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    int restarts() const {
        std::lock_guard lock(m_mutex);
        return m_restarts;
    }

  private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_events;
    mutable int m_restarts = 0;
};

// Records each argv and answers with the scripted end (or start failure).
class FakeRunner final : public PrivilegedRunner {
  public:
    explicit FakeRunner(Result<ProcessEnd> answer = ProcessEnd{}) : m_answer(std::move(answer)) {}
    Result<ProcessEnd> run(const std::vector<std::string>& argv) const override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(argv);
        return m_answer;
    }
    std::vector<std::vector<std::string>> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

  private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::vector<std::string>> m_calls;
    Result<ProcessEnd> m_answer;
};

} // namespace quenfold::app_update::test
