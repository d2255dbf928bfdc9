/*
 * Runs the shell end to end with real GTK windows and WebKit pages. A test builds an application
 * over a Site that serves pages from memory, waits for page_ready, then looks at the page through
 * evaluate or await_result and at the native side through GTK. The main loop turns only while the
 * test iterates it, so waiting is done with run_until, and run() is entered just where the loop's
 * end matters. Cases that need a fresh process start themselves again as a child and learn their
 * role from environment variables.
 */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <quenfold/testing/temp_dir.hpp>

#include "core.hpp"
#include "quenfold/webshell/app.hpp"
#include "quenfold/webshell/testing/gui.hpp"

namespace ws = quenfold::webshell;
using namespace std::chrono_literals;
using nlohmann::json;
using ws::testing::evaluate;
using ws::testing::run_until;

namespace {

// Allows scripts from the page's own origin and says nothing of inline ones, which are therefore
// blocked.
constexpr const char* k_csp = "default-src 'self'; script-src 'self'";
// Posts straight to the native handler, as a frame that bypassed the bridge would.
constexpr const char* k_post_from_frame =
    "window.webkit.messageHandlers.__quenfoldIpc.postMessage(JSON.stringify({cmd: "
    "'from_frame', args: {src: String(location.href)}}));";
// A frame of our own origin reaches native code only through the top frame's bridge.
constexpr const char* k_own_frame_script =
    "window.webkit.messageHandlers.__quenfoldIpc.postMessage(JSON.stringify({cmd: "
    "'from_frame', args: {src: 'direct'}}));"
    "parent.__QUENFOLD__.invoke('from_frame', {src: 'through the bridge'});";

using quenfold::testing::TempDir;

// Pages for the tests: an inline script that the policy must block, and a same-origin one.
struct Site {
    // Guards the list of requested paths, which the resolver appends to and a test reads.
    std::mutex mutex;
    std::vector<std::string> requested;

