// Pure helpers of ui-common.js under Node's test runner, in a zone with daylight-saving time.
process.env.TZ = "America/New_York";

import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { loadScript, webDir } from "./load-script.mjs";

const ui = loadScript("ui-common.js").window.QuenfoldUI;

test("compact numbers", () => {
  const cases = [
    [999, "999"],
    [12.5, "12.5"],
    [1000, "1K"],
    [1500, "1.5K"],
    [12345, "12.3K"],
    [123456, "123K"],
    [999999, "1000K"],
    [-2500000, "-2.5M"],
    [1e9, "1B"],
    [1e15, "1000T"],
    [0, "0"],
    ["12", "—"],
    [null, "—"],
    [undefined, "—"],
    [NaN, "—"],
  ];
  for (const [value, expected] of cases) {
    assert.equal(ui.compactNumber(value), expected, String(value));
  }
});

test("page helpers read bridge failures and replies", () => {
  const page = loadScript("ui-common.js").window.QuenfoldPage;
  const failures = [
    ["X-Token is required.", "X-Token is required."],
    [new Error("Webhook URL is empty."), "Webhook URL is empty."],
    [{ message: "plain object" }, "plain object"],
    [{ message: 42 }, "[object Object]"],
    [null, "null"],
    [undefined, "undefined"],
    [503, "503"],
  ];
  for (const [error, expected] of failures) {
    assert.equal(page.errorText(error), expected, String(error));
  }
  const records = [
    [{}, true],
    [{ a: 1 }, true],
    [[], false],
    [null, false],
    ["text", false],
    [7, false],
  ];
  for (const [value, expected] of records) {
    assert.equal(page.isRecord(value), expected, JSON.stringify(value));
  }
  assert.deepEqual([page.text("a"), page.text(""), page.text(1), page.text(null), page.text(["a"])], ["a", "", "", "", ""]);
});

test("providers by id: short name and logo, with the Codex logo for any other id", () => {
  const page = loadScript("ui-common.js").window.QuenfoldPage;
  const cases = [
    ["codex", "Cx", "./codex-logo.svg"],
    ["claude_code", "Cl", "./claude-code-logo.svg"],
    ["workbuddy", "Wo", "./workbuddy-logo.svg"],
    ["gemini", "Ge", "./codex-logo.svg"],
    ["x_9y", "Xy", "./codex-logo.svg"],
    ["42", "", "./codex-logo.svg"],
    ["Claude_Code", "Cl", "./codex-logo.svg"],
  ];
  for (const [id, short, logo] of cases) {
    const entry = page.providerEntry(id);
    assert.deepEqual([entry.short, entry.logo], [short, logo], id);
  }
});

test("stored provider lists, indicator switches and the first-run defaults", () => {
  const lists = [
    // stored text, as read, read unique
    [null, [], []],
    ["not json", [], []],
    ['{"a":1}', [], []],
    ['"codex"', [], []],
    ['["codex", "", 7, null, "codex", "workbuddy", ""]', ["codex", "", "codex", "workbuddy", ""], ["codex", "workbuddy"]],
  ];
  for (const [stored, plain, unique] of lists) {
    const page = loadScript("ui-common.js", { storage: stored === null ? {} : { panelProviders: stored } }).window
      .QuenfoldPage;
    assert.deepEqual([...page.storedIds("panelProviders", false)], plain, String(stored));
    assert.deepEqual([...page.storedIds("panelProviders", true)], unique, String(stored));
  }

  const switches = { showQuotaBadge: "false", rotateQuotaBadge: "FALSE" };
  const flags = loadScript("ui-common.js", { storage: switches }).window.QuenfoldPage;
  assert.deepEqual([flags.flagOn("showQuotaBadge"), flags.flagOn("rotateQuotaBadge"), flags.flagOn("absent")],
    [false, true, true]);

  const descriptors = [
    { id: "codex", available: true, capabilities: ["usage.quotas", "usage.tokens.history"] },
    { id: "claude_code", available: true, capabilities: ["usage.tokens.history"] },
    { id: "workbuddy", available: false, capabilities: ["usage.quotas"] },
    { id: "odd", available: "yes", capabilities: ["usage.quotas"] },
    { id: 7, available: true },
    null,
  ];
  const fresh = loadScript("ui-common.js");
  fresh.window.QuenfoldPage.storeProviderDefaults(descriptors);
  assert.equal(fresh.items.get("panelProviders"), '["codex","claude_code"]');
  assert.equal(fresh.items.get("quotaIndicatorProviders"), '["codex"]');
  // A stored list stays, even an empty one.
  const kept = loadScript("ui-common.js", { storage: { panelProviders: "[]", quotaIndicatorProviders: "x" } });
  kept.window.QuenfoldPage.storeProviderDefaults(descriptors);
  assert.deepEqual([kept.items.get("panelProviders"), kept.items.get("quotaIndicatorProviders")], ["[]", "x"]);
});

