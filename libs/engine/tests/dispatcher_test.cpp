/*
 * Drives the engine through its request dispatcher with fake providers and compares each reply as
 * exact text. The fixture wires the fakes, a status line and an executable lookup into one engine,
 * and the tests then read the fakes' call records to see what the engine did behind the reply.
 * State lives in the engine, so within a test the order of requests can matter. Error replies are
 * checked for both code and message, since clients see both.
 */
#include "fake_provider.hpp"

#include <quenfold/common/json.hpp>
#include <quenfold/testing/build.hpp>
#include <quenfold/version.hpp>

#include <gtest/gtest.h>

namespace qe = quenfold::engine;
using qe::Json;
using qe::test::call;
using qe::test::FakeProvider;

namespace {

// Keeps its own pointers to two of the three registered fakes, so a test can change their answers
// or read their records after the engine has taken them.
struct Fixture {
    std::shared_ptr<FakeProvider> codex = std::make_shared<FakeProvider>("codex");
    std::shared_ptr<FakeProvider> claude = std::make_shared<FakeProvider>("claude_code");
    // The claude fake holds a plain pointer to this member, so it has to live in the fixture for
    // as long as the engine is used.
    qe::test::FakeStatusLine status_line;
    std::vector<std::string> hook_calls;
    qe::UsageEngine engine;

    explicit Fixture(bool with_status_line = true) {
        qe::EngineServices services;
        services.executable_path = [] {
            return quenfold::common::Result<std::filesystem::path, std::string>("/opt/q/quenfold");
        };
        if (with_status_line) {
            // Logs the operation, then reports installed as false for uninstall and true for the
            // rest, which lets a reply show which hook ran. It is captured by value below because
            // this local is gone once the constructor returns.
            auto status = [this](std::string what) -> qe::ProviderResult<Json> {
                hook_calls.push_back(what);
                return Json{{"installed", what != "uninstall"}};
            };
            status_line.on_status = [status] {
                return status("status");
            };
            status_line.on_install = [status](const std::filesystem::path& p) {
                return status("install " + p.string());
            };
            status_line.on_uninstall = [status] {
                return status("uninstall");
            };
            // Logs the attempt and then fails, so a test that expects initialize to succeed also
            // proves that this failure is not passed on to the client.
            status_line.on_ensure =
                [this](const std::filesystem::path& p) -> qe::ProviderResult<Json> {
                hook_calls.push_back("ensure " + p.string());
                return tl::unexpected(qe::ProviderError::operation("disk full"));
            };
            claude->integration = &status_line;
        }
        engine = qe::UsageEngine(std::move(services));
        // Registration order must not matter.
        EXPECT_TRUE(engine.register_provider(std::make_shared<FakeProvider>("workbuddy", false)));
        EXPECT_TRUE(engine.register_provider(codex));
        EXPECT_TRUE(engine.register_provider(claude));
        // Registration itself asks a provider for its descriptor. Dropping that entry lets tests
        // compare the record with just the calls their own requests caused.
        codex->calls.clear();
        claude->calls.clear();
    }
    // The hooks capture this and the claude fake points at status_line, so a copy would go on
    // using the first fixture's members.
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
};

// Keys stand in alphabetical order, as the replies are written. The architecture and engine
// version come from the build, but the platform is fixed, so tests that use this text pass where
// the engine reports linux.
const std::string k_initialize_result =
    R"({"architecture":")" + std::string(quenfold::testing::k_build_architecture) +
    R"(","capabilities":["usage.refresh","account.read",)"
    R"("account.usage.read","threads.list","threads.read","codex.raw","providers.list",)"
    R"("snapshots.refresh","snapshots.read","usage.history","claude.statusline.status",)"
    R"("claude.statusline.install","claude.statusline.uninstall","notifications.send",)"
    R"("shutdown"],"engineVersion":")" +
    std::string(quenfold::k_engine_version) +
    R"(","minimumProtocolVersion":1,"platform":"linux","protocolVersion":1})";

} // namespace

