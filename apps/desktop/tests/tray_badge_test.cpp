/*
 * Pins down how the tray indicator command reads its badge argument and which texts it produces.
 * Reading and checking are two steps: read_tray_badge_arg turns JSON into an image or an error
 * text, and check_tray_badge then judges dimensions and byte count. The expected errors are
 * compared word for word, so a change of wording in the reader fails here. The last test covers
 * the trimming of tooltip and label and the conversion of text for GTK.
 */
#include "tray_badge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qd = quenfold::desktop;
using nlohmann::json;

namespace {

json pixels(std::size_t count, int value = 7) {
    return json(std::vector<int>(count, value));
}

// The final false marks an ordinary JSON call; the bytes payload case further down builds its own
// call with true.
qd::CommandCall call_with(json args) {
    return qd::CommandCall{"update_tray_indicator", std::move(args), false};
}

const std::string k_prefix = "invalid args `badge` for command `update_tray_indicator`: ";

} // namespace

TEST(TrayBadge, ObjectAndArrayFormsReadAlike) {
    // The result is nested: the outer layer fails when the badge cannot be read, and the inner one
    // is empty when there is no badge. The pixel count is 64 * 64 * 4 = 16384.
    const auto object = qd::read_tray_badge_arg(call_with(
        {{"tooltip", "t"}, {"badge", {{"rgba", pixels(16384)}, {"width", 64}, {"height", 64}}}}));
    ASSERT_TRUE(object.has_value()) << object.error();
    ASSERT_TRUE(object->has_value());
    EXPECT_EQ((*object)->width, 64u);
    EXPECT_EQ((*object)->height, 64u);
    EXPECT_EQ((*object)->rgba, std::vector<std::uint8_t>(16384, 7));
    EXPECT_EQ(qd::check_tray_badge(**object), std::nullopt);

    // In the array form position replaces the names: pixels, width, height.
    const auto array =
        qd::read_tray_badge_arg(call_with({{"badge", json::array({pixels(16384), 64, 64})}}));
    ASSERT_TRUE(array.has_value()) << array.error();
    ASSERT_TRUE(array->has_value());
    EXPECT_EQ((*array)->rgba, (*object)->rgba);
    EXPECT_EQ((*array)->width, 64u);
    EXPECT_EQ((*array)->height, 64u);

    // Absent, null, and a payload that is no object give no badge; unknown members are skipped.
    for (const json& args : {json::object(), json{{"badge", nullptr}}, json::array()}) {
        const auto none = qd::read_tray_badge_arg(call_with(args));
        ASSERT_TRUE(none.has_value()) << none.error();
        EXPECT_FALSE(none->has_value()) << args.dump();
    }
    // One pixel needs four values, and 255 is the largest that fits a byte. The unknown member has
    // a string value, which must not matter either.
    const auto extra = qd::read_tray_badge_arg(call_with(
        {{"badge", {{"rgba", pixels(4, 255)}, {"width", 1}, {"height", 1}, {"scale", "x"}}}}));
    ASSERT_TRUE(extra.has_value() && extra->has_value());
    EXPECT_EQ((*extra)->rgba, std::vector<std::uint8_t>(4, 255));
}

