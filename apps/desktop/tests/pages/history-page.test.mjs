// The token-history page in Chromium with a scripted engine: start-up, the provider switch with a
// late reply dropped, failures and retry, the window keys and header drag, and the tooltip kept
// inside the detail area.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./harness.mjs";
import { FIXTURE_TIME, fixtureHandlers } from "./fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

function usage(email, daily, extra = {}) {
  return {
    displayName: extra.displayName || "Codex",
    account: { value: { email, planType: "plus" } },
    tokenUsage: { value: { daily } },
    ...extra,
  };
}

const DAILY = [
  { startDate: "2026-03-02", tokens: 1200 },
  { startDate: "2026-03-10", tokens: 800 },
  { startDate: "2026-02-20", tokens: 400 },
];

function codexReply(email = "codex@example.com", extra = {}) {
  return { snapshots: [{ providerId: "codex", ...usage(email, DAILY), ...extra }], errors: [] };
}

// An engine whose replies the test gives: `replies[method]` is a function of the params.
function engineHandlers(replies) {
  return {
    desktop_app_info: () => ({ version: "0.1.13" }),
    hide_auxiliary_window: () => null,
    start_history_window_drag: () => null,
    engine_request: ({ method, params }) => {
      if (method === "initialize") {
        return { protocolVersion: 1 };
      }
      if (!replies[method]) {
        throw "Unsupported engine method: " + method;
      }
      return replies[method](params);
    },
  };
}

// Opens the page as the program starts its hidden window: without the focus, so only the test
// activates it, and once start-up has introduced the page to the engine.
async function open(handlers, options = {}) {
  const page = await harness.open("/history.html", {
    handlers,
    viewport: { width: 820, height: 760 },
    timezoneId: "Asia/Shanghai",
    focused: false,
    ...options,
  });
  await page.bridge.waitFor("engine_request", (a) => a.method === "initialize");
  return page;
}

function shown(page) {
  return page.evaluate(() => {
    const visible = (id) => !document.getElementById(id).hidden;
    const textOf = (id) => document.getElementById(id).textContent;
    return {
      views: ["history-loading", "history-empty", "history-error", "history-content"].filter(visible),
      email: textOf("history-account-email"),
      plan: textOf("history-plan-badge"),
      type: textOf("history-account-type"),
      status: visible("history-token-status") ? textOf("history-token-status") : null,
      error: textOf("history-error-message"),
      cards: Array.from(document.querySelectorAll(".period-card .period-title")).map((e) => e.textContent),
    };
  });
}

async function waitForView(page, id) {
  await page.waitForFunction((view) => !document.getElementById(view).hidden, id);
}

test("start-up introduces the page and the first activation loads Codex from the cache", async () => {
  const page = await open(engineHandlers({ "snapshots.read": () => codexReply() }));
  await page.evaluate(() => window.activateQuenfoldHistory());
  const calls = page.bridge.argsOf("engine_request");
  assert.deepEqual(calls[0], {
    method: "initialize",
    params: { protocolVersion: 1, clientName: "Quenfold Token History", clientVersion: "0.1.13" },
  });
  assert.deepEqual(calls.filter((c) => c.method !== "initialize"), [
    { method: "snapshots.read", params: { providerIds: ["codex"], instanceId: "default", force: false } },
  ]);
  const view = await shown(page);
  assert.deepEqual(view.views, ["history-content"]);
  assert.deepEqual([view.email, view.plan, view.type, view.status], ["codex@example.com", "PLUS", "Codex", null]);
  assert.deepEqual(view.cards, ["Mar 8 – Mar 14", "Mar 1 – Mar 7", "Feb 15 – Feb 21"]);
  assert.equal(await page.getAttribute("#history-account", "aria-label"), "codex@example.com, PLUS, Codex");

  // Another month and card stay selected across a reload; the detail follows the selection.
  await page.click('[data-mode="month"]');
  await page.click('.period-card[data-period="2026-02-01"]');
  const before = page.bridge.calls.length;
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.bridge.waitFor("engine_request", (a) => a.method === "snapshots.read", { from: before });
  await page.waitForTimeout(100);
  assert.equal(await page.textContent(".detail-title"), "February 2026");
  assert.deepEqual(await page.$$eval(".period-card.active", (cards) => cards.map((c) => c.dataset.period)),
    ["2026-02-01"]);

  // A language chosen here redraws the built texts at once; the record's e-mail stays.
  await page.evaluate(() => window.QuenfoldUI.setLanguage("simplifiedChinese"));
  assert.deepEqual(await page.$$eval(".period-card", (cards) => cards.map((c) => c.textContent)), [
    "2026年3月2/31活跃2,000 Token↑ 400.0% 较上月",
    "2026年2月1/28活跃400 Token无往期数据",
  ]);
  assert.equal(await page.textContent(".detail-title"), "2026年2月");
  assert.equal(await page.textContent("#history-account-email"), "codex@example.com");
  assert.equal(await page.textContent('[data-mode="week"]'), "周");
  assert.deepEqual(page.errors, []);
});