// The cases share one engine and depend on their order. Health says starting until an initialize
// succeeds, and stays ready after a later initialize with protocol 3 is refused and after
// shutdown.
TEST(Dispatcher, InitializeParamsAndHealthFollowTheInitialisedFlag) {
    Fixture f;
    f.codex->connected = true;
    const char* starting = R"({"codexConnected":true,"protocolVersion":1,"status":"starting"})";
    const char* ready = R"({"codexConnected":true,"protocolVersion":1,"status":"ready"})";
    struct Case {
        const char* method;
        Json params;
        std::string expected;
    };
    // Params may be an object or an array of fields in order: [1] sets protocolVersion and leaves
    // the other two out, [] lacks the required first field, and four elements are one too many. An
    // unknown key such as x is ignored, and health accepts params of whatever shape is tried here.
    const Case cases[] = {
        {"health", Json::array({1, 2}), starting},
        {"initialize",
         {{"protocolVersion", 2}},
         "error incompatible_protocol: Protocol 2 is unsupported; engine supports 1 through 1"},
        {"health", nullptr, starting},
        {"initialize", Json::object(), "error invalid_params: missing field `protocolVersion`"},
        {"initialize", nullptr,
         "error invalid_params: invalid type: null, expected struct InitializeParams"},
        {"initialize", "1",
         "error invalid_params: invalid type: string \"1\", expected struct InitializeParams"},
        {"initialize",
         {{"protocolVersion", 1}, {"clientName", 5}},
         "error invalid_params: invalid type: integer `5`, expected a string"},
        {"initialize",
         {{"protocolVersion", -1}},
         "error invalid_params: invalid value: integer `-1`, expected u32"},
        {"initialize", Json::array(),
         "error invalid_params: invalid length 0, expected struct InitializeParams with 3 "
         "elements"},
        {"initialize", Json::array({1, "a", "b", "c"}),
         "error invalid_params: invalid length 4, expected fewer elements in array"},
        {"health", nullptr, starting},
        {"initialize", Json::array({1}), k_initialize_result},
        {"health", nullptr, ready},
        {"initialize",
         {{"protocolVersion", 1}, {"clientName", "tray"}, {"x", nullptr}},
         k_initialize_result},
        {"initialize",
         {{"protocolVersion", 3}},
         "error incompatible_protocol: Protocol 3 is unsupported; engine supports 1 through 1"},
        {"health", nullptr, ready},
        {"shutdown", Json::array(), R"({"accepted":true})"},
        {"health", nullptr, ready},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(f.engine, c.method, c.params), c.expected)
            << c.method << " " << c.params.dump();
    }
}

// An engine with no providers still answers health; a missing codex counts as not connected and is
// not an error.
TEST(Dispatcher, HealthWithoutCodexIsDisconnected) {
    qe::UsageEngine engine;
    EXPECT_EQ(call(engine, "health"),
              R"({"codexConnected":false,"protocolVersion":1,"status":"starting"})");
}

// Near misses must fail: other letter case, spaces on either side, an empty name, a longer name
// and a bare prefix. The message repeats the name unchanged, so "health " keeps its space.
TEST(Dispatcher, MethodNamesMatchExactly) {
    Fixture f;
    for (const char* name : {"Health", " health", "health ", "", "providers.list.x", "snapshots"}) {
        EXPECT_EQ(call(f.engine, name, Json::object()),
                  std::string("error method_not_found: Unsupported engine method: ") + name);
    }
}

TEST(Dispatcher, InitializeEnsuresTheStatusLineOnlyWhenClaudeCodeIsAvailable) {
    Fixture f;
    EXPECT_EQ(call(f.engine, "initialize", {{"protocolVersion", 1}}), k_initialize_result);
    // The hook was reached with the executable path from the services, and it failed with "disk
    // full", yet the reply above is the plain success.
    EXPECT_EQ(f.hook_calls, std::vector<std::string>{"ensure /opt/q/quenfold"});

    Fixture unavailable;
    // Changed after registration, so this also shows that initialize asks for the descriptor again
    // and does not rely on the one seen when the provider was registered.
    unavailable.claude->desc.available = false;
    EXPECT_EQ(call(unavailable.engine, "initialize", {{"protocolVersion", 1}}),
              k_initialize_result);
    EXPECT_TRUE(unavailable.hook_calls.empty());

    // A failing executable lookup is swallowed too.
    Fixture no_path;
    // The tl::unexpect tag selects the error side. Without it the string would become a path
    // value, as it does in the fixture's own lookup.
    no_path.engine.services().executable_path = [] {
        return quenfold::common::Result<std::filesystem::path, std::string>(
            tl::unexpect, "No such file or directory (os error 2)");
    };
    EXPECT_EQ(call(no_path.engine, "initialize", {{"protocolVersion", 1}}), k_initialize_result);
    EXPECT_TRUE(no_path.hook_calls.empty());
}

