// The hidden main page with a fake clock and a scripted engine: the refresh cycle, its dropped
// ticks and failures, the status view, and the long-task monitor with its bot texts.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./harness.mjs";

const harness = await startHarness();
after(() => harness.close());

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);
const T0s = T0 / 1000;
const WEBHOOK = "https://open.feishu.cn/open-apis/bot/v2/hook/secret-hook-id";

function snapshotReply(extra = {}) {
  return {
    snapshots: [
      {
        providerId: "codex",
        displayName: "Codex",
        collectedAt: T0s,
        quotas: {
          value: [
            { role: "primary", usedPercent: 37.4, durationMinutes: 300, resetsAt: T0s + 3600 },
            { role: "secondary", remainingPercent: 80, durationMinutes: 10080, resetsAt: 0 },
          ],
        },
        account: { value: { email: "dev@example.com", planType: "plus" } },
        tokenUsage: {
          value: {
            lifetime: 9876543,
            daily: [
              { startDate: "2026-01-04", tokens: 120000 },
              { startDate: "2026-01-05", tokens: 45000 },
              { startDate: "2026-01-03", tokens: 1500 },
            ],
          },
        },
        tokenUsageStatus: { available: true },
        ...extra,
      },
    ],
    errors: [],
  };
}

// A scripted engine and shell. `threads` is what threads.list answers (ids of running threads);
// `details` maps a thread id to its threads.read reply or to an Error to reject with.
function fakeApp(overrides = {}) {
  const app = {
    platform: "linux",
    threads: [],
    details: {},
    sent: [],
    refuse: new Set(),
    credentials: { webhookUrl: WEBHOOK, signingSecret: "" },
    snapshots: () => snapshotReply(),
    ...overrides,
  };
  app.handlers = {
    platform_capabilities: () => ({ platform: app.platform }),
    desktop_app_info: () => ({ version: "0.1.13" }),
    write_diagnostic_log: () => null,
    integration_report_basic: () => ({ basicState: "disabled" }),
    integration_refresh_enhanced_version: () => ({ enhancedVersion: null }),
    read_notification_credentials: () => app.credentials,
    save_notification_credentials: (args) => {
      app.credentials = args;
      return null;
    },
    engine_request: ({ method, params }) => {
      switch (method) {
        case "initialize":
          return { protocolVersion: 1, engineVersion: "0.1.0", platform: "linux", architecture: "x86_64" };
        case "snapshots.read":
        case "snapshots.refresh":
          return app.snapshots(method);
        case "threads.list":
          return { data: app.threads.map((id) => ({ id, status: { type: "active" }, cwd: "/home/dev/" + id })) };
        case "threads.read": {
          const detail = app.details[params.threadId];
          if (detail instanceof Error) {
            throw detail.message;
          }
          return detail ?? { thread: { id: params.threadId, turns: [] } };
        }
        case "notifications.send":
          if ([...app.refuse].some((id) => params.text.includes(id))) {
            throw "Notification service rejected the request: service code 19024, bad";
          }
          app.sent.push(params);
          return { sent: true };
        default:
          throw "Unsupported engine method: " + method;
      }
    },
    ...(overrides.handlers || {}),
  };
  return app;
}

const enabledStorage = { notificationSettings: JSON.stringify({ enabled: true, thresholdMinutes: 5 }) };

async function openMain(app, options = {}) {
  const page = await harness.open("/index.html", {
    clock: T0,
    handlers: app.handlers,
    storage: options.storage ?? enabledStorage,
    ...options,
  });
  return page;
}

function engineMethods(page) {
  return page.bridge.argsOf("engine_request").map((a) => a.method);
}

// Waits until the page has finished the cycle that wrote the `n`th connector check (cycles end
// with it on Linux).
async function cycleEnded(page, n) {
  await page.bridge.waitFor(
    "integration_refresh_enhanced_version",
    () => page.bridge.argsOf("integration_refresh_enhanced_version").length >= n,
  );
  await settle(page);
}

// One round trip to the page: every bridge reply sent before it has been taken in by then.
async function settle(page) {
  await page.evaluate(() => 0);
  await page.evaluate(() => 0);
}

