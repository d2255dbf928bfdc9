// The tray panel page in Chromium with a paused clock and a scripted engine: the cards of every
// provider, colours, reset credits, first-run preferences, dropped refreshes, failures, the height
// requests and the tray indicator with its drawn badge.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./harness.mjs";

const harness = await startHarness();
after(() => harness.close());

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);
const S = T0 / 1000;
const DAY = 86400;

const descriptors = [
  { id: "codex", available: true, capabilities: ["usage.quotas", "usage.tokens.history"] },
  { id: "claude_code", available: true, capabilities: ["usage.quotas", "usage.tokens.history"] },
  { id: "workbuddy", available: true, capabilities: [] },
  { id: "gemini", available: false, capabilities: ["usage.quotas"] },
];

function codex(extra = {}) {
  return {
    providerId: "codex",
    instanceId: "default",
    displayName: "Codex",
    collectedAt: S - 30,
    account: { value: { email: "dev@example.com", planType: "pro", accountType: "chatgpt" } },
    quotas: {
      value: [
        { role: "primary", durationMinutes: 300, resetsAt: S + 3600, usedPercent: 58, remainingPercent: 42 },
        { role: "secondary", durationMinutes: 10080, resetsAt: S + 3 * DAY, remainingPercent: 80 },
        { role: "extra" },
      ],
      provenance: { source: "app_server" },
    },
    tokenUsage: {
      value: {
        daily: [
          { startDate: "2026-01-04", tokens: 120000 },
          { startDate: "2026-01-05", tokens: 45000 },
          { startDate: "2026-01-03", tokens: 1500 },
        ],
        lifetime: 9876543,
        history: { kind: "account_buckets" },
      },
    },
    tokenUsageStatus: { available: true, lastSuccessAt: S - 30 },
    warnings: [],
    ...extra,
  };
}

function claude(extra = {}) {
  return {
    providerId: "claude_code",
    instanceId: "default",
    displayName: "Claude Code",
    collectedAt: S - 60,
    account: { value: { email: "dev@example.com", planType: "max" } },
    quotas: {
      value: [{ role: "primary", durationMinutes: 300, resetsAt: S + 7200, remainingPercent: 88 }],
      provenance: { source: "status_line" },
    },
    warnings: [],
    ...extra,
  };
}

function workbuddy(extra = {}) {
  return { providerId: "workbuddy", instanceId: "default", displayName: "WorkBuddy", collectedAt: S - 90, warnings: [], ...extra };
}

// A scripted app: `app.snapshots` is what snapshots.read/refresh answer, `app.gate` (a promise)
// holds the snapshot reply back while set, `app.fail` makes the snapshot methods reject.
function fakeApp(overrides = {}) {
  const app = {
    descriptors,
    snapshots: [codex(), claude()],
    gate: null,
    fail: null,
    capabilities: { platform: "linux", displayName: "Linux", trayIconBadge: true, trayTitleIndicator: false },
    ...overrides,
  };
  app.handlers = {
    platform_capabilities: () => app.capabilities,
    desktop_app_info: () => ({ version: "0.1.13" }),
    update_tray_indicator: () => null,
    resize_tray_panel: () => null,
    show_token_history: () => null,
    show_settings: () => null,
    quit_app: () => null,
    engine_request: async ({ method }) => {
      if (method === "initialize") {
        return { protocolVersion: 1 };
      }
      if (method === "providers.list") {
        return { providers: app.descriptors };
      }
      if (method === "snapshots.read" || method === "snapshots.refresh") {
        if (app.gate) {
          await app.gate;
        }
        if (app.fail) {
          throw app.fail;
        }
        return { snapshots: structuredClone(app.snapshots), errors: [] };
      }
      throw "Unsupported engine method: " + method;
    },
  };
  return app;
}

async function openTray(app, options = {}) {
  const page = await harness.open("/tray.html", {
    clock: T0,
    storage: Object.fromEntries(Object.entries({
      panelProviders: '["codex","claude_code","workbuddy"]',
      quotaIndicatorProviders: '["codex"]',
      ...options.storage,
    }).filter(([, value]) => value !== undefined)),
    handlers: app.handlers,
    locale: options.locale,
    viewport: { width: 390, height: 900 },
  });
  await page.bridge.waitFor("update_tray_indicator");
  return page;
}

function indicatorCalls(page) {
  return page.bridge.argsOf("update_tray_indicator");
}

