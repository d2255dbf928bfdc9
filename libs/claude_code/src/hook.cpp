/*
 * Handles one run of the status line: it takes the JSON input, records its quota data in the cache
 * and returns the text to show. The capture comes before any text is made, so a slow or failing
 * earlier command cannot cost it. If a backup holds an earlier status line command, that command
 * gets the same input and its output is preferred; otherwise a default line is built from the
 * document. Oversized or unparsable input is reported as an error, while trouble with the earlier
 * command is not.
 */
#include "quenfold/claude_code/hook.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/os_error.hpp>

#include "quenfold/claude_code/status_cache.hpp"
#include "quenfold/claude_code/status_line.hpp"
#include "support.hpp"
#include <quenfold/common/process.hpp>

namespace quenfold::claude_code {

namespace {

// 512 KiB; an input of exactly this size is still accepted.
constexpr std::size_t k_max_hook_input = 524288;
// A status line is a line or two; anything past this is treated as a failure.
constexpr std::size_t k_max_previous_output = 1024 * 1024;
// Far longer than any run writes its cache for, so a concurrent run's file is never taken.
constexpr std::chrono::seconds k_stale_temporary_age{60};

// Follows the keys down through nested objects and gives null when a step is missing or its parent
// is not an object. The result points into `document` and is valid as long as that is. A JSON null
// at the end is found, not missing, so callers check the type.
const Json* member_path(const Json& document, std::initializer_list<const char*> keys) {
    const Json* node = &document;
    for (const char* key : keys) {
        if (!node->is_object()) {
            return nullptr;
        }
        auto it = node->find(key);
        if (it == node->end()) {
            return nullptr;
        }
        node = &*it;
    }
    return node;
}

// Gives "2" for 2.5 and "4" for 3.5. The largest double has 309 digits before the point, so the
// buffer also has room for a sign and the terminator.
std::string percent_text(double value) {
    // Round half to even, as "%.0f" does under the default rounding mode.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
}

void record_capture(const ClaudeContext& ctx, const Json& document) {
    auto path = claude_status_cache_path(ctx);
    if (!path) {
        return;
    }
    // A cache that cannot be read counts as none, so the capture count and the first capture time
    // start over.
    std::optional<ClaudeStatusCache> previous;
    if (is_regular_file_following(*path)) {
        if (auto read = read_claude_status_cache(*path)) {
            previous = std::move(*read);
        }
    }
    std::uint64_t now = ctx.unix_now().value_or(0);
    auto cache = build_claude_status_cache(document, now, previous);
    // The hook never fails because of its cache. It is rewritten at the next refresh, so it
    // skips the fsync; the rename alone keeps it whole.
    (void)write_json_atomically(*path, write_claude_status_cache(cache),
                                {.mode = 0600, .durable = false});
    // A run killed mid-write leaves its temporary file; the hook runs often, so they would pile up.
    common::remove_stale_temporary_files(*path, k_stale_temporary_age);
}

} // namespace

// Gives the command that the install step saved. Each failure on the way means "no command", which
// leads the hook to its default line.
std::optional<std::string> previous_status_line_command(const ClaudeContext& ctx) {
    auto dir = claude_config_path(ctx);
    if (!dir) {
        return std::nullopt;
    }
    auto backup_path = *dir / k_backup_file;
    if (!is_regular_file_following(backup_path)) {
        return std::nullopt;
    }
    auto backup = read_json_file_limited(backup_path, k_backup_limit);
    if (!backup) {
        return std::nullopt;
    }
    const Json* command = member_path(*backup, {"previousStatusLine", "command"});
    if (command == nullptr || !command->is_string()) {
        return std::nullopt;
    }
    const auto& text = command->get_ref<const std::string&>();
    // A saved command that is this hook itself would make the hook start itself without end.
    if (text.find(k_hook_argument) != std::string::npos) {
        return std::nullopt;
    }
    return text;
}

// The command is a shell command line, so sh runs it. Its exit status is not looked at: text
// printed before an exit with 1 is still used.
Result<std::string> run_previous_status_line(const ClaudeContext& ctx, const std::string& command,
                                             std::string_view input) {
    common::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", command};
    spec.stdin_data = std::string(input);
    spec.deadline = ctx.previous_status_line_deadline;
    spec.max_stdout_bytes = k_max_previous_output;
    spec.stderr_mode = common::StderrMode::Null;
    auto result = common::run_process(spec);
    if (!result) {
        const auto& error = result.error();
        if (error.kind == common::ProcessError::Kind::Spawn) {
            return fail(ProviderErrorKind::Operation,
                        "Could not run previous status line: " +
                            common::os_error_text(error.error_number));
        }
        return fail(ProviderErrorKind::Operation,
                    "Could not wait for previous Claude status line: " +
                        common::os_error_text(error.error_number));
    }
    if (result->timed_out) {
        return fail(ProviderErrorKind::Operation, "Previous Claude status line timed out");
    }
    // Output that was cut off is refused as a whole instead of being shown in part.
    if (result->stdout_truncated) {
        return fail(ProviderErrorKind::Operation,
                    "Previous Claude status line output is too large");
    }
    return std::move(result->stdout_data);
}

std::string default_status_line_text(const Json& document) {
    std::string model = "Claude";
    if (const Json* name = member_path(document, {"model", "display_name"});
        name != nullptr && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        model = name->get<std::string>();
    }
    std::string text = "[" + model + "]";
    // A window without a numeric percentage is left out. With no model name and a five_hour value
    // of 41.6 the text is "[Claude] | 5h: 42%".
    for (auto [window, label] : {std::pair{"five_hour", "5h: "}, std::pair{"seven_day", "7d: "}}) {
        const Json* used = member_path(document, {"rate_limits", window, "used_percentage"});
        if (used != nullptr && used->is_number()) {
            text += " | ";
            text += label;
            text += percent_text(used->get<double>());
            text += "%";
        }
    }
    text += "\n";
    return text;
}

tl::expected<std::string, std::string> run_status_line_hook(const ClaudeContext& ctx,
                                                            std::string_view input) {
    if (input.size() > k_max_hook_input) {
        return tl::unexpected(engine::display_provider_error(
            {ProviderErrorKind::InvalidData, "Claude status line input is too large"}));
    }
    auto document = parse_json_text(input);
    if (!document) {
        return tl::unexpected(engine::display_provider_error(
            {ProviderErrorKind::InvalidData,
             "Invalid Claude status line JSON: " + document.error()}));
    }
    record_capture(ctx, *document);
    if (auto command = previous_status_line_command(ctx)) {
        auto output = run_previous_status_line(ctx, *command, input);
        // A failed command and one that printed nothing are treated alike: both fall through to
        // the default line.
        if (output && !output->empty()) {
            return std::move(*output);
        }
    }
    return default_status_line_text(*document);
}

tl::expected<std::string, std::string> run_status_line_hook(std::string_view input) {
    return run_status_line_hook(ClaudeContext::system(), input);
}

} // namespace quenfold::claude_code
