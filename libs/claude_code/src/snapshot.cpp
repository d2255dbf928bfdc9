/*
 * Collects a usage snapshot from three sources that may each be missing: the token usage, the
 * login status printed by `claude`, and the quota cache. Trouble in one source becomes a warning;
 * the snapshot fails for an unknown instance or when all three give nothing. The provider's
 * snapshot methods share one collecting function and one state, which keeps the program's path and
 * the last login status between calls. That function changes the state and the pending flag
 * without a lock, so calls that share them must not overlap.
 */
#include <algorithm>
#include <future>

#include <quenfold/claude_code/provider.hpp>
#include <quenfold/claude_code/status_line.hpp>
#include <quenfold/claude_code/token_usage.hpp>
#include <quenfold/common/ascii.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/utf8.hpp>
#include <quenfold/engine/ids.hpp>

#include "support.hpp"

#include <quenfold/common/process.hpp>

namespace quenfold::claude_code {

namespace fs = std::filesystem;

namespace {

// Measured on the monotonic clock, so setting the wall clock neither stretches nor cuts it. It
// holds for failed lookups as well as for good ones.
constexpr auto k_auth_cache_lifetime = std::chrono::seconds(300);
constexpr std::size_t k_auth_output_limit = 131072;

// The pointers are in order of preference. A value that is missing, not a string or just white
// space passes the turn to the next pointer.
std::optional<std::string> first_text_at_pointers(const Json& value,
                                                  std::initializer_list<const char*> pointers) {
    for (const char* pointer : pointers) {
        const Json* found = common::find_pointer(value, pointer);
        if (found != nullptr && found->is_string()) {
            auto trimmed = common::trim_white_space(found->get_ref<const std::string&>());
            if (!trimmed.empty()) {
                return std::string(trimmed);
            }
        }
    }
    return std::nullopt;
}

// Brings the refresh interval of this program's own status line back to 60. A missing settings
// file is passed over in silence; one that cannot be read or written adds a warning, and the
// snapshot goes on.
void repair_status_line_interval(const ClaudeContext& ctx, std::vector<std::string>& warnings) {
    auto dir = claude_config_path(ctx);
    if (!dir) {
        return;
    }
    fs::path file = *dir / k_settings_file;
    if (!is_regular_file_following(file)) {
        return;
    }
    auto document = read_json_file_limited(file, k_settings_limit);
    if (!document) {
        warnings.push_back(engine::display_provider_error(document.error()));
        return;
    }
    if (!document->is_object()) {
        return;
    }
    auto line = document->find("statusLine");
    // An entry whose command lacks the hook argument belongs to the user and is left as it is.
    if (line == document->end() || !line->is_object() || line->empty() ||
        !is_own_status_line(*line)) {
        return;
    }
    auto interval = line->find("refreshInterval");
    // Returning here keeps the settings file unwritten when nothing has to change. The value must
    // be an integer, so 60.0 is rewritten as 60.
    if (interval != line->end() && interval->is_number_integer() && *interval == 60) {
        return;
    }
    (*line)["refreshInterval"] = 60u;
    if (auto written = write_json_atomically(file, *document); !written) {
        warnings.push_back(engine::display_provider_error(written.error()));
    }
}

// A status without a code means the process was ended by a signal: "exit status: 1" against
// "signal: 9".
std::string exit_status_text(const common::ExitStatus& status) {
    if (status.code) {
        return "exit status: " + std::to_string(*status.code);
    }
    return "signal: " + std::to_string(status.signal.value_or(0));
}

bool has_boolean_logged_in(const Json& value) {
    if (!value.is_object()) {
        return false;
    }
    auto logged_in = value.find("loggedIn");
    return logged_in != value.end() && logged_in->is_boolean();
}

// Also true after a failed lookup. The outer optional tells whether a lookup was made, the inner
// one whether it gave a value.
bool auth_status_cached(const ClaudeContext& ctx, const ClaudeCodeState& state) {
    return state.auth_status_cache &&
           ctx.monotonic_now() - state.auth_status_cache->first < k_auth_cache_lifetime;
}

std::optional<Json> read_claude_auth_status(const ClaudeContext& ctx, ClaudeCodeState& state,
                                            std::vector<std::string>& warnings) {
    if (auth_status_cached(ctx, state)) {
        return state.auth_status_cache->second;
    }
    // Nothing is cached in this case, so the lookup takes place as soon as a later call has a
    // program to ask.
    if (!state.claude_executable) {
        return std::nullopt;
    }
    auto value = run_claude_auth_status(ctx, *state.claude_executable);
    if (value) {
        // Copies the value into the cache before it is moved out to the caller; in the other order
        // the cache would hold an emptied value.
        state.auth_status_cache.emplace(ctx.monotonic_now(), *value);
        return std::move(*value);
    }
    // Caching the failure keeps a slow or broken program from being started at each snapshot. It
    // also means that the warning comes once per lifetime: later calls within the 300 seconds
    // return nothing, without a warning.
    state.auth_status_cache.emplace(ctx.monotonic_now(), std::nullopt);
    warnings.push_back(engine::display_provider_error(value.error()));
    return std::nullopt;
}

// Searches for `claude` when that is still to be done.
void finish_executable_search(const ClaudeContext& ctx, ClaudeCodeState& state, bool& pending) {
    // The flag is cleared even when nothing was found, so the search is not repeated.
    if (pending) {
        state.claude_executable = find_claude_executable(ctx);
        pending = false;
    }
}

// The pending flag comes by reference, so a search done here counts as done for the caller's later
// calls too.
engine::ProviderResult<engine::ProviderSnapshot> collect_snapshot(const ClaudeContext& ctx,
                                                                  ClaudeCodeState& state,
                                                                  const std::string& instance_id,
                                                                  bool& executable_search_pending) {
    if (instance_id != engine::k_default_instance_id) {
        return fail(ProviderErrorKind::Unavailable,
                    "Claude Code instance " + instance_id + " was not discovered");
    }
    engine::ProviderSnapshot snapshot;
    snapshot.provider_id = std::string(engine::k_claude_code_provider_id);
    snapshot.instance_id = instance_id;
    snapshot.display_name = "Claude Code";
    // A clock set before 1970 gives 0 as the collection time.
    snapshot.collected_at = ctx.unix_now().value_or(0);
    auto& warnings = snapshot.warnings;

    repair_status_line_interval(ctx, warnings);
    // The login status waits for `claude` (after its search, when that is
    // still to be done) while this thread scans the session files. The two
    // touch different members of the state; the login status's warning still
    // follows those of the token usage.
    std::vector<std::string> auth_warnings;
    auto read_auth = [&] {
        finish_executable_search(ctx, state, executable_search_pending);
        return read_claude_auth_status(ctx, state, auth_warnings);
    };
    // The task borrows the locals above and the caller's state. If the scan throws, the future's
    // destructor waits for a task already running on its thread, so the future has to be declared
    // after what the task uses.
    std::future<std::optional<Json>> auth_lookup;
    // With a fresh cached status, or with no program to ask and no search left, the answer is
    // immediate and not worth a thread; read_auth is then called directly below.
    if (executable_search_pending || (state.claude_executable && !auth_status_cached(ctx, state))) {
        // Deferred, it runs at get(): when no thread can be started.
        auth_lookup = std::async(std::launch::async | std::launch::deferred, read_auth);
    }
    snapshot.token_usage = read_claude_token_usage(ctx, state, snapshot.collected_at, warnings);
    // After this line no other thread uses the state or auth_warnings, so both can be read freely.
    auto auth = auth_lookup.valid() ? auth_lookup.get() : read_auth();
    warnings.insert(warnings.end(), auth_warnings.begin(), auth_warnings.end());
    std::optional<ClaudeStatusCache> cache;
    if (state.status_cache_path && is_regular_file_following(*state.status_cache_path)) {
        auto read = read_claude_status_cache(*state.status_cache_path);
        if (read) {
            cache = std::move(*read);
        } else {
            // Unlike in the hook, an unreadable cache is reported here.
            warnings.push_back(engine::display_provider_error(read.error()));
        }
    }
    // A login status that says "logged out" still counts as data: the snapshot then succeeds with
    // no account in it.
    if (!snapshot.token_usage && !auth && !cache) {
        return fail(ProviderErrorKind::Unavailable,
                    "Claude Code did not provide account, quota, or local usage data");
    }
    snapshot.account = build_claude_account(auth, cache, snapshot.collected_at);
    snapshot.quotas = build_claude_quotas(cache);
    return snapshot;
}

} // namespace

// Starts the program on every call; the caching is done by read_claude_auth_status. The output is
// judged in a separate function that needs no process.
Result<Json> run_claude_auth_status(const ClaudeContext& ctx, const fs::path& executable) {
    common::ProcessSpec spec;
    spec.argv = {program_argument(executable), "auth", "status", "--json"};
    spec.deadline = ctx.auth_status_deadline;
    spec.max_stdout_bytes = k_auth_output_limit;
    spec.max_stderr_bytes = 0;
    auto result = common::run_process(spec);
    if (!result) {
        return fail(ProviderErrorKind::Operation,
                    "Claude auth status failed: " +
                        common::os_error_text(result.error().error_number));
    }
    return read_claude_auth_status_output(*result);
}

// The order of the checks decides which error is shown: a timeout first, then a bad exit status,
// then size and syntax. Output that is too large from a program that also failed is therefore
// reported by its exit status.
Result<Json> read_claude_auth_status_output(const common::ProcessOutput& output) {
    if (output.timed_out) {
        return fail(ProviderErrorKind::Operation, "Claude auth status timed out");
    }
    bool too_large = output.stdout_truncated;
    // Cut-off JSON is not worth parsing. The empty error text put in its place is not shown,
    // because both ways out below report something else first.
    auto parsed = too_large ? tl::expected<Json, std::string>(tl::unexpect, std::string())
                            : parse_json_text(output.stdout_data);
    if (!output.status.success()) {
        // Logged out, Claude Code still prints its status but exits with 1.
        if (parsed && has_boolean_logged_in(*parsed)) {
            return std::move(*parsed);
        }
        return fail(ProviderErrorKind::Operation,
                    "Claude auth status exited with " + exit_status_text(output.status));
    }
    if (too_large) {
        return fail(ProviderErrorKind::InvalidData, "Claude auth status output is too large");
    }
    if (!parsed) {
        return fail(ProviderErrorKind::InvalidData,
                    "Invalid Claude auth status: " + parsed.error());
    }
    return std::move(*parsed);
}

// Merges the login status with what the quota cache implies. For loggedIn false and a cache with a
// window, and no other members, the result is type "claude.ai" with plan "subscription".
std::optional<engine::ObservedValue<engine::AccountInfo>>
build_claude_account(const std::optional<Json>& auth, const std::optional<ClaudeStatusCache>& cache,
                     std::uint64_t collected_at) {
    bool cache_has_window = cache && cache->rate_limits.any();
    // Being logged out hides the account just when there is no quota cache; with one, the account
    // is still built from the data below.
    if (auth && auth->is_object() && !cache) {
        auto logged_in = auth->find("loggedIn");
        if (logged_in != auth->end() && logged_in->is_boolean() && !logged_in->get<bool>()) {
            return std::nullopt;
        }
    }
    std::string method;
    if (auth && auth->is_object()) {
        auto found = auth->find("authMethod");
        if (found != auth->end() && found->is_string()) {
            method = common::ascii_lower(found->get<std::string>());
        }
    }
    engine::AccountInfo account;
    // The order matters: a quota window outranks a method that names an API, and a method
    // containing both words reads as "claude.ai". The method was lowercased above, so the case of
    // the input plays no part.
    if (method.find("oauth") != std::string::npos || cache_has_window) {
        account.account_type = "claude.ai";
    } else if (method.find("api") != std::string::npos) {
        account.account_type = "api";
    } else if (auth) {
        account.account_type = "claude_code";
    }
    engine::DataQuality quality = engine::DataQuality::Derived;
    if (auth) {
        account.email = first_text_at_pointers(*auth, {"/email", "/account/email", "/user/email"});
        account.plan_type =
            first_text_at_pointers(*auth, {"/planType", "/plan_type", "/subscriptionType",
                                           "/subscription/type", "/account/planType"});
        // The data counts as authoritative when the login status itself names the plan. The
        // "subscription" filled in below is inferred and stays derived.
        if (account.plan_type) {
            quality = engine::DataQuality::Authoritative;
        }
    }
    if (!account.plan_type && cache_has_window) {
        account.plan_type = "subscription";
    }
    // An account with none of these three members would tell the user nothing, so it is reported
    // as absent.
    if (!account.account_type && !account.email && !account.plan_type) {
        return std::nullopt;
    }
    return engine::ObservedValue<engine::AccountInfo>{
        std::move(account),
        {engine::DataSource::local_auth(), engine::DataScope::Account, quality, collected_at}};
}

// Gives nothing without a cache or when the cache has neither window. The observation time is that
// of the capture, not of the snapshot, so readers can tell how old the numbers are.
std::optional<engine::ObservedValue<std::vector<engine::QuotaWindow>>>
build_claude_quotas(const std::optional<ClaudeStatusCache>& cache) {
    if (!cache) {
        return std::nullopt;
    }
    std::vector<engine::QuotaWindow> windows;
    auto add = [&](const std::optional<ClaudeRateLimitWindow>& window, const char* id,
                   const char* role, std::uint64_t minutes) {
        if (!window) {
            return;
        }
        engine::QuotaWindow quota;
        quota.id = id;
        quota.role = role;
        // std::clamp would pass NaN through; a NaN in the cache reads as 0.
        double used = window->used_percentage;
        // 104 becomes 100 used and 0 remaining; -3 becomes 0 used and 100 remaining.
        used = used > 100.0 ? 100.0 : (used >= 0.0 ? used : 0.0);
        quota.used_percent = used;
        quota.remaining_percent = 100.0 - used;
        quota.resets_at = window->resets_at;
        quota.duration_minutes = minutes;
        windows.push_back(std::move(quota));
    };
    // The lengths are in minutes: 5 * 60 = 300 and 7 * 24 * 60 = 10080.
    add(cache->rate_limits.five_hour, "five_hour", "primary", 300);
    add(cache->rate_limits.seven_day, "seven_day", "secondary", 10080);
    if (windows.empty()) {
        return std::nullopt;
    }
    return engine::ObservedValue<std::vector<engine::QuotaWindow>>{
        std::move(windows),
        {engine::DataSource::other_source("claude_status_line"), engine::DataScope::Account,
         engine::DataQuality::Authoritative, cache->captured_at}};
}

engine::ProviderResult<engine::ProviderSnapshot>
collect_claude_snapshot(const ClaudeContext& ctx, ClaudeCodeState& state,
                        const std::string& instance_id) {
    // Says that the search is already done, so the caller's state must come with the program's
    // path filled in. Without it, and without a cached status, the login status is left out.
    bool searched = false;
    return collect_snapshot(ctx, state, instance_id, searched);
}

ClaudeCodeProvider::ClaudeCodeProvider(ClaudeContext ctx, ClaudeCodeState state)
    : m_ctx(std::move(ctx)), m_state(std::move(state)), m_status_line(m_ctx) {}

// Leaves the search for the program to the first call that needs it. Members are initialised in
// the order in which the class declares them, so m_ctx has to be declared before m_state and
// m_status_line, which read it here.
ClaudeCodeProvider::ClaudeCodeProvider(ClaudeContext ctx)
    : m_ctx(std::move(ctx)), m_state(detect_claude_files(m_ctx)), m_status_line(m_ctx),
      m_executable_search_pending(true) {}

void ClaudeCodeProvider::finish_detection() {
    finish_executable_search(m_ctx, m_state, m_executable_search_pending);
}

// Runs a pending search first, so the first call can take as long as probing the candidates. The
// reference is to the live state, which later snapshots change.
const ClaudeCodeState& ClaudeCodeProvider::state() {
    finish_detection();
    return m_state;
}

// The descriptor reports the program as available or not, so a pending search has to finish first.
engine::ProviderDescriptor ClaudeCodeProvider::descriptor() {
    finish_detection();
    return claude_descriptor(m_state);
}

// Does not call finish_detection: collect_snapshot runs a pending search beside the token scan,
// which saves waiting for one after the other.
engine::ProviderResult<engine::ProviderSnapshot>
ClaudeCodeProvider::snapshot(const std::string& instance_id) {
    return collect_snapshot(m_ctx, m_state, instance_id, m_executable_search_pending);
}

engine::ProviderResult<engine::ProviderSnapshot>
ClaudeCodeProvider::refresh(const std::string& instance_id) {
    return collect_snapshot(m_ctx, m_state, instance_id, m_executable_search_pending);
}

// Collects like snapshot() and refresh() do; what is reused from earlier calls is what the state
// holds, such as a login status younger than 300 seconds.
engine::ProviderResult<engine::ProviderSnapshot>
ClaudeCodeProvider::cached_snapshot(const std::string& instance_id) {
    return collect_snapshot(m_ctx, m_state, instance_id, m_executable_search_pending);
}

std::shared_ptr<engine::UsageProvider> make_claude_code_provider(ClaudeContext ctx) {
    return std::make_shared<ClaudeCodeProvider>(std::move(ctx));
}

std::shared_ptr<engine::UsageProvider> make_claude_code_provider() {
    return make_claude_code_provider(ClaudeContext::system());
}

} // namespace quenfold::claude_code