// What each card shows, as text.
function cardTexts(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll(".agent-card")).map((card) => {
      const text = (selector) => {
        const found = card.querySelector(selector);
        return found ? found.textContent : null;
      };
      return {
        name: text(".card-name"),
        account: text(".card-account"),
        meta: text(".card-meta"),
        pill: text(".status-pill"),
        degraded: card.querySelector(".status-pill").classList.contains("degraded"),
        metrics: Array.from(card.querySelectorAll(".metric")).map((m) => [
          m.querySelector(".metric-title").textContent,
          m.querySelector(".metric-value").textContent,
          m.querySelector(".metric-caption").textContent,
          getComputedStyle(m.querySelector(".metric-value")).color,
          m.tagName === "BUTTON",
        ]),
        columns: getComputedStyle(card.querySelector(".metrics")).gridTemplateColumns.split(" ").length,
        tokenStatus: text(".token-status"),
        reset: card.querySelector(".reset-credit")
          ? [text(".reset-count"), text(".reset-expiry"), card.querySelector(".reset-expiry").classList.contains("soon")]
          : null,
        warnings: text(".warning-text"),
        logo: card.querySelector(".card-logo").getAttribute("src"),
      };
    }),
  );
}

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

test("each provider's card shows its metrics, account lines and status", async () => {
  const app = fakeApp({
    snapshots: [
      workbuddy({ credits: { value: { unlimited: true } }, warnings: ["HTTP 502 from usage endpoint", "second line"] }),
      codex(),
      claude({ quotas: { value: [] }, tokenUsage: { value: { daily: [], lifetime: 1234, history: { kind: "unavailable" } } } }),
      codex({
        instanceId: "work",
        account: { value: { planType: "plus", accountType: " Team_plan " } },
        quotas: {
          value: [
            { role: "primary", durationMinutes: 45, remainingPercent: 3 },
            { role: "secondary", durationMinutes: 90, resetsAt: S + 60, remainingPercent: 100.4 },
            { role: "secondary", displayTitle: "Monthly", remainingPercent: "n/a", resetsAt: S + 60 },
          ],
          provenance: { source: "local_sessions" },
        },
        tokenUsage: { value: { daily: [], lifetime: 5 } },
        tokenUsageStatus: { available: false, lastSuccessAt: S - 3600 },
      }),
      workbuddy({ instanceId: "second", credits: { value: { balance: 99949, available: false } } }),
      workbuddy({ instanceId: "third" }),
    ],
  });
  const page = await openTray(app);
  const cards = await cardTexts(page);
  assert.deepEqual(cards.map((c) => [c.name, c.logo]), [
    ["Codex", "./codex-logo.svg"],
    ["Codex", "./codex-logo.svg"],
    ["Claude Code", "./claude-code-logo.svg"],
    ["WorkBuddy", "./workbuddy-logo.svg"],
    ["WorkBuddy", "./workbuddy-logo.svg"],
    ["WorkBuddy", "./workbuddy-logo.svg"],
  ]);
  const [live, cached, plan, unlimited, spent, bare] = cards;

  assert.deepEqual([live.account, live.meta, live.pill, live.degraded, live.tokenStatus, live.columns],
    ["dev@example.com", "PRO · ChatGPT", "Updated", false, null, 3]);
  assert.deepEqual(live.metrics, [
    ["5 hour quota", "42%", "Resets Jan 5, 10:00 AM", rgb("#ff8000"), false],
    ["Weekly quota", "80%", "Resets Jan 8, 09:00 AM", rgb("#0073ff"), false],
    ["Latest daily tokens", "45K", "2026-01-05", rgb("#172033"), true],
  ]);

  assert.deepEqual([cached.account, cached.meta, cached.pill, cached.degraded],
    ["Local agent account", "PLUS · Team Plan · work", "Cached data", true]);
  const grey = rgb("#8b94a5");
  assert.deepEqual(cached.metrics.map((m) => m.slice(0, 4)), [
    ["Short quota", "3%", "Local history, not live quota", grey],
    ["2 hour quota", "100%", "Local history, not live quota", grey],
    ["Monthly", "0%", "Local history, not live quota", grey],
  ]);
  assert.equal(cached.tokenStatus, "Token data is out of date · 1/5/2026, 8:00:00 AM");

  assert.deepEqual(plan.metrics.map((m) => m.slice(0, 3).concat([m[4]])), [
    ["Subscription quota", "—", "Claude did not return limits for this plan", false],
    ["Latest daily tokens", "1.2K", "Device-derived data", false],
  ]);
  assert.equal(plan.columns, 2);

  assert.deepEqual([unlimited.pill, unlimited.degraded, unlimited.warnings], ["Data unavailable", true, "HTTP 502 from usage endpoint\nsecond line"]);
  assert.deepEqual(unlimited.metrics.map((m) => m.slice(0, 3)), [["Remaining credit", "∞", "Unlimited"]]);
  assert.deepEqual(spent.metrics.map((m) => m.slice(0, 3)), [["Remaining credit", "99.9K", "No credit remaining"]]);
  assert.equal(spent.meta, "second");
  assert.deepEqual(bare.metrics.map((m) => m.slice(0, 3)), [["Collection", "—", "No usage data is available"]]);

  const summary = await page.evaluate(() => [
    document.getElementById("agent-count").textContent,
    document.getElementById("agent-summary").classList.contains("degraded"),
    document.getElementById("last-updated").textContent,
    document.querySelector(".warnings").open,
  ]);
  assert.deepEqual(summary, ["6 agents", true, "Updated 8:59:30 AM", false]);
  assert.deepEqual(page.errors, []);
});

