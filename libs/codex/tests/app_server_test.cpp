/*
 * Runs the app-server client against a scripted child process and checks both what it sends and
 * how it judges the replies. A test writes a scenario and a launch script into a temporary
 * directory, starts the client on that script and sends requests one after another. The handshake
 * uses id 1, so the first request of a test carries id 2. Time limits are short to keep the
 * failure cases quick, and the timing checks leave some slack around them. The last two tests
 * check token decoding and error texts with no child at all.
 */
#include "quenfold/codex/app_server.hpp"
#include "scripted_app_server.hpp"

#include <quenfold/testing/temp_dir.hpp>
#include <quenfold/version.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

namespace quenfold::codex {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of the
// error type. A failed comparison then shows the kind number and the text.
void PrintTo(const CodexClientError& error, std::ostream* out) {
    *out << static_cast<int>(error.kind) << ": " << error.display();
}
} // namespace quenfold::codex

namespace {

using namespace quenfold::codex;
using nlohmann::json;
using quenfold::codex::testing::base64url;
using quenfold::testing::TempDir;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// A codex stand-in: a script that runs the fake app-server with a scenario.
fs::path fake_codex(const TempDir& dir, const json& scenario, const std::string& name = "codex") {
    auto scenario_path = dir.write_file(name + ".scenario.json", scenario.dump());
    // exec replaces the shell, so the pid the client started becomes the fake server's own and no
    // shell stays in between. "$@" hands on the arguments the client passed, and mode 0755 lets
    // the script be launched.
    return dir.write_file(name,
                          "#!/bin/sh\nexec " + std::string(QF_FIXTURE_DIR) +
                              "/fake_app_server --scenario " + scenario_path.native() + " \"$@\"\n",
                          0755);
}

// The idle limit is well below the overall one, so a silent child fails a request after about 400
// ms. Tests that need other limits change the returned copy before starting the client.
AppServerOptions quick_options() {
    AppServerOptions options;
    options.idle_timeout = milliseconds(400);
    options.overall_timeout = milliseconds(3000);
    options.child_path = [](const fs::path&) {
        return std::optional<std::string>();
    };
    return options;
}

// A file that cannot be opened gives an empty list, so a caller that takes back() needs a log with
// at least one line. A newline at the end of the file adds no empty entry.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Polls up to 100 times with 20 ms between checks, so about two seconds, because a killed process
// does not vanish at once. Signal 0 sends nothing and only tests for existence. Just ESRCH counts
// as gone, since other errors can occur for a process that still exists.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        // The file starts with the pid, the name in parentheses and the state, so the third
        // extraction leaves the state letter in `field`. This relies on a process name without
        // spaces. If the file cannot be read, `field` stays empty and the loop goes on.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string field;
        stat >> field >> field >> field;
        if (field == "Z") {
            return true; // killed, waiting for its new parent to reap it
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// Only the middle part depends on the claims. The last part is fixed text, so these tokens work
// only where claims are decoded without checking a signature.
std::string jwt(const json& claims) {
    return "eyJhbGciOiJub25lIn0." + base64url(claims.dump()) + ".sig";
}

TEST(AppServerClient, HandshakeAndRequestsUseTheWireFormat) {
    TempDir dir;
    auto log = dir.path() / "received.log";
    auto codex =
        fake_codex(dir, {{"log", log.native()},
                         {"on",
                          {{"thread/read", {{{"write", R"({"id":$ID,"result":{"ok":1}})"}}}},
                           {"thread/list", {{{"write", R"({"id":$ID,"result":[]})"}}}},
                           {"account/read", {{{"write", R"({"id":$ID,"result":{"a":2}})"}}}},
                           {"plain", {{{"write", R"({"id":$ID,"result":"p"})"}}}}}}});
    auto client = start_app_server(codex, quick_options());
    ASSERT_TRUE(client) << client.error().display();
    // The handshake has used id 1. The four requests below take ids 2 to 5, which leaves 6 as the
    // next one.
    EXPECT_EQ(client->next_id(), 2u);
    EXPECT_TRUE(is_alive(*client));

    EXPECT_EQ(thread_read(*client, "t1", true).value(), (json{{"ok", 1}}));
    EXPECT_EQ(thread_list(*client, 7).value(), json::array());
    EXPECT_EQ(account_read(*client).value(), (json{{"a", 2}}));
    // A null params value leaves the member out of the message, as the last logged line shows.
    EXPECT_EQ(app_server_request(*client, "plain", nullptr).value(), "p");
    EXPECT_EQ(client->next_id(), 6u);

    // Whole lines are compared, so a changed default or an extra member fails the test. The JSON
    // library keeps object keys sorted, which makes the text predictable. The "initialized" line
    // has no id because it is a notification and gets no reply.
    EXPECT_EQ(
        lines_of(log),
        (std::vector<std::string>{
            R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"quenfold-engine","title":"Quenfold","version":")" +
                std::string(quenfold::k_engine_version) + R"("}}})",
            R"({"method":"initialized"})",
            R"({"id":2,"method":"thread/read","params":{"includeTurns":true,"threadId":"t1"}})",
            R"({"id":3,"method":"thread/list","params":{"limit":7,"sortDirection":"desc","sortKey":"updated_at","sourceKinds":["cli","vscode","exec","appServer","subAgent","subAgentThreadSpawn"],"useStateDbOnly":true}})",
            R"({"id":4,"method":"account/read","params":{"refreshToken":false}})",
            R"({"id":5,"method":"plain"})",
        }));
}

