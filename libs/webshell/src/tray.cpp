/*
 * Shows tray icons through an AppIndicator library looked up at run time. `create_tray_icon`
 * builds a TrayCore on the main thread and lists it in the app; TrayIcon handles share that
 * object, and their setters go through `on_tray`, which moves to the main thread and checks that
 * the indicator still exists. Images reach the indicator as PNG files in a temporary directory
 * owned by the TrayCore. `release` undoes all of it, after which surviving handles get NotFound or
 * LoopEnded.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

#include "core.hpp"

namespace quenfold::webshell {

namespace detail {

namespace {

// The parts of the AppIndicator API we call; the library is optional at run time, so it is
// reached through dlopen and never linked.
struct IndicatorApi {
    using New = void* (*)(const char*, const char*, int);
    using SetStatus = void (*)(void*, int);
    using SetIconFull = void (*)(void*, const char*, const char*);
    using SetLabel = void (*)(void*, const char*, const char*);
    using SetTitle = void (*)(void*, const char*);
    using SetMenu = void (*)(void*, GtkMenu*);
    // `indicator_api` hands out a table only when all six pointers are set, so callers use them
    // unchecked.
    New make = nullptr;
    SetStatus set_status = nullptr;
    SetIconFull set_icon_full = nullptr;
    SetLabel set_label = nullptr;
    SetTitle set_title = nullptr;
    SetMenu set_menu = nullptr;
};

// The library's enum values as plain ints, since its headers are not included.
constexpr int k_category_application_status = 0;
constexpr int k_status_active = 1;

Result<const IndicatorApi*> indicator_api() {
    // Initialised once per process, so a failure is remembered too: a library installed later is
    // not seen until a restart.
    static const Result<IndicatorApi> loaded = []() -> Result<IndicatorApi> {
        void* library = nullptr;
        for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
            // The handle is never closed, which keeps the function pointers in the table valid.
            // The first name that opens is used, even if a symbol then turns out to be missing.
            library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (library != nullptr) {
                break;
            }
        }
        if (library == nullptr) {
            return make_error(ErrorKind::Unavailable,
                              "no AppIndicator library (libayatana-appindicator3) is installed");
        }
        IndicatorApi api;
        bool complete = true;
        auto load = [&](auto& slot, const char* symbol) {
            slot =
                reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, symbol));
            complete = complete && slot != nullptr;
        };
        load(api.make, "app_indicator_new");
        load(api.set_status, "app_indicator_set_status");
        load(api.set_icon_full, "app_indicator_set_icon_full");
        load(api.set_label, "app_indicator_set_label");
        load(api.set_title, "app_indicator_set_title");
        load(api.set_menu, "app_indicator_set_menu");
        if (!complete) {
            return make_error(ErrorKind::Unavailable, "the AppIndicator library lacks a symbol");
        }
        return api;
    }();
    if (!loaded) {
        return tl::unexpected(loaded.error());
    }
    return &*loaded;
}

} // namespace

TrayCore::~TrayCore() {
    release();
}

// Each field is cleared once released, so the destructor can run this again after
// `destroy_all_trays` without effect. The file goes before its directory, because `rmdir` removes
// only an empty one.
void TrayCore::release() {
    if (!icon_file.empty()) {
        ::unlink(icon_file.c_str());
        icon_file.clear();
    }
    if (!icon_dir.empty()) {
        ::rmdir(icon_dir.c_str());
        icon_dir.clear();
    }
    if (menu != nullptr) {
        g_object_unref(menu);
        menu = nullptr;
    }
    if (indicator != nullptr) {
        g_object_unref(indicator);
        indicator = nullptr;
    }
}

namespace {

Result<void> check_image(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
        return make_error(ErrorKind::InvalidArgument, "tray image size must be 1 to 4096 pixels");
    }
    // The size must match exactly: a 22 by 22 image needs 22 * 22 * 4 = 1936 bytes.
    if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return make_error(
            ErrorKind::InvalidArgument,
            "tray image holds " + std::to_string(image.rgba.size()) + " RGBA bytes; expected " +
                std::to_string(static_cast<std::size_t>(image.width) * image.height * 4));
    }
    return {};
}

// Main thread. Each image gets a new file name: indicator hosts cache icons by name.
Result<void> apply_icon(TrayCore& tray, const IndicatorApi& api, const RgbaImage& image) {
    // Checked before anything is touched, so a bad image leaves the present icon in place.
    QF_TRY(check_image(image));
    if (tray.icon_dir.empty()) {
        GError* raw = nullptr;
        gchar* dir = g_dir_make_tmp("quenfold-tray-XXXXXX", &raw);
        GErrorPtr error(raw);
        if (dir == nullptr) {
            return make_error(ErrorKind::Io,
                              std::string("could not create the tray icon directory: ") +
                                  (error ? error->message : "unknown error"));
        }
        // Recorded at once, so `release` removes the directory even if a later step fails.
        tray.icon_dir = dir;
        g_free(dir);
    }
    auto pixbuf = pixbuf_from_rgba(image);
    if (!pixbuf) {
        return make_error(ErrorKind::Toolkit, "could not make a pixbuf of the tray image");
    }
    // The serial rises before use, giving icon-1.png, then icon-2.png; a failed save uses up its
    // number as well.
    const std::string file = tray.icon_dir + "/icon-" + std::to_string(++tray.icon_serial) + ".png";
    GError* raw = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &raw, nullptr)) {
        GErrorPtr error(raw);
        ::unlink(file.c_str());
        return make_error(ErrorKind::Io, std::string("could not write the tray icon: ") +
                                             (error ? error->message : "unknown error"));
    }
    // The indicator is switched to the new file before the old one is deleted, so it is not left
    // naming a missing file.
    api.set_icon_full(tray.indicator, file.c_str(), tray.tooltip.c_str());
    if (!tray.icon_file.empty()) {
        ::unlink(tray.icon_file.c_str());
    }
    tray.icon_file = file;
    return {};
}

void on_menu_item(GtkMenuItem* item, gpointer data) {
    guarded("tray menu item", [&] {
        // The locked pointer keeps the TrayCore alive while the handler runs, even if the handler
        // drops the other owners.
        auto tray = static_cast<std::weak_ptr<TrayCore>*>(data)->lock();
        if (!tray || !tray->on_event) {
            return;
        }
        TrayIconEvent event;
        event.kind = TrayIconEvent::Kind::MenuItem;
        event.tray_id = tray->id;
        if (const char* id =
                static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quenfold-id"))) {
            event.menu_item_id = id;
        }
        tray->on_event(event);
    });
}

// Runs `op` on the main thread with the loaded function table. `flatten` merges a failure to get
// there with a failure of `op` itself, so callers see a single Result.
template <class T> auto on_tray(const std::shared_ptr<TrayCore>& tray, T op) -> Result<void> {
    auto app = tray->app.lock();
    if (!app) {
        return make_error(ErrorKind::LoopEnded, "the application has ended");
    }
    return flatten(AppHandle(app).run_on_main([&]() -> Result<void> {
        // Tested on the main thread, where `release` clears the pointer, so it cannot become null
        // between this test and `op`.
        if (tray->indicator == nullptr) {
            return make_error(ErrorKind::NotFound, "the tray icon " + tray->id + " is gone");
        }
        QF_TRY_ASSIGN(const IndicatorApi* api, indicator_api());
        return op(*api);
    }));
}

} // namespace

void destroy_all_trays(AppCore& app) {
    std::vector<std::shared_ptr<TrayCore>> trays;
    {
        std::lock_guard lock(app.trays_mutex);
        // Swapped out under the lock and released after it, so the mutex is not held while GTK
        // objects are torn down.
        trays.swap(app.trays);
    }
    for (const auto& tray : trays) {
        tray->release();
    }
}

} // namespace detail

using detail::TrayCore;

TrayIcon::TrayIcon(std::shared_ptr<TrayCore> core) : m_core(std::move(core)) {}

// The reference points into the shared TrayCore and is valid only while something still owns that
// object.
const std::string& TrayIcon::id() const {
    return m_core->id;
}

Result<void> TrayIcon::set_icon(const RgbaImage& image) const {
    auto core = m_core;
    return detail::on_tray(m_core, [&](const detail::IndicatorApi& api) {
        return detail::apply_icon(*core, api, image);
    });
}

Result<void> TrayIcon::set_title(const std::optional<std::string>& title) const {
    auto core = m_core;
    return detail::on_tray(m_core, [&](const detail::IndicatorApi& api) -> Result<void> {
        // Without a title the label becomes an empty string and the title null.
        api.set_label(core->indicator, title ? title->c_str() : "", "");
        api.set_title(core->indicator, title ? title->c_str() : nullptr);
        return {};
    });
}

Result<void> TrayIcon::set_tooltip(const std::string& tooltip) const {
    auto core = m_core;
    return detail::on_tray(m_core, [&](const detail::IndicatorApi&) -> Result<void> {
        // Only stored here; `apply_icon` passes it on as the icon's description when the next
        // image is set.
        core->tooltip = tooltip;
        return {};
    });
}

Result<TrayIcon> AppHandle::create_tray_icon(TrayIconOptions options) const {
    auto app = m_core;
    return detail::flatten(run_on_main([&]() -> Result<TrayIcon> {
        QF_TRY_ASSIGN(const detail::IndicatorApi* api, detail::indicator_api());
        {
            // The lock is dropped again before the tray is built. Both this check and the
            // insertion at the end run in the same main-thread call, so two creations cannot both
            // pass with one id.
            std::lock_guard lock(app->trays_mutex);
            for (const auto& tray : app->trays) {
                if (tray->id == options.id) {
                    return make_error(ErrorKind::InvalidArgument,
                                      "a tray icon with the id " + options.id + " already exists");
                }
            }
        }
        // Until it is listed in the app, this is the only strong owner: an early return below
        // destroys it, and `release` then cleans up whatever was made.
        auto tray = std::make_shared<TrayCore>();
        tray->id = options.id;
        tray->app = app;
        tray->on_event = std::move(options.on_event);
        tray->tooltip = options.tooltip;
        // Created without an icon name, as the image can be applied only once the indicator
        // exists.
        tray->indicator = api->make(options.id.c_str(), "", detail::k_category_application_status);
        if (tray->indicator == nullptr) {
            return make_error(ErrorKind::Toolkit, "could not create the tray indicator");
        }
        if (options.icon) {
            QF_TRY(detail::apply_icon(*tray, *api, *options.icon));
        }
        if (options.title) {
            api->set_label(tray->indicator, options.title->c_str(), "");
            api->set_title(tray->indicator, options.title->c_str());
        }
        if (!options.menu.empty()) {
            // A new menu has a floating reference; sinking it makes the TrayCore an owner, which
            // the unref in `release` balances.
            tray->menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
            for (const auto& entry : options.menu) {
                GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
                // The item owns this copy of the id and frees it with itself, so `on_menu_item`
                // can read it after `options` has gone.
                g_object_set_data_full(G_OBJECT(item), "quenfold-id", g_strdup(entry.id.c_str()),
                                       g_free);
                // Each item has its own weak_ptr, deleted along with the signal closure. A strong
                // one would form a cycle, since the TrayCore owns the menu that owns the items.
                g_signal_connect_data(
                    item, "activate", G_CALLBACK(detail::on_menu_item),
                    new std::weak_ptr<TrayCore>(tray),
                    [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<TrayCore>*>(p); },
                    static_cast<GConnectFlags>(0));
                gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
                gtk_widget_show(item);
            }
            api->set_menu(tray->indicator, GTK_MENU(tray->menu));
        }
        // Activated after the icon, title and menu are in place, so the tray does not appear half
        // built.
        api->set_status(tray->indicator, detail::k_status_active);
        {
            std::lock_guard lock(app->trays_mutex);
            // Listed last, so `tray_by_id` cannot return a tray whose creation failed.
            app->trays.push_back(tray);
        }
        return TrayIcon(tray);
    }));
}

std::optional<TrayIcon> AppHandle::tray_by_id(const std::string& id) const {
    // Needs only the lock, not the main thread: an id is set before its tray is listed and does
    // not change here afterwards.
    std::lock_guard lock(m_core->trays_mutex);
    for (const auto& tray : m_core->trays) {
        if (tray->id == id) {
            return TrayIcon(tray);
        }
    }
    return std::nullopt;
}

} // namespace quenfold::webshell