test("the Chinese panel uses the page's own texts and the zh-CN formats", async () => {
  const app = fakeApp({ snapshots: [codex({ tokenUsageStatus: { available: false } }), workbuddy({ warnings: ["x"] })] });
  const page = await openTray(app, { storage: { appLanguage: "simplifiedChinese" } });
  const [card, buddy] = await cardTexts(page);
  assert.deepEqual(card.metrics.map((m) => m.slice(0, 3)), [
    ["5 小时额度", "42%", "1月5日 10:00 重置"],
    ["周额度", "80%", "1月8日 09:00 重置"],
    ["最近单日 Tokens", "45K", "2026-01-05"],
  ]);
  assert.deepEqual([card.pill, card.tokenStatus], ["已更新", "Token 数据不可用"]);
  assert.deepEqual([buddy.pill, buddy.metrics[0][0]], ["数据获取异常", "采集状态"]);
  const texts = await page.evaluate(() => [
    document.getElementById("agent-count").textContent,
    document.getElementById("last-updated").textContent,
    document.querySelector(".warnings summary").textContent,
    document.getElementById("quit").textContent,
    document.getElementById("refresh").title,
  ]);
  assert.deepEqual(texts, ["2 个 Agent", "更新于 8:59:30", "数据获取失败 · 查看完整错误", "退出", "刷新"]);
});

test("metric titles and reset captions are shown whole in both languages, also with a year", async () => {
  const nextYear = { role: "primary", durationMinutes: 300, resetsAt: S + 400 * DAY, remainingPercent: 42 };
  const snapshots = [codex(), claude({ quotas: { value: [nextYear], provenance: { source: "status_line" } } })];
  for (const language of ["english", "simplifiedChinese"]) {
    const page = await openTray(fakeApp({ snapshots }), { storage: { appLanguage: language } });
    const captions = await page.evaluate(() =>
      Array.from(document.querySelectorAll(".metric-caption"), (caption) => {
        const text = caption.firstChild;
        const at = text.data.indexOf("重置");
        let suffixLines = 0;
        if (at >= 0) {
          const range = document.createRange();
          range.setStart(text, at);
          range.setEnd(text, at + 2);
          suffixLines = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size;
        }
        return {
          text: text.data,
          clipped: caption.scrollWidth > caption.clientWidth || caption.scrollHeight > caption.clientHeight,
          suffixLines,
        };
      }),
    );
    const resets = captions.filter((c) => /Resets|重置/.test(c.text));
    assert.equal(resets.length, 3, language);
    for (const caption of resets) {
      assert.equal(caption.clipped, false, caption.text);
      assert.equal(caption.suffixLines, language === "english" ? 0 : 1, caption.text);
    }
    assert.ok(resets.some((c) => /2027/.test(c.text)), language);
    const clippedTitles = await page.evaluate(() =>
      Array.from(document.querySelectorAll(".metric-title"))
        .filter((title) => title.scrollWidth > title.clientWidth || title.scrollHeight > title.clientHeight)
        .map((title) => title.textContent),
    );
    assert.deepEqual(clippedTitles, [], language);
  }
});

test("long names, e-mails and plans end in an ellipsis and nothing leaves the panel", async () => {
  const long = codex({
    displayName: "Codex Enterprise Workspace for the Platform Engineering Group",
    instanceId: "a-very-long-instance-name-that-keeps-going-on",
    account: {
      value: {
        email: "very.long.first.name.and.last.name.for.testing@subdomain.example-corporation.com",
        planType: "enterprise_unlimited_premium_annual_plan",
        accountType: "organisation_service_account",
      },
    },
    credits: { value: { resetAvailable: 3, resetCredits: [{ status: "available", expiresAt: S + 400 * DAY }] } },
    warnings: ["x".repeat(300)],
  });
  long.quotas.value[0].displayTitle = "AnUnbrokenQuotaTitleFromTheProviderThatIsFarTooLong";
  const snapshots = [long, claude({ account: { value: { email: "dev@example.com", planType: "max_twenty_times_usage_subscription" } } }), workbuddy()];
  for (const appLanguage of ["english", "simplifiedChinese"]) {
    const page = await openTray(fakeApp({ snapshots }), { storage: { appLanguage } });
    await page.evaluate(() => {
      document.querySelector(".warnings").open = true;
      return document.fonts.ready;
    });
    const seen = await page.evaluate(() => {
      const panel = document.getElementById("popover").getBoundingClientRect();
      const outside = [];
      for (const element of document.querySelectorAll("#popover *")) {
        const box = element.getBoundingClientRect();
        if (box.width === 0 && box.height === 0) {
          continue;
        }
        const card = element.closest(".agent-card");
        const frame = card && card !== element ? card.getBoundingClientRect() : panel;
        if (box.left < frame.left - 0.5 || box.right > frame.right + 0.5) {
          outside.push(element.className.baseVal ?? element.className);
        }
      }
      const first = document.querySelector(".agent-card");
      const identity = first.querySelector(".card-identity").getBoundingClientRect();
      const pill = first.querySelector(".status-pill").getBoundingClientRect();
      const cut = (selector) => {
        const line = first.querySelector(selector);
        return line.scrollWidth > line.clientWidth && getComputedStyle(line).textOverflow === "ellipsis";
      };
      return {
        panel: [panel.left, panel.right],
        outside,
        beside: identity.right <= pill.left,
        ellipsis: [cut(".card-name"), cut(".card-account"), cut(".card-meta")],
        metrics: first.querySelectorAll(".metric").length,
      };
    });
    assert.deepEqual(seen, {
      panel: [0, 390],
      outside: [],
      beside: true,
      ellipsis: [true, true, true],
      metrics: 3,
    }, appLanguage);
    assert.deepEqual(page.errors, []);
  }
});