    // The returned function keeps a plain pointer to this Site, so the Site must outlive the
    // application. The tests get this by declaring it before the application, since locals are
    // destroyed in reverse order.
    ws::AssetResolver resolver() {
        return [this](std::string_view path) {
            {
                // Held just for the append, so the lock is already free when a branch below
                // returns or throws.
                std::lock_guard lock(mutex);
                requested.emplace_back(path);
            }
            if (path == "/index.html" || path == "/other.html") {
                return ws::Asset{200,
                                 "text/html",
                                 "<!doctype html><html><head><script src=\"./page.js\"></script>"
                                 "</head><body><script>window.inlineRan = true;</script>"
                                 "</body></html>",
                                 {{"Content-Security-Policy", k_csp}}};
            }
            if (path == "/bare.html") {
                // No policy: only the shell's navigation rule keeps other content out of frames.
                return ws::Asset{200, "text/html", "<script src=\"./page.js\"></script>", {}};
            }
            if (path == "/frame.html") {
                return ws::Asset{200, "text/html", "<script src=\"./frame.js\"></script>", {}};
            }
            if (path == "/frame.js") {
                return ws::Asset{200, "text/javascript", k_own_frame_script, {}};
            }
            // Lets a test see what the page gets when a resolver fails: the scheme test expects
            // status 500.
            if (path == "/throws.js") {
                throw std::runtime_error("resolver failed");
            }
            if (path == "/page.js") {
                return ws::Asset{200, "text/javascript", "window.pageScriptRan = true;", {}};
            }
            // The path is put in the body so that a test can tell this answer from another 404.
            return ws::Asset{404, "text/plain", "asset not found: " + std::string(path), {}};
        };
    }
};

// Windows start hidden unless a test changes that, so nothing depends on the screen before the
// test asks for it.
ws::WindowConfig window_config(std::string label, std::string url = "index.html") {
    ws::WindowConfig config;
    config.label = std::move(label);
    config.url = std::move(url);
    config.title = "Test";
    config.width = 400;
    config.height = 300;
    config.visible = false;
    return config;
}

// The data directory lies in the test's temporary folder, which keeps web storage from leaking
// between tests.
ws::AppConfig app_config(const TempDir& dir, Site& site, std::vector<ws::WindowConfig> windows) {
    ws::AppConfig config;
    config.identifier = "com.example.webshell-test";
    config.product_name = "Webshell Test";
    config.windows = std::move(windows);
    config.assets = site.resolver();
    config.data_directory = dir.path().string();
    return config;
}

// Waits until the page's own script ran, so the bridge is in place.
bool page_ready(const ws::Window& window) {
    // A failed evaluation gives an empty optional, which is unequal to true, so polling simply
    // goes on. An evaluation has its own timeout of 10 seconds, so a page that does not answer can
    // stretch the wait beyond 15.
    return run_until(
        [&] { return evaluate(window, "window.pageScriptRan === true") == json(true); }, 15s);
}

// Runs an async script that stores its outcome in window.__result, and returns that outcome.
std::optional<json> await_result(const ws::Window& window, const std::string& script) {
    // The inner function holds the test's script and may use await and return; the outer one
    // stores what it gives. The closing true lets evaluate come back at once, without waiting for
    // the promise. If the script throws, nothing is stored and the caller gets none after the
    // timeout.
    evaluate(window, "window.__result = undefined; (async () => { window.__result = await (async "
                     "() => {" +
                         script + "})(); })(); true");
    std::optional<json> out;
    run_until(
        [&] {
            // Undefined is turned into null to mean not finished yet. A script that itself returns
            // null or undefined thus looks unfinished until the time is up.
            auto value = evaluate(window, "window.__result === undefined ? null : window.__result");
            if (value && !value->is_null()) {
                out = value;
                return true;
            }
            return false;
        },
        10s);
    return out;
}

// Reaches past the public handle to check GTK properties directly. Use it on the main thread and
// while the window is open.
GtkWindow* gtk_window_of(const ws::Window& window) {
    return GTK_WINDOW(window.core()->window);
}

// Runs one case of this program (or of a copy at `program`) in a child process with extra
// environment, for what only a fresh process shows; its exit status, or -1.
int run_case_in_child(const std::string& test,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& program = "/proc/self/exe") {
    // The child replaces itself with a new program image straight away, so it does not carry on
    // with the toolkit state of the parent.
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        const std::string filter = "--gtest_filter=WebshellGui." + test;
        // The filter limits the new process to the one case. The cast matters because the argument
        // list is variadic and must end in a null of pointer type.
        execl(program.c_str(), "test", filter.c_str(), static_cast<char*>(nullptr));
        // Reached only if the program could not be started. Using _exit skips the exit handlers
        // and stream buffers copied from the parent.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status and is reported as -1, so a crash also fails a
    // comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string. Reading up to the end of the stream also
// suits /proc, whose files report a size of 0.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Processes below this one whose name starts with `prefix`.
std::vector<pid_t> descendants(const std::string& prefix) {
    // One pass over /proc records the parent of each process it can read; the walk afterwards
    // starts at this process and follows the children downwards.
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid_text = entry.path().filename().string();
        // Only entries made of digits are processes; /proc holds many other files.
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = read_text(entry.path() / "stat");
        const auto open = stat.find('(');
        // The line reads like 42 (a (b) c) S 7, and the name may itself contain spaces and
        // brackets. Searching for the last closing bracket gives the name a (b) c, and two
        // characters further on begin the state S and the parent 7.
        const auto close = stat.rfind(')');
        // A process may end between the listing and the read. Its text is then empty and it is
        // left out.
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = std::stoi(pid_text);
        children[parent].push_back(pid);
        names[pid] = stat.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo{getpid()};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        for (pid_t child : children[pid]) {
            // Linux cuts this name to 15 characters, which is why callers look for WebKitWebProces
            // without the final letter.
            if (names[child].rfind(prefix, 0) == 0) {
                found.push_back(child);
            }
            // Queued whether or not the name matched, since the process looked for may have been
            // started by a helper in between.
            todo.push_back(child);
        }
    }
    return found;
}

int count_descendants(const std::string& prefix) {
    return static_cast<int>(descendants(prefix).size());
}

// The environment a process started with, one NAME=value entry each.
std::vector<std::string> environment_of(pid_t pid) {
    // Shows the environment as it was when the program started, so it tells what the parent passed
    // on. Entries are separated by zero bytes, not by newlines.
    const std::string all = read_text("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> entries;
    std::istringstream in(all);
    for (std::string entry; std::getline(in, entry, '\0');) {
        entries.push_back(entry);
    }
    return entries;
}

} // namespace

TEST(WebshellGui, WindowsShareOneWebProcess) {
    TempDir dir;
    Site site;
    ws::AppBuilder builder;
    auto app = builder.build(
        app_config(dir, site, {window_config("one"), window_config("two", "other.html")}));
    ASSERT_TRUE(app) << app.error().message;
    auto handle = app->handle();
    // Created after the build, so the test covers windows made at run time as well as those in the
    // configuration.
    auto later = handle.create_window(window_config("three"));
    ASSERT_TRUE(later) << later.error().message;
    // A ready page has run its script, so the web processes in use exist by the time they are
    // counted.
    for (const char* label : {"one", "two", "three"}) {
        ASSERT_TRUE(page_ready(*handle.get_window(label))) << label;
    }
    EXPECT_EQ(count_descendants("WebKitWebProces"), 1);
}

// The web process draws on the CPU and runs scripts without the JIT; a value set by the user
// is kept.
TEST(WebshellGui, WebProcessStartsWithTheLeanEnvironment) {
    // The environment has to be prepared before the build, because a child process inherits it at
    // its start. One variable is set as a user might, and the other two are cleared so that the
    // shell's own defaults show.
    ASSERT_EQ(setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", 1), 0);
    ASSERT_EQ(unsetenv("JSC_useJIT"), 0);
    ASSERT_EQ(unsetenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM"), 0);
    TempDir dir;
    Site site;
    ws::AppBuilder builder;
    auto app = builder.build(app_config(dir, site, {window_config("one")}));
    ASSERT_TRUE(app) << app.error().message;
    ASSERT_TRUE(page_ready(*app->handle().get_window("one")));
    const auto web = descendants("WebKitWebProces");
    // Checked with ASSERT because front() on an empty list would be undefined behaviour.
    ASSERT_EQ(web.size(), 1u);
    const auto env = environment_of(web.front());
    auto has = [&](const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };
    EXPECT_TRUE(has("JSC_useJIT=0"));
    EXPECT_TRUE(has("WEBKIT_DMABUF_RENDERER_FORCE_SHM=1"));
    EXPECT_TRUE(has("WEBKIT_SKIA_ENABLE_CPU_RENDERING=0"));
}

TEST(WebshellGui, WindowsAreCreatedHiddenWithTheirProperties) {
    TempDir dir;
    Site site;
    auto panel = window_config("tray-panel");
    panel.title = "Quenfold";
    panel.width = 390;
    panel.height = 320;
    panel.resizable = false;
    panel.decorations = false;
    panel.transparent = true;
    panel.always_on_top = true;
    panel.skip_taskbar = true;
    auto settings = window_config("settings");
    settings.title = "Settings";
    settings.width = 900;
    settings.height = 880;
    settings.min_width = 800;
    settings.min_height = 780;
    settings.center = true;
    auto later = window_config("later");
    // Stays in the configuration but is not opened at startup, so neither the label list nor
    // get_window should know it.
    later.create = false;

    ws::AppBuilder builder;
    std::vector<std::string> seen_in_setup;
    builder.setup([&](const ws::AppHandle& app) -> tl::expected<void, std::string> {
        // The labels are noted inside the hook to show that the configured windows already exist
        // when setup runs.
        seen_in_setup = app.window_labels();
        return {};
    });
    auto app = builder.build(app_config(dir, site, {panel, settings, later}));
    ASSERT_TRUE(app) << app.error().message;
    auto handle = app->handle();
    EXPECT_EQ(seen_in_setup, (std::vector<std::string>{"tray-panel", "settings"}));
    EXPECT_FALSE(handle.get_window("later"));

    auto tray = handle.get_window("tray-panel");
    auto win = handle.get_window("settings");
    ASSERT_TRUE(tray && win);
    // Comparing the whole Result with false also fails on an error, whereas testing it as a
    // condition would only tell that the call succeeded.
    EXPECT_EQ(tray->is_visible(), false);
    EXPECT_EQ(win->is_visible(), false);

    struct Expect {
        GtkWindow* window;
        const char* title;
        bool resizable, decorated, skip_taskbar, rgba;
        int width, height;
    };
    for (const auto& e :
         {Expect{gtk_window_of(*tray), "Quenfold", false, false, true, true, 390, 320},
          Expect{gtk_window_of(*win), "Settings", true, true, false, false, 900, 880}}) {
        SCOPED_TRACE(e.title);
        EXPECT_STREQ(gtk_window_get_title(e.window), e.title);
        EXPECT_EQ(gtk_window_get_resizable(e.window) != FALSE, e.resizable);
        EXPECT_EQ(gtk_window_get_decorated(e.window) != FALSE, e.decorated);
        EXPECT_EQ(gtk_window_get_skip_taskbar_hint(e.window) != FALSE, e.skip_taskbar);
        GdkVisual* visual = gtk_widget_get_visual(GTK_WIDGET(e.window));
        // A visual 32 bits deep has room for an alpha channel, which a transparent window needs;
        // the ordinary window is expected to have another depth.
        EXPECT_EQ(gdk_visual_get_depth(visual) == 32, e.rgba);
        int width = 0;
        int height = 0;
        // The default size is read because a window that was never shown has no size of its own on
        // the screen yet.
        gtk_window_get_default_size(e.window, &width, &height);
        EXPECT_EQ(width, e.width);
        EXPECT_EQ(height, e.height);
    }

    // Sizes and positions as the tray panel placement uses them (no window manager: no frame).
    ASSERT_TRUE(tray->show());
    // Showing and resizing take effect through events from the display server, so the size is
    // polled while the loop turns.
    ASSERT_TRUE(run_until(
        [&] {
            return tray->outer_size() == ws::PhysicalSize{390, 320};
        },
        5s))
        << tray->outer_size()->width << "x" << tray->outer_size()->height;
    // The height 500.4 is rounded to 500. The panel is not resizable, so this also covers the size
    // request branch of set_size.
    ASSERT_TRUE(tray->set_size({390, 500.4}));
    ASSERT_TRUE(tray->set_position({1520, 10}));
    EXPECT_TRUE(run_until(
        [&] {
            return tray->outer_size() == ws::PhysicalSize{390, 500} &&
                   tray->outer_position() == ws::PhysicalPosition{1520, 10};
        },
        5s));
    EXPECT_EQ(tray->scale_factor(), 1.0);
    // Two layers again: the Result tells whether the question could be asked, the optional inside
    // whether a monitor covers the point. The point 1900,1070 lies within 1920 x 1080, while
    // 5000,5000 is outside and gives success with nothing in it. The test thus depends on a screen
    // of this size.
    auto monitor = handle.monitor_from_point(1900, 1070);
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ((*monitor)->size, (ws::PhysicalSize{1920, 1080}));
    auto nowhere = handle.monitor_from_point(5000, 5000);
    ASSERT_TRUE(nowhere);
    EXPECT_FALSE(*nowhere);
    ASSERT_TRUE(tray->hide());
    EXPECT_EQ(tray->is_visible(), false);
    // A hidden window cannot be moved by the window manager.
    auto drag = tray->start_dragging();
    ASSERT_FALSE(drag);
    EXPECT_EQ(drag.error().kind, ws::ErrorKind::Toolkit);

    // Labels stay unique.
    auto again = handle.create_window(window_config("settings"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ws::ErrorKind::InvalidArgument);
}

TEST(WebshellGui, SchemeServesAssetsWithTypeAndPolicyAndBlocksInlineScripts) {
    TempDir dir;
    Site site;
    ws::AppBuilder builder;
    auto app = builder.build(app_config(dir, site, {window_config("main")}));
    ASSERT_TRUE(app) << app.error().message;
    auto window = *app->handle().get_window("main");
    ASSERT_TRUE(page_ready(window));

    // The configuration names just index.html; the shell turned it into a full address under its
    // own scheme.
    EXPECT_EQ(evaluate(window, "location.href"), json("quenfold://localhost/index.html"));
    EXPECT_EQ(evaluate(window, "document.contentType"), json("text/html"));
    // The policy header came with the page: the inline script never ran.
    EXPECT_EQ(evaluate(window, "window.inlineRan === undefined"), json(true));
    // Fetches one page that exists, one path the site does not know and one for which the resolver
    // throws. Body and headers come back as the page's script sees them, which proves that the
    // type and policy are real response headers.
    EXPECT_EQ(await_result(window, R"(
        const page = await fetch('/index.html');
        const missing = await fetch('/nope.js');
        const failed = await fetch('/throws.js');
        return [page.status, page.headers.get('content-type'),
                page.headers.get('content-security-policy'),
                missing.status, await missing.text(), failed.status];)"),
              json({200, "text/html", k_csp, 404, "asset not found: /nope.js", 500}));
    // The list is shared with the resolver, so it is read under the same lock.
    std::lock_guard lock(site.mutex);
    EXPECT_EQ(site.requested.front(), "/index.html");
    EXPECT_NE(std::find(site.requested.begin(), site.requested.end(), "/page.js"),
              site.requested.end());
}

TEST(WebshellGui, InvokeResolvesAndRejectsWithPlainText) {
    TempDir dir;
    Site site;
    ws::AppBuilder builder;
    std::vector<std::string> callers;
    // Returning false means that the command is unknown, and the shell then rejects the call with
    // its own text. Returning true without answering is the separate case of a dropped reply.
    builder.on_command([&](ws::IpcCall& call) {
        // Recorded before the command is looked at, so the unknown one is counted too.
        callers.push_back(call.window_label);
        if (call.command == "echo") {
            call.responder.resolve(call.args);
        } else if (call.command == "fail") {
            call.responder.reject("Could not do it: \"quoted\" </script>");
        } else if (call.command == "later") {
            // Answered from a pool thread, after the handler returned.
            auto responder = call.responder;
            // Read while the handler still has the call. The task captures copies of the number
            // and the responder, as it runs on after the handler has returned.
            auto n = call.args.value("n", 0);
            EXPECT_TRUE(call.app.spawn_blocking([responder, n] {
                std::this_thread::sleep_for(50ms);
                // For n = 21 the page must see 42. The rejection that follows has to be without
                // effect.
                responder.resolve(n * 2);
                responder.reject("ignored: the first answer wins");
            }));
        } else if (call.command == "raw") {
            // A page's Uint8Array arrives as bytes and goes back as a list of numbers, so 0, 7 and
            // 255 cover both ends of the range.
            call.responder.resolve(call.raw ? json(*call.raw) : json("not raw"));
        } else if (call.command == "forgotten") {
            // Neither answered nor kept: the shell must still settle the promise.
        } else {
            return false;
        }
        return true;
    });
    auto app = builder.build(app_config(dir, site, {window_config("main")}));
    ASSERT_TRUE(app) << app.error().message;
    auto window = *app->handle().get_window("main");
    ASSERT_TRUE(page_ready(window));

    // allSettled keeps the order of the calls, so the delayed answer still stands in fifth place.
    // The quotes, the accented letter and the line separator check that text gets through the
    // bridge unharmed in both directions.
    auto outcome = await_result(window, R"(
        const q = window.__QUENFOLD__;
        const settled = await Promise.allSettled([
            q.invoke('echo', {a: 1, s: 'é"\u2028'}),
            q.invoke('echo'),
            q.invoke('fail', {}),
            q.invoke('no_such_command', {}),
            q.invoke('later', {n: 21}),
            q.invoke('raw', new Uint8Array([0, 7, 255])),
            q.invoke('forgotten', {}),
        ]);
        return settled.map(s => s.status === 'fulfilled' ? {ok: s.value}
                                                         : {err: s.reason, type: typeof s.reason});)");
    ASSERT_TRUE(outcome);
    // An echo without arguments gives an empty object, so a handler sees an object even when the
    // page passed nothing. Rejections must be plain strings rather than Error objects, hence the
    // type in the result.
    EXPECT_EQ(*outcome, json::parse(R"([
        {"ok": {"a": 1, "s": "é\"\u2028"}},
        {"ok": {}},
        {"err": "Could not do it: \"quoted\" </script>", "type": "string"},
        {"err": "Command no_such_command not found", "type": "string"},
        {"ok": 42},
        {"ok": [0, 7, 255]},
        {"err": "Command forgotten was dropped without a reply", "type": "string"}
    ])"));
    // Seven calls, the unknown and the forgotten one included, and each carries the label of the
    // window it came from.
    EXPECT_EQ(callers, std::vector<std::string>(7, "main"));
}

TEST(WebshellGui, EventReachesEveryWindow) {
    TempDir dir;
    Site site;
    ws::AppBuilder builder;
    auto app = builder.build(app_config(dir, site, {window_config("one"), window_config("two")}));
    ASSERT_TRUE(app) << app.error().message;
    auto handle = app->handle();
    std::vector<ws::Window> windows{*handle.get_window("one"), *handle.get_window("two")};
    for (const auto& window : windows) {
        ASSERT_TRUE(page_ready(window));
        // The listener keeps the latest event in a global, which the test can poll from outside.
        evaluate(window, "window.__QUENFOLD__.listen('app-update-status', e => { window.got = "
                         "[e.event, e.payload]; }); true");
    }
    // Markup, both kinds of quote, a backslash and a template placeholder would break out of a
    // script string that was put together carelessly. The page must receive them as ordinary text.
    const json payload = {{"state", "idle"}, {"text", "</script>'\"\\ ${x}"}};
    // From a worker, as the update thread does.
    std::atomic<bool> emitted{false};
    std::thread worker([&] {
        EXPECT_TRUE(handle.emit("app-update-status", payload));
        emitted = true;
    });
    // The loop is turned until the worker is done, and joining comes after. Joining first would
    // stop the loop and could leave a worker that waits for the main thread stuck.
    EXPECT_TRUE(run_until([&] { return emitted.load(); }, 5s));
    worker.join();
    for (const auto& window : windows) {
        SCOPED_TRACE(window.label());
        EXPECT_TRUE(run_until(
            [&] {
                return evaluate(window, "window.got || null") == json{"app-update-status", payload};
            },
            5s));
    }

    // Records keep their member order on the way to the page.
    nlohmann::ordered_json ordered;
    // An ordinary nlohmann::json object sorts its keys and would put currentVersion before state.
    // The page's own JSON.stringify text is compared further down, because comparing parsed
    // objects would not notice the order.
    ordered["state"] = "checking";
    ordered["currentVersion"] = "0.1.13";
    // The flag is still true from the first event, and without this reset the next wait would end
    // at once.
    emitted = false;
    std::thread ordered_worker([&] {
        EXPECT_TRUE(handle.emit_ordered("app-update-status", ordered));
        emitted = true;
    });
    EXPECT_TRUE(run_until([&] { return emitted.load(); }, 5s));
    ordered_worker.join();
    EXPECT_TRUE(run_until(
        [&] {
            return evaluate(windows[1], "window.got ? JSON.stringify(window.got[1]) : null") ==
                   json(R"({"state":"checking","currentVersion":"0.1.13"})");
        },
        5s));
}

TEST(WebshellGui, NavigationElsewhereAndNewWindowsAreRefused) {
    TempDir dir;
    Site site;
    ws::AppBuilder builder;
    std::vector<std::string> frame_calls;
    builder.on_command([&](ws::IpcCall& call) {
        // Notes who was heard: the frame scripts send their address, or a word for the route they
        // took, as src.
        frame_calls.push_back(call.args.value("src", ""));
        call.responder.resolve(nullptr);
        return true;
    });
    auto app = builder.build(
        app_config(dir, site, {window_config("main"), window_config("bare", "bare.html")}));
    ASSERT_TRUE(app) << app.error().message;
    auto window = *app->handle().get_window("main");
    auto bare = *app->handle().get_window("bare");
    ASSERT_TRUE(page_ready(window));
    ASSERT_TRUE(page_ready(bare));

    // A refused window gives the page null, even for an address within the shell's own origin.
    EXPECT_EQ(evaluate(window, "window.open('quenfold://localhost/other.html') === null"),
              json(true));
    evaluate(window, "location.href = 'http://127.0.0.1:9/'; true");
    // Frames of other content never load, and no frame is heard except through the top
    // frame's bridge.
    const json sources = {std::string("data:text/html,<script>") + k_post_from_frame + "</script>",
                          "/frame.html"};
    // The frames are added to the page that has no policy, so a content policy cannot be what
    // stops them. dump() writes the list as a JavaScript array literal with its quotes escaped.
    evaluate(bare, "for (const src of " + sources.dump() +
                       ") { const f = document.createElement('iframe'); f.src = src;"
                       " document.body.appendChild(f); } true");
    // Waits for the one permitted call, then lets the loop turn for another half second, so that a
    // call that should have been refused has time to turn up and spoil the exact comparison.
    EXPECT_TRUE(run_until([&] { return !frame_calls.empty(); }, 5s));
    ws::testing::run_for(500ms);
    EXPECT_EQ(frame_calls, std::vector<std::string>{"through the bridge"});
    // Read after that pause, so the attempt to leave made earlier has had time to take effect if
    // it was going to.
    EXPECT_EQ(evaluate(window, "location.href"), json("quenfold://localhost/index.html"));
    EXPECT_EQ(app->handle().window_labels(), (std::vector<std::string>{"main", "bare"}));
    // Our own origin stays reachable.
    evaluate(window, "location.href = 'quenfold://localhost/other.html'; true");
    // The counterpart to the refusals: a shell that blocked all navigation would pass the checks
    // above but fail here.
    EXPECT_TRUE(run_until(
        [&] { return evaluate(window, "location.pathname") == json("/other.html"); }, 5s));
}

TEST(WebshellGui, ExitRequestEndsTheLoopWithItsCode) {
    TempDir dir;
    Site site;
    ws::AppBuilder builder;
    auto app = builder.build(app_config(dir, site, {window_config("main")}));
    ASSERT_TRUE(app) << app.error().message;
    auto handle = app->handle();
    std::atomic<bool> waiting{false};
    std::optional<ws::Result<int>> late;
    std::thread late_caller;
    std::thread worker([&] {
        // The worker blocks here until run() below starts to turn the loop. An exception thrown on
        // the main thread comes back as an Internal error with its text, instead of ending the
        // program.
        EXPECT_TRUE(handle.run_on_main([] { return 1; }) == 1);
        auto thrown = handle.run_on_main([]() -> int { throw std::runtime_error("boom"); });
        EXPECT_TRUE(!thrown && thrown.error().kind == ws::ErrorKind::Internal &&
                    thrown.error().message == "boom");
        // This closure runs on the main thread and holds it, so the loop cannot finish before the
        // late caller has made its attempt.
        EXPECT_TRUE(handle.post_to_main([&] {
            EXPECT_TRUE(handle.request_exit(3));
            // Queued while the loop is ending: the caller must get LoopEnded, not wait for ever.
            late_caller = std::thread([&] {
                waiting = true;
                late = handle.run_on_main([] { return 2; });
            });
            // The flag is set just before the late call, and the sleep afterwards gives that call
            // time to get into the queue while the loop is already due to end.
            while (!waiting) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(50ms);
        }));
    });
    // The code given to request_exit comes back as the result of run().
    EXPECT_EQ(app->run(), 3);
    // The worker is joined first; late_caller was started by the posted closure, which had to run
    // before run() could return.
    worker.join();
    late_caller.join();
    ASSERT_TRUE(late.has_value());
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().kind, ws::ErrorKind::LoopEnded);
    // The handle stays usable after the loop has ended, but new work is refused and the windows
    // are gone.
    EXPECT_FALSE(handle.post_to_main([] {}));
    EXPECT_FALSE(handle.spawn_blocking([] {}));
    auto after = handle.get_window("main");
    EXPECT_FALSE(after);
}

// Local storage: one origin for every window, kept on disk across runs. The second half runs
// in a fresh process with the same data directory.
TEST(WebshellGui, LocalStorageIsSharedAndSurvivesARestart) {
    const char* role = std::getenv("QF_WEBSHELL_STORAGE_ROLE");
    const char* data = std::getenv("QF_WEBSHELL_STORAGE_DIR");
    // Without a role this is the ordinary test process. It starts two children one after the other
    // on the same folder and judges them by their exit status, since a failed check in a child
    // shows up only there.
    if (role == nullptr) {
        TempDir dir;
        auto run_role = [&](const char* which) {
            return run_case_in_child("LocalStorageIsSharedAndSurvivesARestart",
                                     {{"QF_WEBSHELL_STORAGE_ROLE", which},
                                      {"QF_WEBSHELL_STORAGE_DIR", dir.path().string()}});
        };
        EXPECT_EQ(run_role("write"), 0);
        EXPECT_EQ(run_role("read"), 0);
        return;
    }
    TempDir unused;
    Site site;
    ws::AppConfig config = app_config(unused, site, {window_config("one"), window_config("two")});
    // Replaces the folder that app_config chose, so that both runs work on the same stored data.
    config.data_directory = data;
    ws::AppBuilder builder;
    auto app = builder.build(config);
    ASSERT_TRUE(app) << app.error().message;
    auto one = *app->handle().get_window("one");
    auto two = *app->handle().get_window("two");
    ASSERT_TRUE(page_ready(one));
    ASSERT_TRUE(page_ready(two));
    // Browsers send storage events to the other pages of an origin and not to the one that made
    // the change. Window two therefore listens while window one writes.
    if (std::string(role) == "write") {
        // The pages follow each other's preferences through storage events.
        evaluate(two, "window.changed = null; window.addEventListener('storage', e => "
                      "{ window.changed = [e.key, e.newValue]; }); true");
        evaluate(one, "localStorage.setItem('theme', 'dark'); true");
        EXPECT_TRUE(run_until(
            [&] { return evaluate(two, "localStorage.getItem('theme')") == json("dark"); }, 5s));
        EXPECT_TRUE(run_until(
            [&] {
                return evaluate(two, "window.changed") == json({"theme", "dark"});
            },
            5s));
        // Ends the application in the regular way after the write, so the following run finds what
        // an orderly exit leaves on disk.
        ASSERT_TRUE(app->handle().request_exit(0));
        EXPECT_EQ(app->run(), 0);
    } else {
        // Nothing in this run sets the value, so it can only have come from the first process.
        EXPECT_TRUE(run_until(
            [&] { return evaluate(two, "localStorage.getItem('theme')") == json("dark"); }, 5s));
    }
}

TEST(WebshellGui, TrayIndicatorTakesItsImageFromAPrivatePngFile) {
    TempDir dir;
    Site site;
    ws::AppBuilder builder;
    auto app = builder.build(app_config(dir, site, {}));
    ASSERT_TRUE(app) << app.error().message;
    auto handle = app->handle();

    // Two by three pixels at 4 bytes each make 24 bytes, all zero and so fully transparent, until
    // the first pixel is coloured.
    ws::RgbaImage image{std::vector<std::uint8_t>(2 * 3 * 4, 0), 2, 3};
    image.rgba[0] = 255; // first pixel red,
    image.rgba[3] = 255; // opaque
    ws::TrayIconOptions options;
    options.id = "quenfold";
    options.icon = image;
    options.tooltip = "Quenfold";
    auto tray = handle.create_tray_icon(options);
    ASSERT_TRUE(tray) << tray.error().message;
    EXPECT_EQ(handle.tray_by_id("quenfold")->id(), "quenfold");
    EXPECT_FALSE(handle.tray_by_id("other"));
    // The same options carry an id that is already taken, and the second icon must be refused.
    EXPECT_EQ(handle.create_tray_icon(options).error().kind, ws::ErrorKind::InvalidArgument);

    // A copy of the path, because the core's own field changes when the image is replaced further
    // down.
    auto file = tray->core()->icon_file;
    auto folder = std::filesystem::path(file).parent_path();
    // The mask leaves the nine permission bits, and owner_all means 0700: nobody but the owner may
    // enter the folder or list it.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(file.c_str(), &error);
    ASSERT_NE(png, nullptr) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(png), 2);
    EXPECT_EQ(gdk_pixbuf_get_height(png), 3);
    const guchar* pixels = gdk_pixbuf_read_pixels(png);
    // Opaque red in the order red, green, blue, alpha, which would expose swapped channels. The
    // bytes are widened to int so that a failure prints numbers instead of characters.
    EXPECT_EQ((std::vector<int>{pixels[0], pixels[1], pixels[2], pixels[3]}),
              (std::vector<int>{255, 0, 0, 255}));
    g_object_unref(png);

    // A new image replaces the file (hosts cache icons by name); a bad one changes nothing.
    ASSERT_TRUE(tray->set_icon(ws::RgbaImage{std::vector<std::uint8_t>(4, 9), 1, 1}));
    EXPECT_NE(tray->core()->icon_file, file);
    EXPECT_FALSE(std::filesystem::exists(file));
    // One pixel needs 4 bytes and gets 3, and the error text must name both numbers.
    auto bad = tray->set_icon(ws::RgbaImage{std::vector<std::uint8_t>(3, 9), 1, 1});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "tray image holds 3 RGBA bytes; expected 4");
    EXPECT_TRUE(tray->set_title(std::string("42%")));
    EXPECT_TRUE(tray->set_title(std::nullopt));
}

// The restart ends the loop and starts the same program again; the second run leaves a mark.
TEST(WebshellGui, RestartStartsTheProgramAgain) {
    // The case plays three parts. Without the variable it starts a child and reads the marks
    // afterwards. The child writes the first mark and restarts, and the restarted program still
    // has the variable, writes the second mark and ends.
    const char* marker = std::getenv("QF_WEBSHELL_RESTART_MARKER");
    if (marker == nullptr) {
        TempDir dir;
        const auto mark = dir.path() / "runs";
        EXPECT_EQ(run_case_in_child("RestartStartsTheProgramAgain",
                                    {{"QF_WEBSHELL_RESTART_MARKER", mark.string()}}),
                  0);
        const std::string runs = read_text(mark);
        EXPECT_EQ(runs, "first second ");
        return;
    }
    // Has to be asked before the stream is opened, as opening for append creates the file.
    const bool first = !std::filesystem::exists(marker);
    std::ofstream(marker, std::ios::app) << (first ? "first " : "second ");
    // Leaving here ends the second run with status 0, which the waiting parent expects. Restarting
    // again would loop for ever.
    if (!first) {
        return;
    }
    TempDir dir;
    Site site;
    ws::AppBuilder builder;
    auto app = builder.build(app_config(dir, site, {window_config("main")}));
    ASSERT_TRUE(app) << app.error().message;
    auto handle = app->handle();
    // The call is made from another thread because run() occupies this one. It is detached since a
    // successful restart leaves nothing to join it.
    std::thread([handle] { handle.restart(); }).detach();
    app->run();
    // Reached only when the restart failed to happen; the failure gives the child a non-zero
    // status, which the parent sees.
    ADD_FAILURE() << "run returned instead of restarting";
}

// An update replaces the program's file and restarts from the blocking pool or, here, from the
// main thread: the file now at the program's path must run, after the tray's files are gone.
TEST(WebshellGui, RestartRunsTheFileNowAtTheProgramPathAfterAnOrderlyEnd) {
    const char* folder = std::getenv("QF_WEBSHELL_REPLACE_DIR");
    if (folder == nullptr) {
        TempDir dir;
        const auto program = dir.path() / "program";
        // The child runs from a copy, so its file can be replaced without touching the real test
        // program.
        std::filesystem::copy_file("/proc/self/exe", program);
        EXPECT_EQ(run_case_in_child("RestartRunsTheFileNowAtTheProgramPathAfterAnOrderlyEnd",
                                    {{"QF_WEBSHELL_REPLACE_DIR", dir.path().string()}},
                                    program.string()),
                  0);
        const std::string ran = read_text(dir.path() / "ran");
        EXPECT_EQ(ran, "new program, tray files gone\n");
        return;
    }
    const std::filesystem::path dir(folder);
    // The first run leaves this file behind. Finding it means that the restart started the old
    // program again, for example through a link to the running image instead of the path.
    if (std::filesystem::exists(dir / "started")) {
        // The old program came back instead of the new one.
        std::ofstream(dir / "ran") << "old program\n";
        return;
    }
    std::ofstream(dir / "started") << "";
    // Keeps the application's own data apart from the folder in which the program file is swapped.
    TempDir unused;
    Site site;
    ws::AppBuilder builder;
    auto app = builder.build(app_config(unused, site, {window_config("main")}));
    ASSERT_TRUE(app) << app.error().message;
    auto handle = app->handle();
    ws::TrayIconOptions options;
    options.id = "quenfold";
    options.icon = ws::RgbaImage{std::vector<std::uint8_t>(4, 255), 1, 1};
    auto tray = handle.create_tray_icon(options);
    ASSERT_TRUE(tray) << tray.error().message;
    // The folder is noted while the tray exists, so that the replacement program can look whether
    // it has been removed.
    const auto icons = std::filesystem::path(tray->core()->icon_file).parent_path();
    ASSERT_TRUE(std::filesystem::exists(icons));

    // As a package manager does: the new file is renamed over the old one.
    const auto next = dir / "program.new";
    // The new program is a small shell script. Its first act is to test for the tray folder, so
    // the text it writes tells both that it was started and whether the cleaning up came before
    // it.
    std::ofstream(next) << "#!/bin/sh\nif [ -e '" << icons.string()
                        << "' ]; then echo 'new program, tray files kept'; else echo 'new "
                           "program, tray files gone'; fi > '"
                        << (dir / "ran").string() << "'\n";
    // The script needs the execute bit, which a freshly written file lacks.
    std::filesystem::permissions(next, std::filesystem::perms::owner_all);
    // Renaming swaps the directory entry in one step and leaves the running image alone. Linux
    // refuses to open a running program's file for writing, so overwriting it in place would fail.
    std::filesystem::rename(next, dir / "program");

    // Merely queued here; the closure runs once run() turns the loop, so the restart is asked for
    // from inside the main thread.
    handle.post_to_main([handle] { handle.restart(); });
    app->run();
    ADD_FAILURE() << "run returned instead of restarting";
}

TEST(WebshellGui, CloseRequestsFocusAndVisibilityChangesReachTheWindowEventHandler) {
    TempDir dir;
    Site site;
    ws::AppBuilder builder;
    std::vector<std::string> events;
    builder.on_window_event([&](const ws::Window& window, ws::WindowEvent& event) {
        switch (event.kind()) {
        case ws::WindowEventKind::CloseRequested:
            events.push_back("close " + window.label());
            if (window.label() == "kept") {
                // Vetoes the close for one window, while the other goes through the whole sequence
                // of closing.
                event.prevent_close();
            }
            break;
        case ws::WindowEventKind::Focused:
            events.push_back((event.focused() ? "focus " : "blur ") + window.label());
            break;
        case ws::WindowEventKind::Destroyed:
            events.push_back("destroyed " + window.label());
            break;
        case ws::WindowEventKind::FilesDropped:
            events.push_back("dropped " + window.label());
            break;
        case ws::WindowEventKind::VisibilityChanged:
            events.push_back((event.visible() ? "shown " : "hidden ") + window.label());
            break;
        }
    });
    auto app = builder.build(app_config(dir, site, {window_config("kept"), window_config("gone")}));
    ASSERT_TRUE(app) << app.error().message;
    auto handle = app->handle();
    auto kept = *handle.get_window("kept");
    auto gone = *handle.get_window("gone");

    // Sends made-up focus events straight to the widget, so the result does not depend on whether
    // the desktop hands out focus. The window is reached through the core, as the public handle
    // has no such call.
    auto send_focus = [](const ws::Window& window, bool in) {
        GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
        event->focus_change.in = in ? TRUE : FALSE;
        gtk_widget_send_focus_change(GTK_WIDGET(window.core()->window), event);
        gdk_event_free(event);
    };
    send_focus(kept, true);
    send_focus(kept, false);
    // Only a shown window can be asked to close, as a window manager would.
    ASSERT_TRUE(kept.show());
    ASSERT_TRUE(gone.show());
    // gtk_window_close puts the request off to the main loop, so the handler does not run before
    // the loop is iterated below.
    gtk_window_close(gtk_window_of(kept));
    gtk_window_close(gtk_window_of(gone));
    ws::testing::run_for(100ms);

    // Hidden twice but reported once: the event stands for a change of state and not for the call.
    ASSERT_TRUE(kept.hide());
    ASSERT_TRUE(kept.hide());
    ASSERT_TRUE(kept.show());

    // The exact order matters. The vetoed window gets its close request and nothing more, while
    // the other is hidden first and destroyed afterwards.
    EXPECT_EQ(events,
              (std::vector<std::string>{"focus kept", "blur kept", "shown kept", "shown gone",
                                        "close kept", "close gone", "hidden gone", "destroyed gone",
                                        "hidden kept", "shown kept"}));
    EXPECT_TRUE(handle.get_window("kept"));
    EXPECT_FALSE(handle.get_window("gone"));
    EXPECT_EQ(handle.window_labels(), std::vector<std::string>{"kept"});
    // The handle outlives its window, and calls on it report WindowClosed instead of touching a
    // destroyed widget.
    auto closed = gone.show();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ws::ErrorKind::WindowClosed);
}

