#pragma once
// Token statistics and the subscription plan from the ChatGPT backend, read with the access
// token of the Codex login.

#include <quenfold/codex/app_server.hpp>
#include <quenfold/common/env.hpp>
#include <quenfold/common/http.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenfold::codex {

using common::Json;

// The ChatGPT account and user a login belongs to.
struct ChatGptIdentity {
    std::string account_id;
    std::string user_id;

    bool operator==(const ChatGptIdentity&) const = default;
};

enum class ProfileUsageErrorKind {
    HttpStatus,
    Timeout,
    Connect,
    Transport,
    StatsTemporarilyUnavailable,
    InvalidStats,
    PlanUnavailable,
};

struct ProfileUsageError {
    ProfileUsageErrorKind kind = ProfileUsageErrorKind::Transport;
    std::uint16_t status = 0; // HttpStatus only

    // e.g. "Account request failed (HTTP 404 Not Found)". Never carries the token.
    std::string display() const;
    bool operator==(const ProfileUsageError&) const = default;
};

// Time-outs, connection and transport failures, a statistics hiccup and 5xx answers.
bool is_transient(const ProfileUsageError& error);

// Trimmed, A-Z lower-cased plan name; none for nothing, blanks, "nil", "null", "<nil>" and
// "unknown".
std::optional<std::string> normalize_plan_type(const std::optional<std::string>& value);

// The registered reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(std::uint16_t status);

struct ProfileUsageOptions {
    // Scheme and host of the ChatGPT backend; the endpoint paths are appended.
    std::string base_url = "https://chatgpt.com";
    // Trust exactly this CA bundle (tests); none uses the system store.
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds timeout{15000};
    std::chrono::milliseconds retry_delay{250};
};

// The options for this process: the built-in backend, or QUENFOLD_CHATGPT_BASE_URL when it is
// an https URL on a loopback host (local end-to-end runs). Any other value is ignored.
ProfileUsageOptions profile_usage_options_from_env(const common::Environment& env);

// Reads the two ChatGPT endpoints. Safe to share between threads; never call it on the GTK
// main thread (it blocks for up to the time-outs).
class ProfileUsageClient {
  public:
    explicit ProfileUsageClient(ProfileUsageOptions options = {},
                                common::Environment env = common::Environment::current());

    static constexpr std::string_view k_profile_path = "/backend-api/wham/profiles/me";
    static constexpr std::string_view k_usage_path = "/backend-api/wham/usage";

    // GET base + path with the bearer token. Fails with HttpStatus for non-2xx, Timeout,
    // Connect, Transport (also for a header value with control characters, refused before
    // any request), InvalidStats for a body over 4 MiB or one that is not JSON.
    [[nodiscard]] common::Result<common::Json, ProfileUsageError>
    get_json(const ChatGptAuth& auth, std::string_view path) const;

    // {"dailyUsageBuckets", "source": "profile_api", "summary"} from the profile endpoint.
    [[nodiscard]] common::Result<common::Json, ProfileUsageError>
    fetch_profile_usage(const ChatGptAuth& auth) const;
    // The same, tried once more after retry_delay when the first error is transient.
    [[nodiscard]] common::Result<common::Json, ProfileUsageError>
    fetch_profile_usage_with_retry(const ChatGptAuth& auth) const;
    // The normalized plan from the usage endpoint (one retry for transient errors);
    // PlanUnavailable when it has no usable "plan_type".
    [[nodiscard]] common::Result<std::string, ProfileUsageError>
    fetch_usage_plan(const ChatGptAuth& auth) const;

    const ProfileUsageOptions& options() const { return m_options; }

  private:
    ProfileUsageOptions m_options;
    common::HttpClient m_http;
};

// The client for this process, built on first use from profile_usage_options_from_env.
const ProfileUsageClient& default_profile_usage_client();

// Checks a profile-endpoint body and turns it into the profile-usage JSON.
[[nodiscard]] common::Result<common::Json, ProfileUsageError>
parse_profile_usage(const common::Json& body);

struct ProfileUsageCollection {
    std::string account_id;
    std::string user_id;
    common::Json account; // always {"account": {...}} with accountId and userId filled in
    std::variant<common::Json, ProfileUsageError> profile;
    std::optional<std::string> profile_error; // display text of the profile error
    std::variant<std::string, ProfileUsageError> plan;
    std::optional<std::string> plan_error; // "subscription plan: " + display text

    ChatGptIdentity identity() const { return {account_id, user_id}; }
};

// Login status, account, profile usage and plan of the signed-in ChatGPT user. A failed
// profile or plan fetch is reported inside the result; the call fails only for login-status
// errors and with Request "ChatGPT account changed during token refresh". Runs the profile
// fetch on a second thread; blocks the caller for the HTTP time-outs.
[[nodiscard]] CodexResult<ProfileUsageCollection>
collect_profile_usage(CodexAppServerClient& client, const ProfileUsageClient& http);

} // namespace quenfold::codex
