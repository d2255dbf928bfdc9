// The settings window in chromium with a fake bridge: the frame, General, About and Agents.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { answerConfirm, startHarness } from "./harness.mjs";
import { FIXTURE_TIME, fixtureHandlers, fixtureProviders } from "./fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

async function open(options = {}) {
  const handlers = { ...fixtureHandlers(FIXTURE_TIME), ...(options.handlers || {}) };
  const page = await harness.open("/settings.html", {
    storage: { appLanguage: "english", ...(options.storage || {}) },
    flowingClock: FIXTURE_TIME,
    viewport: { width: 900, height: 880 },
    ...options,
    handlers,
  });
  await page.bridge.waitFor("engine_request", (args) => args.method === "providers.list");
  await page.waitForFunction(() => document.querySelectorAll("#agent-list .agent-item").length > 0 ||
    document.querySelector("#agent-list .error"));
  return page;
}

// Opened on the Agents section, after its own agent load has drawn the rows.
async function openAgents(options) {
  const page = await open(options);
  await page.click('.nav-button[data-section="agents"]');
  await page.waitForFunction(() => !document.querySelector("#agent-list .agent-message"));
  return page;
}

function storedList(page, key) {
  return page.evaluate((name) => JSON.parse(localStorage.getItem(name)), key);
}

const updateCases = [
  [{ state: "checking" }, "Checking for updates…", true, false, ""],
  [{ state: "update_available", latestVersion: "0.2.0" }, "Update", false, true, "A new version is ready to download."],
  [{ state: "up_to_date" }, "Check again", false, false, "Quenfold is up to date."],
  [{ state: "downloading", downloadedBytes: 512, totalBytes: 2048 }, "Downloading update… 25%", true, false, ""],
  [{ state: "downloading", downloadedBytes: 3000, totalBytes: 2048 }, "Downloading update… 100%", true, false, ""],
  [{ state: "downloading", downloadedBytes: 300, totalBytes: 0 }, "Downloading update…", true, false, ""],
  [{ state: "downloading", downloadedBytes: 300, totalBytes: null }, "Downloading update…", true, false, ""],
  [{ state: "installing" }, "Installing update…", true, false, "Quenfold will restart when the update is complete."],
  [{ state: "error", error: "manifest signature is invalid" }, "Retry", false, false, "manifest signature is invalid"],
  [{ state: "error", error: null }, "Retry", false, false, "Could not check for updates."],
  [{ state: "idle" }, "Check for updates", false, false, ""],
  [{ state: "something_new" }, "Check for updates", false, false, ""],
];

test("the update controls follow each state, and an event replaces the state", async () => {
  const page = await open({ handlers: { app_update_status: () => ({ state: "idle", currentVersion: "0.1.13" }) } });
  assert.equal(await page.textContent("#app-version"), "0.1.13 (202609100252)");
  for (const [status, label, disabled, primary, detail] of updateCases) {
    await page.bridge.emit("app-update-status", { currentVersion: "0.1.13", latestVersion: null, ...status });
    const shown = await page.evaluate(() => {
      const button = document.getElementById("update-button");
      return {
        label: button.textContent,
        disabled: button.disabled,
        primary: button.classList.contains("primary-button"),
        detail: document.getElementById("update-detail").textContent,
      };
    });
    assert.deepEqual(shown, { label, disabled, primary, detail }, JSON.stringify(status));
  }
  await page.bridge.emit("app-update-status", { state: "update_available", latestVersion: "0.2.0" });
  assert.equal(await page.textContent("#latest-note"), "Latest version: 0.2.0");
  assert.deepEqual(page.errors, []);
});

test("update controls in Chinese", async () => {
  const page = await open({ storage: { appLanguage: "simplifiedChinese" } });
  await page.bridge.emit("app-update-status", { state: "error", error: null });
  assert.equal(await page.textContent("#update-button"), "重试");
  assert.equal(await page.textContent("#update-detail"), "无法检查更新。");
});