test("the window shows the rounded popover alone: its corners stay transparent in both themes", async () => {
  for (const theme of ["light", "dark"]) {
    const page = await openTray(fakeApp(), { storage: { appTheme: theme } });
    // The window is as tall as the popover, so nothing may be drawn around its rounded corners.
    const height = await page.evaluate(() => Math.floor(document.getElementById("popover").getBoundingClientRect().height));
    const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 390, height } });
    const reader = await harness.browser.newPage();
    const alpha = await reader.evaluate(async ([source, w, h]) => {
      const image = new Image();
      image.src = "data:image/png;base64," + source;
      await image.decode();
      const context = Object.assign(document.createElement("canvas"), { width: w, height: h }).getContext("2d");
      context.drawImage(image, 0, 0);
      const at = (x, y) => context.getImageData(x, y, 1, 1).data[3];
      return { corners: [at(0, 0), at(w - 1, 0), at(0, h - 1), at(w - 1, h - 1)], middle: at(w >> 1, h >> 1) };
    }, [png.toString("base64"), 390, height]);
    await reader.close();
    assert.deepEqual(alpha.corners, [0, 0, 0, 0], theme);
    assert.ok(alpha.middle > 200, theme + ": the popover itself is drawn");
  }
});

test("reset credits: count, expiry caption and the soon mark", async () => {
  const credit = (instanceId, credits) => codex({ instanceId, credits: { value: credits } });
  const row = (expiresAt, extra = {}) => ({ status: "available", expiresAt, neverExpires: false, ...extra });
  const app = fakeApp({
    snapshots: [
      credit("stale", { resetAvailable: 2, resetCredits: [row(S + DAY), row(S + 2 * DAY)], resetCreditDetailsObservedAt: S - 901 }),
      credit("one", { resetAvailable: 1, resetCredits: [row(S + 12 * DAY)], resetCreditDetailsObservedAt: S - 900 }),
      credit("many", { resetAvailable: 2, resetCredits: [row(S + 5 * DAY), row(S + 3 * DAY, { status: " Available " }), row(S + DAY, { status: "used" })] }),
      credit("edge", { resetAvailable: 2, resetCredits: [row(S + 3 * DAY + 1), row(S + 4 * DAY)] }),
      credit("known", { resetAvailable: 3, resetCredits: [row(S + 400 * DAY), row(S - 10)] }),
      credit("partial", { resetAvailable: 1, resetCredits: [row(S + 20 * DAY)], resetCreditDetailsStatus: "partial" }),
      credit("never", { resetAvailable: 2, resetCredits: [row(null, { neverExpires: true }), row(null, { neverExpires: true, status: "" })] }),
      credit("none", { resetAvailable: 0, resetCredits: [row(S + DAY)] }),
      claude({ credits: { value: { resetAvailable: 2 } } }),
    ],
    descriptors: descriptors,
  });
  const page = await openTray(app);
  const cards = await cardTexts(page);
  assert.deepEqual(cards.map((c) => c.reset), [
    ["2 total", "Expiry unavailable", false],
    ["1 total", "Expires Jan 17, 09:00 AM", false],
    ["2 total", "Nearest expiry Jan 8, 09:00 AM", true],
    ["2 total", "Nearest expiry Jan 8, 09:00 AM", false],
    ["3 total", "Nearest known expiry Feb 9, 2027, 09:00 AM", false],
    ["1 total", "Nearest known expiry Jan 25, 09:00 AM", false],
    ["2 total", "No expiry", false],
    null,
    null,
  ]);
  const heights = await page.evaluate(() =>
    Array.from(document.querySelectorAll(".agent-card")).map((c) => getComputedStyle(c).minHeight));
  assert.deepEqual([heights[0], heights[7]], ["224px", "180px"]);
});

