// An engine request line as pages and the command-line tool send it, through
// the dispatcher of an engine without providers.

#include <quenfold/common/json.hpp>
#include <quenfold/engine/engine.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static engine::UsageEngine usage_engine = [] {
        engine::EngineServices services;
        // Any notification goes to a closed loopback port and fails at once.
        common::Environment env;
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy"}) {
            env.set(name, "http://127.0.0.1:9");
        }
        services.notifier.env = env;
        services.notifier.timeout = std::chrono::milliseconds(200);
        return engine::UsageEngine(std::move(services));
    }();
    auto parsed = common::parse_json(fuzz::as_text(data, size));
    if (!parsed || !parsed->is_object()) {
        return 0;
    }
    auto method = common::get_string(*parsed, "method");
    if (!method) {
        return 0;
    }
    const auto* params = common::get_member(*parsed, "params");
    auto response = engine::dispatch_engine_request(
        usage_engine, {1, *method, params != nullptr ? *params : common::Json(nullptr)});
    if (response.result.has_value() == response.error.has_value()) {
        std::abort();
    }
    if (response.result) {
        (void)common::dump_compact(*response.result);
    }
    return 0;
}