test("showing About checks without force; the button forces; a rejection shows the error", async () => {
  let reply = () => ({ state: "up_to_date", latestVersion: "0.1.13" });
  const page = await open({ handlers: { app_update_check: () => reply() } });
  await page.click('.nav-button[data-section="about"]');
  await page.bridge.waitFor("app_update_check");
  assert.deepEqual(page.bridge.calls.filter((c) => c.command === "app_update_check").map((c) => c.args), [{ force: false }]);
  reply = () => {
    throw "network is unreachable";
  };
  await page.click("#update-button");
  await page.waitForFunction(() => document.getElementById("update-button").textContent === "Retry");
  assert.equal(await page.textContent("#update-detail"), "network is unreachable");
  assert.deepEqual(page.bridge.calls.filter((c) => c.command === "app_update_check").map((c) => c.args),
    [{ force: false }, { force: true }]);
});

test("installing asks first, shows progress from events, and a failure offers Retry", async () => {
  let fail;
  const page = await open({
    handlers: {
      app_update_status: () => ({ state: "update_available", latestVersion: "0.2.0" }),
      app_update_check: () => ({ state: "update_available", latestVersion: "0.2.0" }),
      app_update_install: () => new Promise((resolve, reject) => { fail = reject; }),
    },
  });
  await page.click('.nav-button[data-section="about"]');
  await page.click("#update-button");
  assert.equal(await answerConfirm(page, false), "Install Quenfold update 0.2.0?");
  assert.equal(await page.textContent("#update-button"), "Update", "no leaves the state as it was");
  await page.click("#update-button");
  assert.equal(await answerConfirm(page, true), "Install Quenfold update 0.2.0?");
  await page.bridge.waitFor("app_update_install");
  assert.equal(page.bridge.argsOf("app_update_install").length, 1);
  assert.equal(await page.textContent("#update-button"), "Downloading update…");
  await page.bridge.emit("app-update-status", { state: "downloading", downloadedBytes: 50, totalBytes: 200 });
  assert.equal(await page.textContent("#update-button"), "Downloading update… 25%");
  fail("package signature is invalid");
  await page.waitForFunction(() => document.getElementById("update-button").textContent === "Retry");
  assert.equal(await page.textContent("#update-detail"), "package signature is invalid");
});

