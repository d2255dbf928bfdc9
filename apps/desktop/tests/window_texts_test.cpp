/*
 * Fixes the exact scripts, titles and messages produced for the application's windows. The script
 * cases matter most, because provider and instance ids are placed inside JavaScript source and
 * must remain string literals. The other checks cover the lookups by window label and the fallback
 * title.
 */
#include "window_texts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qd = quenfold::desktop;

TEST(WindowTexts, HistoryProviderScriptWritesJsonStrings) {
    struct Case {
        std::optional<std::string> provider;
        std::optional<std::string> instance;
        const char* script;
    };
    // The two defaults apply independently, as the second case shows. The instance "b\\\n" ends in
    // a real line break, which the script must spell as a backslash and n. Text outside ASCII is
    // written as it is, not as escapes.
    const Case cases[] = {
        {std::nullopt, std::nullopt, R"(window.setQuenfoldHistoryProvider?.("codex", "default"))"},
        {"claude_code", std::nullopt,
         R"(window.setQuenfoldHistoryProvider?.("claude_code", "default"))"},
        // An empty id stays empty; only an absent one takes the default.
        {"", "", R"(window.setQuenfoldHistoryProvider?.("", ""))"},
        // Quotes, backslashes and line ends cannot leave the string.
        {"a\"); alert(1); (\"", "b\\\n",
         R"(window.setQuenfoldHistoryProvider?.("a\"); alert(1); (\"", "b\\\n"))"},
        {"設定", "x", R"(window.setQuenfoldHistoryProvider?.("設定", "x"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qd::history_provider_script(c.provider, c.instance), c.script);
    }
}

TEST(WindowTexts, ActivationScriptsTitlesAndLabels) {
    EXPECT_EQ(qd::activation_script("token-history"), "window.activateQuenfoldHistory?.()");
    EXPECT_EQ(qd::activation_script("settings"), "window.showQuenfoldSettingsSection?.('general')");
    // A label without an activation script gives no value, and matching is case-sensitive, so
    // "Settings" finds nothing.
    EXPECT_EQ(qd::activation_script("tray-panel"), std::nullopt);
    EXPECT_EQ(qd::activation_script("Settings"), std::nullopt);

    EXPECT_EQ(qd::settings_window_title("  "), "Settings");
    EXPECT_EQ(qd::settings_window_title(""), "Settings");
    // The ideographic space and the line end are both trimmed from the title.
    EXPECT_EQ(qd::settings_window_title("\u3000设置\n"), "设置");
    // Titles have no length limit at this size: 500 characters come back unchanged.
    const std::string long_title(500, 'x');
    EXPECT_EQ(qd::settings_window_title(long_title), long_title);

    EXPECT_TRUE(qd::is_auxiliary_label("settings"));
    EXPECT_TRUE(qd::is_auxiliary_label("token-history"));
    // Labels are compared exactly, without trimming, so the trailing space is enough to make
    // "settings " a different label.
    for (const char* label : {"Settings", "tray-panel", "main", "settings ", ""}) {
        EXPECT_FALSE(qd::is_auxiliary_label(label)) << label;
    }
    EXPECT_EQ(qd::window_not_created("tray-panel"), "Quenfold window was not created: tray-panel");
}
