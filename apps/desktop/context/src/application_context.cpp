/*
 * Assembles the application's fixed configuration and answers lookups on it. The builder copies
 * the constants, makes the window table, parses the version, hashes the scripts and then turns the
 * asset table into shared const data. The hashes have to be set before that last step, because the
 * table cannot be changed through the context afterwards. Page requests pass through serve to
 * serve_asset together with the stored policy. A malformed version or an icon of the wrong size
 * ends the build with std::logic_error.
 */
#include "quenfold/context/application_context.hpp"

#include "embedded_data.hpp"

#include <charconv>
#include <stdexcept>

namespace quenfold::context {

namespace {

constexpr std::uint32_t k_icon_size = 32;

// Takes plain decimal digits only, and the whole text has to be used up: "0" and "13" pass, while
// "", "01" and "+1" do not.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    // No leading zeros, as semantic versions require.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops without an error at the first character that is no digit, so "3.4" would
    // pass as 3 if end were not compared. A value beyond 64 bits is reported through error.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Checks a dot-separated list in which every identifier must be non-empty and made of ASCII
// letters, digits and hyphens.
bool valid_identifiers(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::size_t start = 0;
    // The bound includes text.size() so that a trailing dot is caught: for "a." the second round
    // starts at 2, finds an empty identifier and fails. For "a" start becomes 2, past the size of
    // 1, and the loop ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        if (end == start) {
            return false;
        }
        for (char c : text.substr(start, end - start)) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                            (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

// What is not set here (position, maximum size, theme, developer tools, user agent, parent,
// background colour, proxy, data store) is left to the shell's defaults.
webshell::WindowConfig window(std::string label, std::string url, std::string title, double width,
                              double height) {
    webshell::WindowConfig config;
    config.label = std::move(label);
    config.url = std::move(url);
    config.title = std::move(title);
    config.width = width;
    config.height = height;
    // The program shows each window when it is wanted.
    config.visible = false;
    return config;
}

std::vector<webshell::WindowConfig> window_table() {
    std::vector<webshell::WindowConfig> windows;

    auto main = window("main", "index.html", std::string(k_product_name), 1, 1);
    main.resizable = false;
    main.decorations = false;
    main.skip_taskbar = true;
    windows.push_back(std::move(main));

    auto tray = window("tray-panel", "tray.html", std::string(k_product_name), 390, 320);
    tray.resizable = false;
    tray.decorations = false;
    tray.transparent = true;
    tray.always_on_top = true;
    tray.skip_taskbar = true;
    windows.push_back(std::move(tray));

    auto history = window("token-history", "history.html", "Token History", 820, 760);
    history.min_width = 760;
    history.min_height = 720;
    history.center = true;
    history.decorations = false;
    history.transparent = true;
    windows.push_back(std::move(history));

    auto settings = window("settings", "settings.html", "Settings", 900, 880);
    settings.min_width = 800;
    settings.min_height = 780;
    settings.center = true;
    windows.push_back(std::move(settings));

    return windows;
}

// The labels repeat those given in window_table. A window added there is granted nothing until its
// label is listed here as well.
Capability capability() {
    Capability granted;
    granted.windows = {"main", "settings", "token-history", "tray-panel"};
    granted.local_only = true;
    granted.permissions = {"core:app:default",  "core:event:default",   "core:image:default",
                           "core:menu:default", "core:path:default",    "core:resources:default",
                           "core:tray:default", "core:webview:default", "core:window:default"};
    return granted;
}

} // namespace

// Cuts the text from the right: "10.20.30-rc.1+build.5" gives up "build.5", then "rc.1", and
// leaves "10.20.30" for the three numbers.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    // The plus is looked for first because build text may contain hyphens: in "1.2.3+a-b" the
    // hyphen must not start a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(text.substr(plus + 1))) {
            return std::nullopt;
        }
        version.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        if (!valid_identifiers(text.substr(dash + 1))) {
            return std::nullopt;
        }
        version.pre_release = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    // A missing first dot is passed on as npos; adding 1 to it would wrap to 0 and search from the
    // beginning again.
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = parse_number(text.substr(0, first));
    const auto minor = parse_number(text.substr(first + 1, second - first - 1));
    const auto patch = parse_number(text.substr(second + 1));
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

bool Capability::grants_window(std::string_view label) const {
    for (const auto& window : windows) {
        if (window == label) {
            return true;
        }
    }
    return false;
}

// The pointer leads into this context's own vector, so it must not be used after the context is
// gone or its windows have changed.
const webshell::WindowConfig* ApplicationContext::window(std::string_view label) const {
    for (const auto& config : windows) {
        if (config.label == label) {
            return &config;
        }
    }
    return nullptr;
}

// Dereferences assets, which is null in a default-constructed context and set by
// build_application_context.
AssetResponse ApplicationContext::serve(std::string_view request_path) const {
    return serve_asset(*assets, content_security_policy, request_path);
}

ApplicationContext build_application_context(WebAssetTable assets,
                                             std::span<const std::string_view> shell_scripts) {
    ApplicationContext context;
    context.identifier = std::string(k_identifier);
    context.product_name = std::string(k_product_name);
    context.version = std::string(k_version);
    context.windows = window_table();
    context.content_security_policy = std::string(k_content_security_policy);

    const auto version = parse_semantic_version(k_version);
    if (!version) {
        throw std::logic_error("the application version is not a semantic version");
    }
    context.package =
        PackageInfo{std::string(k_product_name), *version, "", "", std::string(k_package_name)};

    std::vector<std::string> hashes;
    for (const auto script : shell_scripts) {
        hashes.push_back(script_hash_source(script));
    }
    for (const auto& script : context.global_scripts) {
        hashes.push_back(script_hash_source(script));
    }
    // Last chance to change the table: the next statement moves it behind a pointer to const.
    assets.set_script_hashes(std::move(hashes));
    context.assets = std::make_shared<const WebAssetTable>(std::move(assets));

    const auto icon = embedded::window_icon_rgba();
    // Four bytes per pixel make 32 * 32 * 4 = 4096. The image below keeps only a view of these
    // bytes and takes its width and height from the constant, so the size has to match.
    if (icon.size() != std::size_t{k_icon_size} * k_icon_size * 4) {
        throw std::logic_error("the default window icon is not 32 x 32 RGBA");
    }
    context.default_window_icon = RgbaImage{icon, k_icon_size, k_icon_size};

    context.capability = capability();
    return context;
}

} // namespace quenfold::context