TEST(AppServerClient, ResponsesAreMatchedAndClassified) {
    struct Case {
        const char* name;
        json actions;
        // Each case sets exactly one of `result` and `error`. A JSON null still counts as a set
        // result, which is how the "null result" case expects success.
        std::optional<json> result;
        std::optional<CodexClientError> error;
    };
    // The request under test has id 2, so the cases with 2.0 and "2" come as close to it as
    // another JSON type can. Neither is accepted as the reply, and the request ends in a timeout
    // just as it does with silence.
    const std::vector<Case> cases = {
        {"skips notifications and other ids",
         {{{"write", R"({"method":"note"})"}},
          {{"write", R"({"id":99,"result":1})"}},
          {{"write", R"([1,2])"}},
          {{"write", R"({"id":-2,"result":1})"}},
          {{"write", R"({"id":$ID,"result":{"x":true}})"}}},
         json{{"x", true}},
         std::nullopt},
        {"null error member still fails",
         {{{"write", R"({"id":$ID,"error":null,"result":{}})"}}},
         std::nullopt,
         CodexClientError::request("codex app-server request failed")},
        {"error message",
         {{{"write", R"({"id":$ID,"error":{"message":"no such thread"}})"}}},
         std::nullopt,
         CodexClientError::request("no such thread")},
        {"null result", {{{"write", R"({"id":$ID,"result":null})"}}}, json(nullptr), std::nullopt},
        {"neither result nor error",
         {{{"write", R"({"id":$ID})"}}},
         std::nullopt,
         CodexClientError::invalid_response()},
        {"fractional id never matches",
         {{{"write", R"({"id":2.0,"result":1})"}}},
         std::nullopt,
         CodexClientError::timeout()},
        {"text id never matches",
         {{{"write", R"({"id":"2","result":1})"}}},
         std::nullopt,
         CodexClientError::timeout()},
        {"silence", json::array(), std::nullopt, CodexClientError::timeout()},
        {"child exits",
         {{{"exit", 0}}},
         std::nullopt,
         CodexClientError::launch("codex app-server disconnected")},
        {"invalid UTF-8",
         {{{"write_hex", "7b226964223a322c22726573756c74223a22ff227d0a"}}},
         std::nullopt,
         CodexClientError::launch("stream did not contain valid UTF-8")},
        {"last line without newline",
         {{{"write_raw", R"({"id":$ID,"result":7})"}}, {{"exit", 0}}},
         json(7),
         std::nullopt},
    };
    // Each case gets its own child, because some of them end it or leave the client broken, and
    // because the literal ids need the request to be number 2 again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto client =
            start_app_server(fake_codex(dir, {{"on", {{"m", c.actions}}}}), quick_options());
        ASSERT_TRUE(client) << client.error().display();
        auto got = app_server_request(*client, "m", json::object());
        if (c.result) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, *c.result);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.error);
        }
    }
}

