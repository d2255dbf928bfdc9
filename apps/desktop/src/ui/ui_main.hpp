#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include <quenfold/webshell/app.hpp>

#include "diagnostic_log.hpp"

namespace quenfold::desktop {

// Builds the application as the program runs it: the managed states around `logger`, the
// command handler, the setup step, the window events and the built-in context, with its
// windows created and set up. Main thread. The text of the first failure otherwise.
[[nodiscard]] tl::expected<webshell::App, std::string>
build_desktop_app(const std::shared_ptr<DiagnosticLogger>& logger);

} // namespace quenfold::desktop
