/*
 * Hosts an application's GTK windows, each holding one WebKit view that loads pages from the
 * application's own URI scheme. make_web_context has to succeed before create_window, which builds
 * a view, injects the bridge script and connects the signals. From then on, requests are served by
 * the asset callback, page messages go to the command handler with a Responder, and window or drag
 * signals become events for the application and the page. Signal handlers hold weak pointers, so a
 * late signal finds nothing instead of keeping a window alive. ReplyState, shared by the
 * Responders of a call, ties each page message to a single answer.
 */
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/os_error.hpp>

#include "bridge_script.hpp"
#include "core.hpp"
#include "page_message.hpp"

namespace quenfold::webshell {

namespace detail {

// One reply owed to a page's promise. Whoever answers first wins; the destructor answers for
// callers that forgot, so the page never waits for ever.
struct ReplyState {
    // Needed only to reach the main loop from another thread. It is set once a call has passed its
    // checks; earlier answers are given on the thread that made the state and do without it.
    std::weak_ptr<AppCore> app;
    // Taken from the constructing thread, so the state has to be created on the main thread, as
    // on_ipc_message does.
    std::thread::id main_thread = std::this_thread::get_id();
    std::string command;
    std::atomic<bool> answered{false};
    // Main thread only; moved into the delivery.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    ReplyState() = default;
    ReplyState(const ReplyState&) = delete;
    ReplyState& operator=(const ReplyState&) = delete;

    // Runs when the last Responder holding this state is gone, on whichever thread that happens;
    // deliver sorts out the thread.
    ~ReplyState() {
        if (!answered.load()) {
            deliver(nlohmann::json{
                {"ok", false}, {"error", "Command " + command + " was dropped without a reply"}});
        }
    }

    bool deliver(const nlohmann::json& envelope) { return deliver_text(json_literal(envelope)); }

