// Page test harness: the embedded pages in Debian's chromium, with a scripted fake bridge.
//
// How it works
// - `qf-page-server` (tools/page-server) answers on 127.0.0.1 from the compiled-in asset table
//   through the very function the window shell's scheme handler uses: same paths, same fallbacks,
//   same Content-Security-Policy header. Inline scripts are therefore blocked as in the program.
// - The browser is /usr/bin/chromium driven by playwright-core (pinned in package-lock.json here);
//   no browser is ever downloaded.
// - An init script installs `window.__QUENFOLD__` before any page script runs. Every `invoke` is
//   recorded and answered by the test's handler for that command, in Node. A handler returns the
//   reply (or a promise of it), or throws a text, which the page sees as the rejection text, just
//   as the real bridge rejects. A command without a handler is rejected with
//   "no test handler for <command>", so a page must cope with commands that do not exist yet.
//
// Writing a page test (node:test, one file per page, named *.test.mjs in this folder):
//
//   import { test, after } from "node:test";
//   import assert from "node:assert/strict";
//   import { startHarness } from "./harness.mjs";
//
//   const harness = await startHarness();
//   after(() => harness.close());
//
//   test("shows the engine version", async () => {
//     const page = await harness.open("/index.html", {
//       storage: { appLanguage: "simplifiedChinese" },   // local storage before the first script
//       colorScheme: "dark", locale: "en-US", timezoneId: "Europe/Berlin",
//       clock: Date.UTC(2026, 0, 5, 9),   // fake timers and Date from this instant, paused
//                                         // (flowingClock: the same, with time running)
//       focused: false,   // starts without the focus, as a hidden window does, until a "focus"
//                         // event (headless Chromium otherwise reports the focus at once)
//       handlers: {
//         platform_capabilities: () => ({ platform: "linux" }),
//         engine_request: ({ method }) => { if (method === "initialize") return {...}; throw "nope"; },
//       },
//     });
//     await page.bridge.waitFor("engine_request", (args) => args.method === "snapshots.read");
//     await page.clock.runFor(30_000);          // fire the refresh timer
//     assert.deepEqual(page.bridge.calls.map((c) => c.command), [...]);
//     await page.bridge.emit("app-update-status", { state: "idle" });
//     assert.deepEqual(page.errors, []);         // uncaught errors and CSP violations
//   });
//
// `page` is a playwright Page with two extra members: `bridge` (calls, handle, waitFor, emit,
// entries) and `errors` (uncaught page errors and console errors, which include CSP reports).
// Run: `ctest --test-dir build -R page_` (after `source scripts/lib.sh && qf_install_page_tests`),
// or `QF_PAGE_SERVER=build/tools/page-server/qf-page-server node --test apps/desktop/tests/pages/`.

import { spawn } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../../../..");

export const chromiumPath = process.env.QF_CHROMIUM || "/usr/bin/chromium";

function pageServerPath() {
  return process.env.QF_PAGE_SERVER || path.join(root, "build/tools/page-server/qf-page-server");
}

// Starts the page server and prints nothing; resolves with its origin and a stop function.
export async function startPageServer() {
  const child = spawn(pageServerPath(), [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, "line"),
    once(child, "exit").then(([code]) => {
      throw new Error("qf-page-server exited with " + code);
    }),
    once(child, "error").then(([error]) => {
      throw error;
    }),
  ]);
  lines.close();
  return {
    origin: "http://127.0.0.1:" + Number(first),
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) {
        await once(child, "exit");
      }
    },
  };
}

export async function launchChromium() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--font-render-hinting=none"],
  });
}