async function tick(page, seconds = 30) {
  const before = page.bridge.argsOf("integration_refresh_enhanced_version").length;
  await page.clock.runFor(seconds * 1000);
  await cycleEnded(page, before + 1);
}

function notificationEntries(page) {
  return page.bridge
    .entries()
    .filter((e) => e.category === "notification")
    .map((e) => [e.level, e.message, e.fields]);
}

test("the refresh period comes from the stored interval, and a stored 15 is written back as 30", async () => {
  const cases = [
    [undefined, 30, null],
    ["15", 30, "30"],
    ["", 30, ""],
    ["soon", 30, "soon"],
    ["-60", 30, "-60"],
    ["0", 30, "0"],
    ["60", 60, "60"],
    ["300", 300, "300"],
  ];
  for (const [stored, period, after] of cases) {
    const app = fakeApp();
    const storage = { ...enabledStorage };
    if (stored !== undefined) {
      storage.refreshInterval = stored;
    }
    const page = await openMain(app, { storage });
    await cycleEnded(page, 1);
    const refreshes = () => engineMethods(page).filter((m) => m === "snapshots.refresh").length;
    await page.clock.runFor(period * 1000 - 1);
    assert.equal(refreshes(), 0, `${stored}: no tick before the period`);
    await page.clock.runFor(1);
    await cycleEnded(page, 2);
    assert.equal(refreshes(), 1, `${stored}: one tick at the period`);
    assert.equal(await page.evaluate(() => localStorage.getItem("refreshInterval")), after, String(stored));
    await page.context().close();
  }
});

test("start-up introduces the engine, reads the cache first, then refreshes on the timer", async () => {
  const app = fakeApp();
  const page = await openMain(app);
  await cycleEnded(page, 1);
  const first = page.bridge.calls.map((c) =>
    c.command === "engine_request" ? c.args.method : c.command === "write_diagnostic_log" ? c.args.message : c.command,
  );
  assert.deepEqual(first, [
    "Desktop web interface initialized",
    "platform_capabilities",
    "desktop_app_info",
    "initialize",
    "snapshots.read",
    "integration_report_basic",
    "read_notification_credentials",
    "Long-task notification monitor enabled",
    "threads.list",
    "integration_refresh_enhanced_version",
  ]);
  const [initialize, read] = page.bridge.argsOf("engine_request");
  assert.deepEqual(initialize.params, { protocolVersion: 1, clientName: "Quenfold Desktop", clientVersion: "0.1.13" });
  assert.deepEqual(read.params, { providerIds: [], instanceId: "default", force: false });
  assert.deepEqual(page.bridge.argsOf("integration_report_basic")[0], { usage: snapshotReply() });
  assert.deepEqual(page.bridge.argsOf("integration_refresh_enhanced_version")[0], { force: false });

  await tick(page);
  const refresh = page.bridge.argsOf("engine_request").filter((a) => a.method === "snapshots.refresh");
  assert.deepEqual(refresh, [{ method: "snapshots.refresh", params: { providerIds: [], instanceId: "default", force: false } }]);
  assert.equal(await page.textContent("#engine-label"), "Engine connected");
  assert.deepEqual(page.errors, []);
});

test("a tick that comes while a cycle runs is dropped, not queued", async () => {
  const app = fakeApp();
  let release;
  const page = await openMain(app);
  await cycleEnded(page, 1);
  app.snapshots = (method) =>
    method === "snapshots.refresh" && !release
      ? new Promise((resolve) => {
          release = () => resolve(snapshotReply());
        })
      : snapshotReply();
  await page.clock.runFor(30_000);
  await page.bridge.waitFor("engine_request", (a) => a.method === "snapshots.refresh");
  await page.clock.runFor(60_000); // two more ticks while the first refresh hangs
  const refreshes = () => engineMethods(page).filter((m) => m === "snapshots.refresh").length;
  assert.equal(refreshes(), 1);
  release();
  await cycleEnded(page, 2);
  assert.equal(refreshes(), 1, "the dropped ticks are not made up");
  await tick(page);
  assert.equal(refreshes(), 2);
});