test("questions are asked inside the page: keyboard, focus, theme and language", async () => {
  const page = await open({ storage: { appTheme: "dark" } });
  const stock = [];
  page.on("dialog", (dialog) => {
    stock.push(dialog.message());
    dialog.dismiss();
  });
  const ask = (text) =>
    page.evaluate((question) => {
      window.__answers = window.__answers || [];
      QuenfoldPage.confirm(question).then((answer) => window.__answers.push(answer));
    }, text);
  const answers = () => page.evaluate(() => window.__answers.splice(0));
  const state = () =>
    page.evaluate(() => {
      const dialog = document.querySelector("dialog.confirm-dialog");
      const focused = document.activeElement;
      return dialog
        ? {
            open: dialog.open,
            modal: dialog.matches(":modal"),
            role: dialog.getAttribute("role"),
            name: document.getElementById(dialog.getAttribute("aria-labelledby")).textContent,
            buttons: Array.from(dialog.querySelectorAll("button"), (b) => b.textContent),
            focused: dialog.contains(focused) ? focused.textContent : focused.className,
          }
        : { focused: focused.className || focused.tagName };
    });

  await page.focus('.nav-button[data-section="about"]');
  await ask("Disconnect Service Integration?");
  const question = {
    open: true,
    modal: true,
    role: "alertdialog",
    name: "Disconnect Service Integration?",
    buttons: ["Cancel", "OK"],
    focused: "OK",
  };
  assert.deepEqual(await state(), question);
  // Tab and Shift+Tab go round the two buttons only.
  for (const [key, focused] of [["Tab", "Cancel"], ["Tab", "OK"], ["Shift+Tab", "Cancel"], ["Shift+Tab", "OK"]]) {
    await page.keyboard.press(key);
    assert.equal((await state()).focused, focused, key);
  }
  // Escape answers no and leaves the window open; the focus goes back.
  await page.keyboard.press("Escape");
  assert.deepEqual(await answers(), [false]);
  assert.deepEqual(await state(), { focused: "nav-button" });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.section), "about");
  assert.equal(page.bridge.argsOf("hide_auxiliary_window").length, 0);

  await ask("Install tethermill?");
  await page.keyboard.press("Enter");
  assert.deepEqual(await answers(), [true]);
  await ask("Install tethermill?");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Enter");
  assert.deepEqual(await answers(), [false]);

  // The dark theme's tokens, not the stock light dialog.
  await ask("Install tethermill?");
  const look = await page.$eval("dialog.confirm-dialog", (d) => [getComputedStyle(d).backgroundColor, getComputedStyle(d).color]);
  assert.deepEqual(look, ["rgb(34, 36, 40)", "rgb(241, 242, 245)"]);
  await page.click("dialog.confirm-dialog .primary-button");
  assert.deepEqual(await answers(), [true]);

  // A second question waits for the first; the buttons follow the language.
  await page.evaluate(() => QuenfoldUI.setLanguage("simplifiedChinese"));
  await ask("确定要断开服务集成吗？");
  await ask("安装 tethermill？");
  assert.equal(await page.locator("dialog.confirm-dialog").count(), 1);
  assert.deepEqual((await state()).buttons, ["取消", "确定"]);
  assert.equal(await answerConfirm(page, false), "确定要断开服务集成吗？");
  assert.equal(await answerConfirm(page, true), "安装 tethermill？");
  assert.deepEqual(await answers(), [false, true]);
  assert.deepEqual(stock, []);
  assert.deepEqual(page.errors, []);
});

test("the launch switch reverts with its error line when the change is rejected", async () => {
  let enabled = false;
  let reject = null;
  const page = await open({
    handlers: {
      launch_at_login_enabled: () => enabled,
      set_launch_at_login: ({ enabled: wanted }) => {
        if (reject) {
          throw reject;
        }
        enabled = wanted;
        return null;
      },
    },
  });
  await page.waitForFunction(() => document.getElementById("launch-error").hidden);
  await page.click(".settings-card .toggle");
  await page.waitForFunction(() => document.getElementById("launch-at-login").checked);
  assert.equal(enabled, true);
  reject = "Could not write the autostart entry: Permission denied";
  await page.click(".settings-card .toggle");
  await page.waitForFunction(() => !document.getElementById("launch-error").hidden);
  assert.equal(await page.isChecked("#launch-at-login"), true);
  assert.equal(await page.textContent("#launch-error"), reject);
});

test("the window title, sections, Escape and the log path", async () => {
  for (const [language, title] of [["english", "Settings"], ["simplifiedChinese", "设置"]]) {
    const page = await open({ storage: { appLanguage: language } });
    const titles = page.bridge.calls.filter((c) => c.command === "set_settings_title").map((c) => c.args.title);
    assert.equal(titles.at(-1), title);
    assert.equal(await page.textContent("#log-path"), "/home/lin/.local/state/quenfold/logs/quenfold.log");
    if (language === "english") {
      await page.click('.nav-button[data-section="about"]');
      await page.evaluate(() => window.showQuenfoldSettingsSection("general"));
      assert.equal(await page.isVisible("#section-general"), true);
      assert.equal(await page.isVisible("#section-about"), false);
      await page.click('#language-picker [data-value="simplifiedChinese"]');
      const after = page.bridge.calls.filter((c) => c.command === "set_settings_title").map((c) => c.args.title);
      assert.equal(after.at(-1), "设置");
      await page.keyboard.press("Escape");
      await page.bridge.waitFor("hide_auxiliary_window");
      assert.deepEqual(page.bridge.calls.find((c) => c.command === "hide_auxiliary_window").args, { label: "settings" });
    }
  }
  const failing = await open({ handlers: { diagnostic_log_info: () => { throw "no log"; } } });
  await failing.waitForFunction(() => document.getElementById("log-line").hidden);
});

