/*
 * Keeps GTK's dark-theme preference in step with the desktop portal through asynchronous D-Bus
 * calls. `follow_color_scheme` asks for a proxy, `on_proxy` stores it in the app, subscribes to
 * changes and requests the current value, and `on_read` takes the reply. Both the reply and later
 * change signals end in `apply`. A failure at any stage leaves the GTK setting as it was.
 */
#include <cstring>

#include "core.hpp"

namespace quenfold::webshell::detail {

namespace {

constexpr const char* k_portal_bus_name = "org.freedesktop.portal.Desktop";
constexpr const char* k_portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* k_appearance = "org.freedesktop.appearance";
constexpr const char* k_color_scheme = "color-scheme";

// Pages read the scheme through prefers-color-scheme, which WebKitGTK takes from GTK's
// dark-theme preference; GTK 3 does not follow the portal by itself.
void apply(GVariant* value) {
    // Older portals wrap the value in more than one variant.
    GVariant* inner = g_variant_ref(value);
    // `inner` holds one reference throughout: the child is taken before its container is released.
    // A value wrapped twice around uint32 1 goes round twice and ends as the plain number.
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    // A value of another type is ignored, which keeps the current preference.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        // 1 prefers dark; 0 (no preference) and 2 (prefers light) are light.
        const bool dark = g_variant_get_uint32(inner) == 1;
        if (GtkSettings* settings = gtk_settings_get_default()) {
            g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
                         nullptr);
        }
    }
    g_variant_unref(inner);
}

void on_setting_changed(GDBusProxy*, const gchar*, const gchar* signal, GVariant* parameters,
                        gpointer) {
    guarded("colour scheme change", [&] {
        // The type is checked before unpacking, as `g_variant_get` needs a matching format and
        // would otherwise leave the pointers unset.
        if (std::strcmp(signal, "SettingChanged") != 0 ||
            !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
            return;
        }
        const gchar* name_space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The `&s` strings are borrowed from `parameters` and must not be freed; `value` is a new
        // reference, released below.
        g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
        if (std::strcmp(name_space, k_appearance) == 0 && std::strcmp(key, k_color_scheme) == 0) {
            apply(value);
        }
        g_variant_unref(value);
    });
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    guarded("colour scheme read", [&] {
        // `data` is a flag, not a pointer: non-null marks the ReadOne call. The Read call passes
        // null, so its failure ends the attempts instead of looping.
        const bool read_one = data != nullptr;
        GError* raw = nullptr;
        GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &raw);
        GErrorPtr error(raw);
        if (reply == nullptr) {
            if (read_one) {
                // Portals before version 2 only have Read.
                g_dbus_proxy_call(G_DBUS_PROXY(source), "Read",
                                  g_variant_new("(ss)", k_appearance, k_color_scheme),
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, nullptr);
            }
            return;
        }
        // The reply is a tuple, and its first child comes back as a reference of its own.
        GVariant* value = g_variant_get_child_value(reply, 0);
        apply(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    });
}

void on_proxy(GObject*, GAsyncResult* result, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<AppCore>*>(data);
    guarded("colour scheme portal", [&] {
        GError* raw = nullptr;
        GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, &raw);
        GErrorPtr error(raw);
        // The app may have gone while the proxy was being made; the new proxy is then released
        // here, since nobody else owns it.
        auto app = weak->lock();
        if (proxy == nullptr || !app) {
            if (proxy != nullptr) {
                g_object_unref(proxy);
            }
            return;
        }
        app->color_scheme_portal.reset(proxy);
        // Connected before the first read, so a change that arrives while the read is pending is
        // not missed.
        g_signal_connect(proxy, "g-signal", G_CALLBACK(on_setting_changed), nullptr);
        g_dbus_proxy_call(proxy, "ReadOne", g_variant_new("(ss)", k_appearance, k_color_scheme),
                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, GINT_TO_POINTER(1));
    });
    // Reached on every path, because `guarded` lets no exception out; this callback is the sole
    // owner of the heap-allocated weak_ptr.
    delete weak;
}

} // namespace

// `app` must already be owned by a shared_ptr, or `shared_from_this` throws. The callback gets a
// weak_ptr so that a pending request does not keep the app alive.
void follow_color_scheme(AppCore& app) {
    // No portal (or no session bus) leaves GTK's own setting as it is.
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                             k_portal_bus_name, k_portal_path, k_settings_interface, nullptr,
                             on_proxy, new std::weak_ptr<AppCore>(app.shared_from_this()));
}

} // namespace quenfold::webshell::detail
