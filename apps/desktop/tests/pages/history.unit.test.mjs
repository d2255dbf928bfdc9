// The history page's pure model under Node's test runner, in a zone with daylight-saving time and
// where a date key read as UTC would land on the previous day.
process.env.TZ = "America/New_York";

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadScript } from "./load-script.mjs";

function model(appLanguage = "english") {
  const { window } = loadScript(["ui-common.js", "history.js"], { storage: { appLanguage } });
  return window.QuenfoldHistoryModel;
}

const en = model();
const zh = model("simplifiedChinese");

// The model's values come from another realm: compare them as plain JSON data.
function same(actual, expected, message) {
  assert.deepEqual(JSON.parse(JSON.stringify(actual)), expected, message);
}

function buckets(entries) {
  return Object.entries(entries).map(([startDate, tokens]) => ({ startDate, tokens }));
}

test("buckets become local days: invalid ones skipped, the later one for a date wins", () => {
  const days = en.normalizedDays([
    { startDate: "2024-06-03", tokens: 5 },
    { startDate: "2024-06-01", tokens: 10 },
    { startDate: "2024-06-01", tokens: 30 },
    { startDate: "2024-6-02", tokens: 1 },
    { startDate: "2024-06-02T00:00:00Z", tokens: 1 },
    { startDate: "2024-06-02", tokens: "7" },
    { startDate: "2024-06-02", tokens: null },
    { startDate: "2024-06-02", tokens: NaN },
    { startDate: "2024-06-02", tokens: Infinity },
    { startDate: "2024-06-02" },
    { tokens: 4 },
    null,
    "2024-06-02",
  ]);
  same(days.map((d) => [d.id, d.tokens]), [["2024-06-01", 30], ["2024-06-03", 5]]);
  // Saturday 1 June stays a Saturday at local noon (read as UTC it would be Friday evening here).
  assert.equal(days[0].date.getDay(), 6);
  assert.equal(days[0].date.getHours(), 12);
  same(en.normalizedDays(undefined), []);
});

test("weeks run Sunday to Saturday and only weeks with a bucket are listed", () => {
  const cases = [
    {
      name: "a Saturday and the next Sunday",
      days: { "2024-06-01": 100, "2024-06-02": 50 },
      weeks: [["2024-05-26", "2024-06-01", 100], ["2024-06-02", "2024-06-08", 50]],
    },
    {
      name: "a gap between two weeks",
      days: { "2024-05-05": 10, "2024-05-19": 20, "2024-05-21": 1 },
      weeks: [["2024-05-05", "2024-05-11", 10], ["2024-05-19", "2024-05-25", 21]],
    },
    {
      name: "a week across a year end",
      days: { "2025-12-30": 3, "2026-01-02": 4 },
      weeks: [["2025-12-28", "2026-01-03", 7]],
    },
  ];
  for (const c of cases) {
    const weeks = en.makeWeeks(en.normalizedDays(buckets(c.days)));
    same(
      weeks.map((w) => [w.id, w.days[6].id, w.total]),
      c.weeks, c.name);
    for (const week of weeks) {
      assert.equal(week.days.length, 7, c.name);
      assert.equal(week.days[0].date.getDay(), 0, c.name);
      assert.equal(week.end.getTime(), week.days[6].date.getTime(), c.name);
    }
  }
  const single = en.makeWeeks(en.normalizedDays(buckets({ "2024-06-05": 9 })));
  same(single[0].days.map((d) => d.tokens), [0, 0, 0, 9, 0, 0, 0]);
});

test("months hold every day of the month and count active days", () => {
  const days = en.normalizedDays(buckets({
    "2024-02-29": 5, "2024-02-01": 0, "2024-04-30": 2, "2023-02-10": 1, "2026-03-08": 7, "2026-11-01": 3,
  }));
  const months = en.makeMonths(days);
  same(months.map((m) => [m.id, m.days.length, m.total, m.activeDays]), [
    ["2023-02-01", 28, 1, 1],
    ["2024-02-01", 29, 5, 1],
    ["2024-04-01", 30, 2, 1],
    ["2026-03-01", 31, 7, 1],
    ["2026-11-01", 30, 3, 1],
  ]);
  // Both daylight-saving changes of 2026 lie inside these months: each day key appears once and
  // every day sits at noon.
  for (const month of months) {
    const keys = month.days.map((d) => d.id);
    assert.equal(new Set(keys).size, keys.length, month.id);
    assert.ok(month.days.every((d, i) => d.date.getDate() === i + 1 && d.date.getHours() === 12), month.id);
  }
  const march = months[3];
  assert.equal(march.days[7].id, "2026-03-08");
  assert.equal(march.days[7].tokens, 7);
  const dstWeek = en.makeWeeks(en.normalizedDays(buckets({ "2026-03-08": 1 })))[0];
  same(dstWeek.days.map((d) => d.id.slice(8)), ["08", "09", "10", "11", "12", "13", "14"]);
});