test("failures: the engine introduction, a snapshot request, and the integration commands", async () => {
  const app = fakeApp({ platform: "linux" });
  const base = app.handlers.engine_request;
  let failSnapshots = false;
  app.handlers.engine_request = (args) => {
    if (args.method === "initialize") {
      throw "Protocol 1 is unsupported; engine supports 2 through 2";
    }
    if (failSnapshots && args.method.startsWith("snapshots.")) {
      throw "provider operation failed: boom";
    }
    return base(args);
  };
  app.handlers.integration_report_basic = () => {
    throw "Service Integration state lock was poisoned.";
  };
  delete app.handlers.integration_refresh_enhanced_version; // not built yet: rejected
  delete app.handlers.desktop_app_info;
  const page = await openMain(app);
  await page.bridge.waitFor("engine_request", (a) => a.method === "initialize");
  await settle(page);
  assert.equal(await page.textContent("#engine-label"), "Engine failed");
  assert.equal(await page.textContent("#error-text"), "Protocol 1 is unsupported; engine supports 2 through 2");
  assert.equal(page.bridge.argsOf("engine_request")[0].params.clientVersion, "dev");
  assert.deepEqual(engineMethods(page), ["initialize"], "no first cycle and no second introduction");

  // The timer still runs; the integration commands fail on their own.
  await page.clock.runFor(30_000);
  await page.bridge.waitFor("write_diagnostic_log", (e) => e.message === "Connector version monitor failed");
  await page.bridge.waitFor("write_diagnostic_log", (e) => e.message === "Basic collection report failed");
  assert.equal(await page.textContent("#engine-label"), "Engine connected");
  assert.equal(await page.isHidden("#error-text"), true);

  failSnapshots = true;
  await page.clock.runFor(30_000);
  await page.bridge.waitFor("write_diagnostic_log", (e) => e.message === "Agent data refresh failed");
  assert.equal(await page.textContent("#engine-label"), "Agent data unavailable");
  assert.equal(await page.textContent("#error-text"), "provider operation failed: boom");
  const entries = page.bridge.entries().filter((e) => e.level !== "INFO" && e.category !== "notification");
  entries.sort((a, b) => a.message.localeCompare(b.message));
  assert.deepEqual(entries, [
    { level: "ERROR", category: "engine", message: "Agent data refresh failed", fields: { error: "provider operation failed: boom" } },
    { level: "ERROR", category: "collection", message: "Basic collection report failed", fields: { error: "Service Integration state lock was poisoned." } },
    { level: "WARN", category: "collection", message: "Connector version monitor failed", fields: { error: "no test handler for integration_refresh_enhanced_version" } },
  ]);
  assert.equal(engineMethods(page).filter((m) => m === "threads.list").length, 1, "a failed cycle skips the monitor");
  assert.equal(page.bridge.argsOf("integration_report_basic").length, 1);
});

test("without Linux the connector is never asked", async () => {
  const app = fakeApp({ platform: "windows" });
  const page = await openMain(app);
  const lists = () => engineMethods(page).filter((m) => m === "threads.list").length;
  await page.bridge.waitFor("engine_request", () => lists() >= 1);
  await settle(page);
  await page.clock.runFor(30_000);
  await page.bridge.waitFor("engine_request", () => lists() >= 2);
  await settle(page);
  assert.equal(page.bridge.argsOf("integration_refresh_enhanced_version").length, 0);
});