namespace {

// Supplies the dragged data when the drop target asks for it. The URI holds an encoded space, so
// the test can tell whether the receiver decodes it into a real path. The list must end in null.
void on_drag_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    const gchar* uris[] = {"file:///tmp/connection%20config.json", nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

} // namespace

// A file dragged from another window reaches the application, then the page as
// enter/over/drop, with its path.
TEST(WebshellGui, FileDropsReachThePageWithTheirPaths) {
    TempDir dir;
    Site site;
    auto target_config = window_config("settings");
    target_config.visible = true;
    ws::AppBuilder builder;
    std::vector<std::pair<std::string, std::vector<std::string>>> native_drops;
    builder.on_window_event([&](const ws::Window& window, ws::WindowEvent& event) {
        if (event.kind() == ws::WindowEventKind::FilesDropped) {
            native_drops.emplace_back(window.label(), event.paths());
        }
    });
    auto app = builder.build(app_config(dir, site, {target_config}));
    ASSERT_TRUE(app) << app.error().message;
    auto target = *app->handle().get_window("settings");
    ASSERT_TRUE(page_ready(target));
    // The 400 x 300 target now covers x from 600 to 1000 and y from 100 to 400, clear of the
    // source window, which spans 100 to 300 both ways. The pointer coordinates used below rely on
    // this layout.
    ASSERT_TRUE(target.set_position({600, 100}));
    // The page must cancel dragover and drop, as browsers otherwise treat the place as not
    // accepting drops or handle the file themselves.
    evaluate(target, "window.drops = []; window.__QUENFOLD__.onDragDropEvent(e => "
                     "window.drops.push(e.payload)); document.addEventListener('dragover', e => "
                     "e.preventDefault()); document.addEventListener('drop', e => "
                     "e.preventDefault()); true");

    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
    gtk_window_move(GTK_WINDOW(source), 100, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    // Lets a press of the first button followed by movement begin a copy drag; the URI target is
    // added on the next line.
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(box);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_get), nullptr);
    gtk_widget_show_all(source);
    // Gives both windows time to be mapped and placed before the pointer starts to move.
    ws::testing::run_for(300ms);