test("agents load in parallel, migrate once and initialise the lists", async () => {
  const page = await open();
  const engineCalls = page.bridge.calls.filter((c) => c.command === "engine_request" && c.args.method !== "health")
    .map((c) => c.args.method);
  assert.deepEqual(engineCalls.slice(0, 2).sort(), ["claude.statusline.status", "providers.list"]);
  assert.deepEqual(page.bridge.calls.find((c) => c.command === "integration_migrate_collection_controls").args,
    { providerIds: ["claude_code", "codex"] });
  assert.deepEqual(await storedList(page, "panelProviders"), ["claude_code", "codex"]);
  assert.deepEqual(await storedList(page, "quotaIndicatorProviders"), ["claude_code", "codex"]);
  const rows = await page.$$eval(".agent-item", (items) => items.map((item) => ({
    id: item.dataset.id,
    chip: item.querySelector(".status-chip").textContent,
    panel: [item.querySelector(".panel-switch").checked, item.querySelector(".panel-switch").disabled],
    tray: [item.querySelector(".tray-switch").checked, item.querySelector(".tray-switch").disabled],
  })));
  assert.deepEqual(rows, [
    { id: "claude_code", chip: "Detected", panel: [true, false], tray: [true, false] },
    { id: "codex", chip: "Detected", panel: [true, false], tray: [true, false] },
    { id: "workbuddy", chip: "Not installed", panel: [false, true], tray: [false, true] },
  ]);
  const failed = await open({
    handlers: { engine_request: ({ method }) => { throw method === "providers.list" ? "engine is not running" : "x"; } },
  });
  assert.equal(await failed.textContent("#agent-list .error"), "engine is not running");
});

function agentTexts(page) {
  return page.evaluate(() =>
    ["agents-description", "agents-title", "agents-caption", "agents-refresh", "column-panel", "column-tray", "agents-note"]
      .map((id) => document.getElementById(id).textContent),
  );
}

test("the agents card keeps its markup texts until an agent load succeeds", async () => {
  const markup = [
    "Manage Agent detection, floating panel order, and system tray quota display.",
    "Detected agents",
    "New agents stay hidden until you select them.",
    "Refresh",
    "Floating panel",
    "System tray",
    "✓ Changes are applied to the floating panel immediately.",
  ];
  const fixture = fixtureHandlers(FIXTURE_TIME);
  let list = () => new Promise(() => {});
  const page = await harness.open("/settings.html", {
    storage: { appLanguage: "simplifiedChinese" },
    flowingClock: FIXTURE_TIME,
    viewport: { width: 900, height: 880 },
    handlers: {
      ...fixture,
      engine_request: (args) => (args.method === "providers.list" ? list() : fixture.engine_request(args)),
    },
  });
  await page.bridge.waitFor("engine_request", (args) => args.method === "providers.list");
  // Start-up has drawn everything it draws before the load answers.
  await page.bridge.waitFor("launch_at_login_enabled");
  await page.click('.nav-button[data-section="agents"]');
  assert.deepEqual(await agentTexts(page), markup, "while the first load runs");
  list = () => {
    throw "engine is not running";
  };
  await page.click("#agents-refresh");
  await page.waitForSelector("#agent-list .error");
  assert.deepEqual(await agentTexts(page), markup, "after a failed load");
  await page.click('.nav-button[data-section="general"]');
  await page.click('#language-picker [data-value="english"]');
  assert.deepEqual(await agentTexts(page), markup, "after a language change");
  list = () => fixtureProviders();
  await page.click('.nav-button[data-section="agents"]');
  await page.waitForSelector("#agent-list .agent-item");
  assert.deepEqual(await agentTexts(page), [
    "Manage Agent detection, floating panel order, and Linux panel quota display.",
    "Supported agents",
    "Choose where each Agent appears. Drag to set the floating panel and Linux panel rotation order.",
    "Refresh",
    "Floating panel",
    "Linux panel",
    "✓ Changes apply immediately and are saved automatically.",
  ]);
  assert.deepEqual(page.errors, []);
});

