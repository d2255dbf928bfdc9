/*
 * Stands in for providers and the status line in the engine tests, and runs requests through the
 * real dispatcher. A test sets the answers, sends a request with the helper at the end, and
 * compares both the reply text and the fake's record of calls. Three snapshot operations share one
 * answer, so the record is what tells them apart.
 */
#pragma once

#include "quenfold/engine/engine.hpp"

#include <quenfold/common/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace quenfold::engine::test {

// A provider that records every call and answers what the test set up.
struct FakeProvider : UsageProvider {
    // Returned anew on each call, so a test can change availability after registration.
    ProviderDescriptor desc;
    std::function<ProviderResult<ProviderSnapshot>(const std::string&)> answer;
    bool connected = false;
    std::vector<std::string> calls; // "snapshot:default", "raw:threads.list:{...}", ...

    explicit FakeProvider(std::string id, bool available = true) {
        desc.id = id;
        desc.display_name = id;
        desc.available = available;
        desc.capabilities = {"usage.quotas"};
        desc.instances = {{"default", "Default", available, std::nullopt}};
        // Captures the id by copy because the function outlives the constructor. It echoes the
        // instance, so a reply reveals which one the engine asked for, and it sets no token usage,
        // which makes a history request unsupported by default.
        answer = [id](const std::string& instance) -> ProviderResult<ProviderSnapshot> {
            ProviderSnapshot s;
            s.provider_id = id;
            s.instance_id = instance;
            s.display_name = id;
            s.collected_at = 1;
            return s;
        };
    }

    ProviderDescriptor descriptor() override {
        calls.push_back("descriptor");
        return desc;
    }
    ProviderResult<ProviderSnapshot> snapshot(const std::string& instance) override {
        calls.push_back("snapshot:" + instance);
        return answer(instance);
    }
    ProviderResult<ProviderSnapshot> refresh(const std::string& instance) override {
        calls.push_back("refresh:" + instance);
        return answer(instance);
    }
    ProviderResult<ProviderSnapshot> cached_snapshot(const std::string& instance) override {
        calls.push_back("cached:" + instance);
        return answer(instance);
    }
    int discovery_resets = 0;
    // Not owned; null stands for a provider without a status line.
    StatusLineIntegration* integration = nullptr;

    // This and the next two overrides leave no entry in calls, so tests that compare the record
    // need not account for them.
    bool is_connected() override { return connected; }
    void reset_discovery() override { ++discovery_resets; }
    StatusLineIntegration* status_line() override { return integration; }
    ProviderResult<Json> raw_request(const std::string& method, Json params) override {
        calls.push_back("raw:" + method + ":" + params.dump());
        return Json{{"method", method}, {"params", params}};
    }
};

// A status-line integration whose operations the test sets.
struct FakeStatusLine : StatusLineIntegration {
    // A test must set each operation it triggers, since calling an empty std::function throws
    // std::bad_function_call.
    std::function<ProviderResult<Json>()> on_status;
    std::function<ProviderResult<Json>(const std::filesystem::path&)> on_install;
    std::function<ProviderResult<Json>()> on_uninstall;
    std::function<ProviderResult<Json>(const std::filesystem::path&)> on_ensure;

    ProviderResult<Json> status() override { return on_status(); }
    ProviderResult<Json> install(const std::filesystem::path& executable) override {
        return on_install(executable);
    }
    ProviderResult<Json> uninstall() override { return on_uninstall(); }
    ProviderResult<Json> ensure(const std::filesystem::path& executable) override {
        return on_ensure(executable);
    }
};

// Dispatches one request and gives the response as one compact line ("error <code>: <message>"
// for a failure), so a case can assert the exact bytes of a reply.
inline std::string call(UsageEngine& engine, const std::string& method, Json params = nullptr) {
    auto response = dispatch_engine_request(engine, {7, method, std::move(params)});
    // These three checks run for each request sent through here: the id comes back unchanged,
    // exactly one of result and error is set, and shutdown is requested for that one method name
    // alone.
    EXPECT_EQ(response.id, 7u);
    EXPECT_NE(response.result.has_value(), response.error.has_value());
    EXPECT_EQ(response.shutdown_requested, method == "shutdown");
    if (response.error) {
        return "error " + response.error->code + ": " + response.error->message;
    }
    return quenfold::common::dump_compact(*response.result);
}

} // namespace quenfold::engine::test
