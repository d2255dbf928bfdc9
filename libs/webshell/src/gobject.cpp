/*
 * Turns a tightly packed RGBA buffer into a GdkPixbuf without copying the pixels, or returns null
 * when the sizes do not fit.
 */
#include "quenfold/webshell/gobject.hpp"

#include <climits>
#include <cstddef>
#include <utility>

namespace quenfold::webshell {

GObjectPtr<GdkPixbuf> pixbuf_from_rgba(RgbaImage image) {
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    // GdkPixbuf would only complain on the console about sizes it cannot take.
    if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX / (width * 4) ||
        image.rgba.size() < std::size_t{width} * height * 4) {
        return nullptr;
    }
    // GBytes frees this vector when its last reference goes, so the pixels live as long as the
    // pixbuf needs them.
    auto* owned = new std::vector<std::uint8_t>(std::move(image.rgba));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, owned);
    GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                  static_cast<int>(height), static_cast<int>(width * 4)));
    g_bytes_unref(bytes);
    return pixbuf;
}

} // namespace quenfold::webshell