test("first run stores the available providers; a stored empty list stays empty", async () => {
  const app = fakeApp();
  const first = await openTray(app, { storage: { panelProviders: undefined, quotaIndicatorProviders: undefined } });
  const stored = await first.evaluate(() => [localStorage.getItem("panelProviders"), localStorage.getItem("quotaIndicatorProviders")]);
  assert.deepEqual(stored, ['["codex","claude_code","workbuddy"]', '["codex","claude_code"]']);
  const read = first.bridge.argsOf("engine_request").find((a) => a.method === "snapshots.read");
  assert.deepEqual(read.params, { providerIds: ["codex", "claude_code", "workbuddy"], instanceId: "default", force: false });
  assert.deepEqual(first.bridge.argsOf("engine_request").map((a) => a.method), ["initialize", "providers.list", "snapshots.read"]);
  assert.equal(first.bridge.argsOf("engine_request")[0].params.clientName, "Quenfold Linux Tray");

  for (const [panel, message] of [
    ["[]", "Choose agents to show in Settings."],
    ["not json", "Choose agents to show in Settings."],
    ['["gemini"]', "Selected agent data is temporarily unavailable."],
  ]) {
    const page = await openTray(app, { storage: { panelProviders: panel, quotaIndicatorProviders: "[]" } });
    const seen = await page.evaluate(() => [
      localStorage.getItem("panelProviders"),
      document.getElementById("empty-message").textContent,
      document.getElementById("empty-state").hidden,
      document.getElementById("usage-content").hidden,
      document.getElementById("agent-count").textContent,
    ]);
    assert.deepEqual(seen, [panel, message, false, true, "0 agents"]);
    const methods = page.bridge.argsOf("engine_request").map((a) => a.method);
    assert.equal(methods.includes("snapshots.read"), panel === '["gemini"]', panel);
  }
});

test("a refresh asked for while one runs is dropped; the button forces a live one", async () => {
  const app = fakeApp();
  const page = await openTray(app);
  let release;
  app.gate = new Promise((resolve) => (release = resolve));
  const start = page.bridge.calls.length;
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.bridge.waitFor("engine_request", (a) => a.method === "snapshots.read", { from: start });
  assert.equal(await page.evaluate(() => document.getElementById("refresh").disabled), true);
  const engineCalls = () => page.bridge.argsOf("engine_request").length;
  const before = engineCalls();
  await page.evaluate(() => {
    window.dispatchEvent(new Event("focus"));
    document.getElementById("refresh").disabled = false;
    document.getElementById("refresh").click();
  });
  await page.clock.runFor(30_000);
  assert.equal(engineCalls(), before, "nothing new while the first refresh runs");
  app.gate = null;
  release();
  await page.waitForFunction(() => !document.getElementById("refresh").disabled);
  const count = page.bridge.calls.length;
  await page.click("#refresh");
  const forced = await page.bridge.waitFor("engine_request", (a) => a.method === "snapshots.refresh", { from: count });
  assert.deepEqual(forced.params, { providerIds: ["codex", "claude_code", "workbuddy"], instanceId: "default", force: true });
});

test("a failed refresh clears the cards, withdraws the badge and shows the failure", async () => {
  const app = fakeApp();
  const page = await openTray(app);
  assert.notEqual(indicatorCalls(page).at(-1).badge, null);
  const footer = await page.evaluate(() => document.getElementById("last-updated").textContent);
  app.fail = "Could not read Codex usage: <b>boom</b>";
  const from = page.bridge.calls.length;
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const sent = await page.bridge.waitFor("update_tray_indicator", () => true, { from });
  assert.deepEqual(sent, { tooltip: "Quenfold", badge: null, title: null });
  await page.waitForFunction(() => document.getElementById("empty-state").classList.contains("error"));
  const seen = await page.evaluate(() => [
    document.querySelectorAll(".agent-card").length,
    document.getElementById("usage-content").hidden,
    document.getElementById("empty-message").textContent,
    getComputedStyle(document.getElementById("empty-message")).color,
    getComputedStyle(document.querySelector(".progress")).display,
    document.getElementById("last-updated").textContent,
    document.getElementById("refresh").disabled,
  ]);
  assert.deepEqual(seen, [0, true, "Could not read Codex usage: <b>boom</b>", rgb("#e04450"), "none", footer, false]);
});

test("a failed start-up shows the rejection and asks for no snapshots", async () => {
  const app = fakeApp();
  app.handlers.platform_capabilities = () => {
    throw "Quenfold window was not created: tray-panel";
  };
  const page = await harness.open("/tray.html", { clock: T0, handlers: app.handlers });
  await page.waitForFunction(() => document.getElementById("empty-state").classList.contains("error"));
  assert.equal(await page.textContent("#empty-message"), "Quenfold window was not created: tray-panel");
  assert.deepEqual(page.bridge.calls.map((c) => c.command), ["platform_capabilities"]);
});