TEST(AppServerClient, ReaderSurvivesBadLinesAndReportsTheEnd) {
    TempDir dir;
    auto codex = fake_codex(dir, {{"on",
                                   {{"bad", {{{"write", "not json"}}}},
                                    {"good", {{{"write", R"({"id":$ID,"result":"fine"})"}}}},
                                    {"quit", {{{"exit", 3}}}}}}});
    auto client = start_app_server(codex, quick_options());
    ASSERT_TRUE(client);

    // A line that is not JSON has no id to match, so the request waiting at that moment receives
    // the parse error instead of running into its timeout.
    auto bad = app_server_request(*client, "bad", nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, CodexClientErrorKind::Launch);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
    // of the text comes from the JSON parser and is left open.
    EXPECT_EQ(bad.error().display().rfind(
                  "Could not launch codex app-server: invalid app-server JSON: ", 0),
              0u)
        << bad.error().display();
    EXPECT_FALSE(breaks_client(CodexClientErrorKind::Request));
    // The bad line was used up by the failed request, and the reader kept going, so the next
    // request gets its own reply.
    EXPECT_EQ(app_server_request(*client, "good", nullptr).value(), "fine");

    auto quit = app_server_request(*client, "quit", nullptr);
    ASSERT_FALSE(quit);
    EXPECT_EQ(quit.error().display(),
              "Could not launch codex app-server: codex app-server disconnected");
    auto after = app_server_request(*client, "good", nullptr);
    ASSERT_FALSE(after);
    // The write fails on the closed pipe, or the wait finds the channel closed.
    EXPECT_TRUE(after.error().kind == CodexClientErrorKind::Io ||
                after.error().kind == CodexClientErrorKind::Disconnected)
        << after.error().display();
    // Output ends a moment before the exit can be waited for.
    bool alive = true;
    // Polls for about one second at most and stops at the first check that finds the child gone.
    for (int i = 0; i < 100 && alive; ++i) {
        alive = is_alive(*client);
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_FALSE(alive);
}

TEST(AppServerClient, OddLinesAreRefusedOrReadWhole) {
    // The brackets are balanced and the line is well-formed JSON, so the parse error expected
    // below can come only from the nesting depth of 100000.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    constexpr std::size_t k_long = 64 * 1024 * 1024;
    TempDir dir;
    auto options = quick_options();
    // A long line arrives in many reads; it must be read in time proportional to its length.
    options.idle_timeout = milliseconds(10000);
    options.overall_timeout = milliseconds(10000);
    auto codex = fake_codex(
        dir, {{"on",
               {{"deep", {{{"write", R"({"id":$ID,"result":)" + deep + "}"}}}},
                {"long", {{{"write", R"({"id":$ID,"result":"$PAD"})"}, {"pad", k_long}}}},
                {"good", {{{"write", R"({"id":$ID,"result":"fine"})"}}}}}}});
    auto client = start_app_server(codex, options);
    ASSERT_TRUE(client);

    auto refused = app_server_request(*client, "deep", nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display().rfind(
                  "Could not launch codex app-server: invalid app-server JSON: parse error at "
                  "line 1, column ",
                  0),
              0u)
        << refused.error().display().substr(0, 200);
    // The refused line must cost only its own request: the same child and reader go on to serve
    // this one.
    EXPECT_EQ(app_server_request(*client, "good", nullptr).value(), "fine");

    auto whole = app_server_request(*client, "long", nullptr);
    ASSERT_TRUE(whole) << whole.error().display();
    ASSERT_TRUE(whole->is_string());
    // get_ref looks at the string in place, which avoids copying 64 MiB just to learn its size.
    // The size must match exactly, so a lost or doubled piece of the line would show.
    EXPECT_EQ(whole->get_ref<const std::string&>().size(), k_long);
    // A small request after the long one shows that no rest of the long line is left in front of
    // the next reply.
    EXPECT_EQ(app_server_request(*client, "good", nullptr).value(), "fine");
}

TEST(AppServerClient, EachLineRestartsTheIdleWaitUntilTheOverallCap) {
    json chatter = json::array();
    // Six sleeps of 150 ms add up to 900 ms, more than the 400 ms idle limit, while each single
    // gap stays below it. The "slow" request can therefore succeed only if each line restarts the
    // idle wait.
    for (int i = 0; i < 6; ++i) {
        chatter.push_back({{"sleep_ms", 150}});
        chatter.push_back({{"write", R"({"method":"progress"})"}});
    }
    json finished = chatter;
    finished.push_back({{"write", R"({"id":$ID,"result":"done"})"}});
    json endless = json::array();
    // Forty sleeps make 6000 ms, with no gap long enough for the idle limit, so only the overall
    // limit of 1500 ms can end the "chatty" request.
    for (int i = 0; i < 40; ++i) {
        endless.push_back({{"sleep_ms", 150}});
        endless.push_back({{"write", R"({"method":"progress"})"}});
    }

    TempDir dir;
    auto options = quick_options();
    options.idle_timeout = milliseconds(400);
    options.overall_timeout = milliseconds(1500);
    auto client = start_app_server(
        fake_codex(dir, {{"on", {{"slow", finished}, {"chatty", endless}}}}), options);
    ASSERT_TRUE(client);

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(app_server_request(*client, "slow", nullptr).value(), "done");
    // The reply is due after about 900 ms; the lower bound of 800 ms proves that the wait really
    // outlasted the idle limit of 400 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(800));

    started = std::chrono::steady_clock::now();
    auto capped = app_server_request(*client, "chatty", nullptr);
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), CodexClientError::timeout());
    // The bounds sit on both sides of the 1500 ms cap: an idle timeout would come too early, and
    // waiting for the whole script would take about 6000 ms.
    EXPECT_GE(elapsed, milliseconds(1400));
    EXPECT_LT(elapsed, milliseconds(2500));
}