    GPid pid = 0;
    // Presses at 200,200 inside the source, then moves 100 pixels to get past the drag threshold.
    // It goes on to 700,250 and 750,260 inside the target and lets go there. The pauses give the
    // toolkit time to take in each step, since a jump followed at once by the release might not be
    // seen as a drag.
    const char* argv[] = {"xdotool", "mousemove", "--sync", "200",       "200",    "mousedown",
                          "1",       "sleep",     "0.2",    "mousemove", "--sync", "300",
                          "250",     "sleep",     "0.2",    "mousemove", "--sync", "700",
                          "250",     "sleep",     "0.3",    "mousemove", "--sync", "750",
                          "260",     "sleep",     "0.3",    "mouseup",   "1",      nullptr};
    // Started without waiting, because the drag needs this process to keep handling events while
    // the pointer moves.
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                              nullptr, nullptr, &pid, nullptr));
    auto drops = [&] {
        return evaluate(target, "window.drops.map(d => d.type).join(' ')");
    };
    // A failed evaluation counts as an empty string, so the search finds nothing and polling goes
    // on.
    EXPECT_TRUE(run_until(
        [&] { return drops().value_or("").get<std::string>().find("drop") != std::string::npos; },
        8s))
        << drops().value_or("none");
    auto dropped = evaluate(target, "window.drops.find(d => d.type === 'drop')");
    ASSERT_TRUE(dropped);
    EXPECT_EQ((*dropped)["paths"], json({"/tmp/connection config.json"}));
    // One drop with one path: a duplicate event or a URI that was left encoded would both show
    // here.
    EXPECT_EQ(native_drops, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                {"settings", {"/tmp/connection config.json"}}}));
    auto types = drops().value_or("").get<std::string>();
    // rfind with position 0 is a test for the beginning of the text: the page must hear of the
    // enter before the other kinds.
    EXPECT_EQ(types.rfind("enter", 0), 0u) << types;
    gtk_widget_destroy(source);
}

