#pragma once

#include "quenfold/context/web_assets.hpp"
#include "quenfold/version.hpp"

#include <quenfold/webshell/types.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenfold::context {

inline constexpr std::string_view k_identifier = "com.brevane.quenfold";
inline constexpr std::string_view k_product_name = "Quenfold";
inline constexpr std::string_view k_version = k_app_version;
inline constexpr std::string_view k_package_name = "quenfold-desktop";
inline constexpr std::string_view k_content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nothing for any other text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Which of the shell's own features the pages may use. The application's own commands are
// outside it: every page may invoke them.
struct Capability {
    // Exact window labels; no wildcards.
    std::vector<std::string> windows;
    // Only content served from the asset table; no remote origin is granted anything.
    bool local_only = true;
    // The granted permission sets: the shell's read-only and listening defaults. No
    // window-changing and no launch-at-login command is among them.
    std::vector<std::string> permissions;

    bool grants_window(std::string_view label) const;
};

struct RgbaImage {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The fixed configuration the window shell is built from. Immutable once built; readable from
// any thread.
struct ApplicationContext {
    std::string identifier;
    std::string product_name;
    std::string version;
    // Every window of the application, as the window shell creates it. Sizes are logical
    // pixels; none is visible until the program shows it.
    std::vector<webshell::WindowConfig> windows;
    std::string content_security_policy;
    PackageInfo package;
    RgbaImage default_window_icon;
    std::shared_ptr<const WebAssetTable> assets;
    // Injected at the start of every page after the shell's bridge, before the page's own
    // scripts. None: the bridge gives the pages all they use, and launch at login goes through
    // the application's own commands.
    std::vector<std::string> global_scripts;
    Capability capability;

    // The window with exactly this label, or null.
    const webshell::WindowConfig* window(std::string_view label) const;

    // Serves one request of the application's origin from the asset table.
    AssetResponse serve(std::string_view request_path) const;
};

// Builds the context around the asset table. `shell_scripts` are the scripts the window shell
// itself places in every page (its bridge); their hashes, then those of the global scripts, are
// admitted by every page's script-src. Throws only on a programming error in the fixed data.
ApplicationContext build_application_context(WebAssetTable assets,
                                             std::span<const std::string_view> shell_scripts = {});

} // namespace quenfold::context