// The fixture registers the providers in the reverse of id order, yet claude_code comes first in
// the reply. Unavailable providers are listed too, with available set to false.
TEST(Dispatcher, ProvidersListIsInIdOrderAndResetsDiscoveryOnlyOnLiteralTrue) {
    Fixture f;
    const std::string expected =
        R"({"providers":[{"available":true,"capabilities":["usage.quotas"],"displayName":)"
        R"("claude_code","id":"claude_code","instances":[{"available":true,"displayName":)"
        R"("Default","id":"default"}]},{"available":true,"capabilities":["usage.quotas"],)"
        R"("displayName":"codex","id":"codex","instances":[{"available":true,"displayName":)"
        R"("Default","id":"default"}]},{"available":false,"capabilities":["usage.quotas"],)"
        R"("displayName":"workbuddy","id":"workbuddy","instances":[{"available":false,)"
        R"("displayName":"Default","id":"default"}]}]})";
    // None of these is an object whose refreshDiscovery is the boolean true. The string, the
    // number 1 and the array form are ignored without an error, unlike the strict decoding of
    // initialize params.
    for (const Json& ignored :
         {Json(nullptr), Json{{"refreshDiscovery", "true"}}, Json{{"refreshDiscovery", false}},
          Json{{"refreshDiscovery", 1}}, Json::array({true}), Json::object()}) {
        EXPECT_EQ(call(f.engine, "providers.list", ignored), expected);
    }
    EXPECT_EQ(f.codex->discovery_resets, 0);
    EXPECT_EQ(call(f.engine, "providers.list", {{"refreshDiscovery", true}}), expected);
    // Every provider forgets its discovery before the listing.
    EXPECT_EQ(f.codex->discovery_resets, 1);
    EXPECT_EQ(f.claude->discovery_resets, 1);
}