TEST(TrayBadge, BadValuesAreRejectedWithTheReaderText) {
    const json ok_rgba = pixels(4);
    struct Case {
        json badge;
        const char* cause;
    };
    // The cases also fix the order of checks. An empty object names `rgba` first, and the
    // two-element array holding 300 reports the bad number instead of its short length, so
    // elements are read before a missing one is noticed. 4294967296 is 2^32, one more than a u32
    // can hold.
    const Case cases[] = {
        {{{"rgba", json::array({256})}, {"width", 1}, {"height", 1}},
         "invalid value: integer `256`, expected u8"},
        {{{"rgba", json::array({-1})}, {"width", 1}, {"height", 1}},
         "invalid value: integer `-1`, expected u8"},
        {{{"rgba", json::parse("[1.5]")}, {"width", 1}, {"height", 1}},
         "invalid type: floating point `1.5`, expected u8"},
        {{{"rgba", "abc"}, {"width", 1}, {"height", 1}},
         "invalid type: string \"abc\", expected a sequence"},
        {{{"rgba", ok_rgba}, {"width", 64.5}, {"height", 1}},
         "invalid type: floating point `64.5`, expected u32"},
        {{{"rgba", ok_rgba}, {"width", -1}, {"height", 1}},
         "invalid value: integer `-1`, expected u32"},
        {{{"rgba", ok_rgba}, {"width", 4294967296}, {"height", 1}},
         "invalid value: integer `4294967296`, expected u32"},
        {{{"rgba", ok_rgba}, {"width", "1"}, {"height", 1}},
         "invalid type: string \"1\", expected u32"},
        {{{"width", 1}, {"height", 1}}, "missing field `rgba`"},
        {{{"rgba", ok_rgba}, {"height", 1}}, "missing field `width`"},
        {{{"rgba", ok_rgba}, {"width", 1}}, "missing field `height`"},
        {json::object(), "missing field `rgba`"},
        {json::array({ok_rgba, 1}),
         "invalid length 2, expected struct TrayBadgeImage with 3 elements"},
        {json::array(), "invalid length 0, expected struct TrayBadgeImage with 3 elements"},
        {json::array({ok_rgba, 1, 1, 0}), "invalid length 4, expected fewer elements in array"},
        {json::array({json::array({300}), 1}), "invalid value: integer `300`, expected u8"},
        {"badge", "invalid type: string \"badge\", expected struct TrayBadgeImage"},
        {5, "invalid type: integer `5`, expected struct TrayBadgeImage"},
        {true, "invalid type: boolean `true`, expected struct TrayBadgeImage"},
    };
    for (const auto& c : cases) {
        const auto result = qd::read_tray_badge_arg(call_with({{"badge", c.badge}}));
        ASSERT_FALSE(result.has_value()) << c.badge.dump();
        EXPECT_EQ(result.error(), k_prefix + c.cause) << c.badge.dump();
    }

    // A bytes payload has no named members, so asking for the badge is an error here, whereas null
    // or array arguments simply give no badge.
    qd::CommandCall raw{"update_tray_indicator", nullptr, true};
    EXPECT_EQ(qd::read_tray_badge_arg(raw).error(),
              k_prefix + "command update_tray_indicator expected a value for key badge but the "
                         "IPC call used a bytes payload");
}

TEST(TrayBadge, SizeChecks) {
    struct Case {
        std::uint32_t width, height;
        std::size_t values;
        std::optional<std::string> error;
    };
    const std::string dims = "Tray badge dimensions must be between 1 and 256 pixels.";
    // Dimensions are judged before the byte count. The 0 x 64 case has the matching 0 bytes and
    // 257 x 1 has the matching 1028, yet both get the dimension text. The largest valid badge is
    // 256 * 256 * 4 = 262144 bytes.
    const Case cases[] = {
        {64, 64, 16384, std::nullopt},
        {256, 256, 262144, std::nullopt},
        {1, 1, 4, std::nullopt},
        {64, 64, 16383, "Tray badge contains 16383 RGBA bytes; expected 16384."},
        {64, 64, 0, "Tray badge contains 0 RGBA bytes; expected 16384."},
        {0, 64, 0, dims},
        {257, 1, 257 * 4, dims},
        {1, 257, 257 * 4, dims},
        {64, 0, 16384, dims},
    };
    for (const auto& c : cases) {
        // The vector is filled with zeros, as only its length matters to the check.
        const qd::TrayBadgeImage badge{std::vector<std::uint8_t>(c.values), c.width, c.height};
        EXPECT_EQ(qd::check_tray_badge(badge), c.error) << c.width << "x" << c.height;
    }
}

TEST(TrayBadge, TooltipLabelAndGtkTexts) {
    struct Case {
        const char* in;
        const char* tooltip;
    };
    // White space is removed at both ends only, so the space inside "Codex 42%" stays. A tooltip
    // with nothing left becomes the application name.
    const Case cases[] = {
        {"   ", "Quenfold"},
        {"", "Quenfold"},
        {"\t\n Codex 42% \r\n", "Codex 42%"},
        // No-break space and ideographic space count as white space too.
        {"\u00a0\u3000Codex\u2003", "Codex"},
        {"Codex\u200b", "Codex\u200b"}, // zero-width space is not white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qd::status_icon_tooltip(c.in), c.tooltip) << c.in;
    }

    // The label is trimmed like the tooltip, but a blank one gives no label at all instead of a
    // default name.
    EXPECT_EQ(qd::tray_indicator_label(std::string(" 42% ")), "42%");
    EXPECT_EQ(qd::tray_indicator_label(std::string(" \u00a0 ")), std::nullopt);
    EXPECT_EQ(qd::tray_indicator_label(std::nullopt), std::nullopt);

    // The length is passed because the constructor would otherwise stop at the first NUL and keep
    // just "a".
    const std::string with_nul("a\0b\0", 4);
    const auto gtk = qd::to_gtk_text(with_nul);
    EXPECT_EQ(gtk, "a b ");
    // Reading back through c_str shows that no NUL remains; one left in place would cut the text
    // short for a C interface.
    EXPECT_EQ(std::string(gtk.c_str()), "a b ");
}