// The page side of the fake bridge; mirrors the shape of the shell's own bridge object.
function fakeBridgeScript() {
  if (window.__QUENFOLD__) {
    return;
  }
  const listeners = new Map();
  let nextId = 1;
  function invoke(command, args) {
    const send = window.__qfFakeInvoke;
    return send(String(command), args === undefined ? {} : args).then(function (reply) {
      if (reply.ok) {
        return reply.value;
      }
      throw reply.error;
    });
  }
  function listen(event, callback) {
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) {
      listeners.set(name, new Map());
    }
    listeners.get(name).set(id, callback);
    return Promise.resolve(function () {
      const set = listeners.get(name);
      if (set) {
        set.delete(id);
      }
    });
  }
  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) {
      return;
    }
    Array.from(set.values()).forEach(function (callback) {
      try {
        callback({ event: event, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }
  function onDragDropEvent(callback) {
    return listen("quenfold://drag-drop", callback);
  }
  Object.defineProperty(window, "__QUENFOLD__", {
    value: Object.freeze({ invoke, listen, onDragDropEvent, _emit: emit }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
}

// A window that starts hidden has no focus until it is shown: document.hasFocus() answers false
// until the window's first "focus" event and follows "focus" and "blur" after it.
function unfocusedScript() {
  const hasFocus = Document.prototype.hasFocus;
  let focused = false;
  // Element focus events pass the window in their capture phase too; only the window's count.
  window.addEventListener("focus", (event) => { focused = focused || event.target === window; }, true);
  window.addEventListener("blur", (event) => { focused = focused && event.target !== window; }, true);
  Object.defineProperty(Document.prototype, "hasFocus", {
    value: function () {
      return focused && hasFocus.call(this);
    },
    configurable: true,
    writable: true,
  });
}

function errorText(error) {
  if (typeof error === "string") {
    return error;
  }
  if (error && typeof error.message === "string") {
    return error.message;
  }
  return String(error);
}

class FakeBridge {
  constructor(page, handlers) {
    this.page = page;
    this.handlers = new Map(Object.entries(handlers || {}));
    this.calls = [];
    this.waiters = [];
  }

  // Replaces the handler of one command.
  handle(command, handler) {
    this.handlers.set(command, handler);
  }

  // The calls of one command, as their argument objects.
  argsOf(command) {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  // The diagnostic entries the page wrote, as {level, category, message, fields}.
  entries() {
    return this.argsOf("write_diagnostic_log");
  }

  async answer(command, args) {
    const call = { command, args };
    this.calls.push(call);
    for (const waiter of [...this.waiters]) {
      if (waiter.command === command && waiter.predicate(args)) {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        waiter.resolve(args);
      }
    }
    const handler = this.handlers.get(command);
    if (!handler) {
      return { ok: false, error: "no test handler for " + command };
    }
    try {
      return { ok: true, value: (await handler(args, call)) ?? null };
    } catch (error) {
      return { ok: false, error: errorText(error) };
    }
  }

  // Resolves with the arguments of the first call of `command` (already made or still to come)
  // that satisfies `predicate`, counting only calls after the `from`th.
  waitFor(command, predicate = () => true, { from = 0, timeout = 30_000 } = {}) {
    const seen = this.calls.slice(from).find((c) => c.command === command && predicate(c.args));
    if (seen) {
      return Promise.resolve(seen.args);
    }
    return new Promise((resolve, reject) => {
      const waiter = { command, predicate, resolve };
      this.waiters.push(waiter);
      setTimeout(() => {
        const index = this.waiters.indexOf(waiter);
        if (index >= 0) {
          this.waiters.splice(index, 1);
          reject(new Error("no " + command + " call came within " + timeout + " ms"));
        }
      }, timeout).unref();
    });
  }

  // Sends a native event to the page's listeners.
  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__QUENFOLD__._emit(e, p), [event, payload]);
  }
}

export async function startHarness() {
  const server = await startPageServer();
  const browser = await launchChromium();
  const contexts = [];
  return {
    origin: server.origin,
    browser,

    // Opens `pagePath` in a fresh browser context (its own local storage).
    async open(pagePath, options = {}) {
      const context = await browser.newContext({
        locale: options.locale || "en-US",
        timezoneId: options.timezoneId || "UTC",
        colorScheme: options.colorScheme || "light",
        viewport: options.viewport || { width: 420, height: 640 },
        deviceScaleFactor: options.deviceScaleFactor || 1,
        storageState: {
          cookies: [],
          origins: [
            {
              origin: server.origin,
              localStorage: Object.entries(options.storage || {}).map(([name, value]) => ({
                name,
                value: String(value),
              })),
            },
          ],
        },
      });
      contexts.push(context);
      const page = await context.newPage();
      const bridge = new FakeBridge(page, options.handlers);
      const errors = [];
      page.on("pageerror", (error) => errors.push(errorText(error)));
      page.on("console", (message) => {
        if (message.type() === "error" && !options.allowConsoleErrors) {
          errors.push(message.text());
        }
      });
      await context.exposeBinding("__qfFakeInvoke", (_source, command, args) =>
        bridge.answer(command, args),
      );
      await context.addInitScript(fakeBridgeScript);
      if (options.focused === false) {
        await context.addInitScript(unfocusedScript);
      }
      if (options.clock !== undefined) {
        // Installed a minute early: the clock runs until paused, and pausing cannot go back.
        await page.clock.install({ time: options.clock - 60_000 });
        await page.clock.pauseAt(options.clock);
      } else if (options.flowingClock !== undefined) {
        await page.clock.install({ time: options.flowingClock });
      }
      page.bridge = bridge;
      page.errors = errors;
      await page.goto(server.origin + pagePath);
      return page;
    },

    async close() {
      for (const context of contexts) {
        await context.close().catch(() => {});
      }
      await browser.close();
      await server.stop();
    },
  };
}

// Answers the page's own yes/no question (QuenfoldPage.confirm) once it is open: "OK" when `yes`,
// else "Cancel". Resolves with the question's text after the dialog has gone.
export async function answerConfirm(page, yes) {
  const dialog = await page.waitForSelector("dialog.confirm-dialog[open]");
  const question = await dialog.$eval(".confirm-message", (p) => p.textContent);
  await (await dialog.$(yes ? ".primary-button" : ".secondary-button")).click();
  // This dialog, not the selector: a question waiting behind it opens at once.
  await page.waitForFunction((element) => !element.isConnected, dialog);
  return question;
}