test("token status line: empty while available, else since when it is out of date", () => {
  const en = loadScript("ui-common.js", { storage: { appLanguage: "english" } }).window.QuenfoldPage;
  const zh = loadScript("ui-common.js", { storage: { appLanguage: "simplifiedChinese" } }).window.QuenfoldPage;
  const at = 1773800000;
  const since = new Date(at * 1000).toLocaleString();
  const cases = [
    [undefined, "", ""],
    [{ available: true, lastSuccessAt: at }, "", ""],
    [{ lastSuccessAt: at }, "", ""],
    [{ available: false }, "Token data unavailable", "Token 数据不可用"],
    [{ available: false, lastSuccessAt: null }, "Token data unavailable", "Token 数据不可用"],
    [{ available: false, lastSuccessAt: 0 }, "Token data unavailable", "Token 数据不可用"],
    [{ available: false, lastSuccessAt: String(at) }, "Token data unavailable", "Token 数据不可用"],
    [{ available: false, lastSuccessAt: at }, "Token data is out of date · " + since, "Token 数据已过期，上次成功更新 · " + since],
  ];
  for (const [status, english, chinese] of cases) {
    assert.equal(en.tokenStatusLine(status), english, JSON.stringify(status));
    assert.equal(zh.tokenStatusLine(status), chinese, JSON.stringify(status));
  }
});

test("bridge calls: a missing or throwing bridge rejects with plain text, engine wraps its method", async () => {
  const { window } = loadScript("ui-common.js");
  const page = window.QuenfoldPage;
  assert.equal(page.hasBridge(), false);
  await assert.rejects(page.engine("providers.list"), (error) => error === "Quenfold desktop bridge is unavailable.");

  const sent = [];
  window.__QUENFOLD__ = {
    invoke(command, args) {
      sent.push([command, args]);
      if (command === "broken") {
        throw new Error("bridge closed");
      }
      return Promise.resolve("reply");
    },
  };
  assert.equal(page.hasBridge(), true);
  await assert.rejects(page.invoke("broken", {}), (error) => error === "bridge closed");
  assert.equal(await page.engine("providers.list"), "reply");
  assert.equal(await page.engine("usage.history", { providerId: "codex" }), "reply");
  assert.deepEqual(JSON.parse(JSON.stringify(sent)), [
    ["broken", {}],
    ["engine_request", { method: "providers.list", params: null }],
    ["engine_request", { method: "usage.history", params: { providerId: "codex" } }],
  ]);
});

test("formatNumber groups digits in both languages and refuses non-numbers", () => {
  for (const appLanguage of ["english", "simplifiedChinese"]) {
    const helper = loadScript("ui-common.js", { storage: { appLanguage } }).window.QuenfoldUI;
    assert.equal(helper.formatNumber(1234567), "1,234,567");
    assert.equal(helper.formatNumber(0.12345), "0.123");
    assert.equal(helper.formatNumber(null), "—");
    assert.equal(helper.formatNumber("1234"), "—");
  }
});

