/*
 * Checks the two gates a message from a page passes before it becomes a command: whether the
 * sender's address is the shell's own origin, and whether the text carries the expected token and
 * a usable command. Both tests walk a table of cases, naming the failing one in the output.
 */
#include <gtest/gtest.h>

#include "page_message.hpp"

using namespace quenfold::webshell::detail;
using nlohmann::json;

TEST(PageMessage, OnlyOurOwnOriginCounts) {
    struct Case {
        const char* uri;
        bool own;
    };
    // After the exact, case-sensitive origin the address must end or go on with a slash, question
    // mark or hash. A plain prefix test would also accept a longer host name, a port, or the
    // origin used as the user part before an @ sign.
    const Case cases[] = {
        {"quenfold://localhost", true},
        {"quenfold://localhost/settings.html", true},
        {"quenfold://localhost?x", true},
        {"quenfold://localhost#x", true},
        {"quenfold://localhost.evil.example/", false},
        {"quenfold://localhost@evil.example/", false},
        {"quenfold://localhost:8080/", false},
        {"quenfold://localhostx/", false},
        {"quenfold://local", false},
        {"QUENFOLD://localhost/", false},
        {"https://localhost/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_own_origin(c.uri), c.own) << c.uri;
    }
}

TEST(PageMessage, CallsNeedTheTokenAndATextCommand) {
    constexpr std::string_view k_token = "t0k3n";
    struct Case {
        const char* name;
        std::string text;
        std::string error; // empty: taken
        std::string command;
        json args;
        std::optional<std::vector<std::uint8_t>> raw;
    };
    const std::string foreign(k_foreign_caller_text);
    const std::string malformed(k_malformed_message_text);
    // The token is judged first: text that does not parse, or has no matching token, gets the
    // foreign caller error, and only a message with the right token can be called malformed. A raw
    // array replaces the arguments, which become null. Its elements that are not whole numbers
    // from 0 to 255 turn into 0, so [0,255,-1,"x",1.5] keeps its length of 5. A raw value that is
    // no array is ignored and the arguments stand.
    const std::vector<Case> cases = {
        {"arguments", R"({"cmd":"a","args":{"k":[1]},"token":"t0k3n"})", "", "a", json{{"k", {1}}},
         std::nullopt},
        {"no arguments", R"({"cmd":"a","token":"t0k3n"})", "", "a", json::object(), std::nullopt},
        {"raw bytes", R"({"cmd":"a","raw":[0,255,-1,"x",1.5],"args":{"k":1},"token":"t0k3n"})", "",
         "a", nullptr, std::vector<std::uint8_t>{0, 255, 0, 0, 0}},
        {"raw that is no array", R"({"cmd":"a","raw":"x","args":2,"token":"t0k3n"})", "", "a", 2,
         std::nullopt},
        {"no token", R"({"cmd":"a"})", foreign, "", nullptr, std::nullopt},
        {"another token", R"({"cmd":"a","token":"t0k3"})", foreign, "", nullptr, std::nullopt},
        {"token of another type", R"({"cmd":"a","token":["t0k3n"]})", foreign, "", nullptr,
         std::nullopt},
        {"not an object", R"(["t0k3n"])", foreign, "", nullptr, std::nullopt},
        {"not JSON", R"({"cmd":"a","token":"t0k3n")", foreign, "", nullptr, std::nullopt},
        {"empty", "", foreign, "", nullptr, std::nullopt},
        {"no command", R"({"args":{},"token":"t0k3n"})", malformed, "", nullptr, std::nullopt},
        {"command of another type", R"({"cmd":1,"token":"t0k3n"})", malformed, "", nullptr,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = read_page_message(c.text, k_token);
        // A refused message holds no value, so the loop must go on before the fields are read.
        if (!c.error.empty()) {
            ASSERT_FALSE(message);
            EXPECT_EQ(message.error(), c.error);
            continue;
        }
        ASSERT_TRUE(message) << message.error();
        EXPECT_EQ(message->command, c.command);
        EXPECT_EQ(message->args, c.args);
        EXPECT_EQ(message->raw, c.raw);
    }
}