    // `text` is the envelope as a JSON literal.
    bool deliver_text(std::string text) {
        // The exchange tests and claims in one step, so of two threads answering together just one
        // gets past here. That one alone touches reply and context below, which is why they need
        // no lock.
        if (answered.exchange(true)) {
            return false;
        }
        WebKitScriptMessageReply* owned_reply = std::exchange(reply, nullptr);
        JSCContext* owned_context = std::exchange(context, nullptr);
        if (owned_reply == nullptr) {
            // With no reply object there is nothing to send, yet the answer still counts as the
            // first, so later ones get false.
            return true;
        }
        // The captured pointers are plain and carry the references taken in on_ipc_message. The
        // body releases them, so it must run once at most; a second run would use freed objects.
        auto send = [owned_reply, owned_context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(owned_context, text.c_str());
            webkit_script_message_reply_return_value(owned_reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(owned_reply);
            g_object_unref(owned_context);
        };
        // WebKit and JavaScriptCore objects belong to the main thread. An answer from a worker is
        // therefore queued, and true then means accepted, not yet received by the page.
        if (std::this_thread::get_id() == main_thread) {
            send();
        } else if (auto core = app.lock()) {
            // When the loop is gone the process is ending; the page goes with it.
            AppHandle(core).post_to_main(std::move(send));
        }
        return true;
    }
};

namespace {

// Signal data that GLib frees when the handler is disconnected or the object dies.
template <class T>
void connect_weak(gpointer object, const char* signal, GCallback callback,
                  const std::shared_ptr<T>& target) {
    // The handler gets its own heap copy of a weak pointer. A shared pointer here would let the
    // widget's signal keep the window's state alive for as long as the widget exists.
    auto* data = new std::weak_ptr<T>(target);
    g_signal_connect_data(
        object, signal, callback, data,
        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<T>*>(p); },
        static_cast<GConnectFlags>(0));
}

// The shared pointer returned keeps the target alive for the length of the callback, even if the
// callback drops it from its list. It is null once the target is gone, so callers must test it.
template <class T> std::shared_ptr<T> lock_data(gpointer data) {
    return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// ------------------------------------------------------------------ scheme

void finish_with(WebKitURISchemeRequest* request, const Asset& asset) {
    // g_bytes_new_take later frees this with g_free, so it must come from g_malloc. The extra byte
    // keeps the allocation non-null for an empty body, since g_malloc(0) returns null; the length
    // passed on stays 0.
    auto* copy = static_cast<char*>(g_malloc(asset.body.size() + 1));
    std::memcpy(copy, asset.body.data(), asset.body.size());
    GBytes* bytes = g_bytes_new_take(copy, asset.body.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference to the bytes, so ours is given up here.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(asset.status),
                                          nullptr);
    if (!asset.mime_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response.get(), asset.mime_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // Runs after the asset's own headers are appended, so mime_type wins. An asset with a
    // "Content-Type: text/plain" header and the mime_type "text/html" goes out as text/html only.
    if (!asset.mime_type.empty()) {
        soup_message_headers_replace(headers, "Content-Type", asset.mime_type.c_str());
    }
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Each request has to be finished or the page's load would hang. The flag records whether the
// lambda got as far as answering; if it did not, a 500 is sent instead.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    bool finished = false;
    guarded("scheme request", [&] {
        auto core = lock_data<AppCore>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // A vanished application, an absent asset callback and a foreign address all look the same
        // to the page: a plain 404.
        if (!core || !core->config.assets || uri == nullptr || !is_own_origin(uri)) {
            Asset missing{404, "text/plain", "not found", {}};
            finish_with(request, missing);
            finished = true;
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        // A null or empty path is passed on as "/", so the asset callback never has to deal with
        // either.
        Asset asset = core->config.assets(path != nullptr && path[0] != '\0' ? path : "/");
        finish_with(request, asset);
        finished = true;
    });
    if (!finished) {
        Asset failed{500, "text/plain", "asset request failed", {}};
        guarded("scheme error reply", [&] { finish_with(request, failed); });
    }
}

// ------------------------------------------------------------------ IPC

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
    // Created before any check, so that whichever way the lambda ends, the destructor still
    // answers the page. The extra references let the reply and its context outlive this signal, as
    // a handler may answer much later.
    auto state = std::make_shared<ReplyState>();
    state->reply = webkit_script_message_reply_ref(reply);
    state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    guarded("IPC call", [&] {
        auto window = lock_data<WindowCore>(data);
        auto core = window ? window->app.lock() : nullptr;
        // The webview pointer is cleared by on_destroy, so a message arriving while the window is
        // being torn down is turned away here.
        if (!window || !core || window->webview == nullptr) {
            state->command = "(closed window)";
            state->deliver({{"ok", false}, {"error", "The window is gone."}});
            return;
        }
        // The address is read from the view for each message, so what counts is the page loaded
        // now and not the one the window was opened with.
        const char* uri = webkit_web_view_get_uri(window->webview);
        if (uri == nullptr || !is_own_origin(uri)) {
            state->deliver({{"ok", false}, {"error", k_foreign_caller_text}});
            return;
        }
        // A message that is not a string is read as empty text, and whatever error
        // read_page_message gives for that goes back to the page.
        GFreePtr<char> text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
        // The token is the one create_window hands to bridge_script, which links a message to the
        // script injected in the page.
        auto message = read_page_message(text ? text.get() : "", core->bridge_token);
        if (!message) {
            state->deliver({{"ok", false}, {"error", std::move(message.error())}});
            return;
        }
        // The Responder shares the state, so a handler may copy it, return, and answer afterwards
        // from another thread.
        IpcCall call{std::move(message->command),
                     std::move(message->args),
                     std::move(message->raw),
                     window->label,
                     AppHandle(core),
                     Responder(state)};
        // Must be set before the handler runs: without it, an answer from another thread could not
        // find the main loop and would not be sent.
        state->app = core;
        state->command = call.command;
        bool handled = false;
        try {
            handled = core->command_handler && core->command_handler(call);
        } catch (const std::exception& e) {
            // If the handler answered before it threw, this call returns false and the page keeps
            // the first answer.
            state->deliver(
                {{"ok", false}, {"error", "Command " + call.command + " failed: " + e.what()}});
            return;
        }
        // False from the handler, or no handler at all, means the command is unknown. A handler
        // that returns true may still owe its answer; should it drop the Responder, the destructor
        // replies.
        if (!handled) {
            state->deliver({{"ok", false}, {"error", command_not_found_text(call.command)}});
        }
    });
    // TRUE tells WebKit that the reply is taken care of here, possibly after this function has
    // returned.
    return TRUE;
}

// ------------------------------------------------------------------ navigation

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision to WebKit's default, so only navigations and new windows are
    // judged below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    // Starts as refused, so an early return or a failure in the lambda blocks the navigation. A
    // new-window request takes that path even for our own origin.
    bool allowed = false;
    guarded("navigation policy", [&] {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        allowed = uri != nullptr && is_own_origin(uri);
    });
    if (allowed) {
        return FALSE;
    }
    // New windows, other origins and anything we could not check are refused.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning null makes no view, so a page's request to open a window comes to nothing.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// ------------------------------------------------------------------ window signals

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // TRUE stops GTK from destroying the window. The default is FALSE, so with no handler, or if
    // the lambda fails, the window closes.
    gboolean keep = FALSE;
    guarded("close request", [&] {
        if (auto window = lock_data<WindowCore>(data)) {
            WindowEvent event(WindowEventKind::CloseRequested, false);
            dispatch_window_event(window, event);
            keep = event.close_prevented() ? TRUE : FALSE;
        }
    });
    return keep;
}

// Connected to both focus-in-event and focus-out-event; the event's own field tells them apart.
// FALSE lets GTK go on with its own handling.
gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
    guarded("focus change", [&] {
        if (auto window = lock_data<WindowCore>(data)) {
            WindowEvent event(WindowEventKind::Focused, focus->in != 0);
            dispatch_window_event(window, event);
        }
    });
    return FALSE;
}

void dispatch_visibility(gpointer data, bool visible) {
    guarded("visibility change", [&] {
        // Nothing more is reported for a window already destroyed.
        if (auto window = lock_data<WindowCore>(data); window && window->window != nullptr) {
            WindowEvent event(WindowEventKind::VisibilityChanged, visible);
            dispatch_window_event(window, event);
        }
    });
}

void on_show(GtkWidget*, gpointer data) {
    dispatch_visibility(data, true);
}

void on_hide(GtkWidget*, gpointer data) {
    dispatch_visibility(data, false);
}

void on_destroy(GtkWidget*, gpointer data) {
    guarded("window destroy", [&] {
        auto window = lock_data<WindowCore>(data);
        if (!window) {
            return;
        }
        // Cleared before the Destroyed event goes out, so anything the application's handler
        // triggers, such as emit_to_window, sees a window without a view and does nothing.
        window->window = nullptr;
        window->webview = nullptr;
        if (auto core = window->app.lock()) {
            {
                // The lock covers only the removal. The event is sent after it is released, so a
                // handler that opens or lists windows can take the mutex again. The local shared
                // pointer keeps the window alive past its removal.
                std::lock_guard lock(core->windows_mutex);
                std::erase(core->windows, window);
            }
            WindowEvent event(WindowEventKind::Destroyed, false);
            dispatch_window_event(window, event);
        }
    });
}

gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    // SOURCE replaces what is there. With the default OVER operator, painting with an alpha of 0
    // would leave the old pixels unchanged.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    // FALSE lets drawing continue, so the web view is painted on top of the cleared area.
    return FALSE;
}

// ------------------------------------------------------------------ file drops

struct DragState {
    // True between the first motion over the view and the next leave or drop; it decides between
    // "enter" and "over".
    bool inside = false;
    // Set when the drop came before its data. on_drag_data then finishes the drop at the position
    // saved below.
    bool dropping = false;
    int drop_x = 0;
    int drop_y = 0;
    // WebKit fetches the data while the pointer moves and may not ask again at the drop.
    std::optional<std::vector<std::string>> paths;
};

DragState* drag_state(WindowCore& window) {
    return static_cast<DragState*>(g_object_get_data(G_OBJECT(window.webview), "quenfold-drag"));
}

void emit_drag(WindowCore& window, const char* type, int x, int y,
               const std::vector<std::string>* paths) {
    // An "over" at 10, 20 becomes type "over" with position x 10 and y 20. The paths member is
    // left out, not empty, for everything but a drop.
    nlohmann::json payload{{"type", type}, {"position", {{"x", x}, {"y", y}}}};
    if (paths != nullptr) {
        payload["paths"] = *paths;
    }
    emit_to_window(window, k_drag_drop_event, payload);
}

// The application hears of a drop before the page does, so what it lets the page do with the
// paths is in place when the page asks.
void deliver_drop(const std::shared_ptr<WindowCore>& window, int x, int y,
                  const std::vector<std::string>& paths) {
    WindowEvent event(paths);
    dispatch_window_event(window, event);
    emit_drag(*window, "drop", x, y, &paths);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    guarded("drag motion", [&] {
        auto window = lock_data<WindowCore>(data);
        DragState* drag = window ? drag_state(*window) : nullptr;
        if (drag == nullptr) {
            return;
        }
        // Paths kept from an earlier drag that left without dropping are discarded here; otherwise
        // the next drop could report the wrong files.
        if (!drag->inside) {
            drag->paths.reset();
        }
        emit_drag(*window, drag->inside ? "over" : "enter", x, y, nullptr);
        drag->inside = true;
    });
    // FALSE lets WebKit's own drag handling run as well, which is what asks for the data.
    return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    guarded("drag leave", [&] {
        auto window = lock_data<WindowCore>(data);
        DragState* drag = window ? drag_state(*window) : nullptr;
        // GTK also emits drag-leave just before drag-drop, so a page can see "leave" followed by
        // "drop". The stored paths must stay for that reason; on_drag_motion clears them when the
        // next drag enters.
        if (drag != nullptr && drag->inside) {
            drag->inside = false;
            emit_drag(*window, "leave", 0, 0, nullptr);
        }
    });
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    guarded("drag drop", [&] {
        auto window = lock_data<WindowCore>(data);
        DragState* drag = window ? drag_state(*window) : nullptr;
        if (drag == nullptr) {
            return;
        }
        // The data usually has to be there already for the drop to be reported at once. If not,
        // the position is noted and on_drag_data reports the drop when the data arrives.
        if (drag->paths) {
            const std::vector<std::string> paths = std::move(*drag->paths);
            // Moving the vector out leaves the optional still set, so without this reset a later
            // drop would take an emptied list for fresh data.
            drag->paths.reset();
            deliver_drop(window, x, y, paths);
            return;
        }
        drag->dropping = true;
        drag->drop_x = x;
        drag->drop_y = y;
    });
    return FALSE;
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint,
                  guint, gpointer data) {
    guarded("drag data", [&] {
        auto window = lock_data<WindowCore>(data);
        DragState* drag = window ? drag_state(*window) : nullptr;
        if (drag == nullptr) {
            return;
        }
        std::vector<std::string> paths;
        // The result is null when the selection holds no URIs. The list then stays empty, and a
        // waiting drop is still reported, with no paths.
        if (gchar** uris = gtk_selection_data_get_uris(selection); uris != nullptr) {
            for (gchar** uri = uris; *uri != nullptr; ++uri) {
                // Only local files have a path to report.
                if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr); path != nullptr) {
                    paths.emplace_back(path);
                    g_free(path);
                }
            }
            g_strfreev(uris);
        }
        // The data answers a drop that has already happened, so the saved coordinates are used and
        // this signal's own are ignored.
        if (drag->dropping) {
            drag->dropping = false;
            drag->inside = false;
            deliver_drop(window, drag->drop_x, drag->drop_y, paths);
            return;
        }
        // No drop yet: the paths wait here for on_drag_drop, replacing those from an earlier fetch
        // in the same drag.
        drag->paths = std::move(paths);
    });
}

} // namespace