test("period change texts in both languages", () => {
  const p = (total) => ({ total });
  const cases = [
    [p(80), p(100), "week", "↓ 20.0% vs previous week", "↓ 20.0% 较上周", "good"],
    [p(150), p(100), "month", "↑ 50.0% vs previous month", "↑ 50.0% 较上月", "warning"],
    [p(100), p(100), "week", "↑ 0.0% vs previous week", "↑ 0.0% 较上周", "warning"],
    [p(1), p(3), "week", "↓ 66.7% vs previous week", "↓ 66.7% 较上周", "good"],
    [p(100), p(0), "week", "No previous data", "无往期数据", null],
    [p(100), undefined, "month", "No previous data", "无往期数据", null],
  ];
  for (const [current, previous, kind, english, chinese, tone] of cases) {
    same(en.periodChange(current, previous, kind), { text: english, tone }, english);
    same(zh.periodChange(current, previous, kind), { text: chinese, tone }, chinese);
  }
});

test("month metrics compare with the month listed before", () => {
  const [jan, feb] = en.makeMonths(en.normalizedDays(buckets({ "2026-01-05": 0, "2026-02-03": 700, "2026-02-10": 700 })));
  const metrics = en.monthMetrics(feb, jan);
  same(metrics, {
    average: "50",
    highest: "700",
    highestDate: "Feb 3",
    active: "2 / 28",
    previous: "↑ 0.0%",
    previousCaption: "higher",
    lower: false,
  });
  assert.equal(en.periodChange(feb, jan, "month").text, "No previous data");
  const lower = en.monthMetrics(jan, feb);
  assert.equal(lower.previous, "↓ 100.0%");
  assert.equal(lower.previousCaption, "lower");
  assert.equal(lower.highestDate, "Jan 1", "the first day when every day is 0");
  same([en.monthMetrics(jan).previous, zh.monthMetrics(jan).previous], ["No data", "无数据"]);
});

test("calendar levels and the grid of a month", () => {
  const [june] = en.makeMonths(en.normalizedDays(buckets({
    "2024-06-03": 1000, "2024-06-04": 299, "2024-06-05": 300, "2024-06-06": 550, "2024-06-07": 800, "2024-06-08": 1,
  })));
  const cells = en.monthCalendar(june);
  const level = (id) => cells.find((c) => c.id === id && c.inMonth).level;
  same(
    ["2024-06-03", "2024-06-04", "2024-06-05", "2024-06-06", "2024-06-07", "2024-06-08", "2024-06-09"].map(level),
    ["peak", "low", "medium", "high", "peak", "low", "zero"]);
  // June 2024 starts on a Saturday and ends on a Sunday: six rows, the outside days faint.
  assert.equal(cells.length, 42);
  same([cells[0].id, cells[41].id], ["2024-05-26", "2024-07-06"]);
  assert.ok(cells.filter((c) => !c.inMonth).every((c) => c.level === "zero" && c.tokens === 0));

  const [feb] = en.makeMonths(en.normalizedDays(buckets({ "2026-02-14": 5 })));
  const febCells = en.monthCalendar(feb);
  assert.equal(febCells.length, 28, "February 2026 fills exactly four rows");
  assert.ok(febCells.every((c) => c.inMonth));
  same([en.calendarLevel(0, 0), en.calendarLevel(5, 0)], ["zero", "peak"]);
});