TEST(AppServerClient, AChildThatStopsReadingCannotHoldAWrite) {
    TempDir dir;
    auto options = quick_options();
    options.overall_timeout = milliseconds(800);
    auto client = start_app_server(
        fake_codex(dir, {{"on", {{"stall", json::array({{{"sleep_ms", 20000}}})}}}}), options);
    ASSERT_TRUE(client);
    // This request only puts the child to sleep for 20 seconds. Its own timeout is expected and
    // leaves the child running but no longer reading.
    EXPECT_EQ(app_server_request(*client, "stall", nullptr).error(), CodexClientError::timeout());

    // The child sleeps without reading: a request larger than the pipe cannot be written.
    auto started = std::chrono::steady_clock::now();
    auto blocked =
        app_server_request(*client, "thread/read", {{"threadId", std::string(1 << 20, 'x')}});
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), CodexClientError::timeout());
    // Part of the request may already be in the pipe when the write is given up, so a later
    // message would be joined to a broken line. That is why a timeout has to count as breaking the
    // client.
    EXPECT_TRUE(breaks_client(blocked.error().kind));
    // The child sleeps for 20 seconds, so returning within 3 shows that the write gave up by
    // itself and did not wait for the child to read again.
    EXPECT_LT(elapsed, milliseconds(3000));
}

TEST(AppServerClient, DroppingTheClientKillsTheWholeGroup) {
    TempDir dir;
    auto pidfile = dir.path() / "sleeper.pid";
    // The sleeper action stands before the reply to initialize, so the second process is started
    // before the handshake can complete.
    auto codex = fake_codex(
        dir,
        {{"on",
          {{"initialize",
            {{{"spawn_sleeper", pidfile.native()}}, {{"write", R"({"id":$ID,"result":{}})"}}}}}}});
    pid_t child = -1;
    {
        auto client = start_app_server(codex, quick_options());
        ASSERT_TRUE(client);
        // The pid is copied out because the client is destroyed at the end of this block, and the
        // checks below need to name its child afterwards.
        child = client->pid();
    }
    pid_t sleeper = std::stoi(quenfold::testing::read_file(pidfile));
    // The sleeper was started by the child, not by this test, so the test cannot wait for it and
    // has to poll until it is gone.
    EXPECT_TRUE(process_gone(sleeper));
    // Signal 0 still succeeds for a zombie, so a failure here shows that the child had been waited
    // for by the time the client was destroyed.
    EXPECT_NE(::kill(child, 0), 0); // reaped, not a zombie
}

TEST(AppServerClient, FailedHandshakeEndsTheChild) {
    TempDir dir;
    // The handshake is the first request, so the script can write id 1 as a literal. The server's
    // message must come back unchanged as a request error, not wrapped as a launch failure.
    auto codex = fake_codex(
        dir, {{"on", {{"initialize", {{{"write", R"({"id":1,"error":{"message":"nope"}})"}}}}}}});
    auto client = start_app_server(codex, quick_options());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), CodexClientError::request("nope"));
}