test("day keys parse at local noon and roll over month ends", () => {
  const cases = [
    ["2024-02-30", "2024-03-01"],
    ["2024-02-29", "2024-02-29"],
    ["2023-12-32", "2024-01-01"],
    ["2026-03-08", "2026-03-08"], // the spring-forward day in New York
    ["0099-01-01", "0099-01-01"],
  ];
  for (const [text, key] of cases) {
    const date = ui.parseDateKey(text);
    assert.equal(ui.dateKey(date), key, text);
    assert.equal(date.getHours(), 12, text);
  }
  for (const bad of ["2024-2-01", "2024-02-1", " 2024-02-01", "2024-02-01T00", "", null, undefined, 20240201]) {
    assert.equal(ui.parseDateKey(bad), null, String(bad));
  }
});

test("day steps keep the time of day across daylight-saving changes and month ends", () => {
  const start = ui.parseDateKey("2026-03-07");
  const cases = [
    [1, "2026-03-08"],
    [2, "2026-03-09"],
    [-7, "2026-02-28"],
    [25, "2026-04-01"],
    [245, "2026-11-07"],
    [246, "2026-11-08"], // fall-back day
  ];
  for (const [days, key] of cases) {
    const moved = ui.addDays(start, days);
    assert.equal(ui.dateKey(moved), key, String(days));
    assert.equal(moved.getHours(), 12, String(days));
  }
  assert.equal(ui.dateKey(start), "2026-03-07", "addDays leaves its argument alone");
});

test("weeks start on Sunday", () => {
  const cases = [
    ["2026-03-08", "2026-03-08"], // a Sunday
    ["2026-03-14", "2026-03-08"], // the Saturday after it
    ["2026-03-02", "2026-03-01"],
    ["2026-01-01", "2025-12-28"],
  ];
  for (const [day, sunday] of cases) {
    const week = ui.startOfWeek(ui.parseDateKey(day));
    assert.equal(ui.dateKey(week), sunday, day);
    assert.equal(week.getHours(), 12, day);
  }
});

test("percent change", () => {
  const cases = [
    [15, 10, 0.5],
    [5, 10, -0.5],
    [10, 0, null],
    [10, undefined, null],
    [10, "10", null],
    [0, 4, -1],
  ];
  for (const [current, previous, expected] of cases) {
    assert.equal(ui.percentChange(current, previous), expected, `${current} vs ${previous}`);
  }
});

test("escapeHtml leaves no markup or attribute break-out", () => {
  const cases = [
    ["a < b & c", "a &lt; b &amp; c"],
    ['<img src=x onerror="alert(1)">', "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"],
    ["it's", "it&#39;s"],
    ["no\u00a0break", "no&nbsp;break"],
    [undefined, ""],
    [null, ""],
    [42, "42"],
  ];
  for (const [value, expected] of cases) {
    assert.equal(ui.escapeHtml(value), expected, String(value));
  }
});

test("language resolution from the stored choice and the system tag", () => {
  const cases = [
    // stored appLanguage, navigator language, language(), locale(), t("Refresh")
    [undefined, "zh-TW", "simplifiedChinese", "zh-CN", "刷新"],
    [undefined, "zh-Hant-HK", "simplifiedChinese", "zh-CN", "刷新"],
    ["", "ZH-cn", "simplifiedChinese", "zh-CN", "刷新"],
    [undefined, "en-GB", "english", "en-US", "Refresh"],
    ["system", "fr-FR", "english", "en-US", "Refresh"],
    ["english", "zh-CN", "english", "en-US", "Refresh"],
    ["simplifiedChinese", "en-US", "simplifiedChinese", "zh-CN", "刷新"],
    ["klingon", "zh-CN", "klingon", "en-US", "Refresh"],
  ];
  for (const [stored, tag, language, locale, refresh] of cases) {
    const storage = stored === undefined ? {} : { appLanguage: stored };
    const helper = loadScript("ui-common.js", { storage, language: tag }).window.QuenfoldUI;
    const label = `${stored} / ${tag}`;
    assert.equal(helper.selectedLanguage(), stored ? stored : "system", label);
    assert.equal(helper.language(), language, label);
    assert.equal(helper.locale(), locale, label);
    assert.equal(helper.t("Refresh"), refresh, label);
  }
});

