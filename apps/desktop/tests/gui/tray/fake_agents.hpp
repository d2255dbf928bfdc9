#pragma once
// Fake `codex` and `claude` programs for the whole application in this process: a ChatGPT login
// whose app-server reports one five-hour window, a Claude Code login with a status-line capture
// of one five-hour window and a statistics file, and a loopback ChatGPT backend for the token
// profile. Every path and variable the providers read points into one temporary home; set it up
// before the application (and so its providers) is built.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <httplib.h>

#include <quenfold/codex/profile_usage.hpp>
#include <quenfold/testing/https_server.hpp>
#include <quenfold/testing/temp_dir.hpp>

namespace quenfold::desktop::testing {

// Answers `--version`, and as `app-server` each request from a fixed table. The login token is
// an unsigned JWT for account acct-1, as the app-server hands it out.
inline constexpr const char* k_fake_codex = R"PY(#!/usr/bin/env python3
import base64, json, sys, time
if "--version" in sys.argv[1:]:
    print("codex-cli 0.80.0")
    sys.exit(0)
def segment(value):
    return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()
claims = {"https://api.openai.com/auth": {"chatgpt_account_id": "acct-1", "chatgpt_user_id": "user-1"}}
token = segment({"alg": "none"}) + "." + segment(claims) + ".c2ln"
resets = int(time.time()) + 7200
results = {
    "initialize": {},
    "getAuthStatus": {"authMethod": "chatgpt", "authToken": token},
    "account/read": {"account": {"type": "chatgpt", "email": "ann@example.com"}},
    "account/rateLimits/read": {
        "rateLimits": {"limitId": "codex",
                       "primary": {"usedPercent": 25, "windowDurationMins": 300, "resetsAt": resets}},
        "rateLimitsByLimitId": {},
        "rateLimitResetCredits": {"availableCount": 1, "credits": [
            {"title": "Reset", "expiresAt": None, "status": "available", "resetType": "full"}]}},
    "thread/list": {"data": []},
}
for line in sys.stdin:
    request = json.loads(line)
    if "id" not in request:
        continue
    result = results.get(request["method"])
    reply = {"id": request["id"]}
    if result is None:
        reply["error"] = {"message": "unexpected " + request["method"]}
    else:
        reply["result"] = result
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
)PY";

inline constexpr const char* k_fake_claude = R"SH(#!/bin/sh
if [ "$1" = auth ]; then
    echo '{"loggedIn": true, "authMethod": "claude.ai", "email": "ben@example.com", "subscriptionType": "max"}'
    exit 0
fi
echo '2.1.351 (Claude Code)'
)SH";

inline constexpr const char* k_profile_body =
    R"({"stats":{"daily_usage_buckets":[{"start_date":"2026-01-03","tokens":1530},)"
    R"({"start_date":"2026-01-02","tokens":20}],"lifetime_tokens":1550,"peak_daily_tokens":1530}})";

class FakeAgents {
  public:
    // `home` becomes HOME; the programs and caches go below it.
    explicit FakeAgents(const std::filesystem::path& home) {
        m_backend.server().Get(std::string(codex::ProfileUsageClient::k_profile_path),
                               [](const httplib::Request&, httplib::Response& response) {
                                   response.set_content(k_profile_body, "application/json");
                               });
        m_backend.server().Get(std::string(codex::ProfileUsageClient::k_usage_path),
                               [](const httplib::Request&, httplib::Response& response) {
                                   response.set_content(R"({"plan_type":"plus"})",
                                                        "application/json");
                               });

        const auto bin = home / "fake-bin";
        std::filesystem::create_directories(bin);
        quenfold::testing::write_file(bin / "codex", k_fake_codex);
        quenfold::testing::write_file(bin / "claude", k_fake_claude);
        for (const char* name : {"codex", "claude"}) {
            std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
        }
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        quenfold::testing::write_file(
            home / "claude-status.json",
            R"({"schemaVersion": 1, "capturedAt": )" + std::to_string(now) +
                R"(, "rateLimits": {"five_hour": {"used_percentage": 40, "resets_at": )" +
                std::to_string(now + 3600) + "}}}");
        quenfold::testing::write_file(home / ".claude/stats-cache.json", R"({"dailyModelTokens": [
            {"date": "2026-03-02", "tokensByModel": {"claude-sonnet": 1000}},
            {"date": "2026-03-10", "tokensByModel": {"claude-sonnet": 800}}]})");

        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "CLAUDE_CONFIG_DIR", "CODEX_HOME", "SSL_CERT_DIR"}) {
            ::unsetenv(name);
        }
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::setenv("CODEX_BINARY", (bin / "codex").c_str(), 1);
        ::setenv("CLAUDE_BINARY", (bin / "claude").c_str(), 1);
        ::setenv("QUENFOLD_CLAUDE_STATUS_CACHE", (home / "claude-status.json").c_str(), 1);
        ::setenv("QUENFOLD_CHATGPT_BASE_URL", m_backend.base_url().c_str(), 1);
        ::setenv("SSL_CERT_FILE", m_backend.ca_file().c_str(), 1);
        // The update thread's first check stays on this machine too.
        ::setenv("QUENFOLD_UPDATE_ORIGIN", "https://127.0.0.1:1", 1);
    }

  private:
    quenfold::testing::HttpsServer m_backend;
};

} // namespace quenfold::desktop::testing