test("the status view shows the panel's first agent, outside text as text, and stale token data", async () => {
  const hostile = '<img src=x onerror="document.title=1"> "quoted" \'single\'';
  const claude = {
    providerId: "claude_code",
    displayName: hostile,
    collectedAt: T0s,
    quotas: { value: [{ role: "primary", usedPercent: 12, durationMinutes: 45, resetsAt: T0s + 600 }] },
    account: { value: {} },
    tokenUsage: { value: {} },
    warnings: [hostile],
  };
  const cases = [
    [{ panelProviders: JSON.stringify(["claude_code", "codex"]) }, "claude_code"],
    [{ panelProviders: "[]" }, "codex"],
    [{ panelProviders: "not json" }, "codex"],
  ];
  for (const [storage, shown] of cases) {
    const app = fakeApp({ snapshots: () => ({ snapshots: [claude, snapshotReply().snapshots[0]] }) });
    const page = await openMain(app, { storage: { ...enabledStorage, ...storage } });
    await cycleEnded(page, 1);
    const view = await page.evaluate(() => ({
      plan: document.getElementById("account-plan").textContent,
      email: document.getElementById("account-email").textContent,
      primary: document.querySelector("#window-primary .window-title").textContent,
      value: document.querySelector("#window-primary .window-value").textContent,
      images: document.querySelectorAll("img").length,
      title: document.title,
    }));
    if (shown === "claude_code") {
      assert.equal(view.email, hostile + " account");
      assert.equal(view.plan, hostile.toUpperCase());
      assert.equal(view.primary, "45 minute window");
      assert.equal(view.value, "88%");
    } else {
      assert.equal(view.plan, "PLUS");
      assert.equal(view.primary, "5 hour window");
      assert.equal(view.value, "63%");
    }
    assert.equal(view.images, 0);
    assert.equal(view.title, "Quenfold");
    await page.context().close();
  }

  // Codex alone; its token data is unavailable: shown in Chinese, and the cycle carries on.
  const stale = fakeApp({
    snapshots: () => snapshotReply({ tokenUsageStatus: { available: false } }),
  });
  const page = await openMain(stale, {
    storage: { ...enabledStorage, appLanguage: "simplifiedChinese" },
  });
  await cycleEnded(page, 1);
  assert.equal(await page.textContent("#error-text"), "Token 数据不可用");
  assert.equal(await page.isVisible("#error-text"), true);
  const view = await page.evaluate(() => ({
    secondary: document.querySelector("#window-secondary .window-title").textContent,
    secondaryValue: document.querySelector("#window-secondary .window-value").textContent,
    reset: document.querySelector("#window-secondary .window-reset").textContent,
    latest: document.getElementById("latest-tokens").textContent,
    latestDate: document.getElementById("latest-date").textContent,
    lifetime: document.getElementById("lifetime-tokens").textContent,
    bars: Array.from(document.querySelectorAll("#daily-chart span")).map((b) => [b.style.height, b.title]),
  }));
  assert.deepEqual(view, {
    secondary: "Weekly window",
    secondaryValue: "80%",
    reset: "Reset time unavailable",
    latest: "45,000",
    latestDate: "2026-01-05",
    lifetime: "9,876,543",
    bars: [
      ["100%", "2026-01-04: 120,000"],
      ["37.5%", "2026-01-05: 45,000"],
      ["3%", "2026-01-03: 1,500"],
    ],
  });
  assert.equal(page.bridge.argsOf("integration_report_basic").length, 1);
  assert.equal(page.bridge.argsOf("integration_refresh_enhanced_version").length, 1);
});

function detail(id, turns, extra = {}) {
  return { thread: { id, name: "", cwd: "/work/" + id, turns, ...extra } };
}

