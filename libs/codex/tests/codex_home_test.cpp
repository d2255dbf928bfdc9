/*
 * Checks how the Codex home directory is derived from environment variables and how auth.json in
 * it becomes a small account record. The record tests write a file into a temporary home, read it
 * back through read_codex_auth_file and compare the dumped JSON or the error. Two helpers build
 * the input: one makes a token from claims, the other wraps that token and a mode into the file's
 * text. No server is started and the process environment stays untouched.
 */
#include <quenfold/codex/codex_home.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include "scripted_app_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using quenfold::codex::Json;
using namespace quenfold::codex;
using quenfold::codex::testing::base64url;
using quenfold::common::Environment;

namespace {

// Puts the claims in the middle segment of a dot-separated token. With signature false the third
// segment is missing altogether, which the reader has to accept as well.
std::string token_with(const Json& claims, bool signature = true) {
    return "eyJhbGciOiJub25lIn0." + base64url(claims.dump()) + (signature ? ".c2ln" : "");
}

// The mode is JSON and not a string so that a case can pass a number. Null leaves the auth_mode
// key out.
std::string auth_file(const Json& mode, const std::string& id_token) {
    Json doc = {{"tokens", {{"id_token", id_token}}}};
    if (!mode.is_null()) {
        doc["auth_mode"] = mode;
    }
    return doc.dump();
}

} // namespace

TEST(CodexHome, ResolvedFromTheEnvironment) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> vars;
        std::optional<std::string> expected;
    };
    // An empty CODEX_HOME counts as unset, while a filled one is used as it stands, trailing slash
    // included. An empty HOME still wins over USERPROFILE and yields the relative path ".codex".
    const Case cases[] = {
        {{{"CODEX_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.codex"},
        {{{"CODEX_HOME", "/srv/codex"}, {"HOME", "/home/u"}}, "/srv/codex"},
        {{{"CODEX_HOME", "/srv/codex/"}}, "/srv/codex/"},
        {{{"HOME", ""}, {"USERPROFILE", "/u"}}, ".codex"},
        {{{"HOME", "/home/u/"}}, "/home/u/.codex"},
        {{{"USERPROFILE", "/u"}}, "/u/.codex"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        Environment env;
        for (const auto& [name, value] : c.vars) {
            env.set(name, value);
        }
        auto home = codex_home_dir(env);
        ASSERT_EQ(home.has_value(), c.expected.has_value());
        if (home) {
            EXPECT_EQ(home->string(), *c.expected);
        }
    }
}

TEST(CodexHome, AuthModeAndClaims) {
    const Json claims = {
        {"email", " me@example.com "},
        {"https://api.openai.com/auth", {{"chatgpt_plan_type", "Pro"}}},
    };
    struct Case {
        Json mode;
        std::string token;
        const char* expected_account;
    };
    // The mode is matched without regard to case, and API_KEY and ApiKey both give "api". Spaces
    // are not trimmed, so " api" falls back to "codex", as do a number and a missing mode. An
    // email keeps its outer spaces, but a blank email or an empty plan is left out.
    const Case cases[] = {
        {"API_KEY", token_with(claims),
         R"({"email":" me@example.com ","planType":"Pro","type":"api"})"},
        {"ApiKey", "", R"({"type":"api"})"},
        {" api", "", R"({"type":"codex"})"},
        {"ChatGPT", token_with(claims, false),
         R"({"email":" me@example.com ","planType":"Pro","type":"chatgpt"})"},
        {5, "", R"({"type":"codex"})"},
        {nullptr, "", R"({"type":"codex"})"},
        // Padding in the payload segment: no claims at all.
        {"chatgpt", "eyJhbGciOiJub25lIn0." + base64url(claims.dump()) + "=.c2ln",
         R"({"type":"chatgpt"})"},
        {"chatgpt",
         token_with(
             {{"email", "   "}, {"https://api.openai.com/auth", {{"chatgpt_plan_type", ""}}}}),
         R"({"type":"chatgpt"})"},
    };
    for (const auto& c : cases) {
        quenfold::testing::TempDir home;
        const char* expected = c.expected_account;
        home.write_file("auth.json", auth_file(c.mode, c.token));
        auto record = read_codex_auth_file(home.path());
        ASSERT_TRUE(record.has_value()) << c.mode.dump();
        // Comparing the dumped text also fixes the key order and shows that absent claims leave no
        // null entries behind.
        EXPECT_EQ(record->dump(),
                  std::string(R"({"account":)") + expected + R"(,"source":"local_auth"})")
            << c.mode.dump();
    }
}

TEST(CodexHome, AuthFileFailuresAndOddDocuments) {
    quenfold::testing::TempDir home;
    auto missing = read_codex_auth_file(home.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");

    home.write_file("auth.json", "{not json");
    auto broken = read_codex_auth_file(home.path());
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, CodexClientErrorKind::Json);
    EXPECT_EQ(broken.error().display().rfind("JSON error: ", 0), 0u);

    home.write_file("auth.json", R"([{"auth_mode":"chatgpt"}])");
    // An array is valid JSON but has no auth_mode of its own. The one inside its element is
    // ignored and the default type is reported.
    EXPECT_EQ(read_codex_auth_file(home.path())->dump(),
              R"({"account":{"type":"codex"},"source":"local_auth"})");

    // Exactly 1 MiB is read; one byte more is refused without reading.
    std::string body = R"({"auth_mode":"chatgpt"})";
    // Trailing spaces are legal JSON, so the padding changes the size alone: 23 bytes of text plus
    // 1048553 spaces make 1048576.
    body += std::string(1024 * 1024 - body.size(), ' ');
    home.write_file("auth.json", body);
    EXPECT_TRUE(read_codex_auth_file(home.path()).has_value());
    home.write_file("auth.json", body + " ");
    auto large = read_codex_auth_file(home.path());
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().kind, CodexClientErrorKind::InvalidResponse);

    // Without a home directory the result is an error, not a guess at some default path.
    EXPECT_FALSE(read_codex_auth_file(std::nullopt).has_value());
}