test("row order, tray-switch rules and the indicator switch", async () => {
  const page = await openAgents({
    storage: {
      panelProviderOrder: JSON.stringify(["workbuddy", "codex", "", "codex"]),
      quotaIndicatorProviders: JSON.stringify(["codex"]),
      panelProviders: "not json",
    },
  });
  const ids = () => page.$$eval(".agent-item", (items) => items.map((item) => item.dataset.id));
  const tray = () => page.$$eval(".tray-switch", (s) => s.map((x) => [x.checked, x.disabled]));
  assert.deepEqual(await ids(), ["workbuddy", "codex", "claude_code"]);
  // The only selected quota agent cannot be turned off.
  assert.deepEqual(await tray(), [[false, true], [true, true], [false, false]]);
  await page.click('.agent-item[data-id="claude_code"] .switch-cell:last-child .toggle');
  assert.deepEqual(await storedList(page, "quotaIndicatorProviders"), ["codex", "claude_code"]);
  assert.deepEqual(await tray(), [[false, true], [true, false], [true, false]]);
  await page.click('.agent-item[data-id="codex"] .switch-cell:last-child .toggle');
  assert.deepEqual(await storedList(page, "quotaIndicatorProviders"), ["claude_code"]);
  // The indicator off disables every tray switch and both modes without touching the list.
  await page.click("#indicator-card .row .toggle");
  assert.equal(await page.evaluate(() => localStorage.getItem("showQuotaBadge")), "false");
  assert.deepEqual(await tray(), [[false, true], [false, true], [true, true]]);
  assert.equal(await page.isDisabled("#mode-rotate"), true);
  assert.deepEqual(await storedList(page, "quotaIndicatorProviders"), ["claude_code"]);
  // Panel switch writes the on ids in row order.
  await page.click('.agent-item[data-id="codex"] .switch-cell:nth-child(5) .toggle');
  assert.deepEqual(await storedList(page, "panelProviders"), ["codex"]);
});

test("dragging a row by its handle writes the order and the selection", async () => {
  const page = await openAgents({ storage: { panelProviders: JSON.stringify(["codex"]) } });
  await page.locator('.agent-item[data-id="codex"] .drag-handle').dragTo(
    page.locator('.agent-item[data-id="claude_code"]'), { targetPosition: { x: 200, y: 5 } });
  assert.deepEqual(await storedList(page, "panelProviderOrder"), ["codex", "claude_code", "workbuddy"]);
  assert.deepEqual(await storedList(page, "panelProviders"), ["codex"]);
  // An unavailable row's handle does not start a drag.
  await page.locator('.agent-item[data-id="workbuddy"] .drag-handle').dragTo(
    page.locator('.agent-item[data-id="codex"]'), { targetPosition: { x: 200, y: 5 } });
  assert.deepEqual(await storedList(page, "panelProviderOrder"), ["codex", "claude_code", "workbuddy"]);
});

const claudeStates = [
  ["available", "Active", "正常"],
  ["waiting_for_session", "Waiting for Claude to start once", "等待启动一次 Claude Code"],
  ["waiting_for_quota", "Waiting for Claude quota data", "等待 Claude 返回额度"],
  ["plan_not_provided", "Current plan does not provide quota", "当前套餐未提供额度"],
  ["path_confirmation_required", "Configuration path needs confirmation", "需要确认配置目录"],
  ["status_line_confirmation_required", "Existing status line needs confirmation", "需要确认已有状态栏"],
  ["disabled", "Disabled", "已停用"],
  ["error", "Error", "异常"],
  ["ready_to_enable", "Ready to enable automatically", "准备自动启用"],
];

