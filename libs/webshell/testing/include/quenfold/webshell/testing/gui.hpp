#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quenfold/webshell/window.hpp"

namespace quenfold::webshell::testing {

// Iterates the default main context until done() is true or the timeout passes, so a hang
// fails fast instead of blocking the test. Returns done(). Main thread only.
bool run_until(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Iterates the default main context for the given time.
void run_for(std::chrono::milliseconds duration);

// Evaluates a script in the window's page and returns its completion value as JSON; none when
// the script throws, its value cannot be written as JSON, or the timeout passes. A promise is
// not awaited: store an async result in a global and poll it with run_until. Main thread only.
std::optional<nlohmann::json>
evaluate(const Window& window, const std::string& script,
         std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace quenfold::webshell::testing
