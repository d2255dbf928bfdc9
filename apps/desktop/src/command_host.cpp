/*
 * Numbers pool tasks, words their failures and turns a finished task into a single resolve or
 * reject.
 */
#include "command_host.hpp"

#include <atomic>

#include "ipc_args.hpp"

#include <quenfold/common/record.hpp>

namespace quenfold::desktop {

std::uint64_t next_task_id() {
    // Atomic because several threads may start tasks at once; fetch_add returns the value before
    // the increment, so the first id is 1.
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

std::string TaskFailure::describe() const {
    const std::string task = "task " + std::to_string(id);
    if (cancelled) {
        return task + " was cancelled";
    }
    if (message) {
        return task + " panicked with message " + common::debug_quote(*message);
    }
    return task + " panicked";
}

void run_async_command(const CommandHost& host, std::string failure_prefix,
                       std::function<BodyResult()> body, Replier reply,
                       std::function<void(const std::string&)> on_task_failure) {
    spawn_pool_task<BodyResult>(
        host, std::move(body),
        [prefix = std::move(failure_prefix), reply = std::move(reply),
         failed = std::move(on_task_failure)](tl::expected<BodyResult, TaskFailure> outcome) {
            // Two layers of failure meet here: the outer error means the body threw or never ran,
            // the inner one that it ran and returned an error text. Only the outer one gets the
            // prefix and reaches the callback, which must be called before the text is moved into
            // the reply.
            if (!outcome) {
                std::string text = prefix + outcome.error().describe();
                if (failed) {
                    failed(text);
                }
                reply.reject(std::move(text));
            } else if (!*outcome) {
                reply.reject(std::move(outcome->error()));
            } else {
                reply.resolve(std::move(**outcome));
            }
        });
}

} // namespace quenfold::desktop
