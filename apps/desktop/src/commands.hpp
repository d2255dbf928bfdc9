#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "ipc_args.hpp"

namespace quenfold::desktop {

inline constexpr std::string_view k_desktop_app_version = "0.1.13";
inline constexpr std::string_view k_desktop_build_number = "202609100252";

// The fixed records of `platform_capabilities` and `desktop_app_info`, members in their order.
nlohmann::ordered_json platform_capabilities();
nlohmann::ordered_json desktop_app_info();

// Main thread. Answers the at-once commands before returning and starts the later ones on the
// blocking pool. False for a name that is not in the table: the shell then rejects the call.
bool dispatch_ipc_command(const CommandHost& host, const CommandCall& call, const Replier& reply);

} // namespace quenfold::desktop