TEST(AppServerClient, FirstWorkingCandidateAndJoinedFailures) {
    TempDir dir;
    auto good = fake_codex(dir, json::object(), "good-codex");

    PathList missing;
    for (int i = 0; i < 10; ++i) {
        missing.push_back(dir.path() / ("missing" + std::to_string(i)) / "codex");
    }
    // The tail is passed as a function that holds its own copy of the list, so it can be called
    // after `with` has returned.
    auto with = [&](PathList list, PathList tail) {
        return CodexCandidates(std::move(list), [tail] { return tail; });
    };

    // The only listed path does not exist, so success shows that a failed start moves on to the
    // next candidate and that the tail is tried too.
    auto found = start_first_working_app_server(with({missing[0]}, {good}), quick_options());
    ASSERT_TRUE(found) << found.error().display();

    // With no candidates there is no failure to report, so the result is the not-found error
    // rather than a launch error with an empty list.
    auto none = start_first_working_app_server(with({}, {}), quick_options());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), CodexClientError::not_found());

    auto all_fail = start_first_working_app_server(with(missing, {}), quick_options());
    ASSERT_FALSE(all_fail);
    std::string expected = "none of the discovered Codex executables could start app-server (";
    // Ten candidates fail, but the message names only the first eight, in list order, joined by ";
    // " and with no hint of the other two.
    for (int i = 0; i < 8; ++i) {
        expected += (i ? "; " : "") + missing[static_cast<std::size_t>(i)].native() +
                    ": Could not launch codex app-server: No such file or directory (os error 2)";
    }
    expected += ")";
    EXPECT_EQ(all_fail.error(), CodexClientError::launch(expected));

    // A 400-character failure text keeps its first 320 characters.
    const std::string error_text =
        ": Could not launch codex app-server: No such file or directory (os error 2)";
    // The error text has 75 characters and "/codex" has 6, so the directory is a slash and 318
    // letters. The path is then 325 characters long and the whole text 400.
    std::string long_dir =
        "/" + std::string(400 - error_text.size() - std::string("/codex").size() - 1, 'd');
    fs::path long_path = fs::path(long_dir) / "codex";
    ASSERT_EQ(long_path.native().size() + error_text.size(), 400u);
    auto cut = start_first_working_app_server(with({long_path}, {}), quick_options());
    ASSERT_FALSE(cut);
    // The cut falls right after the slash before "codex": 1 + 318 + 1 makes 320. The ellipsis is
    // added on top of those 320 characters, inside the closing parenthesis.
    EXPECT_EQ(cut.error().detail,
              "none of the discovered Codex executables could start app-server (" +
                  (long_path.native() + error_text).substr(0, 320) + "\u2026)");
}

