#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "command_host.hpp"
#include "ipc_args.hpp"

// The one table of the commands that pages (and tools/quenfold-commands-cli) call.
//
// A feature registers its commands from its own file, e.g. apps/desktop/src/xxx_commands.cpp:
//
//   void register_xxx_commands(CommandTable& table) {
//       table.add({"xxx_status", Answered::on_pool, "Xxx status task failed: ",
//                  [](const CommandInputs& in) -> ArgResult<CommandRun> {
//                      auto state = in.state<XxxState>("state"); // context inputs first
//                      if (!state) {
//                          return tl::unexpected(state.error());
//                      }
//                      auto force = in.args().boolean("force"); // then the payload, in order
//                      if (!force) {
//                          return tl::unexpected(force.error());
//                      }
//                      return CommandRun{[s = *state, f = *force] { return xxx_status(*s, f); }};
//                  }});
//   }
//
// and adds one line, `register_xxx_commands`, to program_command_registrations() in
// commands.cpp. The body (`xxx_status` above) is a plain function over plain values; the table
// runs it on the blocking pool, resolves the call with its value, rejects it with its error text
// unchanged, and rejects a body that threw (or a task the pool refused) with the failure prefix
// followed by "task N panicked ..." / "task N was cancelled".
namespace quenfold::desktop {

class WindowControl;

enum class Answered {
    // On the main thread, before dispatch returns. Only for short work that never blocks.
    at_once,
    // On the blocking pool; the reply comes later from a pool thread.
    on_pool,
};

// What a command's reader takes its inputs from: the host's context inputs and the call's payload.
class CommandInputs {
  public:
    CommandInputs(const CommandHost& host, const CommandCall& call)
        : m_host(host), m_call(call), m_args(call) {}

    const CommandHost& host() const { return m_host; }
    const CommandCall& call() const { return m_call; }
    const ArgReader& args() const { return m_args; }

    // The managed state of type T, or the "state not managed" text naming `key`.
    template <class T> ArgResult<std::shared_ptr<T>> state(std::string_view key) const {
        if (auto found = m_host.state<T>()) {
            return found;
        }
        return tl::unexpected(state_not_managed(key));
    }

    // The application's windows and tray (the "app" input of the window and launch-at-login
    // commands), or the text telling that there are none, as in tools without windows.
    ArgResult<std::shared_ptr<const WindowControl>> windows() const;

  private:
    std::string state_not_managed(std::string_view key) const;

    const CommandHost& m_host;
    const CommandCall& m_call;
    ArgReader m_args;
};

// A command whose inputs were all taken: the body with its values bound.
struct CommandRun {
    std::function<BodyResult()> body;
    // Optional; on_pool only. Told the full rejection text when the pool task failed (the body
    // threw or the pool refused it), on the thread that answers.
    std::function<void(const std::string& rejection)> on_task_failure = {};
};

struct Command {
    std::string name;
    Answered answered = Answered::on_pool;
    // on_pool only: what a failed pool task's rejection starts with.
    std::string failure_prefix;
    // Main thread. Takes the inputs in order (context inputs, then payload arguments); the first
    // one that cannot be taken is the rejection text, and no body runs.
    std::function<ArgResult<CommandRun>(const CommandInputs&)> read;
    // Commands that change the connection or run downloaded code: answered only for the
    // settings window, the page that offers them; a call from any other window is rejected
    // with settings_only_text before its inputs are read.
    bool settings_only = false;
};

class CommandTable {
  public:
    // Adds a command. A name that is already in the table is refused: the first registration
    // stays, false is returned and the name is kept in refused(), which fails
    // build_command_table and so the program's start-up.
    bool add(Command command);

    const Command* find(std::string_view name) const;
    // The names in byte order.
    std::vector<std::string> names() const;
    const std::vector<std::string>& refused() const { return m_refused; }

    // Main thread (any one thread at a time in tools). Compares the name byte for byte; false,
    // leaving the call untouched, for a name that is not in the table (the caller then rejects
    // it with not_found_text). Otherwise answers an at-once command before returning, or starts
    // an on-pool command's body on the blocking pool, and returns true.
    bool dispatch(const CommandHost& host, const CommandCall& call, const Replier& reply) const;

  private:
    std::map<std::string, Command, std::less<>> m_commands;
    std::vector<std::string> m_refused;
};

// "Command {name} not found": how the window shell rejects a name the table does not hold.
std::string not_found_text(std::string_view name);

// The rejection of a settings-only command called from another window.
std::string settings_only_text(std::string_view name);

using CommandRegistration = void (*)(CommandTable&);

// The table made from these registrations, or the text naming the first name registered twice.
tl::expected<CommandTable, std::string>
build_command_table(std::span<const CommandRegistration> registrations);

} // namespace quenfold::desktop