test("a window that has the focus at start-up loads once, after the engine answered initialize", async () => {
  const initialized = deferred();
  let answered = false;
  const readAfter = [];
  const handlers = engineHandlers({
    "snapshots.read": () => {
      readAfter.push(answered);
      return codexReply();
    },
  });
  const engine = handlers.engine_request;
  handlers.engine_request = (args) => (args.method === "initialize" ? initialized.promise : engine(args));
  const page = await open(handlers, { focused: true });

  answered = true;
  initialized.resolve({ protocolVersion: 1 });
  await waitForView(page, "history-content");
  assert.deepEqual(page.bridge.argsOf("engine_request").map((c) => c.method), ["initialize", "snapshots.read"]);
  assert.deepEqual(readAfter, [true]);
  assert.equal((await shown(page)).email, "codex@example.com");
  assert.deepEqual(page.errors, []);
});

for (const outcome of ["answers", "fails"]) {
  test(`a switch while the Codex load runs drops its reply when it ${outcome}`, async () => {
    const codex = deferred();
    const claude = deferred();
    const page = await open(engineHandlers({
      "snapshots.read": () => codex.promise,
      "usage.history": () => claude.promise,
    }));
    await page.evaluate(() => { window.activateQuenfoldHistory(); });
    await page.bridge.waitFor("engine_request", (a) => a.method === "snapshots.read");
    assert.deepEqual((await shown(page)).views, ["history-loading"]);

    await page.evaluate(() => window.setQuenfoldHistoryProvider("claude_code", "work"));
    let view = await shown(page);
    assert.deepEqual([view.views, view.email, view.plan, view.type],
      [["history-empty"], "Local agent account", "LOCAL", "Claude Code"]);

    if (outcome === "answers") {
      codex.resolve(codexReply("codex@example.com"));
    } else {
      codex.reject("Codex is offline.");
    }
    const args = await page.bridge.waitFor("engine_request", (a) => a.method === "usage.history");
    assert.deepEqual(args.params, { providerId: "claude_code", instanceId: "work" });
    view = await shown(page);
    assert.deepEqual([view.views, view.email], [["history-loading"], "Local agent account"]);

    claude.resolve(usage("claude@example.com", DAILY, { displayName: "Claude Code" }));
    await waitForView(page, "history-content");
    view = await shown(page);
    assert.deepEqual([view.email, view.type, view.error], ["claude@example.com", "Claude Code", ""]);

    // The same target again changes nothing and asks for nothing.
    const before = page.bridge.calls.length;
    await page.evaluate(() => window.setQuenfoldHistoryProvider("claude_code", "work"));
    assert.deepEqual((await shown(page)).views, ["history-content"]);
    assert.equal(page.bridge.calls.length, before);
    assert.equal(page.bridge.argsOf("engine_request").filter((a) => a.method === "snapshots.read").length, 1);
    assert.deepEqual(page.errors, []);
  });
}

test("a failed load clears the account and shows its text; Refresh forces a new snapshot", async () => {
  let reply = () => codexReply();
  const page = await open(engineHandlers({
    "snapshots.read": () => reply(),
    "snapshots.refresh": () => codexReply("fresh@example.com", {
      tokenUsageStatus: { available: false },
    }),
  }));
  await page.evaluate(() => window.activateQuenfoldHistory());
  assert.equal((await shown(page)).email, "codex@example.com");

  const cases = [
    [() => { throw "Quenfold Engine lock was poisoned."; }, "Quenfold Engine lock was poisoned."],
    [() => ({ snapshots: [{ providerId: "claude_code" }], errors: [] }), "Error: Token data unavailable"],
  ];
  for (const [failing, message] of cases) {
    reply = failing;
    await page.evaluate(() => window.activateQuenfoldHistory());
    const view = await shown(page);
    assert.deepEqual(view, {
      views: ["history-error"],
      email: "Local agent account",
      plan: "LOCAL",
      type: "Codex",
      status: null,
      error: message,
      cards: [],
    });
  }

  await page.click("#history-retry");
  await waitForView(page, "history-content");
  assert.deepEqual(page.bridge.argsOf("engine_request").at(-1), {
    method: "snapshots.refresh",
    params: { providerIds: ["codex"], instanceId: "default", force: true },
  });
  const view = await shown(page);
  assert.deepEqual([view.email, view.status], ["fresh@example.com", "Token data unavailable"]);
  assert.deepEqual(page.errors, []);
});

test("Escape, the header buttons and the header drag", async () => {
  const never = deferred();
  const page = await open(engineHandlers({ "snapshots.read": () => never.promise }));
  await page.evaluate(() => { window.activateQuenfoldHistory(); });
  await page.bridge.waitFor("engine_request", (a) => a.method === "snapshots.read");
  const count = (command) => page.bridge.argsOf(command).length;

  await page.keyboard.press("Escape");
  await page.bridge.waitFor("hide_auxiliary_window");
  assert.deepEqual(page.bridge.argsOf("hide_auxiliary_window"), [{ label: "token-history" }]);

  const title = await page.locator(".history-title").boundingBox();
  await page.mouse.move(title.x + 10, title.y + 5);
  await page.mouse.down({ button: "right" });
  await page.mouse.up({ button: "right" });
  await page.click("#history-back");
  await page.click("#history-close");
  await page.waitForFunction(() => true);
  assert.equal(count("start_history_window_drag"), 0);
  assert.equal(count("hide_auxiliary_window"), 3);

  await page.mouse.move(title.x + 10, title.y + 5);
  await page.mouse.down();
  await page.mouse.up();
  await page.bridge.waitFor("start_history_window_drag");
  assert.equal(count("start_history_window_drag"), 1);
  assert.deepEqual(page.errors, []);
});

