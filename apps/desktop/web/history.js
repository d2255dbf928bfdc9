"use strict";

// The token-history window: one provider instance's daily tokens grouped into calendar weeks and
// months, with a bar chart and table per week and a calendar or trend line per month. Native code
// points the page at a provider and activates it; the page has no timer of its own.
(function () {
  const ui = window.QuenfoldUI;

  // ---- model: plain data in, plain data out --------------------------------------------------

  const LEVELS = ["zero", "low", "medium", "high", "peak"];
  const TREND = Object.freeze({ width: 520, height: 270, inset: 18 });
  const TOOLTIP = Object.freeze({ side: 90, above: 58, top: 28 });

  const { isRecord, isNumber, text, chinese, tokenStatusLine } = window.QuenfoldPage;

  function sum(days) {
    return days.reduce((total, day) => total + day.tokens, 0);
  }

  function highest(days) {
    return Math.max(1, ...days.map((day) => day.tokens));
  }

  // Valid buckets as days, oldest first; a later bucket for the same date wins.
  function normalizedDays(buckets) {
    const byKey = new Map();
    for (const bucket of Array.isArray(buckets) ? buckets : []) {
      if (!isRecord(bucket) || !isNumber(bucket.tokens)) {
        continue;
      }
      const date = ui.parseDateKey(bucket.startDate);
      if (!date) {
        continue;
      }
      const id = ui.dateKey(date);
      byKey.set(id, { id, date, tokens: bucket.tokens });
    }
    return Array.from(byKey.values()).sort((a, b) => a.date - b.date);
  }

  function filledDays(start, count, byKey) {
    const days = [];
    for (let i = 0; i < count; i++) {
      const date = ui.addDays(start, i);
      const id = ui.dateKey(date);
      days.push({ id, date, tokens: byKey.has(id) ? byKey.get(id).tokens : 0 });
    }
    return days;
  }

  function makeWeeks(days) {
    const byKey = new Map(days.map((day) => [day.id, day]));
    const weeks = [];
    const seen = new Set();
    for (const day of days) {
      const start = ui.startOfWeek(day.date);
      const id = ui.dateKey(start);
      if (seen.has(id)) {
        continue;
      }
      seen.add(id);
      const weekDays = filledDays(start, 7, byKey);
      weeks.push({ id, start, end: weekDays[6].date, days: weekDays, total: sum(weekDays) });
    }
    return weeks;
  }

  function makeMonths(days) {
    const byKey = new Map(days.map((day) => [day.id, day]));
    const months = [];
    const seen = new Set();
    for (const day of days) {
      const start = new Date(day.date.getTime());
      start.setDate(1);
      const id = ui.dateKey(start);
      if (seen.has(id)) {
        continue;
      }
      seen.add(id);
      const length = daysInMonth(start.getFullYear(), start.getMonth());
      const monthDays = filledDays(start, length, byKey);
      months.push({
        id,
        start,
        days: monthDays,
        total: sum(monthDays),
        activeDays: monthDays.filter((d) => d.tokens > 0).length,
      });
    }
    return months;
  }

  function daysInMonth(year, month) {
    const last = new Date(0);
    last.setUTCFullYear(year, month + 1, 0);
    return last.getUTCDate();
  }

  function formatPercent(ratio) {
    return (Math.abs(ratio) * 100).toFixed(1) + "%";
  }

  // The change line of a period card against the period listed before it.
  function periodChange(current, previous, kind) {
    const ratio = previous ? ui.percentChange(current.total, previous.total) : null;
    if (ratio === null) {
      return { text: ui.t("No previous data"), tone: null };
    }
    const arrow = ratio < 0 ? "↓" : "↑";
    const label = ui.t(kind === "week" ? "previous week" : "previous month");
    const against = chinese() ? "较" + label : ui.t("vs") + " " + label;
    return { text: arrow + " " + formatPercent(ratio) + " " + against, tone: ratio < 0 ? "good" : "warning" };
  }

  function weekRange(week) {
    const options = { month: "short", day: "numeric" };
    return ui.formatDate(week.start, options) + " – " + ui.formatDate(week.end, options);
  }

  function monthTitle(month) {
    return ui.formatDate(month.start, { year: "numeric", month: "long" });
  }

  function tokensText(tokens) {
    return ui.formatNumber(tokens) + " " + ui.t("tokens");
  }

  function dayTitle(day) {
    return ui.formatDate(day.date, { dateStyle: "medium" }) + ": " + tokensText(day.tokens);
  }

  function calendarLevel(tokens, max) {
    if (!(tokens > 0)) {
      return "zero";
    }
    const ratio = tokens / Math.max(1, max);
    if (ratio < 0.3) {
      return "low";
    }
    if (ratio < 0.55) {
      return "medium";
    }
    if (ratio < 0.8) {
      return "high";
    }
    return "peak";
  }

  // Cells from the Sunday on or before the first to the Saturday on or after the last day.
  function monthCalendar(month) {
    const max = highest(month.days);
    const byKey = new Map(month.days.map((day) => [day.id, day]));
    const first = ui.startOfWeek(month.start);
    const last = month.days[month.days.length - 1].date;
    const cells = [];
    for (let date = first; ; date = ui.addDays(date, 1)) {
      const id = ui.dateKey(date);
      const day = byKey.get(id);
      cells.push({
        id,
        date,
        dayOfMonth: date.getDate(),
        inMonth: Boolean(day),
        tokens: day ? day.tokens : 0,
        level: day ? calendarLevel(day.tokens, max) : "zero",
      });
      if (date >= last && date.getDay() === 6) {
        break;
      }
    }
    return cells;
  }

  function monthMetrics(month, previous) {
    const peak = month.days.reduce((best, day) => (day.tokens > best.tokens ? day : best), month.days[0]);
    const metrics = {
      average: ui.formatNumber(Math.round(month.total / month.days.length)),
      highest: ui.formatNumber(peak.tokens),
      highestDate: ui.formatDate(peak.date, { month: "short", day: "numeric" }),
      active: month.activeDays + " / " + month.days.length,
      previous: ui.t("No data"),
      previousCaption: "",
      lower: false,
    };
    if (previous) {
      const lower = month.total < previous.total;
      const ratio = ui.percentChange(month.total, previous.total);
      metrics.previous = (lower ? "↓" : "↑") + " " + formatPercent(ratio === null ? 0 : ratio);
      metrics.previousCaption = ui.t(lower ? "lower" : "higher");
      metrics.lower = lower;
    }
    return metrics;
  }

  function trendGeometry(days) {
    const n = days.length;
    const max = highest(days);
    const span = Math.max(1, n - 1);
    const plotWidth = TREND.width - 2 * TREND.inset;
    const plotHeight = TREND.height - 2 * TREND.inset;
    const bottom = TREND.height - TREND.inset;
    const points = days.map((day, i) => ({
      day,
      x: TREND.inset + (i / span) * plotWidth,
      y: bottom - (day.tokens / max) * plotHeight,
    }));
    const labelIndexes = [];
    for (const i of [0, 5, 10, 15, 20, 25, n - 1]) {
      if (i >= 0 && i < n && !labelIndexes.includes(i)) {
        labelIndexes.push(i);
      }
    }
    return {
      points,
      yLabels: [max, Math.round((max * 2) / 3), Math.round(max / 3), 0].map(ui.compactNumber),
      xLabels: labelIndexes.map((i) => ({
        index: i,
        position: i / span,
        text: ui.formatDate(days[i].date, { month: "short", day: "numeric" }),
      })),
      gridLines: [0, 1, 2, 3].map((k) => (TREND.height * k) / 3),
    };
  }

  // The trend point under a pointer at `ratio` (0 to 1) across the chart.
  function trendIndex(ratio, n) {
    return Math.round(Math.min(1, Math.max(0, ratio)) * Math.max(0, n - 1));
  }

  // The tooltip's centre for a point (x, y) in the detail area's content, kept inside its
  // visible part.
  function tooltipPosition(x, y, area) {
    const left = Math.min(Math.max(x, TOOLTIP.side), Math.max(TOOLTIP.side, area.width - TOOLTIP.side));
    const top = Math.max(y - TOOLTIP.above, area.scrollTop + TOOLTIP.top);
    return { left, top };
  }

  function normalizedAccountType(value) {
    let name = text(value).replace(/_/g, " ").trim().replace(/\s*\baccount$/i, "").trim();
    const known = { chatgpt: "ChatGPT", api: "API", "claude.ai": "Claude.ai", codex: "Codex", "": "Codex" };
    const lower = name.toLowerCase();
    if (Object.prototype.hasOwnProperty.call(known, lower)) {
      return known[lower];
    }
    name = name.replace(/(^|\s)(\S)/g, (all, blank, letter) => blank + letter.toUpperCase());
    return name;
  }

  function accountView(record) {
    const email = text(record && record.email);
    const plan = (text(record && record.planType) || "LOCAL").toUpperCase();
    const type = normalizedAccountType(record && record.type);
    const shownEmail = email || ui.t("Local agent account");
    return { email, shownEmail, plan, type, label: shownEmail + ", " + plan + ", " + type };
  }

  // The snapshot or history reply that holds a provider's history.
  function historyAnswer(reply, providerId) {
    if (providerId !== "codex") {
      return reply;
    }
    const snapshots = isRecord(reply) && Array.isArray(reply.snapshots) ? reply.snapshots : [];
    const snapshot = snapshots.find((s) => isRecord(s) && s.providerId === "codex");
    if (!snapshot) {
      throw new Error(ui.t("Token data unavailable"));
    }
    return snapshot;
  }

  function historyRecord(answer, providerId) {
    const source = isRecord(answer) ? answer : {};
    const account = isRecord(source.account) && isRecord(source.account.value) ? source.account.value : {};
    const usage = isRecord(source.tokenUsage) && isRecord(source.tokenUsage.value) ? source.tokenUsage.value : {};
    const daily = Array.isArray(usage.daily) ? usage.daily : [];
    return {
      type: text(account.accountType) || text(source.displayName) || providerId,
      email: text(account.email),
      planType: text(account.planType),
      dailyUsageBuckets: daily.map((bucket) =>
        isRecord(bucket) ? { startDate: bucket.startDate, tokens: bucket.tokens } : {},
      ),
    };
  }

  function tokenStatusText(answer) {
    return tokenStatusLine(isRecord(answer) ? answer.tokenUsageStatus : null);
  }

  window.QuenfoldHistoryModel = Object.freeze({
    normalizedDays,
    makeWeeks,
    makeMonths,
    periodChange,
    weekRange,
    calendarLevel,
    monthCalendar,
    monthMetrics,
    trendGeometry,
    trendIndex,
    tooltipPosition,
    normalizedAccountType,
    accountView,
    historyAnswer,
    historyRecord,
    tokenStatusText,
  });

  if (typeof document.getElementById !== "function" || !document.getElementById("history-content")) {
    return;
  }
  // Marks that the page's own script has run.
  document.documentElement.dataset.page = "history";

  // ---- view: DOM from view data, text only ---------------------------------------------------

  const { el, svg } = window.QuenfoldPage;

  const view = {
    loading: document.getElementById("history-loading"),
    empty: document.getElementById("history-empty"),
    error: document.getElementById("history-error"),
    errorMessage: document.getElementById("history-error-message"),
    content: document.getElementById("history-content"),
    list: document.getElementById("period-list"),
    detail: document.getElementById("history-detail"),
    status: document.getElementById("history-token-status"),
    account: document.getElementById("history-account"),
    email: document.getElementById("history-account-email"),
    plan: document.getElementById("history-plan-badge"),
    type: document.getElementById("history-account-type"),
    header: document.getElementById("history-header"),
    modes: Array.from(document.querySelectorAll("#history-mode button")),
    tooltip: el("div", { class: "history-tooltip", role: "tooltip", hidden: true }),
  };

  function showOnly(name) {
    for (const key of ["loading", "empty", "error", "content"]) {
      view[key].hidden = key !== name;
    }
  }

  function renderHistoryAccount(record) {
    const account = accountView(record);
    if (account.email) {
      view.email.removeAttribute("data-i18n");
    } else {
      view.email.setAttribute("data-i18n", "Local agent account");
    }
    view.email.textContent = account.shownEmail;
    view.email.title = account.shownEmail;
    view.plan.textContent = account.plan;
    view.type.textContent = account.type;
    view.account.setAttribute("aria-label", account.label);
  }

  function showTokenStatus(message) {
    view.status.textContent = message || "";
    view.status.hidden = !message;
  }

  function miniBars(week) {
    const max = highest(week.days);
    return el("div", { class: "mini-bars", "aria-hidden": "true" },
      ...week.days.map((day) =>
        el("span", { style: { height: Math.max(2, (day.tokens / max) * 28) + "px" } })));
  }

  function activeSummary(month) {
    return el("div", { class: "active-summary" },
      el("span", { class: "active-count", text: month.activeDays + "/" + month.days.length }),
      el("span", { class: "active-word", text: ui.t("active") }));
  }

  function periodCard(period, previous, kind, selected) {
    const change = periodChange(period, previous, kind);
    const title = kind === "week" ? weekRange(period) : monthTitle(period);
    return el("button", {
      type: "button",
      class: "period-card" + (selected ? " active" : ""),
      "data-period": period.id,
      "aria-pressed": selected ? "true" : "false",
    },
    el("div", { class: "period-top" },
      el("span", { class: "period-title", text: title, title }),
      kind === "week" ? miniBars(period) : activeSummary(period)),
    el("div", { class: "period-total", text: tokensText(period.total) }),
    el("div", { class: "period-bottom" },
      el("span", { class: "period-change" + (change.tone ? " " + change.tone : ""), text: change.text })));
  }

  function renderPeriodList() {
    const kind = state.mode;
    const periods = kind === "week" ? state.weeks : state.months;
    const selected = kind === "week" ? state.selectedWeek : state.selectedMonth;
    const cards = [];
    for (let i = periods.length - 1; i >= 0; i--) {
      cards.push(periodCard(periods[i], periods[i - 1], kind, periods[i].id === selected));
    }
    view.list.replaceChildren(...cards);
  }

  function heading(title, total, extra) {
    return el("div", { class: "detail-heading" },
      el("div", { class: "detail-titles" },
        el("h2", { class: "detail-title", text: title }),
        el("p", { class: "detail-total", text: tokensText(total) })),
      extra || null);
  }

  function shortDay(date) {
    return ui.formatDate(date, { month: "short", day: "numeric" });
  }

  function renderWeek(week) {
    const max = highest(week.days);
    const weekday = (date) => ui.formatDate(date, { weekday: "short" });
    const title = weekRange(week) + " (" + weekday(week.start) + " - " + weekday(week.end) + ")";
    const chart = el("div", { class: "week-chart card" },
      el("div", { class: "week-guides", "aria-hidden": "true" }, el("span"), el("span"), el("span")),
      el("div", { class: "week-columns" },
        ...week.days.map((day) =>
          el("div", { class: "week-column", "data-day": day.id, title: dayTitle(day) },
            el("span", { class: "week-value", text: ui.compactNumber(day.tokens) }),
            el("span", { class: "week-bar", style: { height: Math.max(4, (day.tokens / max) * 130) + "px" } }),
            el("span", { class: "week-label" },
              el("span", { text: shortDay(day.date) }),
              el("span", { text: weekday(day.date) }))))));
    const table = el("div", { class: "week-table", role: "table" },
      el("div", { class: "week-row week-head", role: "row" },
        el("span", { role: "columnheader", text: ui.t("Date") }),
        el("span", { role: "columnheader", text: ui.t("Day") }),
        el("span", { role: "columnheader", class: "number", text: ui.t("Tokens") })),
      ...week.days.map((day) =>
        el("div", { class: "week-row", role: "row", "data-day": day.id },
          el("span", { role: "cell", text: ui.formatDate(day.date, { month: "long", day: "numeric" }) }),
          el("span", { role: "cell", text: ui.formatDate(day.date, { weekday: "long" }) }),
          el("span", { role: "cell", class: "number", text: ui.formatNumber(day.tokens) }))));
    view.detail.replaceChildren(
      el("div", { class: "detail-body week-detail" }, heading(title, week.total), chart, table),
      view.tooltip);
  }

  function detailSwitch() {
    return el("div", { class: "segmented detail-switch" },
      ...["calendar", "trend"].map((mode) =>
        el("button", {
          type: "button",
          "data-detail": mode,
          class: state.detailMode === mode ? "active" : null,
          text: ui.t(mode === "calendar" ? "Calendar" : "Trend"),
        })));
  }

  function metric(label, value, caption, extraClass) {
    return el("div", { class: "metric" },
      el("span", { class: "metric-label", text: ui.t(label) }),
      el("span", { class: "metric-value" + (extraClass ? " " + extraClass : ""), text: value }),
      el("span", { class: "metric-caption", text: caption }));
  }

  function renderCalendar(month) {
    const cells = monthCalendar(month);
    const sunday = ui.startOfWeek(month.start);
    return el("div", { class: "calendar" },
      el("div", { class: "calendar-grid" },
        ...[0, 1, 2, 3, 4, 5, 6].map((i) =>
          el("span", { class: "calendar-weekday", text: ui.formatDate(ui.addDays(sunday, i), { weekday: "short" }) })),
        ...cells.map((cell) =>
          el("div", {
            class: "calendar-cell level-" + cell.level + (cell.inMonth ? "" : " outside"),
            "data-day": cell.inMonth ? cell.id : null,
            "data-level": cell.level,
            title: cell.inMonth ? dayTitle(cell) : null,
          },
          el("span", { class: "calendar-day", text: cell.dayOfMonth }),
          cell.inMonth && cell.tokens > 0 ? el("span", { class: "calendar-tokens", text: ui.compactNumber(cell.tokens) }) : null))),
      el("div", { class: "calendar-legend" },
        el("span", { class: "spacer" }),
        el("span", { text: "0" }),
        ...LEVELS.map((level) => el("span", { class: "legend-swatch level-" + level })),
        el("span", { text: ui.t("High") }),
        el("span", { class: "legend-unit", text: ui.t("(tokens)") })));
  }

  function renderTrend(month) {
    const geometry = trendGeometry(month.days);
    const line = geometry.points.map((p) => p.x.toFixed(2) + "," + p.y.toFixed(2)).join(" ");
    const bottom = TREND.height - TREND.inset;
    const area = TREND.inset + "," + bottom + " " + line + " " + (TREND.width - TREND.inset) + "," + bottom;
    const drawing = svg("svg", {
      class: "trend-svg",
      viewBox: "0 0 " + TREND.width + " " + TREND.height,
      preserveAspectRatio: "none",
      "aria-hidden": "true",
    },
    ...geometry.gridLines.map((y) =>
      svg("line", { class: "trend-grid", x1: TREND.inset, x2: TREND.width - TREND.inset, y1: y, y2: y })),
    svg("polygon", { class: "trend-area", points: area }),
    svg("polyline", { class: "trend-line", points: line }));
    // Dots sit over the stretched drawing as page elements so they stay round.
    const dots = geometry.points.map((p) =>
      el("span", {
        class: "trend-dot" + (p.day.tokens > 0 ? "" : " idle"),
        "data-day": p.day.id,
        style: { left: (p.x / TREND.width) * 100 + "%", top: (p.y / TREND.height) * 100 + "%" },
      }, el("span", { class: "trend-hit" })));
    return el("div", { class: "trend" },
      el("h3", { class: "trend-title", text: ui.t("Daily Token Usage Trend") }),
      el("div", { class: "trend-chart" },
        el("div", { class: "trend-y" }, ...geometry.yLabels.map((label) => el("span", { text: label }))),
        el("div", { class: "trend-plot" }, drawing, ...dots),
        el("div", { class: "trend-x" },
          el("div", { class: "trend-x-inner" },
            ...geometry.xLabels.map((label) =>
              el("span", { style: { left: label.position * 100 + "%" }, text: label.text }))))));
  }

  function renderMonth(month, previous) {
    const metrics = monthMetrics(month, previous);
    view.detail.replaceChildren(
      el("div", { class: "detail-body month-detail" },
        heading(monthTitle(month), month.total, detailSwitch()),
        el("div", { class: "metrics" },
          metric("Average", metrics.average, ui.t("tokens/day")),
          metric("Highest Day", metrics.highest, metrics.highestDate),
          metric("Active Days", metrics.active, ""),
          metric("Previous Month", metrics.previous, metrics.previousCaption, metrics.lower ? "good" : null)),
        state.detailMode === "trend" ? renderTrend(month) : renderCalendar(month)),
      view.tooltip);
  }

  function showTooltip(day, x, y) {
    view.tooltip.replaceChildren(
      el("span", { class: "tooltip-date", text: ui.formatDate(day.date, { dateStyle: "medium" }) }),
      el("span", { class: "tooltip-tokens", text: tokensText(day.tokens) }));
    view.tooltip.hidden = false;
    placeTooltip(x, y);
  }

  // (x, y): a point in the viewport.
  function placeTooltip(x, y) {
    const box = view.detail.getBoundingClientRect();
    const position = tooltipPosition(
      x - box.left + view.detail.scrollLeft,
      y - box.top + view.detail.scrollTop,
      { width: view.detail.clientWidth, scrollTop: view.detail.scrollTop },
    );
    view.tooltip.style.left = position.left + "px";
    view.tooltip.style.top = position.top + "px";
  }

  function hideTooltip() {
    view.tooltip.hidden = true;
  }

  // ---- controller: state, engine calls, listeners --------------------------------------------

  const { invoke, engine } = window.QuenfoldPage;

  // A refused call shows its text as it came; the page's own failure (a reply without a Codex
  // snapshot) keeps the "Error: " its Error object reads as.
  function failureText(error) {
    return String(error);
  }

  const state = {
    mode: "week",
    detailMode: "calendar",
    selectedWeek: null,
    selectedMonth: null,
    weeks: [],
    months: [],
    refreshing: false,
    activating: null,
    payload: null,
    providerId: "codex",
    instanceId: "default",
    clientVersion: "dev",
  };

  function dayById(id) {
    const periods = state.mode === "week" ? state.weeks : state.months;
    for (const period of periods) {
      const day = period.days.find((d) => d.id === id);
      if (day) {
        return day;
      }
    }
    return null;
  }

  function wireHistoryInteractions() {
    hideTooltip();
    const detail = view.detail;
    if (state.mode === "week") {
      const mark = (id, on) => {
        for (const node of detail.querySelectorAll('[data-day="' + id + '"]')) {
          node.classList.toggle("hovered", on);
        }
      };
      for (const node of detail.querySelectorAll(".week-column, .week-row[data-day]")) {
        node.addEventListener("mouseenter", () => mark(node.dataset.day, true));
        node.addEventListener("mouseleave", () => mark(node.dataset.day, false));
      }
      return;
    }
    for (const node of detail.querySelectorAll(".calendar-cell[data-day]")) {
      const day = dayById(node.dataset.day);
      node.addEventListener("mousemove", (event) => showTooltip(day, event.clientX, event.clientY));
      node.addEventListener("mouseleave", hideTooltip);
    }
    const plot = detail.querySelector(".trend-plot");
    if (!plot) {
      return;
    }
    const dots = Array.from(plot.querySelectorAll(".trend-dot"));
    let picked = -1;
    plot.addEventListener("mousemove", (event) => {
      const box = plot.getBoundingClientRect();
      const inner = (box.width * (TREND.width - 2 * TREND.inset)) / TREND.width;
      const start = box.left + (box.width * TREND.inset) / TREND.width;
      const index = trendIndex(inner > 0 ? (event.clientX - start) / inner : 0, dots.length);
      if (index === picked) {
        return;
      }
      if (picked >= 0) {
        dots[picked].classList.remove("picked");
      }
      picked = index;
      const dot = dots[index];
      dot.classList.add("picked");
      const dotBox = dot.getBoundingClientRect();
      showTooltip(dayById(dot.dataset.day), dotBox.left + dotBox.width / 2, dotBox.top + dotBox.height / 2);
    });
    plot.addEventListener("mouseleave", () => {
      if (picked >= 0) {
        dots[picked].classList.remove("picked");
      }
      picked = -1;
      hideTooltip();
    });
  }

  function renderHistoryView() {
    for (const button of view.modes) {
      button.classList.toggle("active", button.dataset.mode === state.mode);
    }
    if (state.mode === "week" && state.weeks.length > 0) {
      const week = state.weeks.find((w) => w.id === state.selectedWeek) || state.weeks[state.weeks.length - 1];
      state.selectedWeek = week.id;
      renderPeriodList();
      renderWeek(week);
    } else if (state.mode === "month" && state.months.length > 0) {
      const index = state.months.findIndex((m) => m.id === state.selectedMonth);
      const shown = index >= 0 ? index : state.months.length - 1;
      state.selectedMonth = state.months[shown].id;
      renderPeriodList();
      renderMonth(state.months[shown], state.months[shown - 1]);
    } else {
      renderPeriodList();
    }
    wireHistoryInteractions();
    ui.applyLanguage(document);
  }

  function renderHistoryPayload(record) {
    state.payload = record;
    view.error.hidden = true;
    renderHistoryAccount(record);
    const days = normalizedDays(record.dailyUsageBuckets);
    if (days.length === 0) {
      state.weeks = [];
      state.months = [];
      state.selectedWeek = null;
      state.selectedMonth = null;
      view.list.replaceChildren();
      view.detail.replaceChildren(view.tooltip);
      hideTooltip();
      showOnly("empty");
      return;
    }
    state.weeks = makeWeeks(days);
    state.months = makeMonths(days);
    if (!state.weeks.some((w) => w.id === state.selectedWeek)) {
      state.selectedWeek = state.weeks[state.weeks.length - 1].id;
    }
    if (!state.months.some((m) => m.id === state.selectedMonth)) {
      state.selectedMonth = state.months[state.months.length - 1].id;
    }
    showOnly("content");
    renderHistoryView();
  }

  function request(target, preferCache) {
    if (target.providerId === "codex") {
      return engine(preferCache ? "snapshots.read" : "snapshots.refresh", {
        providerIds: ["codex"],
        instanceId: target.instanceId,
        force: !preferCache,
      });
    }
    return engine("usage.history", { providerId: target.providerId, instanceId: target.instanceId });
  }

  async function refreshHistory(options) {
    const preferCache = !options || options.preferCache !== false;
    if (state.refreshing) {
      return;
    }
    state.refreshing = true;
    const target = { providerId: state.providerId, instanceId: state.instanceId };
    const switched = () => target.providerId !== state.providerId || target.instanceId !== state.instanceId;
    if (state.weeks.length === 0 && state.months.length === 0) {
      showOnly("loading");
    }
    try {
      const reply = await request(target, preferCache);
      if (!switched()) {
        const answer = historyAnswer(reply, target.providerId);
        renderHistoryPayload(historyRecord(answer, target.providerId));
        showTokenStatus(target.providerId === "codex" ? tokenStatusText(answer) : "");
      }
    } catch (error) {
      if (!switched()) {
        renderHistoryPayload({ dailyUsageBuckets: [] });
        showTokenStatus("");
        view.errorMessage.textContent = failureText(error);
        showOnly("error");
      }
    } finally {
      view.loading.hidden = true;
      state.refreshing = false;
      if (switched()) {
        refreshHistory();
      }
    }
  }

  function activateHistory() {
    if (!state.activating) {
      const run = refreshHistory().finally(() => {
        if (state.activating === run) {
          state.activating = null;
        }
      });
      state.activating = run;
    }
    return state.activating;
  }

  function setHistoryProvider(providerId, instanceId) {
    const provider = text(providerId) || "codex";
    const instance = instanceId === undefined || instanceId === null ? "default" : text(instanceId) || "default";
    if (provider === state.providerId && instance === state.instanceId) {
      return;
    }
    state.providerId = provider;
    state.instanceId = instance;
    state.weeks = [];
    state.months = [];
    state.selectedWeek = null;
    state.selectedMonth = null;
    renderHistoryPayload({ type: provider, dailyUsageBuckets: [] });
    showTokenStatus("");
    state.activating = null;
  }

  function hideWindow() {
    invoke("hide_auxiliary_window", { label: "token-history" }).catch(() => {});
  }

  function wire() {
    document.getElementById("history-back").addEventListener("click", hideWindow);
    document.getElementById("history-close").addEventListener("click", hideWindow);
    document.getElementById("history-retry").addEventListener("click", () => {
      refreshHistory({ preferCache: false });
    });
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        hideWindow();
      }
    });
    view.header.addEventListener("pointerdown", (event) => {
      if (event.button !== 0 || (event.target instanceof Element && event.target.closest("button"))) {
        return;
      }
      invoke("start_history_window_drag").catch((error) => {
        console.error("Token history drag:", failureText(error));
      });
    });
    for (const button of view.modes) {
      button.addEventListener("click", () => {
        state.mode = button.dataset.mode === "month" ? "month" : "week";
        renderHistoryView();
      });
    }
    view.list.addEventListener("click", (event) => {
      const card = event.target instanceof Element ? event.target.closest(".period-card") : null;
      if (!card) {
        return;
      }
      if (state.mode === "week") {
        state.selectedWeek = card.dataset.period;
      } else {
        state.selectedMonth = card.dataset.period;
      }
      renderHistoryView();
    });
    view.detail.addEventListener("click", (event) => {
      const button = event.target instanceof Element ? event.target.closest("[data-detail]") : null;
      if (button) {
        state.detailMode = button.dataset.detail === "trend" ? "trend" : "calendar";
        renderHistoryView();
      }
    });
    window.addEventListener("focus", () => {
      activateHistory();
    });
    window.addEventListener("quenfold-preferences", () => {
      renderHistoryAccount(state.payload);
      if (state.weeks.length > 0 || state.months.length > 0) {
        renderHistoryView();
      }
    });
  }

  async function start() {
    wire();
    window.setQuenfoldHistoryProvider = setHistoryProvider;
    window.activateQuenfoldHistory = activateHistory;
    try {
      const info = await invoke("desktop_app_info");
      if (isRecord(info) && text(info.version) !== "") {
        state.clientVersion = info.version;
      }
    } catch (error) {
      // Introduced as "dev".
    }
    try {
      await engine("initialize", {
        protocolVersion: 1,
        clientName: "Quenfold Token History",
        clientVersion: state.clientVersion,
      });
    } catch (error) {
      // The loads report their own failures.
    }
    if (document.hasFocus()) {
      await activateHistory();
    }
  }

  start();
})();