test("indicator: window labels, tooltip lines, prefix and the compact title", async () => {
  const windows = [
    { role: "primary", durationMinutes: 300, remainingPercent: 42 },
    { role: "secondary", durationMinutes: 90, usedPercent: 30.6 },
    { role: "primary", durationMinutes: 45, remainingPercent: 12 },
    { role: "secondary", durationMinutes: 10080, remainingPercent: 140 },
    { role: "secondary", remainingPercent: 7 },
    { role: "primary", remainingPercent: 55 },
    { role: "primary", durationMinutes: 300 },
    { role: "primary", remainingPercent: "50" },
  ];
  const app = fakeApp({
    capabilities: { displayName: "Linux", trayIconBadge: true, trayTitleIndicator: true },
    snapshots: [
      codex({ quotas: { value: windows, provenance: { source: "app_server" } } }),
      codex({ instanceId: "old", quotas: { value: windows, provenance: { source: "local_sessions" } } }),
    ],
  });
  const page = await openTray(app, { storage: { quotaIndicatorProviders: '["codex","","codex"]' } });
  let sent = indicatorCalls(page).at(-1);
  assert.equal(sent.tooltip, [
    "Quenfold",
    "Codex · 5h · 42%",
    "Codex · 2h · 69%",
    "Codex · 45m · 12%",
    "Codex · W · 100%",
    "Codex · W · 7%",
    "Codex · 5h · 55%",
  ].join("\n"));
  assert.equal(sent.title, "5h 42%");

  // Two providers selected: the prefix shows although only one returned data.
  const two = await openTray(app, { storage: { quotaIndicatorProviders: '["codex","claude_code"]', panelProviders: "[]" } });
  assert.equal(indicatorCalls(two).at(-1).title, "Cx·5h 42%");
  let from = two.bridge.calls.length;
  await two.evaluate(() => {
    localStorage.setItem("rotateQuotaBadge", "false");
    window.dispatchEvent(new StorageEvent("storage", { key: "rotateQuotaBadge" }));
  });
  sent = await two.bridge.waitFor("update_tray_indicator", () => true, { from });
  assert.equal(sent.title, "Cx·W 7%", "not rotating: the provider's lowest window");
  const count = indicatorCalls(two).length;
  await two.clock.runFor(15_000);
  assert.equal(indicatorCalls(two).length, count, "one frame: no rotation");

  from = two.bridge.calls.length;
  await two.evaluate(() => {
    localStorage.setItem("showQuotaBadge", "false");
    window.dispatchEvent(new StorageEvent("storage", { key: "showQuotaBadge" }));
  });
  sent = await two.bridge.waitFor("update_tray_indicator", () => true, { from });
  assert.deepEqual([sent.badge, sent.title, sent.tooltip.split("\n").length], [null, null, 7]);
});

test("the badge: 64 x 64 RGBA filled with the usage colour, bands at their edges, rotating every 5 s", async () => {
  const cases = [
    ["primary", 5, "#616b7d"],
    ["primary", 6, "#ff1f29"],
    ["primary", 20, "#ff1f29"],
    ["primary", 21, "#ff8000"],
    ["primary", 50, "#ff8000"],
    ["primary", 51, "#1ac73f"],
    ["primary", 100, "#1ac73f"],
    ["secondary", 10, "#616b7d"],
    ["secondary", 11, "#ff1f29"],
    ["secondary", 30, "#ff1f29"],
    ["weekly", 31, "#ff8000"],
    ["secondary", 70, "#ff8000"],
    ["secondary", 71, "#0073ff"],
  ];
  const app = fakeApp({
    snapshots: [codex({
      quotas: {
        value: cases.map(([role, remainingPercent]) => ({ role, durationMinutes: 300, remainingPercent })),
        provenance: { source: "app_server" },
      },
    })],
  });
  // A long refresh period, so no refresh sets the rotation back to the first frame meanwhile.
  const page = await openTray(app, { storage: { refreshInterval: "600" } });
  const seen = [];
  for (let i = 0; i < cases.length; i++) {
    if (i > 0) {
      const from = page.bridge.calls.length;
      await page.clock.runFor(5000);
      await page.bridge.waitFor("update_tray_indicator", () => true, { from });
    }
    const { badge } = indicatorCalls(page).at(-1);
    assert.deepEqual([badge.width, badge.height, badge.rgba.length], [64, 64, 16384]);
    assert.ok(badge.rgba.every((v) => Number.isInteger(v) && v >= 0 && v <= 255));
    const pixel = (x, y) => badge.rgba.slice((y * 64 + x) * 4, (y * 64 + x) * 4 + 4);
    assert.deepEqual(pixel(0, 0), [0, 0, 0, 0], "transparent corner");
    assert.deepEqual(pixel(3, 3), [0, 0, 0, 0], "outside the rounded corner");
    const fill = pixel(3, 28);
    const hex = "#" + fill.slice(0, 3).map((v) => v.toString(16).padStart(2, "0")).join("");
    // White text shows somewhere in the middle.
    const white = badge.rgba.some((v, k) => k % 4 === 0 && v === 255 && badge.rgba[k + 1] === 255 && badge.rgba[k + 2] === 255);
    seen.push([cases[i][0], cases[i][1], hex, fill[3], white]);
  }
  assert.deepEqual(seen, cases.map(([role, remaining, colour]) => [role, remaining, colour, 255, true]));
  // Wraps around to the first frame.
  const from = page.bridge.calls.length;
  await page.clock.runFor(5000);
  await page.bridge.waitFor("update_tray_indicator", () => true, { from });
  assert.deepEqual(indicatorCalls(page).at(-1).badge.rgba.slice((28 * 64 + 3) * 4, (28 * 64 + 3) * 4 + 3), [0x61, 0x6b, 0x7d]);
});

