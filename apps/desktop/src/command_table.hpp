#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <quenfold/common/result.hpp>

#include "command_host.hpp"
#include "ipc_args.hpp"

// The one table of the commands that pages (and tools/quenfold-commands-cli) call.
//
// A feature registers its commands from its own file, e.g. apps/desktop/src/xxx_commands.cpp:
//
//   void register_xxx_commands(CommandTable& table) {
//       table.add({"xxx_status", Answered::on_pool, "Xxx status task failed: ",
//                  read_inputs(State<XxxState>{"state"}, Arg<bool>{"force"},
//                              [](const auto& state, bool force) {
//                                  return xxx_status(*state, force);
//                              })});
//   }
//
// and adds one line, `register_xxx_commands`, to program_command_registrations() in
// commands.cpp. read_inputs takes the context inputs first, then the payload arguments, in
// order, and binds their values to the body (`xxx_status` above), a plain function over plain
// values; the table runs it on the blocking pool, resolves the call with its value, rejects it
// with its error text unchanged, and rejects a body that threw (or a task the pool refused) with
// the failure prefix followed by "task N panicked ..." / "task N was cancelled".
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
    template <class T>
    [[nodiscard]] ArgResult<std::shared_ptr<T>> state(std::string_view key) const {
        if (auto found = m_host.state<T>()) {
            return found;
        }
        return tl::unexpected(state_not_managed(key));
    }

    // The application's windows and tray (the "app" input of the window and launch-at-login
    // commands), or the text telling that there are none, as in tools without windows.
    [[nodiscard]] ArgResult<std::shared_ptr<const WindowControl>> windows() const;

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

// The inputs read_inputs takes. Each reads its value with `read(const CommandInputs&)`, or
// gives the full text the call is rejected with.

// A managed state; the "state not managed" rejection names `key`.
template <class T> struct State {
    std::string_view key;
    [[nodiscard]] ArgResult<std::shared_ptr<T>> read(const CommandInputs& in) const {
        return in.state<T>(key);
    }
};

// A managed state that may be missing: null then, for the body to judge.
template <class T> struct StateOrNull {
    [[nodiscard]] ArgResult<std::shared_ptr<T>> read(const CommandInputs& in) const {
        return in.host().template state<T>();
    }
};

// The application's windows and tray; rejected where there are none.
struct Windows {
    [[nodiscard]] ArgResult<std::shared_ptr<const WindowControl>>
    read(const CommandInputs& in) const {
        return in.windows();
    }
};

// The label of the window whose page made the call.
struct CallingWindow {
    [[nodiscard]] ArgResult<std::string> read(const CommandInputs& in) const {
        return in.call().window_label;
    }
};

// The host itself. At-once commands only: it lives only while dispatch runs.
struct Host {
    [[nodiscard]] ArgResult<std::reference_wrapper<const CommandHost>>
    read(const CommandInputs& in) const {
        return std::cref(in.host());
    }
};

// The application data directory, or the reason there is none; never rejects the call.
struct AppDataDir {
    [[nodiscard]] ArgResult<tl::expected<std::filesystem::path, std::string>>
    read(const CommandInputs& in) const {
        return ArgResult<tl::expected<std::filesystem::path, std::string>>(
            tl::in_place, in.host().app_data_dir());
    }
};

// A payload argument, typed as ArgReader::read reads it.
template <class T> struct Arg {
    std::string_view key;
    [[nodiscard]] ArgResult<T> read(const CommandInputs& in) const {
        return in.args().template read<T>(key);
    }
};