// Calls the handler directly on the caller's thread. The event is passed by reference, which is
// how on_delete learns that the close was prevented. Without an application or a handler the event
// is dropped.
void dispatch_window_event(const std::shared_ptr<WindowCore>& window, WindowEvent& event) {
    auto core = window->app.lock();
    if (!core || !core->window_event_handler) {
        return;
    }
    core->window_event_handler(Window(window), event);
}

void emit_to_window(WindowCore& window, const std::string& event, const nlohmann::json& payload) {
    emit_literal_to_window(window, event, json_literal(payload));
}

// The payload is pasted into the script as it stands, so the caller must pass a valid JavaScript
// literal; emit_to_window gets one from json_literal. A destroyed window is skipped silently.
void emit_literal_to_window(WindowCore& window, const std::string& event,
                            const std::string& payload_literal) {
    if (window.webview == nullptr) {
        return;
    }
    // The check in front makes this a no-op on a page without the bridge. Event "ready" with the
    // payload 3 calls _emit("ready",3).
    const std::string script = "window.__QUENFOLD__&&window.__QUENFOLD__._emit(" +
                               json_literal(event) + "," + payload_literal + ");";
    // No callback is given, so the result and any script error are ignored; events are sent
    // without confirmation.
    webkit_web_view_evaluate_javascript(window.webview, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Megabytes; see make_web_context.
constexpr guint k_web_memory_limit_mib = 160;
constexpr guint k_network_memory_limit_mib = 64;

// Fills app.web_context or returns an error. WebKit's storage goes into "data" and "cache" below
// the "webview" directory, which is made first so that a failure can be reported with its cause.
Result<void> make_web_context(AppCore& app) {
    QF_TRY_ASSIGN(const auto dir, resolve_app_data_dir(app.config));
    const auto data = dir / "webview";
    if (auto made = common::ensure_private_dir(data); !made) {
        return make_error(ErrorKind::Io, "could not create " + data.string() + ": " +
                                             common::os_error_text(made.error().error_number));
    }
    GObjectPtr<WebKitWebsiteDataManager> manager(
        webkit_website_data_manager_new("base-data-directory", (data / "data").c_str(),
                                        "base-cache-directory", (data / "cache").c_str(), nullptr));
    // Our pages are small: past these sizes the web and network processes drop
    // their caches instead of growing. Nothing is ever killed for its size.
    static const bool network_limits_set = [] {
        // This setting is not tied to one data manager but applies to the whole process, so the
        // static initializer runs it once however many contexts are made.
        WebKitMemoryPressureSettings* network = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(network, k_network_memory_limit_mib);
        webkit_website_data_manager_set_memory_pressure_settings(network);
        webkit_memory_pressure_settings_free(network);
        return true;
    }();
    (void)network_limits_set;
    // The context accepts these settings only while it is being constructed, hence g_object_new
    // with properties. It keeps its own copy, so ours is freed right after.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, k_web_memory_limit_mib);
    app.web_context.reset(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                     "memory-pressure-settings", pressure, nullptr)));
    webkit_memory_pressure_settings_free(pressure);
    WebKitWebContext* context = app.web_context.get();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string scheme(k_scheme);
    // Lets pages from our scheme count as secure content, while the next call lets requests to the
    // scheme take part in CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The application owns the context and the context owns this data, so a shared pointer would
    // form a cycle and neither would be freed. shared_from_this needs an AppCore already held by a
    // shared pointer.
    auto* data_ptr = new std::weak_ptr<AppCore>(app.shared_from_this());
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), serve_scheme, data_ptr,
        [](gpointer p) { delete static_cast<std::weak_ptr<AppCore>*>(p); });
    return {};
}