TEST(AppServerClient, ChatGptAuthIsCheckedAndDecoded) {
    const std::string ns(k_auth_namespace_claim);
    struct Case {
        const char* name;
        json status;
        std::optional<ChatGptAuth> auth;
        std::optional<CodexClientError> error;
    };
    const auto full =
        jwt({{ns, {{"chatgpt_account_id", "acc"}, {"chatgpt_user_id", "usr"}}}, {"sub", "s"}});
    // An empty chatgpt_account_id counts as missing, so account_id is used instead. The namespace
    // holds no user id either, so the top-level sub takes its place.
    const auto fallback =
        jwt({{ns, {{"chatgpt_account_id", ""}, {"account_id", "acc2"}}}, {"sub", "sub-1"}});
    const auto no_account = jwt({{ns, {{"user_id", "u"}}}});
    // These claims would be enough through the same fallbacks as above, so only the padding can
    // make this token fail.
    const std::string padded =
        "h." + base64url(json{{ns, {{"account_id", "a"}}}, {"sub", "s"}}.dump()) + "==";
    // The "api key" and "no method" cases carry a token that is accepted elsewhere, which shows
    // that the method alone decides there. Tokens that cannot be used give an invalid response,
    // while an empty one is reported as missing authentication.
    const std::vector<Case> cases = {
        {"chatgpt",
         {{"authMethod", "chatgpt"}, {"authToken", full}},
         ChatGptAuth{full, "acc", "usr"},
         std::nullopt},
        {"fallbacks to account_id and sub",
         {{"authMethod", "chatgptAuthTokens"}, {"authToken", fallback}},
         ChatGptAuth{fallback, "acc2", "sub-1"},
         std::nullopt},
        {"api key",
         {{"authMethod", "apikey"}, {"authToken", full}},
         std::nullopt,
         CodexClientError::request("Sign in with a ChatGPT account to read profile token usage")},
        {"no method",
         {{"authToken", full}},
         std::nullopt,
         CodexClientError::request("Sign in with a ChatGPT account to read profile token usage")},
        {"empty token",
         {{"authMethod", "chatgpt"}, {"authToken", ""}},
         std::nullopt,
         CodexClientError::request("ChatGPT authentication unavailable")},
        {"padded payload",
         {{"authMethod", "chatgpt"}, {"authToken", padded}},
         std::nullopt,
         CodexClientError::invalid_response()},
        {"no account id",
         {{"authMethod", "chatgpt"}, {"authToken", no_account}},
         std::nullopt,
         CodexClientError::invalid_response()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto log = dir.path() / "log";
        auto codex = fake_codex(
            dir, {{"log", log.native()},
                  {"on",
                   {{"getAuthStatus",
                     {{{"write", R"({"id":$ID,"result":)" + c.status.dump() + "}"}}}}}}});
        auto client = start_app_server(codex, quick_options());
        ASSERT_TRUE(client);
        auto auth = read_chatgpt_auth(*client, true);
        if (c.auth) {
            ASSERT_TRUE(auth) << auth.error().display();
            EXPECT_EQ(auth->access_token, c.auth->access_token);
            EXPECT_EQ(auth->account_id, c.auth->account_id);
            EXPECT_EQ(auth->user_id, c.auth->user_id);
        } else {
            ASSERT_FALSE(auth);
            EXPECT_EQ(auth.error(), *c.error);
        }
        // The last logged line is the request itself. It is checked for failing cases too, since
        // what is sent must not depend on how the answer is judged.
        EXPECT_EQ(
            lines_of(log).back(),
            R"({"id":2,"method":"getAuthStatus","params":{"includeToken":true,"refreshToken":true}})");
    }
}

TEST(Jwt, ClaimsDecodeStrictly) {
    struct Case {
        std::string token;
        std::optional<json> claims;
    };
    // Eleven bytes are three full groups and two bytes over, which encode to 15 characters. One
    // "=" would be the regular padding, and the case that adds it must still be refused.
    const auto payload = base64url(R"({"sub":"x"})"); // 11 bytes: ends in a partial group
    // The payload runs from the first dot to the next one or to the end, so a missing signature or
    // an extra part does not matter. The claims may be any JSON value, such as 42 or an array, but
    // text that does not parse gives no value.
    const std::vector<Case> cases = {
        {"h." + payload + ".sig", json{{"sub", "x"}}},
        {"h." + payload, json{{"sub", "x"}}},
        {"h." + payload + "=", std::nullopt},
        {"h." + base64url("42") + ".s.t", json(42)},
        {"no-dot-at-all", std::nullopt},
        {"h..sig", std::nullopt},
        {"h.e30+.sig", std::nullopt}, // "+" is not in the URL-safe alphabet
        {"h.e31.sig", std::nullopt},  // stray bits in the last character
        {"h." + base64url("{not json") + ".s", std::nullopt},
        {"h." + base64url("[1]") + ".s", json::array({1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(decode_jwt_claims(c.token), c.claims);
    }
}

TEST(CodexClientErrorText, KindsDisplayAndBreakTheClient) {
    struct Case {
        CodexClientError error;
        const char* text;
        bool breaks;
    };
    // Three kinds leave the client usable: not found, no cached rate limits, and a refused
    // request. The others listed here break it. A request error shows its detail with no prefix,
    // so the server's own message reaches the reader as it is.
    const std::vector<Case> cases = {
        {CodexClientError::not_found(),
         "Could not find Codex CLI. Install it with `npm install -g @openai/codex`, restart "
         "Quenfold, "
         "or set CODEX_BINARY to the native codex executable.",
         false},
        {CodexClientError::launch("x"), "Could not launch codex app-server: x", true},
        {CodexClientError::disconnected(), "codex app-server disconnected", true},
        {CodexClientError::timeout(), "Timed out waiting for codex app-server.", true},
        {CodexClientError::invalid_response(), "codex app-server returned an invalid response",
         true},
        {CodexClientError::no_cached_rate_limits(),
         "No cached Codex rate limits were found in the local session history.", false},
        {CodexClientError::request("denied"), "denied", false},
        {CodexClientError::io_errno(EPIPE), "I/O error: Broken pipe (os error 32)", true},
        {CodexClientError::json("bad"), "JSON error: bad", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(breaks_client(c.error.kind), c.breaks) << c.text;
    }
}

} // namespace
