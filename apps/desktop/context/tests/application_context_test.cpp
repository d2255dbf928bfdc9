/*
 * Checks the built context against values written out a second time in the tests: identity,
 * policy, windows, icon, script hashes, capability and version parsing. Each context test builds a
 * fresh context from the embedded table with one short stand-alone shell script, so the tests
 * share no state. A deliberate change to the fixed configuration has to be made here too. The
 * version cases call the parser directly and need no context.
 */
#include "quenfold/context/application_context.hpp"

#include <gtest/gtest.h>

#include <quenfold/version.hpp>

#include <optional>
#include <string>

namespace qc = quenfold::context;
namespace qw = quenfold::webshell;

namespace {

// The local array may go away on return, because the builder keeps only the hashes of the scripts
// and not the views.
qc::ApplicationContext make_context() {
    const std::string_view shell_scripts[] = {"bridge();"};
    return qc::build_application_context(qc::WebAssetTable::embedded(), shell_scripts);
}

} // namespace

TEST(ApplicationContext, IdentityAndPolicy) {
    const auto context = make_context();
    EXPECT_EQ(context.identifier, "com.brevane.quenfold");
    EXPECT_EQ(context.product_name, "Quenfold");
    EXPECT_EQ(context.version, quenfold::k_app_version);
    EXPECT_EQ(context.content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'");
    ASSERT_NE(context.assets, nullptr);
    EXPECT_EQ(context.assets->entries().size(), 27u);
}

TEST(ApplicationContext, WindowTable) {
    // One expected window. min covers both minimum dimensions, so a window with only one of them
    // set fails the test.
    struct Row {
        const char* label;
        const char* url;
        const char* title;
        double width, height;
        std::optional<qw::LogicalSize> min;
        bool center, resizable, decorations, transparent, always_on_top, skip_taskbar;
    };
    // Values are filled in by position. The six flags follow the order center, resizable,
    // decorations, transparent, always_on_top, skip_taskbar, so a swapped pair would still
    // compile.
    const Row rows[] = {
        {"main", "index.html", "Quenfold", 1, 1, std::nullopt, false, false, false, false, false,
         true},
        {"tray-panel", "tray.html", "Quenfold", 390, 320, std::nullopt, false, false, false, true,
         true, true},
        {"token-history", "history.html", "Token History", 820, 760, qw::LogicalSize{760, 720},
         true, true, false, true, false, false},
        {"settings", "settings.html", "Settings", 900, 880, qw::LogicalSize{800, 780}, true, true,
         true, false, false, false},
    };
    const auto context = make_context();
    // Checked fatally, since the loop below uses the same index for both lists; it also makes the
    // window order part of the test.
    ASSERT_EQ(context.windows.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        const auto& w = context.windows[i];
        SCOPED_TRACE(row.label);
        EXPECT_EQ(w.label, row.label);
        // Compares addresses, which proves that the lookup returns the stored element and that no
        // earlier window has the same label.
        EXPECT_EQ(context.window(row.label), &w);
        EXPECT_EQ(w.url, row.url);
        EXPECT_EQ(w.title, row.title);
        EXPECT_EQ(w.width, row.width);
        EXPECT_EQ(w.height, row.height);
        // These two stop the test on a mismatch, so the dereferences below never touch an empty
        // optional.
        ASSERT_EQ(w.min_width.has_value(), row.min.has_value());
        ASSERT_EQ(w.min_height.has_value(), row.min.has_value());
        if (row.min) {
            EXPECT_EQ(*w.min_width, row.min->width);
            EXPECT_EQ(*w.min_height, row.min->height);
        }
        EXPECT_EQ(w.center, row.center);
        EXPECT_EQ(w.resizable, row.resizable);
        EXPECT_EQ(w.decorations, row.decorations);
        EXPECT_EQ(w.transparent, row.transparent);
        EXPECT_EQ(w.always_on_top, row.always_on_top);
        EXPECT_EQ(w.skip_taskbar, row.skip_taskbar);

        // Shared by all four windows.
        EXPECT_FALSE(w.visible);
        // create and the four flags in the next check are not set by the window table, so they pin
        // the defaults of WindowConfig that the application relies on.
        EXPECT_TRUE(w.create);
        EXPECT_TRUE(w.focus && w.focusable && w.closable && w.drag_drop_enabled);
        EXPECT_TRUE(context.capability.grants_window(w.label));
    }
    // "Settings" is that window's title; its label is "settings", and lookup goes by the exact
    // label.
    EXPECT_EQ(context.window("Settings"), nullptr);
}

TEST(ApplicationContext, IconScriptsAndCapability) {
    const auto context = make_context();
    EXPECT_EQ(context.default_window_icon.width, 32u);
    EXPECT_EQ(context.default_window_icon.height, 32u);
    // 32 * 32 pixels of 4 bytes give 4096. The check is fatal because the lines below index into
    // the data.
    ASSERT_EQ(context.default_window_icon.rgba.size(), 4096u);
    EXPECT_EQ(context.default_window_icon.rgba[3], 0); // transparent rounded corner
    // Alpha of the pixel in row 16, column 2, counted from 0: (16 * 32 + 2) * 4 + 3 = 2059. It
    // lies at the left edge, halfway down, where the icon is opaque.
    EXPECT_EQ(context.default_window_icon.rgba[(16 * 32 + 2) * 4 + 3], 255);

    // The shell's own scripts are admitted by hash; the context adds none of its own.
    EXPECT_TRUE(context.global_scripts.empty());
    const std::vector<std::string> hashes = {qc::script_hash_source("bridge();")};
    EXPECT_EQ(context.assets->page_hashes("/settings.html"), hashes);
    // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
    // 53.
    EXPECT_EQ(hashes[0].size(), 53u);

    const auto& capability = context.capability;
    EXPECT_TRUE(capability.local_only);
    const std::vector<std::string> windows = {"main", "settings", "token-history", "tray-panel"};
    EXPECT_EQ(capability.windows, windows);
    // Near misses: the empty label, another case, a prefix, a wildcard and a longer label. Each
    // must fail because labels are compared whole.
    for (const char* other : {"", "Main", "tray", "*", "settings-2"}) {
        EXPECT_FALSE(capability.grants_window(other)) << other;
    }
    const std::vector<std::string> permissions = {
        "core:app:default",  "core:event:default",   "core:image:default",
        "core:menu:default", "core:path:default",    "core:resources:default",
        "core:tray:default", "core:webview:default", "core:window:default"};
    EXPECT_EQ(capability.permissions, permissions);
}

TEST(ApplicationContext, SemanticVersionParsing) {
    // For rejected texts only ok is compared; the other fields are placeholders.
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t major, minor, patch;
        const char* pre;
        const char* build;
    };
    // The rejected texts fail at different steps: "1.2" lacks a second dot, "01.2.3" has a leading
    // zero, "1.2.3-" has an empty pre-release, "a..b" has an empty identifier and "v1.2.3" starts
    // with a letter.
    const Case cases[] = {
        {"0.1.13", true, 0, 1, 13, "", ""},
        {"10.20.30-rc.1+build.5", true, 10, 20, 30, "rc.1", "build.5"},
        {"1.2.3+meta", true, 1, 2, 3, "", "meta"},
        {"1.2", false, 0, 0, 0, "", ""},
        {"1.2.3.4", false, 0, 0, 0, "", ""},
        {"01.2.3", false, 0, 0, 0, "", ""},
        {"1.2.3-", false, 0, 0, 0, "", ""},
        {"1.2.3-a..b", false, 0, 0, 0, "", ""},
        {"v1.2.3", false, 0, 0, 0, "", ""},
        {"", false, 0, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto version = qc::parse_semantic_version(c.text);
        // Fatal, so that version is dereferenced only when it holds a value.
        ASSERT_EQ(version.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(version->major, c.major);
            EXPECT_EQ(version->minor, c.minor);
            EXPECT_EQ(version->patch, c.patch);
            EXPECT_EQ(version->pre_release, c.pre);
            EXPECT_EQ(version->build, c.build);
        }
    }
}
