#pragma once
// The pixels of the program's windows as the X server holds them, which is what a compositor
// puts on the screen, and the checks that no earlier frame shows through them. Main thread.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <quenfold/webshell/gobject.hpp>
#include <quenfold/webshell/testing/gui.hpp>

namespace quenfold::desktop::testing {

// The toplevel whose web view shows `page` ("history.html"), or null.
inline GtkWindow* toplevel_showing(const std::string& page) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l != nullptr; l = l->next) {
        GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (child == nullptr ||
            g_object_class_find_property(G_OBJECT_GET_CLASS(child), "uri") == nullptr) {
            continue;
        }
        gchar* uri = nullptr;
        g_object_get(child, "uri", &uri, nullptr);
        if (uri != nullptr && std::string(uri).ends_with("/" + page)) {
            found = GTK_WINDOW(l->data);
        }
        g_free(uri);
    }
    g_list_free(all);
    return found;
}

// A window's own pixels, straight RGBA, rows top to bottom.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    std::array<int, 4> at(int x, int y) const {
        const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

// None while the window is not mapped.
inline std::optional<Picture> take_picture(GtkWindow* window) {
    GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (gdk == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) {
        return std::nullopt;
    }
    const int width = gdk_window_get_width(gdk);
    const int height = gdk_window_get_height(gdk);
    webshell::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_get_from_window(gdk, 0, 0, width, height));
    if (!pixbuf) {
        return std::nullopt;
    }
    webshell::GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
    Picture picture{gdk_pixbuf_get_width(rgba.get()), gdk_pixbuf_get_height(rgba.get()), {}};
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
    for (int y = 0; y < picture.height; ++y) {
        picture.rgba.insert(picture.rgba.end(), pixels + y * stride,
                            pixels + y * stride + picture.width * 4);
    }
    return picture;
}

inline bool save_png(const Picture& picture, const std::filesystem::path& file) {
    auto* copy = static_cast<guint8*>(g_memdup2(picture.rgba.data(), picture.rgba.size()));
    webshell::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        copy, GDK_COLORSPACE_RGB, TRUE, 8, picture.width, picture.height, picture.width * 4,
        [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr));
    return pixbuf && gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", nullptr, nullptr);
}

inline std::string describe(int x, int y, const std::array<int, 4>& c) {
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ") rgba(" + std::to_string(c[0]) +
           ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ", " + std::to_string(c[3]) +
           ")";
}

// None when every listed point has the first one's colour, give or take `tolerance` per channel
// (device pixels; points outside the picture count as different). Otherwise what differs.
inline std::optional<std::string> unlike_pixels(const Picture& picture,
                                                const std::vector<std::pair<int, int>>& points,
                                                int tolerance = 2) {
    if (points.empty()) {
        return "no points to compare";
    }
    for (const auto& [x, y] : points) {
        if (!picture.contains(x, y)) {
            return "(" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the window";
        }
    }
    const auto first = picture.at(points[0].first, points[0].second);
    for (const auto& [x, y] : points) {
        const auto c = picture.at(x, y);
        for (int k = 0; k < 4; ++k) {
            if (std::abs(c[k] - first[k]) > tolerance) {
                return describe(x, y, c) + " differs from " +
                       describe(points[0].first, points[0].second, first);
            }
        }
    }
    return std::nullopt;
}

// None when the box [left, top, right, bottom) holds one colour; else its first other pixel.
inline std::optional<std::string> unlike_in_box(const Picture& picture, const nlohmann::json& box,
                                                int tolerance = 2) {
    if (!box.is_array() || box.size() != 4) {
        return "no box: " + box.dump();
    }
    const int left = box[0].get<int>();
    const int top = box[1].get<int>();
    const int right = std::min(box[2].get<int>(), picture.width);
    const int bottom = std::min(box[3].get<int>(), picture.height);
    if (left < 0 || top < 0 || right <= left || bottom <= top) {
        return "empty box: " + box.dump();
    }
    const auto first = picture.at(left, top);
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            const auto c = picture.at(x, y);
            for (int k = 0; k < 4; ++k) {
                if (std::abs(c[k] - first[k]) > tolerance) {
                    return describe(x, y, c) + " differs from " + describe(left, top, first) +
                           " in the box " + box.dump();
                }
            }
        }
    }
    return std::nullopt;
}

// In device pixels, [left, top, right, bottom): the history window's detail pane below the
// current view, 8 CSS pixels clear of its content and of the pane's edges. Every view leaves it
// empty, so it holds one colour unless an earlier frame shows through.
inline constexpr const char* k_history_empty_box = R"((() => {
  const detail = document.getElementById('history-detail');
  const pane = detail.getBoundingClientRect();
  let bottom = pane.top;
  for (const child of detail.children) {
    const box = child.getBoundingClientRect();
    if (box.height > 0) {
      bottom = Math.max(bottom, box.bottom);
    }
  }
  const r = window.devicePixelRatio;
  return [Math.ceil((pane.left + 8) * r), Math.ceil((bottom + 8) * r),
          Math.floor((pane.right - 8) * r), Math.floor((pane.bottom - 8) * r)];
})())";

// In device pixels: three points at the height of the gap between the tray panel's first two
// cards: in the panel's left padding, in the gap, and in its right padding. All three show the
// panel's bare surface.
inline constexpr const char* k_tray_surface_points = R"((() => {
  const cards = document.querySelectorAll('#agent-cards .agent-card');
  if (cards.length < 2) {
    return null;
  }
  const panel = document.getElementById('popover').getBoundingClientRect();
  const y = (cards[0].getBoundingClientRect().bottom + cards[1].getBoundingClientRect().top) / 2;
  const r = window.devicePixelRatio;
  return [[panel.left + 9, y], [(panel.left + panel.right) / 2, y], [panel.right - 9, y]]
    .map(([x, at]) => [Math.round(x * r), Math.round(at * r)]);
})())";

// Waits until the window shows a picture that passes `check` (none: it passed), and hands it
// back; otherwise the last failure text.
template <class Check>
std::pair<std::optional<Picture>, std::string> wait_for_picture(GtkWindow* window, Check check,
                                                                std::chrono::milliseconds timeout) {
    std::optional<Picture> passed;
    std::string failure = "the window was never drawn";
    webshell::testing::run_until(
        [&] {
            auto picture = take_picture(window);
            if (!picture) {
                return false;
            }
            if (auto problem = check(*picture)) {
                failure = *problem;
                return false;
            }
            passed = std::move(picture);
            return true;
        },
        timeout);
    return {std::move(passed), failure};
}

} // namespace quenfold::desktop::testing