// The tooltip's centre in the detail area's coordinates, its box and the area's visible box.
function tooltipPlace(page) {
  return page.evaluate(() => {
    const detail = document.getElementById("history-detail");
    const tip = document.querySelector(".history-tooltip");
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    };
    return {
      hidden: tip.hidden,
      left: parseFloat(tip.style.left),
      top: parseFloat(tip.style.top),
      width: detail.clientWidth,
      scrollTop: detail.scrollTop,
      tip: box(tip),
      area: box(detail),
      text: tip.textContent,
    };
  });
}

function assertInside(place) {
  assert.equal(place.hidden, false);
  assert.ok(place.tip.left >= place.area.left && place.tip.right <= place.area.right, JSON.stringify(place));
  assert.ok(place.tip.top >= place.area.top, JSON.stringify(place));
}

test("the tooltip stays inside the detail area at its edges", async () => {
  const page = await open(fixtureHandlers(FIXTURE_TIME), {
    // Low enough that the month detail scrolls.
    viewport: { width: 760, height: 440 },
    flowingClock: FIXTURE_TIME,
  });
  await page.evaluate(() => window.activateQuenfoldHistory());
  await page.click('[data-mode="month"]');

  // Calendar: the first and the last column, with the first row scrolled to the top edge.
  await page.evaluate(() => {
    const detail = document.getElementById("history-detail");
    const cell = document.querySelector(".calendar-cell[data-day]");
    detail.scrollTop = cell.getBoundingClientRect().top - detail.getBoundingClientRect().top + detail.scrollTop - 4;
  });
  const first = page.locator('.calendar-cell[data-day="2026-03-01"]');
  await first.hover({ position: { x: 2, y: 3 } });
  let place = await tooltipPlace(page);
  assert.ok(place.scrollTop > 0, "the detail scrolls in this window");
  assert.deepEqual([place.left, place.top], [90, place.scrollTop + 28]);
  assert.match(place.text, /^Mar 1, 2026[\d,]+ tokens$/);
  assertInside(place);
  const last = page.locator('.calendar-cell[data-day="2026-03-07"]');
  const lastBox = await last.boundingBox();
  await last.hover({ position: { x: lastBox.width - 2, y: 3 } });
  place = await tooltipPlace(page);
  assert.equal(place.left, place.width - 90);
  assertInside(place);
  await page.mouse.move(5, 5);
  assert.equal((await tooltipPlace(page)).hidden, true);

  // Trend: the pointer at either end of the chart picks the first or the last day.
  await page.evaluate(() => { document.getElementById("history-detail").scrollTop = 0; });
  await page.click('[data-detail="trend"]');
  const plot = page.locator(".trend-plot");
  const plotBox = await plot.boundingBox();
  await plot.hover({ position: { x: 1, y: 10 } });
  place = await tooltipPlace(page);
  assert.equal(await page.getAttribute(".trend-dot.picked", "data-day"), "2026-03-01");
  assert.ok(place.left >= 90);
  assertInside(place);
  await plot.hover({ position: { x: plotBox.width - 1, y: 10 } });
  place = await tooltipPlace(page);
  assert.equal(await page.getAttribute(".trend-dot.picked", "data-day"), "2026-03-31");
  assert.equal(place.left, place.width - 90);
  assert.match(place.text, /^Mar 31, 20260 tokens$/);
  assertInside(place);
  await page.mouse.move(5, 5);
  assert.deepEqual([(await tooltipPlace(page)).hidden, await page.locator(".trend-dot.picked").count()], [true, 0]);
  assert.deepEqual(page.errors, []);
});

test("the longest week titles fit their cards in both languages", async () => {
  const daily = [
    { startDate: "2026-11-30", tokens: 1200 },
    { startDate: "2026-12-15", tokens: 800 },
    { startDate: "2026-12-29", tokens: 400 },
  ];
  const page = await open(
    engineHandlers({ "snapshots.read": () => ({ snapshots: [{ providerId: "codex", ...usage("a@example.com", daily) }], errors: [] }) }),
  );
  await page.evaluate(() => window.activateQuenfoldHistory());
  for (const language of ["english", "simplifiedChinese"]) {
    await page.evaluate((l) => window.QuenfoldUI.setLanguage(l), language);
    const titles = await page.$$eval(".period-card .period-title", (list) =>
      list.map((t) => ({ text: t.textContent, clipped: t.scrollWidth > t.clientWidth })),
    );
    assert.equal(titles.length, 3, language);
    assert.deepEqual(titles.filter((t) => t.clipped), [], language);
  }
});