test("trend coordinates and axis labels", () => {
  const month = (key) => en.makeMonths(en.normalizedDays(buckets({ [key]: 900 })))[0];
  const feb = en.trendGeometry(month("2026-02-01").days);
  same(feb.xLabels.map((l) => l.text), ["Feb 1", "Feb 6", "Feb 11", "Feb 16", "Feb 21", "Feb 26", "Feb 28"]);
  same(feb.xLabels.map((l) => l.index), [0, 5, 10, 15, 20, 25, 27]);
  assert.equal(feb.xLabels[6].position, 1);
  const march = en.trendGeometry(month("2026-03-16").days);
  same(march.xLabels.map((l) => l.text),
    ["Mar 1", "Mar 6", "Mar 11", "Mar 16", "Mar 21", "Mar 26", "Mar 31"]);
  same(march.xLabels.map((l) => l.position), [0, 5, 10, 15, 20, 25, 30].map((i) => i / 30));
  same(march.yLabels, ["900", "600", "300", "0"]);
  same(march.gridLines, [0, 90, 180, 270]);
  same([march.points[0].x, march.points[0].y], [18, 252]);
  same([march.points[15].x, march.points[15].y], [18 + 0.5 * 484, 18]);
  assert.equal(march.points[30].x, 502);
  same(zh.trendGeometry(month("2026-03-16").days).xLabels[0].text, "3月1日");
  // The pointer's position across the chart picks the nearest day, clamped to the ends.
  same([-0.4, 0, 0.49, 0.5, 1, 3].map((r) => en.trendIndex(r, 31)), [0, 0, 15, 15, 30, 30]);
});

test("account header texts", () => {
  const types = [
    ["chatgpt", "ChatGPT"],
    ["ChatGPT Account", "ChatGPT"],
    ["api_account", "API"],
    ["claude.ai", "Claude.ai"],
    ["claude_code", "Claude Code"],
    ["  codex  ", "Codex"],
    ["", "Codex"],
    [undefined, "Codex"],
    ["team enterprise   ACCOUNT", "Team Enterprise"],
    ["accountant", "Accountant"],
  ];
  for (const [value, expected] of types) {
    assert.equal(en.normalizedAccountType(value), expected, String(value));
  }
  same(en.accountView({ email: "a@b.c", planType: "pro", type: "chatgpt" }),
    { email: "a@b.c", shownEmail: "a@b.c", plan: "PRO", type: "ChatGPT", label: "a@b.c, PRO, ChatGPT" });
  assert.equal(zh.accountView(null).label, "本地 Agent 账户, LOCAL, Codex");
});

test("history records from engine replies", () => {
  const snapshot = {
    providerId: "codex",
    displayName: "Codex",
    account: { value: { email: "x@y.z", planType: "plus" } },
    tokenUsage: { value: { daily: [{ startDate: "2026-03-01", tokens: 4, extra: 1 }, "junk"] } },
    tokenUsageStatus: { available: true, lastSuccessAt: 1 },
  };
  const reply = { snapshots: [{ providerId: "claude_code" }, snapshot], errors: [] };
  assert.equal(en.historyAnswer(reply, "codex"), snapshot);
  same(en.historyRecord(snapshot, "codex"), {
    type: "Codex",
    email: "x@y.z",
    planType: "plus",
    dailyUsageBuckets: [{ startDate: "2026-03-01", tokens: 4 }, {}],
  });
  assert.throws(() => en.historyAnswer({ snapshots: [{ providerId: "claude_code" }] }, "codex"),
    (error) => String(error) === "Error: Token data unavailable");
  assert.throws(() => zh.historyAnswer(null, "codex"), (error) => String(error) === "Error: Token 数据不可用");
  const history = { displayName: "Claude Code", tokenUsage: { value: {} } };
  assert.equal(en.historyAnswer(history, "claude_code"), history);
  same(en.historyRecord(history, "claude_code"),
    { type: "Claude Code", email: "", planType: "", dailyUsageBuckets: [] });
  assert.equal(en.historyRecord({}, "workbuddy").type, "workbuddy");

  assert.equal(en.tokenStatusText(snapshot), "");
  assert.equal(en.tokenStatusText({ tokenUsageStatus: { available: false } }), "Token data unavailable");
  assert.match(en.tokenStatusText({ tokenUsageStatus: { available: false, lastSuccessAt: 1773800000 } }),
    /^Token data is out of date · \S/);
});