test("badge text size follows the label: 100 % and the prefix draw smaller", async () => {
  // Same colour, so any pixel difference comes from the text alone.
  const badgeFor = async (remaining, indicator) => {
    const app = fakeApp({
      snapshots: [codex({ quotas: { value: [{ role: "primary", durationMinutes: 300, remainingPercent: remaining }], provenance: { source: "x" } } })],
    });
    const page = await openTray(app, { storage: { quotaIndicatorProviders: indicator } });
    return indicatorCalls(page).at(-1).badge.rgba;
  };
  // The extent of the white text in a band of rows: [width, height].
  const extent = (rgba, top, bottom) => {
    const xs = [];
    const ys = [];
    for (let y = top; y < bottom; y++) {
      for (let x = 0; x < 64; x++) {
        const k = (y * 64 + x) * 4;
        if (rgba[k] > 200 && rgba[k + 1] > 200 && rgba[k + 2] > 200) {
          xs.push(x);
          ys.push(y);
        }
      }
    }
    return [Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys)];
  };
  const full = await badgeFor(100, '["codex"]');
  const ninety = await badgeFor(99, '["codex"]');
  const prefixed = await badgeFor(99, '["codex","claude_code"]');
  // Digits of 22 px stand lower than digits of 28 px; "Cx·5h" in 12 px is wider but lower than
  // "5h" in 14 px.
  assert.ok(extent(full, 29, 64)[1] < extent(ninety, 29, 64)[1], "100% draws in the smaller size");
  assert.ok(extent(prefixed, 0, 29)[0] > extent(ninety, 0, 29)[0], "the prefix shows");
  assert.ok(extent(prefixed, 0, 29)[1] < extent(ninety, 0, 29)[1], "the prefixed label is smaller");
});

test("badge text stays inside the square for the widest labels and figures", async () => {
  const quota = (remainingPercent, durationMinutes = 300) => ({
    value: [{ role: "primary", durationMinutes, remainingPercent }],
    provenance: { source: "app_server" },
  });
  const other = { providerId: "mw", instanceId: "default", displayName: "Mw", collectedAt: S, warnings: [] };
  const cases = [
    ["5h / 28%", [codex({ quotas: quota(28) })], '["codex"]'],
    ["5h / 100%", [codex({ quotas: quota(100) })], '["codex"]'],
    ["Cx·5h / 28%", [codex({ quotas: quota(28) })], '["codex","claude_code"]'],
    ["Mw·167h / 100%", [{ ...other, quotas: quota(100, 10000) }], '["mw","codex"]'],
  ];
  const seen = [];
  for (const [name, snapshots, indicator] of cases) {
    const page = await openTray(fakeApp({ snapshots }), { storage: { quotaIndicatorProviders: indicator } });
    const { rgba } = indicatorCalls(page).at(-1).badge;
    const pixel = (x, y) => rgba.slice((y * 64 + x) * 4, (y * 64 + x) * 4 + 4);
    const fill = pixel(3, 28);
    // Text is white over the fill (or over nothing, where it would spill out of the square).
    const ink = (x, y) => {
      const [r, g, b, a] = pixel(x, y);
      return a >= 128 && Math.max(Math.abs(r - fill[0]), Math.abs(g - fill[1]), Math.abs(b - fill[2])) > 40;
    };
    const columns = (top, bottom) => {
      const xs = [];
      for (let x = 0; x < 64; x++) {
        for (let y = top; y < bottom; y++) {
          if (ink(x, y)) {
            xs.push(x);
            break;
          }
        }
      }
      return xs.length === 0 ? null : [Math.min(...xs), Math.max(...xs)];
    };
    // Both lines stay clear of the square's sides (x 2 to 61).
    const lines = [columns(0, 29), columns(29, 64)];
    seen.push([name, lines.map((line) => line !== null && line[0] >= 3 && line[1] <= 60), JSON.stringify(lines)]);
  }
  assert.deepEqual(seen.map((s) => s.slice(0, 2)), cases.map(([name]) => [name, [true, true]]),
    seen.map((s) => s[0] + ": " + s[2]).join("; "));
});

