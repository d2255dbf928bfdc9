#pragma once

// Client for `codex app-server --listen stdio://`: a child process speaking
// one JSON value per line on its standard input and output.

#include "quenfold/codex/client_error.hpp"
#include "quenfold/codex/discovery.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quenfold::codex {

// The claim under which ChatGPT identity tokens keep the account, user and plan.
inline constexpr std::string_view k_auth_namespace_claim = "https://api.openai.com/auth";

struct AppServerOptions {
    // A request fails after this long without any line from the child.
    std::chrono::milliseconds idle_timeout{12000};
    // ...and after this long in all, so a chatty child cannot hold the caller.
    std::chrono::milliseconds overall_timeout{60000};
    // PATH for the child; none keeps the inherited one. Empty means
    // child_process_path() over `env` (or this process's environment).
    std::function<std::optional<std::string>(const std::filesystem::path&)> child_path;
    // The child's environment; none inherits this process's.
    std::optional<Environment> env;
};

// Owns one app-server child. Dropping it kills the child's process group and
// reaps the child. Move-only; use from one thread at a time.
class CodexAppServerClient {
  public:
    CodexAppServerClient(CodexAppServerClient&&) noexcept;
    CodexAppServerClient& operator=(CodexAppServerClient&&) noexcept;
    ~CodexAppServerClient();

    // Starts `program app-server --listen stdio://`, sends "initialize" (id 1)
    // and the "initialized" notification. Blocks up to the request deadlines.
    [[nodiscard]] static CodexResult<CodexAppServerClient>
    start(const std::filesystem::path& program, const AppServerOptions& options = {});

    // Sends one request and returns its "result". Null params send no
    // "params" member. Blocks until the response or a deadline.
    [[nodiscard]] CodexResult<nlohmann::json> request(std::string_view method,
                                                      const nlohmann::json& params);

    // A non-blocking wait: true only while the child is still running.
    bool is_alive();

    // The id the next request takes.
    std::uint64_t next_id() const;
    pid_t pid() const;

  private:
    struct Impl;
    explicit CodexAppServerClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

struct ChatGptAuth {
    std::string access_token;
    std::string account_id; // never empty
    std::string user_id;    // never empty
};

[[nodiscard]] CodexResult<CodexAppServerClient>
start_app_server(const std::filesystem::path& program, const AppServerOptions& options = {});

// Tries the candidates in order and returns the first client that starts.
// NotFound when there is no candidate; Launch listing up to eight failures
// otherwise.
[[nodiscard]] CodexResult<CodexAppServerClient> start_first_working_app_server();
[[nodiscard]] CodexResult<CodexAppServerClient>
start_first_working_app_server(CodexCandidates candidates, const AppServerOptions& options);

bool is_alive(CodexAppServerClient& client);

[[nodiscard]] CodexResult<nlohmann::json> app_server_request(CodexAppServerClient& client,
                                                             std::string_view method,
                                                             const nlohmann::json& params);

// "thread/read" {"includeTurns", "threadId"}.
[[nodiscard]] CodexResult<nlohmann::json>
thread_read(CodexAppServerClient& client, const std::string& thread_id, bool include_turns);
// "account/read" {"refreshToken": false}.
[[nodiscard]] CodexResult<nlohmann::json> account_read(CodexAppServerClient& client);
// "thread/list" sorted by update time, newest first.
[[nodiscard]] CodexResult<nlohmann::json> thread_list(CodexAppServerClient& client,
                                                      std::uint32_t limit);

// "getAuthStatus" with the token, checked for a ChatGPT login and decoded.
[[nodiscard]] CodexResult<ChatGptAuth> read_chatgpt_auth(CodexAppServerClient& client,
                                                         bool refresh_token);

// The claims of a JWT (payload segment, unpadded base64url, any JSON value);
// none when it does not decode. Nothing is verified.
std::optional<nlohmann::json> decode_jwt_claims(std::string_view token);

} // namespace quenfold::codex