namespace {

// A desktop portal of our own on a private session bus, answering the colour scheme.
constexpr const char* k_portal_xml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/><arg type="s" name="key"/><arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

// Answers any method call with the number 1 wrapped in a variant, without looking at the
// arguments. The test expects pages to take this as dark.
void portal_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(v)", g_variant_new_uint32(1)));
}

} // namespace

TEST(WebshellGui, PagesFollowTheDesktopColourScheme) {
    // The private bus unsets DISPLAY (against autolaunching); the windows need it back.
    const std::string display = std::getenv("DISPLAY");
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    setenv("DISPLAY", display.c_str(), 1);
    // Opened after the private bus is up, so this connection belongs to that bus and not to the
    // user's session.
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_portal_xml, nullptr);
    const GDBusInterfaceVTable vtable{portal_method, nullptr, nullptr, {}};
    ASSERT_GT(g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                                node->interfaces[0], &vtable, nullptr, nullptr,
                                                nullptr),
              0u);
    bool owned = false;
    // The name is granted asynchronously, and the callback sets the flag from the main loop.
    g_bus_own_name_on_connection(
        connection, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
        nullptr, &owned, nullptr);
    // The portal has to be reachable under its name before the application is built, or a query
    // made at startup would find nobody to answer. Its replies come from the same main loop, so
    // they too depend on the test iterating it.
    ASSERT_TRUE(run_until([&] { return owned; }, 5s));

    TempDir dir;
    Site site;
    ws::AppBuilder builder;
    auto app = builder.build(app_config(dir, site, {window_config("main")}));
    ASSERT_TRUE(app) << app.error().message;
    auto window = *app->handle().get_window("main");
    ASSERT_TRUE(page_ready(window));
    const std::string dark = "matchMedia('(prefers-color-scheme: dark)').matches";
    // Dark can only have come from the portal's answer, as no signal has been sent up to this
    // point.
    EXPECT_TRUE(run_until([&] { return evaluate(window, dark) == json(true); }, 5s));

    // The user switches to light: a shown page follows without a reload (change events come
    // with rendering updates, which hidden pages do not get).
    ASSERT_TRUE(window.show());
    evaluate(window, "window.changes = 0; matchMedia('(prefers-color-scheme: dark)')"
                     ".addEventListener('change', () => window.changes++); true");
    // Announces the new value 2 as the portal would. The method above goes on answering 1, so the
    // page has to follow the value carried in the signal.
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(2)),
                                  nullptr);
    EXPECT_TRUE(run_until([&] { return evaluate(window, dark) == json(false); }, 5s));
    // Exactly one change: the page was not told twice and, since the counter survived, it was not
    // reloaded.
    EXPECT_TRUE(run_until([&] { return evaluate(window, "window.changes") == json(1); }, 5s));
    g_dbus_node_info_unref(node);
}