test("height: sent once per change of the popover, and two of three cards show", async () => {
  const app = fakeApp({ snapshots: [codex(), claude(), workbuddy({ warnings: ["x\ny\nz"] })] });
  const page = await openTray(app);
  // Late fonts may change the height once more; each change is sent once.
  await page.evaluate(() => document.fonts.ready);
  await page.clock.runFor(100);
  const popover = () => page.evaluate(() => Math.ceil(document.getElementById("popover").getBoundingClientRect().height));
  let sent = page.bridge.argsOf("resize_tray_panel").map((a) => a.height);
  assert.equal(sent.at(-1), await popover());
  assert.ok(sent.every((height, i) => i === 0 || height !== sent[i - 1]), String(sent));
  const settledCount = sent.length;

  // The same content again: no new request.
  const from = page.bridge.calls.length;
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.bridge.waitFor("update_tray_indicator", () => true, { from });
  await page.clock.runFor(100);
  assert.equal(page.bridge.argsOf("resize_tray_panel").length, settledCount);

  const area = await page.evaluate(() => {
    const content = document.getElementById("usage-content");
    const cards = document.querySelectorAll(".agent-card");
    const box = content.getBoundingClientRect();
    const inside = (card) => {
      const r = card.getBoundingClientRect();
      return r.top >= box.top && r.bottom <= box.bottom + 0.5;
    };
    return {
      scrolls: content.scrollHeight > content.clientHeight && getComputedStyle(content).overflowY === "scroll",
      maxHeight: content.style.maxHeight,
      expected: Math.ceil(cards[0].getBoundingClientRect().height + cards[1].getBoundingClientRect().height + 10) + "px",
      shown: Array.from(cards).map(inside),
    };
  });
  assert.deepEqual([area.scrolls, area.maxHeight, area.shown], [true, area.expected, [true, true, false]]);

  // Two cards: no limit, and the taller popover is sent once.
  await page.evaluate(() => {
    localStorage.setItem("panelProviders", '["workbuddy"]');
    window.dispatchEvent(new StorageEvent("storage", { key: "panelProviders" }));
  });
  await page.waitForFunction(() => document.querySelectorAll(".agent-card").length === 1);
  // Frames run on the paused clock; the size observer and the toggle event come on their own.
  const nextResize = async () => {
    const before = page.bridge.argsOf("resize_tray_panel").length;
    for (let i = 0; i < 40 && page.bridge.argsOf("resize_tray_panel").length === before; i++) {
      await page.clock.runFor(50);
      await page.waitForTimeout(25);
    }
  };
  await nextResize();
  const afterOne = await popover();
  await page.click(".warnings summary");
  await nextResize();
  const opened = await popover();
  sent = page.bridge.argsOf("resize_tray_panel").map((a) => a.height);
  assert.ok(opened > afterOne);
  assert.deepEqual(sent.slice(settledCount), [afterOne, opened]);
  assert.equal(await page.evaluate(() => document.getElementById("usage-content").classList.contains("scrolling")), false);
});

test("buttons: token history, settings and quit", async () => {
  const app = fakeApp({ snapshots: [claude({ tokenUsage: { value: { daily: [{ startDate: "2026-01-05", tokens: 10 }] } } }), codex({ instanceId: "work" })] });
  const page = await openTray(app, { storage: { panelProviders: '["claude_code","codex"]' } });
  const buttons = page.locator("button.metric");
  assert.equal(await buttons.count(), 2);
  await buttons.nth(1).click();
  await page.click("#open-settings");
  await page.click("#quit");
  await page.bridge.waitFor("quit_app");
  const calls = page.bridge.calls.map((c) => c.command).filter((c) => ["show_token_history", "show_settings", "quit_app"].includes(c));
  assert.deepEqual(calls, ["show_token_history", "show_settings", "quit_app"]);
  assert.deepEqual(page.bridge.argsOf("show_token_history"), [{ providerId: "codex", instanceId: "work" }]);
});

test("the refresh period is the stored interval, never below 30 s", async () => {
  for (const [stored, period] of [["60", 60], ["15", 30], ["abc", 30]]) {
    const app = fakeApp();
    const page = await openTray(app, { storage: { refreshInterval: stored } });
    const live = () => page.bridge.argsOf("engine_request").filter((a) => a.method === "snapshots.refresh");
    await page.clock.runFor(period * 1000 - 100);
    assert.equal(live().length, 0, stored);
    await page.evaluate(() => localStorage.setItem("refreshInterval", "600"));
    await page.clock.runFor(200);
    await page.bridge.waitFor("engine_request", (a) => a.method === "snapshots.refresh");
    assert.deepEqual(live()[0].params.force, false);
  }
});
