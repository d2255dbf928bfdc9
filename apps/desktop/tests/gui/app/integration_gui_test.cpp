// Basic collection through the whole application: the settings page saves a connection to a
// loopback data endpoint and turns basic collection on for Claude Code, and the hidden main page's
// next cycle exports the usage there as OpenTelemetry metrics. On a private X display.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <quenfold/common/process.hpp>
#include <quenfold/webshell/app.hpp>
#include <quenfold/webshell/testing/gui.hpp>

#include "../gui_support.hpp"
#include "diagnostic_log.hpp"
#include "ui_main.hpp"
#include <quenfold/testing/https_server.hpp>
#include <quenfold/testing/temp_dir.hpp>

namespace qd = quenfold::desktop;
namespace ws = quenfold::webshell;
using nlohmann::json;
using ws::testing::evaluate;
using ws::testing::run_until;
using namespace std::chrono_literals;

namespace {

constexpr const char* k_token = "qf-loopback-token-7";

struct Export {
    std::string token;
    std::string content_type;
    std::string body;
};

// `protoc --decode_raw`: the body's wire structure with its strings, read by a real decoder.
std::string decode_raw(const std::string& body) {
    quenfold::common::ProcessSpec spec;
    spec.argv = {"/usr/bin/protoc", "--decode_raw"};
    spec.stdin_data = body;
    spec.deadline = std::chrono::seconds(30);
    auto out = quenfold::common::run_process(spec);
    if (!out || out->timed_out || !out->status.success()) {
        return "decode failed: " + (out ? out->stderr_data : out.error().message);
    }
    return out->stdout_data;
}

class IntegrationGuiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under the xvfb wrapper";
        m_server.server().Post("/v1/write/otel-metrics", [this](const httplib::Request& request,
                                                                httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_exports.push_back({request.get_header_value("X-Token"),
                                 request.get_header_value("Content-Type"), request.body});
            response.status = 200;
        });
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "CLAUDE_CONFIG_DIR",
              "CODEX_HOME", "QUENFOLD_CLAUDE_STATUS_CACHE", "SSL_CERT_DIR", "https_proxy",
              "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        // A Claude Code with two days of statistics, so there is usage to report.
        qd::testing::install_stats_only_claude(m_dir.path(), R"({"dailyModelTokens": [
            {"date": "2026-03-02", "tokensByModel": {"claude-sonnet": 1000}},
            {"date": "2026-03-10", "tokensByModel": {"claude-sonnet": 800}}]})");
        ::setenv("HOME", m_dir.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_dir.path() / "state").c_str(), 1);
        ::setenv("PATH", "/usr/bin:/bin", 1);
        // The data endpoint's certificate comes from the test's own CA.
        ::setenv("SSL_CERT_FILE", m_server.ca_file().c_str(), 1);
        m_logger = std::make_shared<qd::DiagnosticLogger>(
            qd::resolve_log_location(quenfold::common::Environment::current()));
        auto app = qd::build_desktop_app(m_logger);
        ASSERT_TRUE(app) << app.error();
        m_app.emplace(std::move(*app));
    }

    void TearDown() override {
        ::unsetenv("CLAUDE_BINARY");
        ::unsetenv("SSL_CERT_FILE");
    }

    ws::Window window(const std::string& label) const {
        auto found = m_app->handle().get_window(label);
        EXPECT_TRUE(found) << label;
        return *found;
    }

    // Waits until `script` evaluates to true in the window.
    static bool wait_for(const ws::Window& w, const std::string& script,
                         std::chrono::seconds timeout) {
        return run_until(
            [&] {
                auto value = evaluate(w, script);
                return value && value->is_boolean() && value->get<bool>();
            },
            timeout);
    }

    std::vector<Export> exports() {
        std::lock_guard lock(m_mutex);
        return m_exports;
    }

    std::mutex m_mutex;
    std::vector<Export> m_exports;
    // After what its handler uses, so it stops and waits for the handler before those go.
    quenfold::testing::HttpsServer m_server;
    quenfold::testing::TempDir m_dir;
    std::shared_ptr<qd::DiagnosticLogger> m_logger;
    std::optional<ws::App> m_app;
};

TEST_F(IntegrationGuiTest, SavedConnectionAndBasicSwitchLetTheMainPageExportMetrics) {
    const auto settings = window("settings");
    const auto main = window("main");
    // The settings page has loaded the agents, so the basic switches are drawn.
    ASSERT_TRUE(wait_for(settings,
                         "!!document.querySelector('.collection-switch[data-kind=\"basic\"]"
                         "[data-id=\"claude_code\"]')",
                         30s));
    ASSERT_TRUE(wait_for(main, "document.documentElement.dataset.page === 'main'", 15s));

    evaluate(settings, "window.showQuenfoldSettingsSection('service');"
                       "document.querySelector('#entry-mode [data-mode=\"manual\"]').click();"
                       "document.getElementById('field-endpoint').value = " +
                           json(m_server.base_url()).dump() +
                           ";"
                           "document.getElementById('field-token').value = " +
                           json(k_token).dump() +
                           ";"
                           "document.getElementById('field-user-id').value = 'u-20418';"
                           "document.getElementById('field-user-name').value = 'Lin Wei';"
                           "document.getElementById('save-connection').click(); null");
    const std::string feedback = "document.getElementById('connection-feedback').textContent";
    EXPECT_TRUE(wait_for(settings, feedback + " === 'Connection configuration saved.'", 30s))
        << evaluate(settings, feedback).value_or(json()).dump();
    EXPECT_EQ(evaluate(settings, "document.getElementById('summary-endpoint').textContent + ' ' +"
                                 " document.getElementById('field-token').value"),
              json(m_server.base_url() + " "));

    // Turning on the first agent reports at once; the main page's next cycle reports again once
    // the 55 s between exports have passed.
    evaluate(settings, "document.querySelector('.collection-switch[data-kind=\"basic\"]"
                       "[data-id=\"claude_code\"]').click(); null");
    EXPECT_TRUE(run_until([&] { return exports().size() >= 1; }, 30s));
    EXPECT_TRUE(wait_for(settings,
                         "document.getElementById('basic-status').textContent === "
                         "'Basic collection is active'",
                         30s))
        << evaluate(settings, "document.getElementById('basic-status').textContent")
               .value_or(json())
               .dump();
    ASSERT_TRUE(run_until([&] { return exports().size() >= 2; }, 100s))
        << exports().size() << " exports";

    const auto sent = exports();
    for (const auto& one : sent) {
        EXPECT_EQ(one.token, k_token);
        EXPECT_EQ(one.content_type, "application/x-protobuf");
    }
    const std::string decoded = decode_raw(sent[1].body);
    for (const char* text :
         {"\"quenfold.collector.up\"", "\"claude_code\"", "\"u-20418\"", "\"Lin Wei\""}) {
        EXPECT_NE(decoded.find(text), std::string::npos) << text << "\n" << decoded;
    }
    EXPECT_EQ(decoded.find(k_token), std::string::npos);
}

} // namespace
