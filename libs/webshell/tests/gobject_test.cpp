/*
 * Checks the conversion of raw RGBA bytes to a GdkPixbuf: the pixels arrive unchanged, and
 * dimensions that do not fit the data or an int give null.
 */
#include <quenfold/webshell/gobject.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace ws = quenfold::webshell;

namespace {

TEST(PixbufFromRgba, KeepsThePixelsAndRefusesSizesItCannotTake) {
    const std::vector<std::uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    auto pixbuf = ws::pixbuf_from_rgba({pixels, 2, 1});
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), 2);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf.get()), 1);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf.get()));
    // Two pixels in one row make 8 bytes, so row padding cannot disturb the comparison.
    EXPECT_EQ(std::memcmp(gdk_pixbuf_read_pixels(pixbuf.get()), pixels.data(), pixels.size()), 0);

    struct Case {
        const char* name;
        ws::RgbaImage image;
    };
    // A 3 x 1 image needs 12 bytes but has 8. In the last two cases, 0x40000000 x 4 bytes and
    // 0x10000 x 0x10000 pixels both come to 2^32, which 32-bit arithmetic would wrap to 0.
    const Case refused[] = {
        {"no width", {pixels, 0, 1}},
        {"no height", {pixels, 2, 0}},
        {"too few bytes", {pixels, 3, 1}},
        {"width beyond int", {pixels, 0x40000000, 1}},
        {"area beyond int", {pixels, 0x10000, 0x10000}},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(ws::pixbuf_from_rgba(c.image), nullptr) << c.name;
    }
}

} // namespace