// The fake's raw_request sends back the method and params it was given, so the reply shows exactly
// what the dispatcher handed over.
TEST(Dispatcher, CodexMethodsGoToTheCodexRawRequest) {
    Fixture f;
    // usage.refresh drops its params, so {"x":1} arrives as null. The methods in the loop below
    // pass theirs through.
    EXPECT_EQ(call(f.engine, "usage.refresh", {{"x", 1}}),
              R"({"method":"usage.refresh","params":null})");
    EXPECT_EQ(call(f.engine, "usage.refresh"), R"({"method":"usage.refresh","params":null})");
    for (const char* method :
         {"account.read", "account.usage.read", "threads.list", "threads.read", "codex.raw"}) {
        EXPECT_EQ(call(f.engine, method, {{"threadId", "t1"}}),
                  std::string(R"({"method":")") + method + R"(","params":{"threadId":"t1"}})");
    }
    EXPECT_TRUE(f.claude->calls.empty());

    qe::UsageEngine without_codex;
    EXPECT_EQ(call(without_codex, "threads.read", {{"threadId", "t1"}}),
              "error provider_not_found: provider codex is not registered");
}

TEST(Dispatcher, CodexRawErrorsUseTheKindsCode) {
    // Overrides just the raw request, so registration and lookup work as usual and the error can
    // come from nowhere but the provider.
    struct Refusing : FakeProvider {
        Refusing() : FakeProvider("codex") {}
        qe::ProviderResult<Json> raw_request(const std::string& method, Json) override {
            return tl::unexpected(qe::ProviderError::capability_unsupported(method));
        }
    };
    qe::UsageEngine engine;
    ASSERT_TRUE(engine.register_provider(std::make_shared<Refusing>()));
    EXPECT_EQ(call(engine, "codex.raw", Json::object()),
              "error capability_unsupported: provider capability is not supported: codex.raw");
}

// Status is given an array and install a number. Neither is rejected, because these methods do not
// decode their params.
TEST(Dispatcher, StatusLineMethodsCallTheHooksAndIgnoreParams) {
    Fixture f;
    EXPECT_EQ(call(f.engine, "claude.statusline.status", Json::array({1})),
              R"({"installed":true})");
    EXPECT_EQ(call(f.engine, "claude.statusline.install", 5), R"({"installed":true})");
    EXPECT_EQ(call(f.engine, "claude.statusline.uninstall"), R"({"installed":false})");
    EXPECT_EQ(f.hook_calls,
              (std::vector<std::string>{"status", "install /opt/q/quenfold", "uninstall"}));

    // The services are replaced on a live engine. Install looks up the path before it calls the
    // hook, so the failure becomes a provider_error and the call count stays at 3.
    f.engine.services().executable_path = [] {
        return quenfold::common::Result<std::filesystem::path, std::string>(
            tl::unexpect, "No such file or directory (os error 2)");
    };
    EXPECT_EQ(call(f.engine, "claude.statusline.install"),
              "error provider_error: No such file or directory (os error 2)");
    EXPECT_EQ(f.hook_calls.size(), 3u);

    f.status_line.on_status = []() -> qe::ProviderResult<Json> {
        return tl::unexpected(
            qe::ProviderError::unavailable("Claude configuration directory was not found"));
    };
    EXPECT_EQ(call(f.engine, "claude.statusline.status"),
              "error provider_unavailable: provider is unavailable: Claude configuration "
              "directory was not found");

    // Here claude_code is registered but has no integration. Clients get the same not-found error
    // as for a provider that was never registered.
    Fixture missing(false);
    for (const char* method :
         {"claude.statusline.status", "claude.statusline.install", "claude.statusline.uninstall"}) {
        EXPECT_EQ(call(missing.engine, method),
                  "error provider_not_found: provider claude_code is not registered");
    }
}

// Each case stops at decoding or at the URL check, so the test needs no server.
TEST(Dispatcher, NotificationParamsAreCheckedBeforeSending) {
    Fixture f;
    struct Case {
        Json params;
        const char* expected;
    };
    // In array form the order is URL, signing flag, secret, text. The one-element array reports
    // length 3 because the two middle fields have defaults and text, at index 3, is the first
    // required one missing. A secret may be left out, but an explicit null is a type error.
    const Case cases[] = {
        {nullptr, "error invalid_params: invalid type: null, expected struct "
                  "SendNotificationParams"},
        {{{"text", "hi"}}, "error invalid_params: missing field `webhookUrl`"},
        {{{"webhookUrl", "https://x.invalid/"}}, "error invalid_params: missing field `text`"},
        {Json::array({"https://x.invalid/"}),
         "error invalid_params: invalid length 3, expected struct SendNotificationParams with 4 "
         "elements"},
        {{{"webhookUrl", "https://x.invalid/"}, {"text", "hi"}, {"signingSecret", nullptr}},
         "error invalid_params: invalid type: null, expected a string"},
        {{{"webhookUrl", "   "}, {"text", "hi"}},
         "error notification_error: Webhook URL is empty."},
        {Json::array({"http://127.0.0.1/hook", true, "", "hi"}),
         "error notification_error: Webhook URL must be a valid HTTPS URL."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(f.engine, "notifications.send", c.params), c.expected) << c.params.dump();
    }
}

// A refused duplicate must leave the first provider in place, which the pointer comparison proves.
TEST(Registry, DuplicateIdsAreRefusedAndLookupsAreExact) {
    qe::UsageEngine engine;
    auto first = std::make_shared<FakeProvider>("codex");
    ASSERT_TRUE(engine.register_provider(first));
    auto again = engine.register_provider(std::make_shared<FakeProvider>("codex"));
    ASSERT_FALSE(again);
    EXPECT_EQ(qe::debug_provider_error(again.error()), "DuplicateProvider(\"codex\")");
    EXPECT_EQ(engine.find("codex"), first.get());

    for (const char* id : {"Codex", "claude", "codex ", ""}) {
        auto reply = engine.snapshot(id, "default");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), qe::ProviderError::not_found(id));
        EXPECT_FALSE(engine.raw_request(id, "threads.list", Json::object()));
    }
    // The single entry comes from registration, so neither the refused duplicate nor the failed
    // lookups reached this provider.
    EXPECT_EQ(first->calls, std::vector<std::string>{"descriptor"});
}
