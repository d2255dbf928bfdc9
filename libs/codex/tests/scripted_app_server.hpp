/*
 * Lets tests talk to a real child process in place of the Codex program and builds the login
 * replies such a process would give. ScriptedAppServer writes the script and its scenario into one
 * temporary directory, and start() launches the script from there. Test and child then share state
 * only through files in that directory: the scenario goes in, and the request log comes back
 * through requests().
 */
#pragma once
// A stand-in app-server for provider tests: a small Python program that answers each method
// from a list of replies in turn (the last one repeats) and logs every request it receives.

#include <quenfold/codex/app_server.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace quenfold::codex::testing {

// With two replies, successive calls get numbers 0, 1, 1 and so on; a list needs at least one
// entry, since indexing an empty one raises. The counter is saved before the reply takes effect,
// so "exit" and "silent" use up their turn too. Messages without an id are logged but never
// answered. A method missing from the scenario gets an error, except initialize, which succeeds
// with an empty result.
inline constexpr const char* k_scripted_server = R"PY(#!/usr/bin/env python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "scenario.json")) as f:
    scenario = json.load(f)
# Reply counters survive a restart, so a replacement child goes on with the next reply.
counts_path = os.path.join(here, "counts.json")
counts = json.load(open(counts_path)) if os.path.exists(counts_path) else {}
for line in sys.stdin:
    request = json.loads(line)
    with open(os.path.join(here, "requests.log"), "a") as log:
        log.write(json.dumps(request, sort_keys=True, separators=(",", ":")) + "\n")
    if "id" not in request:
        continue
    method = request["method"]
    replies = scenario.get(method)
    if replies is None:
        reply = {"result": {}} if method == "initialize" else {"error": {"message": "unexpected " + method}}
    else:
        n = counts.get(method, 0)
        counts[method] = n + 1
        with open(counts_path, "w") as f:
            json.dump(counts, f)
        reply = replies[min(n, len(replies) - 1)]
    if reply.get("exit"):
        sys.exit(0)
    if reply.get("silent"):
        continue
    reply = dict(reply)
    reply["id"] = request["id"]
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
)PY";

// Unpadded base64url, as JWT segments are written.
inline std::string base64url(const std::string& bytes) {
    static const char* k_alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::uint32_t buffer = 0;
    int bits = 0;
    // The bytes are read as unsigned because a negative char would set the high bits and spoil
    // those already in the buffer.
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text += k_alphabet[(buffer >> bits) & 0x3F];
        }
    }
    // One or two input bytes left over leave 2 or 4 bits, which are shifted up and filled with
    // zeros. For "a" (0x61) the loop emits index 24, "Y", and this step emits index 16, "Q",
    // giving "YQ".
    if (bits > 0) {
        text += k_alphabet[(buffer << (6 - bits)) & 0x3F];
    }
    return text;
}

// A ChatGPT login token for the given account and user.
inline std::string chatgpt_token(const std::string& account, const std::string& user) {
    common::Json claims = {{"https://api.openai.com/auth",
                            {{"chatgpt_account_id", account}, {"chatgpt_user_id", user}}}};
    // Only the middle segment depends on the arguments, so the same account and user always give
    // the same token.
    return "eyJhbGciOiJub25lIn0." + base64url(claims.dump()) + ".c2ln";
}

// The "getAuthStatus" reply of a ChatGPT login.
inline common::Json auth_reply(const std::string& account, const std::string& user,
                               const std::string& token_tag = "") {
    // The tag follows the last segment, so two replies can carry different tokens with identical
    // account and user claims.
    std::string token = chatgpt_token(account, user) + token_tag;
    return {{"result", {{"authMethod", "chatgpt"}, {"authToken", token}}}};
}

class ScriptedAppServer {
  public:
    explicit ScriptedAppServer(const common::Json& scenario) {
        m_dir.write_file("scenario.json", scenario.dump());
        // The executable mode matters because the script is started by its path, through its first
        // line, which finds python3.
        m_program = m_dir.write_file("codex", k_scripted_server, 0755);
    }

    CodexResult<CodexAppServerClient> start() const {
        AppServerOptions options;
        options.child_path = [](const std::filesystem::path&) -> std::optional<std::string> {
            return std::nullopt;
        };
        return start_app_server(m_program, options);
    }

    // Every request received so far, compact with sorted keys.
    std::vector<common::Json> requests() const {
        std::vector<common::Json> out;
        // Before the first request there is no log; the stream then fails to open and the result
        // is empty. The child writes each request before answering it, so a request whose reply
        // has arrived is already here.
        std::ifstream in(m_dir.path() / "requests.log");
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(common::Json::parse(line));
        }
        return out;
    }

    // The requests of one method, in order.
    std::vector<common::Json> requests_of(const std::string& method) const {
        std::vector<common::Json> out;
        for (auto& request : requests()) {
            // The default keeps a logged message without a method from throwing.
            if (request.value("method", "") == method) {
                out.push_back(request);
            }
        }
        return out;
    }

  private:
    quenfold::testing::TempDir m_dir;
    std::filesystem::path m_program;
};

} // namespace quenfold::codex::testing