test("the monitor settles each ended task by its turn status and the threshold", async () => {
  const app = fakeApp();
  const ids = {
    long: "thread-long-0001",
    unread: "thread-unread-0002",
    exact: "thread-exact-0003",
    short: "thread-short-0004",
    cancelled: "thread-cancel-0005",
    failed: "thread-failed-0006",
    interrupted: "thread-intr-0007",
    other: "thread-other-0008",
  };
  app.threads = Object.values(ids);
  const inProgress = (startedAt) => [
    { id: "old", status: "completed", startedAt: startedAt - 9999 },
    { id: "run", status: "inProgress", startedAt },
  ];
  app.details = {
    [ids.long]: detail(ids.long, inProgress(T0s - 20 * 60)),
    [ids.unread]: new Error("provider operation failed: app-server gone"),
    [ids.exact]: detail(ids.exact, inProgress(T0s + 30 - 5 * 60)),
    [ids.short]: detail(ids.short, inProgress(T0s - 60)),
    [ids.cancelled]: detail(ids.cancelled, inProgress(T0s - 3600)),
    [ids.failed]: detail(ids.failed, inProgress(T0s)),
    [ids.interrupted]: detail(ids.interrupted, inProgress(T0s - 3600)),
    [ids.other]: detail(ids.other, inProgress(T0s - 3600)),
  };
  const page = await openMain(app);
  await cycleEnded(page, 1);
  assert.deepEqual(
    notificationEntries(page).slice(1).map(([, , f]) => [f.taskRef, f.startSource]),
    [
      ["ong-0001", "engine"],
      ["ead-0002", "local_clock"],
      ["act-0003", "engine"],
      ["ort-0004", "engine"],
      ["cel-0005", "engine"],
      ["led-0006", "engine"],
      ["ntr-0007", "engine"],
      ["her-0008", "engine"],
    ],
  );

  // Every thread ends before the next cycle, 30 s later.
  const ended = (id, status, extra = {}) =>
    detail(id, [{ id: "run", status, startedAt: 1, completedAt: T0s + 20 }], extra);
  app.details = {
    [ids.long]: ended(ids.long, "completed", { name: "Refactor the parser" }),
    [ids.unread]: ended(ids.unread, "completed"),
    [ids.exact]: ended(ids.exact, " Completed "),
    [ids.short]: ended(ids.short, "completed"),
    [ids.cancelled]: ended(ids.cancelled, "User_Canceled"),
    [ids.failed]: ended(ids.failed, "errored", { preview: "Fix the flaky build" }),
    [ids.interrupted]: ended(ids.interrupted, "INTERRUPTED"),
    [ids.other]: ended(ids.other, "timed_out"),
  };
  app.threads = [];
  const mark = notificationEntries(page).length;
  await tick(page);
  assert.deepEqual(notificationEntries(page).slice(mark), [
    ["INFO", "Sending long-task completion notification", { taskRef: "ong-0001", durationSeconds: 1230, thresholdMinutes: 5 }],
    ["INFO", "Long-task completion notification sent", { taskRef: "ong-0001" }],
    ["INFO", "Completed task was below notification threshold", { taskRef: "ead-0002", durationSeconds: 30, thresholdMinutes: 5 }],
    ["INFO", "Sending long-task completion notification", { taskRef: "act-0003", durationSeconds: 300, thresholdMinutes: 5 }],
    ["INFO", "Long-task completion notification sent", { taskRef: "act-0003" }],
    ["INFO", "Completed task was below notification threshold", { taskRef: "ort-0004", durationSeconds: 90, thresholdMinutes: 5 }],
    ["INFO", "Cancelled Codex task will not notify", { taskRef: "cel-0005", status: "user_canceled" }],
    ["INFO", "Sending failed-task notification", { taskRef: "led-0006", status: "errored" }],
    ["INFO", "Failed-task notification sent", { taskRef: "led-0006" }],
    ["INFO", "Cancelled Codex task will not notify", { taskRef: "ntr-0007", status: "interrupted" }],
    ["INFO", "Sending long-task completion notification", { taskRef: "her-0008", durationSeconds: 3630, thresholdMinutes: 5 }],
    ["INFO", "Long-task completion notification sent", { taskRef: "her-0008" }],
  ]);

  const times = await page.evaluate(([done, failed]) => [new Date(done).toLocaleString(), new Date(failed).toLocaleString()],
    [T0 + 30_000, (T0s + 20) * 1000]);
  assert.equal(app.sent.length, 4);
  assert.deepEqual(app.sent[0], {
    webhookUrl: WEBHOOK,
    signatureVerificationEnabled: false,
    signingSecret: "",
    text:
      "✅ Codex task completed\n\nTask\nRefactor the parser\n\nSummary\nDuration: 20m 30s\nWorkspace: " +
      ids.long + "\nCompleted: " + times[0] + "\n\nRule\nLong task threshold: ≥ 5m\n\nThread\n" + ids.long,
  });
  assert.equal(
    app.sent[2].text,
    "❌ Codex task failed\n\nTask\nFix the flaky build\n\nSummary\nWorkspace: " + ids.failed +
      "\nFailed: " + times[1] + "\nReason: errored\n\nThread\n" + ids.failed,
  );
  assert.match(app.sent[3].text, /\nDuration: 1h 0m 30s\n/);

  // A notified thread that runs and ends again does not notify twice.
  app.threads = [ids.long];
  app.details[ids.long] = detail(ids.long, inProgress(T0s - 3600));
  await tick(page);
  app.threads = [];
  app.details[ids.long] = ended(ids.long, "completed");
  await tick(page);
  assert.equal(app.sent.length, 4);
  assert.deepEqual(page.errors, []);
});

