/*
 * Drives the GLib main loop for tests and makes WebKit's asynchronous script evaluation look
 * synchronous. evaluate starts a script and iterates the loop through run_until, until
 * on_evaluated has filled the Pending record they share or the time is up.
 */
#include "quenfold/webshell/testing/gui.hpp"

#include <memory>

#include "core.hpp"

namespace quenfold::webshell::testing {

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Asks once more, since the condition may have come true after the last check.
            return done();
        }
        // The iteration does not block, so the deadline is looked at regularly. The 2 ms sleep
        // applies when nothing was dispatched and keeps the wait from spinning.
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(2000);
        }
    }
    return true;
}

void run_for(std::chrono::milliseconds duration) {
    run_until([] { return false; }, duration);
}

namespace {

// Owned jointly by evaluate and the callback: after a timeout evaluate returns first, and a late
// callback must still have somewhere to write.
struct Pending {
    bool finished = false;
    std::optional<nlohmann::json> value;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) {
        if (gchar* json = jsc_value_to_json(value, 0)) {
            (*pending)->value = nlohmann::json::parse(json, nullptr, false);
            g_free(json);
        } else {
            (*pending)->value = nlohmann::json(nullptr);
        }
        g_object_unref(value);
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    (*pending)->finished = true;
    // Frees the callback's own share, which evaluate allocated for it.
    delete pending;
}

} // namespace

std::optional<nlohmann::json> evaluate(const Window& window, const std::string& script,
                                       std::chrono::milliseconds timeout) {
    auto* webview = window.core()->webview;
    if (webview == nullptr) {
        return std::nullopt;
    }
    auto pending = std::make_shared<Pending>();
    webkit_web_view_evaluate_javascript(webview, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_evaluated,
                                        new std::shared_ptr<Pending>(pending));
    run_until([&] { return pending->finished; }, timeout);
    // Still empty after a timeout, because nothing has written to it.
    return pending->value;
}

} // namespace quenfold::webshell::testing