test("the Claude Code collection bar in every state and both languages", async () => {
  for (const [language, column] of [["english", 1], ["simplifiedChinese", 2]]) {
    for (const row of claudeStates) {
      const page = await open({
        storage: { appLanguage: language },
        handlers: {
          engine_request: ({ method }) => {
            if (method === "providers.list") return fixtureProviders();
            if (method === "claude.statusline.status") {
              return {
                installed: true, quotaState: row[0], settingsPath: "/home/lin/.claude/settings.json",
                configAmbiguous: true, configCandidates: ["/home/lin/.claude", "/home/lin/.config/claude"],
                lastError: "bad <b>json</b>",
              };
            }
            throw "unexpected";
          },
        },
      });
      const bar = await page.$eval(".claude-bar", (b) => ({ state: b.querySelector(".claude-state").textContent, help: b.title }));
      assert.equal(bar.state, row[column], row[0] + " " + language);
      const lines = bar.help.split("\n");
      assert.equal(lines.length, 4);
      assert.equal(lines[1], (language === "english" ? "Claude configuration: " : "Claude 配置: ") + "/home/lin/.claude/settings.json");
      assert.equal(lines[3], (language === "english" ? "Error: " : "错误: ") + "bad <b>json</b>");
      await page.context().close();
    }
  }
  const rejected = await open({
    handlers: {
      engine_request: ({ method }) => {
        if (method === "providers.list") return fixtureProviders();
        throw "status file is unreadable";
      },
    },
  });
  const help = await rejected.$eval(".claude-bar", (b) => [b.dataset.state, b.title]);
  assert.equal(help[0], "error");
  assert.match(help[1], /\nError: status file is unreadable$/);
  assert.equal(await rejected.textContent('.menu-item[data-action]'), "Enable Claude quota collection");
});

test("enabling and disabling Claude quota collection confirm, then reload", async () => {
  let installed = false;
  const page = await openAgents({
    handlers: {
      engine_request: ({ method }) => {
        switch (method) {
          case "providers.list": return fixtureProviders();
          case "claude.statusline.status": return { installed, settingsPath: "/home/lin/.claude/settings.json" };
          case "claude.statusline.install": installed = true; return null;
          case "claude.statusline.uninstall": throw "settings.json is read-only";
          default: throw "unexpected";
        }
      },
    },
  });
  const alerts = [];
  page.on("dialog", (dialog) => {
    alerts.push([dialog.type(), dialog.message()]);
    dialog.accept();
  });
  const enable = "Enable Claude quota collection with this configuration?\n/home/lin/.claude/settings.json";
  const requests = () => page.bridge.argsOf("engine_request").map((a) => a.method).filter((m) => m.startsWith("claude.statusline.") && m !== "claude.statusline.status");
  const listCalls = () => page.bridge.calls.filter((c) => c.args && c.args.method === "providers.list").length;
  const before = listCalls();
  await page.click(".claude-manage summary");
  await page.click('.menu-item[data-action="install"]');
  assert.equal(await answerConfirm(page, false), enable);
  assert.deepEqual(requests(), []);
  await page.click(".claude-manage summary");
  await page.click('.menu-item[data-action="install"]');
  assert.equal(await answerConfirm(page, true), enable);
  await page.waitForFunction(() => document.querySelector('.menu-item[data-action="uninstall"]'));
  assert.equal(listCalls(), before + 1);
  await page.click(".claude-manage summary");
  await page.click('.menu-item[data-action="uninstall"]');
  assert.equal(await answerConfirm(page, true),
    "After disabling it, Quenfold will not enable Claude quota collection automatically again. Continue?");
  await page.waitForFunction(() => !document.querySelector('.menu-item[data-action="uninstall"]').disabled);
  assert.deepEqual(requests(), ["claude.statusline.install", "claude.statusline.uninstall"]);
  assert.deepEqual(alerts, [["alert", "settings.json is read-only"]]);
});
