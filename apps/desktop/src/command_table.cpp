/*
 * Holds the commands by name and carries a call from lookup to its answer. Dispatch finds the
 * command, checks the calling window, lets the reader take the inputs, then runs the body in place
 * or hands it to the pool. Building the table runs each registration first and checks for refused
 * names afterwards.
 */
#include "command_table.hpp"

#include "window_control.hpp"
#include "window_texts.hpp"

namespace quenfold::desktop {

ArgResult<std::shared_ptr<const WindowControl>> CommandInputs::windows() const {
    if (auto windows = m_host.windows()) {
        return windows;
    }
    return tl::unexpected("Command `" + m_call.command +
                          "` needs the application's windows, and there are none here.");
}

std::string CommandInputs::state_not_managed(std::string_view key) const {
    return "state not managed for field `" + std::string(key) + "` on command `" + m_call.command +
           "`. You must call `.manage()` before using this command";
}

bool CommandTable::add(Command command) {
    if (m_commands.contains(command.name)) {
        m_refused.push_back(command.name);
        return false;
    }
    // Copied out first, so the key does not depend on the command being moved into the same map
    // entry.
    std::string name = command.name;
    m_commands.emplace(std::move(name), std::move(command));
    return true;
}

const Command* CommandTable::find(std::string_view name) const {
    // The map's transparent comparator lets a string_view be looked up without building a string.
    auto it = m_commands.find(name);
    return it == m_commands.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(m_commands.size());
    for (const auto& entry : m_commands) {
        out.push_back(entry.first);
    }
    return out;
}

bool CommandTable::dispatch(const CommandHost& host, const CommandCall& call,
                            const Replier& reply) const {
    const Command* command = find(call.command);
    if (command == nullptr) {
        return false;
    }
    // Must stay ahead of the read below, since a reader may already run a command's pre-step.
    if (command->settings_only && call.window_label != k_settings_label) {
        reply.reject(settings_only_text(command->name));
        return true;
    }
    // The inputs object is a temporary that ends with this statement, so a body must own its
    // values and not refer back to it.
    auto run = command->read(CommandInputs(host, call));
    if (!run) {
        reply.reject(std::move(run.error()));
        return true;
    }
    // The body runs on the caller's thread with no task around it, so the failure prefix and
    // on_task_failure play no part.
    if (command->answered == Answered::at_once) {
        auto result = run->body();
        if (result) {
            reply.resolve(std::move(*result));
        } else {
            reply.reject(std::move(result.error()));
        }
        return true;
    }
    // The prefix is copied because the command stays in the table for later calls; the body
    // belongs to this call alone and can be moved.
    run_async_command(host, command->failure_prefix, std::move(run->body), reply,
                      std::move(run->on_task_failure));
    return true;
}

std::string settings_only_text(std::string_view name) {
    return "Command `" + std::string(name) + "` can be used only from the settings window.";
}

tl::expected<CommandTable, std::string>
build_command_table(std::span<const CommandRegistration> registrations) {
    CommandTable table;
    for (const CommandRegistration registration : registrations) {
        registration(table);
    }
    // A duplicate does not stop the loop above, so refused() may hold several names; the earliest
    // is reported and the whole table is dropped.
    if (!table.refused().empty()) {
        return tl::unexpected("Command `" + table.refused().front() +
                              "` is registered more than once.");
    }
    return table;
}

} // namespace quenfold::desktop