test("task names and workspaces for the bot come from the thread, with fallbacks", async () => {
  const cases = [
    [{ agentPath: "  agents/code_review-bot  " }, "/home/dev/proj", "Code review bot", "proj"],
    [{ source: { subagent: { thread_spawn: { agent_path: "/x/y/deep__worker/" } } } }, "C:\\Users\\dev\\repo\\", "Deep worker", "repo"],
    [{ preview: "  " + "p".repeat(100) }, "", "p".repeat(80), "named-2"],
    [{ agent_role: " reviewer " }, "/", "reviewer", null],
    [{ agentNickname: "Robin" }, "/srv/app", "Robin", "app"],
    [{}, "/srv/app", "Codex task", "app"],
  ];
  const app = fakeApp();
  const page = await openMain(app);
  await cycleEnded(page, 1);
  app.threads = cases.map((_, i) => "named-" + i);
  for (const [i, [fields]] of cases.entries()) {
    app.details["named-" + i] = detail("named-" + i, [{ id: "t", status: "inProgress", startedAt: T0s - 3600 }], { ...fields });
  }
  await tick(page);
  for (const [i, [fields, cwd]] of cases.entries()) {
    app.details["named-" + i] = { thread: { id: "named-" + i, cwd, turns: [{ id: "t", status: "failed" }], ...fields } };
  }
  app.threads = [];
  await tick(page);
  assert.equal(app.sent.length, cases.length);
  for (const [i, [, , name, workspace]] of cases.entries()) {
    const text = app.sent[i].text;
    assert.ok(text.includes("\n\nTask\n" + name + "\n\n"), `${i}: ${text}`);
    if (workspace) {
      assert.ok(text.includes("\nWorkspace: " + workspace + "\n"), `${i}: ${text}`);
    } else {
      assert.ok(!text.includes("Workspace:"), `${i}: ${text}`);
    }
  }
});

test("remembered ids: the 201st drops the oldest", async () => {
  const app = fakeApp();
  const page = await openMain(app);
  await cycleEnded(page, 1);
  const ids = Array.from({ length: 201 }, (_, i) => "bulk-" + String(i).padStart(3, "0"));
  app.threads = ids;
  for (const id of ids) {
    app.details[id] = detail(id, [{ id: "t", status: "failed", completedAt: T0s }]);
  }
  await tick(page);
  app.threads = [];
  await tick(page);
  assert.equal(app.sent.length, 201);
  // The first (dropped) and the second (still remembered) run and fail again.
  app.threads = [ids[1], ids[0]];
  await tick(page);
  app.threads = [];
  await tick(page);
  assert.equal(app.sent.length, 202);
  assert.ok(app.sent[201].text.endsWith("\nThread\nbulk-000"));
});

