#pragma once
// The application as the program builds it, with its real engine fed by fake `codex` and `claude`
// programs under a temporary home, on the private desktop (window manager and tray, and on request
// a compositing manager). Main thread.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <quenfold/common/env.hpp>
#include <quenfold/testing/temp_dir.hpp>
#include <quenfold/webshell/app.hpp>

#include "desktop_session.hpp"
#include "diagnostic_log.hpp"
#include "fake_agents.hpp"
#include "ui_main.hpp"

namespace quenfold::desktop::testing {

class ProgramOnDesktopTest : public ::testing::Test {
  protected:
    explicit ProgramOnDesktopTest(bool compositor) : m_compositor(compositor) {}

    void SetUp() override {
        using namespace std::chrono_literals;
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under the xvfb wrapper";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        ASSERT_TRUE(m_session.start(30s)) << "no window manager or tray";
        if (m_compositor) {
            ASSERT_TRUE(m_session.start_compositor(30s)) << "no compositing manager";
        }
        m_agents.emplace(m_dir.path());
        auto logger = std::make_shared<DiagnosticLogger>(
            resolve_log_location(quenfold::common::Environment::current()));
        auto app = build_desktop_app(logger);
        ASSERT_TRUE(app) << app.error();
        m_app.emplace(std::move(*app));
    }

    webshell::Window window(const std::string& label) const {
        return *m_app->handle().get_window(label);
    }

    quenfold::testing::TempDir m_dir;
    DesktopSession m_session;
    std::optional<FakeAgents> m_agents;
    std::optional<webshell::App> m_app;

  private:
    bool m_compositor;
};

} // namespace quenfold::desktop::testing