test("lookup is exact", () => {
  const zh = loadScript("ui-common.js", { storage: { appLanguage: "simplifiedChinese" } }).window
    .QuenfoldUI;
  assert.equal(zh.t("Loading agent usage..."), "正在加载 Agent 用量…");
  assert.equal(zh.t("Loading agent usage…"), "Loading agent usage…");
  assert.equal(zh.t("refresh"), "refresh");
  assert.equal(zh.t(""), "");
  assert.equal(zh.t("constructor"), "constructor");
  assert.equal(zh.t("Sending"), "正在发送…");
  assert.equal(zh.t("Tokens"), "Token");
});

test("theme follows the stored choice, else the system scheme", () => {
  const cases = [
    [{}, false, "light"],
    [{}, true, "dark"],
    [{ appTheme: "" }, true, "dark"],
    [{ appTheme: "light" }, true, "light"],
    [{ appTheme: "dark" }, false, "dark"],
    [{ appTheme: "system" }, true, "dark"],
  ];
  for (const [storage, dark, theme] of cases) {
    const loaded = loadScript("ui-common.js", { storage, dark });
    assert.equal(loaded.window.QuenfoldUI.effectiveTheme(), theme, JSON.stringify(storage));
    assert.equal(loaded.attributes.get("data-theme"), theme, "applied at load");
  }
});

// Every text a page passes to t() or marks with data-i18n* must be a key with a Chinese text.
function translatableLiterals() {
  const found = new Map();
  const patterns = [
    /\bt\(\s*"((?:[^"\\]|\\.)*)"\s*\)/g,
    /\bt\(\s*'((?:[^'\\]|\\.)*)'\s*\)/g,
    /data-i18n(?:-placeholder|-title)?"?\s*[=:,]\s*"((?:[^"\\]|\\.)*)"/g,
  ];
  for (const file of fs.readdirSync(webDir)) {
    if (!/\.(js|html)$/.test(file) || file === "ui-common.js") {
      continue;
    }
    const source = fs.readFileSync(path.join(webDir, file), "utf8");
    for (const pattern of patterns) {
      for (const match of source.matchAll(pattern)) {
        found.set(JSON.parse('"' + match[1].replace(/\\'/g, "'") + '"'), file);
      }
    }
  }
  return found;
}

test("the translation table covers every page text and follows the Chinese conventions", () => {
  const zh = loadScript("ui-common.js", { storage: { appLanguage: "simplifiedChinese" } }).window
    .QuenfoldUI;
  const source = fs.readFileSync(path.join(webDir, "ui-common.js"), "utf8");
  const rows = [...source.matchAll(/^ {4}\[("(?:[^"\\]|\\.)*"), ("(?:[^"\\]|\\.)*")\],$/gm)].map(
    (m) => [JSON.parse(m[1]), JSON.parse(m[2])],
  );
  assert.equal(rows.length, 217);
  assert.equal(new Set(rows.map((r) => r[0])).size, 217, "keys are unique");
  for (const [key, chinese] of rows) {
    assert.equal(zh.t(key), chinese, key);
    assert.ok(chinese.length > 0, key);
    if (!["X-Token", "Webhook URL"].includes(key)) {
      assert.notEqual(chinese, key, `${key} has a Chinese text`);
    }
    assert.doesNotMatch(chinese, /\.\.\.|[,?!;()]|[^\d]\.$|:/, `${key}: full-width punctuation`);
    assert.doesNotMatch(
      chinese,
      /[\u4e00-\u9fff][A-Za-z0-9]|[A-Za-z0-9][\u4e00-\u9fff]/,
      `${key}: a space between Chinese and Latin text`,
    );
  }
  const keys = new Set(rows.map((r) => r[0]));
  for (const [literal, file] of translatableLiterals()) {
    assert.ok(keys.has(literal), `${file}: "${literal}" is not in the translation table`);
  }
});