test("a refused send fails the cycle; later tasks wait for the next cycle and the refused one is dropped", async () => {
  const app = fakeApp();
  app.credentials = { webhookUrl: WEBHOOK, signingSecret: "s3cr3t-signing" };
  app.handlers.engine_request = ((base) => (args) => {
    if (args.method === "notifications.send" && args.params.text.includes("refused-1")) {
      throw "Notification transport failed: could not reach " + WEBHOOK + " (secret s3cr3t-signing)";
    }
    return base(args);
  })(app.handlers.engine_request);
  const page = await openMain(app);
  await cycleEnded(page, 1);
  app.threads = ["refused-1", "waiting-2"];
  for (const id of app.threads) {
    app.details[id] = detail(id, [{ id: "t", status: "failed" }]);
  }
  await tick(page);
  app.threads = [];
  await tick(page);
  const failure = page.bridge.entries().find((e) => e.message === "Task monitor cycle failed");
  assert.deepEqual(failure, {
    level: "ERROR",
    category: "notification",
    message: "Task monitor cycle failed",
    fields: { error: "Notification transport failed: could not reach [REDACTED] (secret [REDACTED])" },
  });
  assert.equal(app.sent.length, 0);
  await tick(page);
  assert.deepEqual(app.sent.map((s) => s.text.split("\n").pop()), ["waiting-2"]);
  await tick(page);
  assert.equal(app.sent.length, 1, "the refused task is not tried again");
  assert.ok(!JSON.stringify(page.bridge.entries()).includes("s3cr3t"));
  assert.ok(!JSON.stringify(page.bridge.entries()).includes("secret-hook-id"));
});

test("monitor modes: each change writes one entry; tasks wait while it is off", async () => {
  const app = fakeApp();
  const off = { notificationSettings: JSON.stringify({ enabled: false, thresholdMinutes: 5 }) };
  const page = await openMain(app, { storage: off });
  await cycleEnded(page, 1);
  await tick(page);
  assert.deepEqual(notificationEntries(page), [
    ["WARN", "Long-task notification monitor inactive", { reason: "disabled", thresholdMinutes: 5 }],
  ]);
  assert.equal(engineMethods(page).includes("threads.list"), false);

  // On, with a running task; off while it ends; on again ten minutes later.
  await page.evaluate(() => localStorage.setItem("notificationSettings", JSON.stringify({ enabled: true, thresholdMinutes: 5 })));
  app.threads = ["toggled-1"];
  app.details["toggled-1"] = detail("toggled-1", [{ id: "t", status: "inProgress", startedAt: T0s - 600 }]);
  await tick(page);
  await page.evaluate(() => localStorage.setItem("notificationSettings", JSON.stringify({ enabled: false, thresholdMinutes: 5 })));
  app.threads = [];
  app.details["toggled-1"] = detail("toggled-1", [{ id: "t", status: "completed" }]);
  await tick(page);
  assert.equal(app.sent.length, 0);
  await page.evaluate(() => localStorage.setItem("notificationSettings", JSON.stringify({ enabled: true, thresholdMinutes: 5 })));
  app.credentials = { webhookUrl: "", signingSecret: "" };
  await tick(page);
  app.credentials = { webhookUrl: WEBHOOK, signingSecret: "" };
  await tick(page);
  assert.deepEqual(
    notificationEntries(page).map(([level, message, fields]) => [level, message, fields.reason ?? fields.taskRef]),
    [
      ["WARN", "Long-task notification monitor inactive", "disabled"],
      ["INFO", "Long-task notification monitor enabled", "enabled"],
      ["INFO", "Active Codex task detected", "oggled-1"],
      ["WARN", "Long-task notification monitor inactive", "disabled"],
      ["WARN", "Long-task notification monitor inactive", "missing_webhook"],
      ["INFO", "Long-task notification monitor enabled", "enabled"],
      ["INFO", "Sending long-task completion notification", "oggled-1"],
      ["INFO", "Long-task completion notification sent", "oggled-1"],
    ],
  );
  assert.match(app.sent[0].text, /\nDuration: 12m 30s\n/);
});