namespace detail {

template <class Input>
using InputValue = typename decltype(std::declval<const Input&>().read(
    std::declval<const CommandInputs&>()))::value_type;

template <class Input>
bool read_into(const Input& input, const CommandInputs& in, std::optional<InputValue<Input>>& slot,
               std::string& failure) {
    auto value = input.read(in);
    if (!value) {
        failure = std::move(value).error();
        return false;
    }
    slot.emplace(std::move(*value));
    return true;
}

// The values in order; the first input that cannot be read stops the reading.
template <class... Inputs, std::size_t... I>
[[nodiscard]] ArgResult<std::tuple<InputValue<Inputs>...>>
read_in_order(const CommandInputs& in, const std::tuple<Inputs...>& inputs,
              std::index_sequence<I...>) {
    std::tuple<std::optional<InputValue<Inputs>>...> slots;
    std::string failure;
    if (!(read_into(std::get<I>(inputs), in, std::get<I>(slots), failure) && ...)) {
        return tl::unexpected(std::move(failure));
    }
    return std::tuple<InputValue<Inputs>...>(std::move(*std::get<I>(slots))...);
}

template <class R>
inline constexpr bool k_binds_itself =
    std::is_same_v<R, CommandRun> || std::is_same_v<R, ArgResult<CommandRun>>;

// A body's value as the call's answer: no value (tl::expected<void, ...>) answers null.
template <class R> [[nodiscard]] BodyResult to_body_result(R result) {
    if constexpr (std::is_same_v<R, tl::expected<void, std::string>>) {
        QF_TRY(result);
        return nlohmann::ordered_json(nullptr);
    } else {
        return BodyResult(std::move(result));
    }
}

template <class Body, class... Inputs> class InputReader {
  public:
    InputReader(Body body, std::tuple<Inputs...> inputs)
        : m_body(std::move(body)), m_inputs(std::move(inputs)) {}

    [[nodiscard]] ArgResult<CommandRun> operator()(const CommandInputs& in) const {
        QF_TRY_ASSIGN(auto values,
                      read_in_order(in, m_inputs, std::index_sequence_for<Inputs...>{}));
        using Returned = decltype(std::apply(m_body, values));
        if constexpr (k_binds_itself<Returned>) {
            return std::apply(m_body, values);
        } else {
            return CommandRun{[body = m_body, values = std::move(values)]() mutable {
                return to_body_result(std::apply(body, values));
            }};
        }
    }

  private:
    Body m_body;
    std::tuple<Inputs...> m_inputs;
};

template <class Parts, std::size_t... I>
auto make_input_reader(Parts parts, std::index_sequence<I...>) {
    constexpr std::size_t last = sizeof...(I);
    using Body = std::tuple_element_t<last, Parts>;
    return InputReader<Body, std::tuple_element_t<I, Parts>...>(
        std::get<last>(std::move(parts)), std::make_tuple(std::get<I>(std::move(parts))...));
}

} // namespace detail

// A command's reader: takes the inputs in the order given (context inputs first, then payload
// arguments) and calls the last argument with their values. When that returns a CommandRun
// (or an ArgResult<CommandRun>, whose error rejects the call) it runs at once, on the
// dispatching thread, for a command that takes a short step before its body; otherwise it is
// the body: bound to the values, it runs when the command is answered, and its BodyResult (or
// tl::expected<void, std::string>, whose success answers null, or plain JSON) is the answer.
template <class... Parts>
std::function<ArgResult<CommandRun>(const CommandInputs&)> read_inputs(Parts... parts) {
    static_assert(sizeof...(Parts) >= 1, "read_inputs needs at least the body");
    return detail::make_input_reader(std::make_tuple(std::move(parts)...),
                                     std::make_index_sequence<sizeof...(Parts) - 1>{});
}

// Marks a command as answered only for the settings window (Command::settings_only).
inline constexpr bool k_settings_window_only = true;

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
    // it with webshell::command_not_found_text). Otherwise answers an at-once command before
    // returning, or starts an on-pool command's body on the blocking pool, and returns true.
    bool dispatch(const CommandHost& host, const CommandCall& call, const Replier& reply) const;

  private:
    std::map<std::string, Command, std::less<>> m_commands;
    std::vector<std::string> m_refused;
};

// The rejection of a settings-only command called from another window.
std::string settings_only_text(std::string_view name);

using CommandRegistration = void (*)(CommandTable&);

// The table made from these registrations, or the text naming the first name registered twice.
[[nodiscard]] tl::expected<CommandTable, std::string>
build_command_table(std::span<const CommandRegistration> registrations);

} // namespace quenfold::desktop