// Must run on the GTK thread. A label in use or a missing web context is refused before anything
// is built, so those errors leave nothing to undo.
Result<Window> create_window(const std::shared_ptr<AppCore>& app, const WindowConfig& config) {
    if (find_window(*app, config.label)) {
        return make_error(ErrorKind::InvalidArgument,
                          "a window with the label " + config.label + " already exists");
    }
    if (!app->web_context) {
        return make_error(ErrorKind::Toolkit, "the web context is not ready");
    }
    auto core = std::make_shared<WindowCore>();
    core->label = config.label;
    core->config = config;
    core->app = app;

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                           k_ipc_handler, nullptr);
    // The part after "::" is the handler name registered above; the two must match or
    // on_ipc_message is never called.
    connect_weak(content.get(),
                 (std::string("script-message-with-reply-received::") + k_ipc_handler).c_str(),
                 G_CALLBACK(on_ipc_message), core);
    // Scripts go into the top frame only, so embedded frames do not receive the bridge or its
    // token. They run at document start, ahead of the page's own scripts.
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    };
    // Added first, so the application's global scripts find the bridge already in place.
    add_script(bridge_script(app->bridge_token));
    for (const auto& script : app->config.global_scripts) {
        add_script(script);
    }

    // Every window's page comes from our own scheme: one web process serves them
    // all, so a view is created related to a live one when there is one.
    WebKitWebView* related = nullptr;
    {
        std::lock_guard lock(app->windows_mutex);
        for (const auto& other : app->windows) {
            if (other->webview != nullptr) {
                related = other->webview;
                break;
            }
        }
    }
    // A related view takes its context from the view it is related to, so web-context is named
    // only when there is no live view.
    auto* webview = WEBKIT_WEB_VIEW(
        related != nullptr
            ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                           content.get(), nullptr)
            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context.get(),
                           "user-content-manager", content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(webview);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Plain pages: no history to keep, no WebGL or media. Each of these costs the web process
    // memory it would never use here. Opaque pages are drawn without compositing. A transparent
    // one must be composited: without compositing WebKit lays each update over the last frame
    // instead of replacing it, so whatever the page removed stays visible through its
    // translucent surfaces.
    webkit_settings_set_hardware_acceleration_policy(
        settings, config.transparent ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                     : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    // Only the presence of the variable counts; even an empty value turns the output on.
    if (std::getenv("QF_WEBSHELL_CONSOLE") != nullptr) {
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    connect_weak(webview, "decide-policy", G_CALLBACK(on_decide_policy), core);
    connect_weak(webview, "create", G_CALLBACK(on_create_view), core);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window);
    gtk_window_set_title(gtk_window, config.title.c_str());
    const int width = static_cast<int>(config.width);
    const int height = static_cast<int>(config.height);
    gtk_window_set_default_size(gtk_window, width, height);
    // One limit is enough to set the hint, and the other becomes 0, meaning no limit. A min_width
    // of 400 alone gives a minimum of 400 by 0.
    if (config.min_width || config.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(config.min_width.value_or(0));
        hints.min_height = static_cast<int>(config.min_height.value_or(0));
        gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (!config.resizable) {
        // A fixed window takes its size from its request.
        gtk_widget_set_size_request(window, width, height);
    }
    gtk_window_set_resizable(gtk_window, config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(gtk_window, config.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(gtk_window, config.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(gtk_window, config.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(gtk_window, config.focusable ? TRUE : FALSE);
    gtk_window_set_focus_on_map(gtk_window, config.focus ? TRUE : FALSE);
    gtk_window_set_deletable(gtk_window, config.closable ? TRUE : FALSE);
    if (config.center) {
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    }
    if (config.transparent) {
        // The visual must be chosen before the window is realized, so this comes before any show.
        // It is null on a screen without alpha support, and the window then keeps its default
        // visual.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
            gtk_widget_set_visual(window, visual);
        }
        gtk_widget_set_app_paintable(window, TRUE);
        g_signal_connect(window, "draw", G_CALLBACK(on_draw_transparent), nullptr);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(webview, &clear);
    }
    // The window now owns the view, and destroying the window ends both. That is why WindowCore
    // keeps plain pointers and on_destroy clears them.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
    gtk_widget_show(GTK_WIDGET(webview));

    connect_weak(window, "delete-event", G_CALLBACK(on_delete), core);
    connect_weak(window, "focus-in-event", G_CALLBACK(on_focus), core);
    connect_weak(window, "focus-out-event", G_CALLBACK(on_focus), core);
    connect_weak(window, "destroy", G_CALLBACK(on_destroy), core);
    connect_weak(window, "show", G_CALLBACK(on_show), core);
    connect_weak(window, "hide", G_CALLBACK(on_hide), core);
    if (config.drag_drop_enabled) {
        // Attached before the drag handlers are connected, since they do nothing without it. It is
        // freed together with the view.
        g_object_set_data_full(G_OBJECT(webview), "quenfold-drag", new DragState(),
                               [](gpointer p) { delete static_cast<DragState*>(p); });
        connect_weak(webview, "drag-motion", G_CALLBACK(on_drag_motion), core);
        connect_weak(webview, "drag-leave", G_CALLBACK(on_drag_leave), core);
        connect_weak(webview, "drag-drop", G_CALLBACK(on_drag_drop), core);
        connect_weak(webview, "drag-data-received", G_CALLBACK(on_drag_data), core);
    }

    // Both pointers must be set before the page loads and the window is shown: on_ipc_message
    // rejects calls without a webview, and dispatch_visibility would swallow the first show event.
    core->window = window;
    core->webview = webview;
    {
        std::lock_guard lock(app->windows_mutex);
        app->windows.push_back(core);
    }
    std::string page = config.url;
    // Leading slashes are removed so that exactly one follows the origin: "//a.html" and "a.html"
    // load the same page, and an empty url loads the root.
    while (!page.empty() && page.front() == '/') {
        page.erase(page.begin());
    }
    const std::string uri = std::string(k_origin) + "/" + page;
    webkit_web_view_load_uri(webview, uri.c_str());
    if (config.visible) {
        gtk_widget_show(window);
        core->shown_once = true;
    }
    return Window(core);
}

void destroy_all_windows(AppCore& app) {
    // Works on a copy because each destroy runs on_destroy, which locks the same mutex and erases
    // from the list. Holding the lock or walking the original would deadlock or break the loop.
    std::vector<std::shared_ptr<WindowCore>> windows;
    {
        std::lock_guard lock(app.windows_mutex);
        windows = app.windows;
    }
    for (const auto& window : windows) {
        // A Destroyed handler may already have closed a later window of the copy; its pointer is
        // then null.
        if (window->window != nullptr) {
            gtk_widget_destroy(window->window);
        }
    }
}

} // namespace detail

// ---------------------------------------------------------------- Responder

Responder::Responder(std::shared_ptr<detail::ReplyState> state) : m_state(std::move(state)) {}

// Returns false if another answer came first, in which case the value is discarded. The same holds
// for resolve_ordered and reject.
bool Responder::resolve(nlohmann::json value) const {
    return m_state->deliver(nlohmann::json{{"ok", true}, {"value", std::move(value)}});
}

// The envelope is joined as text because plain nlohmann::json sorts its keys: {"b":1,"a":2} would
// reach the page with "a" first. Invalid UTF-8 is replaced instead of making dump throw.
bool Responder::resolve_ordered(const nlohmann::ordered_json& value) const {
    // Records whose member order is part of their format keep it on the way to the page.
    return m_state->deliver_text(
        "{\"ok\":true,\"value\":" +
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "}");
}

bool Responder::reject(std::string message) const {
    return m_state->deliver(nlohmann::json{{"ok", false}, {"error", std::move(message)}});
}

// Only a snapshot: another thread may answer right after a false. To know who won, use the result
// of resolve or reject.
bool Responder::answered() const {
    return m_state->answered.load();
}

} // namespace quenfold::webshell