test("credentials kept in local storage move to the protected file at the first reading", async () => {
  const legacy = JSON.stringify({
    enabled: true,
    webhookUrl: WEBHOOK,
    signingSecret: " keep spaces ",
    thresholdMinutes: 7,
    signatureVerificationEnabled: true,
  });
  const app = fakeApp({ credentials: null });
  delete app.handlers.read_notification_credentials;
  const refused = fakeApp({ credentials: null });
  refused.handlers.save_notification_credentials = () => {
    throw "Could not save the notification credentials: disk full";
  };

  const page = await openMain(app, { storage: { notificationSettings: legacy } });
  await cycleEnded(page, 1);
  assert.deepEqual(page.bridge.argsOf("save_notification_credentials"), [
    { webhookUrl: WEBHOOK, signingSecret: " keep spaces " },
  ]);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("notificationSettings"))), {
    enabled: true,
    thresholdMinutes: 7,
    signatureVerificationEnabled: true,
  });
  assert.deepEqual(notificationEntries(page)[0], [
    "INFO", "Long-task notification monitor enabled", { reason: "enabled", thresholdMinutes: 7 },
  ]);

  // A refused move keeps the record as it was and uses its values for this reading.
  const kept = await openMain(refused, { storage: { notificationSettings: legacy } });
  await cycleEnded(kept, 1);
  assert.equal(await kept.evaluate(() => localStorage.getItem("notificationSettings")), legacy);
  assert.equal(notificationEntries(kept)[0][1], "Long-task notification monitor enabled");
  await tick(kept);
  assert.equal(kept.bridge.argsOf("save_notification_credentials").length, 2, "tried again");

  // Text that is not JSON gives the defaults: off.
  const broken = await openMain(fakeApp(), { storage: { notificationSettings: "{oops" } });
  await cycleEnded(broken, 1);
  assert.deepEqual(notificationEntries(broken), [
    ["WARN", "Long-task notification monitor inactive", { reason: "disabled", thresholdMinutes: 5 }],
  ]);
});

test("unhandled errors and rejections reach the log", async () => {
  const page = await openMain(fakeApp(), { allowConsoleErrors: true });
  await cycleEnded(page, 1);
  await page.evaluate(() => {
    document.body.addEventListener("click", () => {
      throw new Error("kaboom");
    });
    document.body.click();
    Promise.reject("nobody listens");
  });
  const ui = await page.bridge.waitFor("write_diagnostic_log", (e) => e.message === "Unhandled window error");
  assert.equal(ui.fields.error, "kaboom");
  assert.equal(typeof ui.fields.line, "number");
  const rejection = await page.bridge.waitFor("write_diagnostic_log", (e) => e.message === "Unhandled promise rejection");
  assert.deepEqual(rejection, { level: "ERROR", category: "ui", message: "Unhandled promise rejection", fields: { error: "nobody listens" } });
});

test("every cancelled and failed spelling, in any letter case", async () => {
  const cases = [
    ["Interrupted", "cancelled"],
    ["CANCELLED", "cancelled"],
    ["canceled", "cancelled"],
    ["User_Interrupted", "cancelled"],
    ["user_cancelled", "cancelled"],
    ["USER_CANCELED", "cancelled"],
    ["failed", "failed failed"],
    ["Error", "failed error"],
    ["errored", "failed errored"],
    [" ABORTED ", "failed aborted"],
    ["user_error", "completed"],
    ["", "completed"],
  ];
  const app = fakeApp();
  const page = await openMain(app);
  await cycleEnded(page, 1);
  app.threads = cases.map((_, i) => "spelling-" + String(i).padStart(2, "0"));
  for (const id of app.threads) {
    app.details[id] = detail(id, [{ id: "t", status: "inProgress", startedAt: T0s - 3600 }]);
  }
  await tick(page);
  for (const [i, [status]] of cases.entries()) {
    app.details[app.threads[i]] = detail(app.threads[i], [{ id: "t", status }]);
  }
  app.threads = [];
  const mark = notificationEntries(page).length;
  await tick(page);
  const outcome = new Map();
  for (const [, message, fields] of notificationEntries(page).slice(mark)) {
    const index = Number(fields.taskRef.slice(-2));
    if (message === "Cancelled Codex task will not notify") {
      outcome.set(index, "cancelled");
    } else if (message === "Sending failed-task notification") {
      outcome.set(index, "failed " + fields.status);
    } else if (message === "Sending long-task completion notification") {
      outcome.set(index, "completed");
    }
  }
  assert.deepEqual(cases.map((_, i) => outcome.get(i)), cases.map(([, expected]) => expected));
  assert.equal(app.sent.length, 6);
});
