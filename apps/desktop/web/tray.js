"use strict";

// The tray panel: one card per chosen agent, drawn from the engine's cached snapshots, and the
// tray icon's tooltip and quota badge. The page loads once at start-up in its hidden window and
// keeps its last drawing, so showing the panel never waits on the engine: a focus only asks for
// a cached read, which redraws in place when it arrives.
(function () {
  const ui = window.QuenfoldUI;
  document.documentElement.dataset.page = "tray";

  // ---- model: plain data in, plain data out --------------------------------------------------

  const ROTATION_MS = 5000;
  const DETAILS_STALE_SECONDS = 900;
  const EXPIRY_SOON_SECONDS = 259200;
  const LATEST_TIME_SECONDS = 8640000000000;
  const CACHED_COLOR = "#8b94a5";

  // The page's own texts: English, Chinese.
  const own = {
    agents: ["agents", "个 Agent"],
    localAccount: ["Local agent account", "本地智能体账户"],
    cached: ["Cached data", "缓存数据"],
    unavailable: ["Data unavailable", "数据获取异常"],
    updated: ["Updated", "已更新"],
    weekly: ["Weekly quota", "周额度"],
    hourQuota: ["hour quota", "小时额度"],
    shortQuota: ["Short quota", "短周期额度"],
    longQuota: ["Long quota", "长期额度"],
    localHistory: ["Local history, not live quota", "本地历史记录，非实时额度"],
    resetUnknown: ["Reset unavailable", "重置时间未知"],
    subscription: ["Subscription quota", "订阅额度"],
    noLimits: ["Claude did not return limits for this plan", "Claude 未返回此订阅的额度数据"],
    credit: ["Remaining credit", "剩余 Credit"],
    unlimited: ["Unlimited", "不限量"],
    noCredit: ["No credit remaining", "Credit 已用尽"],
    creditBalance: ["WorkBuddy credit balance", "WorkBuddy 积分余额"],
    dailyTokens: ["Latest daily tokens", "最近单日 Tokens"],
    deviceData: ["Device-derived data", "设备推导数据"],
    collection: ["Collection", "采集状态"],
    noUsage: ["No usage data is available", "该 Agent 暂未提供用量数据"],
    usageReset: ["Usage reset", "重置额度"],
    noExpiry: ["No expiry", "无到期限制"],
    expiryUnknown: ["Expiry unavailable", "到期时间未知"],
    nearestKnown: ["Nearest known expiry ", "最近已知到期 "],
    expires: ["Expires ", "到期 "],
    nearest: ["Nearest expiry ", "最近到期 "],
    failed: ["Data request failed · View full error", "数据获取失败 · 查看完整错误"],
    temporarilyUnavailable: ["Selected agent data is temporarily unavailable.", "暂时无法读取所选 Agent 的数据。"],
    chooseAgents: ["Choose agents to show in Settings.", "请在设置中选择要显示的 Agent。"],
  };

  const { isRecord, isNumber, text, errorText, chinese, pick, el } = window.QuenfoldPage;
  const { providerEntry, providerLogo, tokenStatusLine } = window.QuenfoldPage;

  function say(key) {
    return pick(own[key]);
  }

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  function unique(ids) {
    return ids.filter((id, index) => ids.indexOf(id) === index);
  }

  function section(snapshot, name) {
    return isRecord(snapshot[name]) ? snapshot[name] : {};
  }

  function sectionValue(snapshot, name) {
    const value = section(snapshot, name).value;
    return value === undefined || value === null ? null : value;
  }

  function quotaWindows(snapshot) {
    return list(sectionValue(snapshot, "quotas")).filter(isRecord);
  }

  function quotaIsCached(snapshot) {
    const provenance = section(snapshot, "quotas").provenance;
    return snapshot.providerId === "codex" && isRecord(provenance) &&
      provenance.source === "local_sessions";
  }

  // Snapshots of the listed providers, in list order; several of one provider keep reply order.
  function selected(snapshots, ids) {
    const chosen = snapshots.filter((s) => isRecord(s) && ids.includes(s.providerId));
    return chosen
      .map((snapshot, index) => ({ snapshot, index }))
      .sort((a, b) => ids.indexOf(a.snapshot.providerId) - ids.indexOf(b.snapshot.providerId) ||
        a.index - b.index)
      .map((entry) => entry.snapshot);
  }

  function usageColor(remaining, role) {
    const bounds = role === "primary" ? [5, 20, 50] : [10, 30, 70];
    if (remaining <= bounds[0]) {
      return "#616b7d";
    }
    if (remaining <= bounds[1]) {
      return "#ff1f29";
    }
    if (remaining <= bounds[2]) {
      return "#ff8000";
    }
    return role === "primary" ? "#1ac73f" : "#0073ff";
  }

  function snapshotStatus(snapshot) {
    if (quotaIsCached(snapshot)) {
      return { degraded: true, label: say("cached") };
    }
    if (list(snapshot.warnings).length > 0) {
      return { degraded: true, label: say("unavailable") };
    }
    return { degraded: false, label: say("updated") };
  }

  // Short month, day, hours and minutes; the year only when it is not this year's.
  function shortDate(seconds, nowSeconds) {
    const date = new Date(seconds * 1000);
    const options = { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };
    if (date.getFullYear() !== new Date(nowSeconds * 1000).getFullYear()) {
      options.year = "numeric";
    }
    return new Intl.DateTimeFormat(chinese() ? "zh-CN" : undefined, options).format(date);
  }

  function compactNumber(value) {
    if (!isNumber(value)) {
      return "—";
    }
    if (Math.abs(value) < 1000) {
      return ui.formatNumber(value);
    }
    return ui.compactNumber(value);
  }

  function wholePercent(value) {
    return Math.min(100, Math.max(0, Math.round(value)));
  }

  function quotaTitle(quota) {
    if (text(quota.displayTitle) !== "") {
      return quota.displayTitle;
    }
    const minutes = Number(quota.durationMinutes);
    if (minutes >= 10080) {
      return say("weekly");
    }
    if (minutes >= 60) {
      return Math.round(minutes / 60) + " " + say("hourQuota");
    }
    return quota.role === "primary" ? say("shortQuota") : say("longQuota");
  }

  function resetCaption(resetsAt, nowSeconds) {
    if (!isNumber(resetsAt) || resetsAt <= 0) {
      return say("resetUnknown");
    }
    const date = shortDate(resetsAt, nowSeconds);
    return chinese() ? date + " 重置" : "Resets " + date;
  }

  function accountTypeLabel(value) {
    const type = text(value).trim().toLowerCase();
    const known = {
      chatgpt: "ChatGPT",
      api: "API",
      claude_code: "Claude Code",
      "claude.ai": "Claude.ai",
      codex: "Codex",
    };
    if (type === "") {
      return "";
    }
    if (Object.prototype.hasOwnProperty.call(known, type)) {
      return known[type];
    }
    return type.replace(/_/g, " ").replace(/(^|\s)(\S)/g, (all, space, letter) =>
      space + letter.toUpperCase());
  }

  function accountLines(snapshot) {
    const account = isRecord(sectionValue(snapshot, "account")) ? sectionValue(snapshot, "account") : {};
    const instance = text(snapshot.instanceId).trim();
    const parts = [
      text(account.planType).toUpperCase(),
      accountTypeLabel(account.accountType),
      instance.toLowerCase() === "default" ? "" : instance,
    ].filter((part) => part !== "");
    return {
      title: text(account.email) !== "" ? account.email : say("localAccount"),
      meta: parts.join(" · "),
      planType: text(account.planType),
    };
  }

  function latestBucket(daily) {
    let latest = null;
    for (const bucket of list(daily)) {
      if (isRecord(bucket) && (latest === null || text(bucket.startDate) > text(latest.startDate))) {
        latest = bucket;
      }
    }
    return latest;
  }

  function offersHistory(snapshot, descriptor) {
    const usage = sectionValue(snapshot, "tokenUsage");
    const history = isRecord(usage) && isRecord(usage.history) ? usage.history : {};
    return Boolean(descriptor) && list(descriptor.capabilities).includes("usage.tokens.history") &&
      history.kind !== "unavailable";
  }

  // The card's metrics in display order; the card shows the first three.
  function cardMetrics(snapshot, descriptor, nowSeconds) {
    const metrics = [];
    const cached = quotaIsCached(snapshot);
    for (const quota of quotaWindows(snapshot)) {
      const minutes = Number(quota.durationMinutes);
      const shown = text(quota.displayTitle) !== "" || (Number.isFinite(minutes) && minutes !== 0) ||
        (quota.resetsAt !== undefined && quota.resetsAt !== null);
      if (!shown) {
        continue;
      }
      const number = Number(quota.remainingPercent);
      const remaining = wholePercent(quota.remainingPercent === undefined || Number.isNaN(number) ? 0 : number);
      metrics.push({
        kind: "quota",
        title: quotaTitle(quota),
        value: remaining + "%",
        caption: cached ? say("localHistory") : resetCaption(quota.resetsAt, nowSeconds),
        color: cached ? CACHED_COLOR : usageColor(remaining, quota.role),
      });
    }
    const provider = snapshot.providerId;
    if (provider === "claude_code" && metrics.length === 0 && accountLines(snapshot).planType !== "") {
      metrics.push({ kind: "plan", title: say("subscription"), value: "—", caption: say("noLimits") });
    }
    const credits = sectionValue(snapshot, "credits");
    if (provider === "workbuddy" && isRecord(credits)) {
      const unlimited = credits.unlimited === true;
      metrics.push({
        kind: "credit",
        title: say("credit"),
        value: unlimited ? "∞" : compactNumber(credits.balance),
        caption: unlimited ? say("unlimited") : credits.available === false ? say("noCredit") : say("creditBalance"),
      });
    }
    const usage = sectionValue(snapshot, "tokenUsage");
    if (isRecord(usage)) {
      const latest = latestBucket(usage.daily);
      let value;
      if (latest) {
        value = compactNumber(latest.tokens);
      } else {
        value = provider === "codex" ? "—" : compactNumber(usage.lifetime);
      }
      let caption;
      if (latest && text(latest.startDate) !== "") {
        caption = latest.startDate;
      } else {
        caption = provider === "codex" ? ui.t("Token data unavailable") : say("deviceData");
      }
      metrics.push({
        kind: "tokens",
        title: say("dailyTokens"),
        value,
        caption,
        history: offersHistory(snapshot, descriptor),
      });
    }
    if (metrics.length === 0) {
      metrics.push({ kind: "empty", title: say("collection"), value: "—", caption: say("noUsage") });
    }
    return metrics;
  }

  function tokenStatusMessage(snapshot) {
    return snapshot.providerId === "codex" ? tokenStatusLine(snapshot.tokenUsageStatus) : "";
  }

  function resetCreditDisplay(snapshot, nowSeconds) {
    const credits = sectionValue(snapshot, "credits");
    if (snapshot.providerId !== "codex" || !isRecord(credits)) {
      return null;
    }
    const count = credits.resetAvailable === undefined || credits.resetAvailable === null
      ? 0 : Number(credits.resetAvailable);
    if (!Number.isFinite(count) || count <= 0) {
      return null;
    }
    const observed = credits.resetCreditDetailsObservedAt;
    const expired = isNumber(observed) && nowSeconds - observed > DETAILS_STALE_SECONDS;
    const rows = expired ? [] : list(credits.resetCredits).filter((row) => {
      const status = isRecord(row) ? text(row.status).trim().toLowerCase() : "x";
      return status === "" || status === "available";
    });
    let expiry = null;
    for (const row of rows) {
      const at = row.expiresAt;
      if (isNumber(at) && at > 0 && at > nowSeconds && at <= LATEST_TIME_SECONDS &&
        (expiry === null || at < expiry)) {
        expiry = at;
      }
    }
    const neverExpires = rows.length === count && rows.every((row) => row.neverExpires === true);
    const detailStatus = text(credits.resetCreditDetailsStatus);
    const knownOnly = detailStatus === "cached" || detailStatus === "partial" || rows.length < count;
    let caption;
    if (expiry === null) {
      caption = neverExpires ? say("noExpiry") : say("expiryUnknown");
    } else {
      const date = shortDate(expiry, nowSeconds);
      caption = (knownOnly ? say("nearestKnown") : count === 1 ? say("expires") : say("nearest")) + date;
    }
    return {
      count: chinese() ? "共 " + count + " 次" : count + " total",
      caption,
      soon: expiry !== null && expiry >= nowSeconds && expiry <= nowSeconds + EXPIRY_SOON_SECONDS,
    };
  }

  function cardView(snapshot, descriptor, nowSeconds) {
    const metrics = cardMetrics(snapshot, descriptor, nowSeconds).slice(0, 3);
    return {
      providerId: text(snapshot.providerId),
      instanceId: text(snapshot.instanceId),
      name: text(snapshot.displayName),
      account: accountLines(snapshot),
      status: snapshotStatus(snapshot),
      metrics,
      tokenStatus: tokenStatusMessage(snapshot),
      resetCredit: resetCreditDisplay(snapshot, nowSeconds),
      warnings: list(snapshot.warnings).map((w) => (typeof w === "string" ? w : JSON.stringify(w))),
    };
  }

  function footerTime(snapshots) {
    let newest = 0;
    for (const snapshot of snapshots) {
      if (isRecord(snapshot) && isNumber(snapshot.collectedAt) && snapshot.collectedAt > newest) {
        newest = snapshot.collectedAt;
      }
    }
    if (newest <= 0) {
      return "";
    }
    return ui.t("Updated") + " " + new Date(newest * 1000).toLocaleTimeString(ui.locale(), {
      hour: "numeric",
      minute: "2-digit",
      second: "2-digit",
    });
  }

  // ---- model: the tray indicator -------------------------------------------------------------

  function quotaWindowLabel(quota) {
    const minutes = quota.durationMinutes;
    if (isNumber(minutes) && minutes >= 10080) {
      return "W";
    }
    if (isNumber(minutes) && minutes >= 60) {
      return Math.round(minutes / 60) + "h";
    }
    if (isNumber(minutes) && minutes > 0) {
      return Math.round(minutes) + "m";
    }
    return quota.role === "secondary" ? "W" : "5h";
  }

  function indicatorRemaining(quota) {
    let value;
    if (quota.remainingPercent !== undefined && quota.remainingPercent !== null) {
      value = quota.remainingPercent;
    } else if (typeof quota.usedPercent === "number") {
      value = 100 - quota.usedPercent;
    } else {
      return null;
    }
    return isNumber(value) ? wholePercent(value) : null;
  }

  function quotaIndicatorGroups(snapshots, ids) {
    const prefix = ids.length > 1;
    const groups = [];
    for (const snapshot of selected(snapshots, ids)) {
      if (quotaIsCached(snapshot)) {
        continue;
      }
      const values = [];
      for (const quota of quotaWindows(snapshot)) {
        const remaining = indicatorRemaining(quota);
        if (remaining === null) {
          continue;
        }
        values.push({
          providerId: snapshot.providerId,
          providerName: text(snapshot.displayName),
          providerShortName: providerEntry(snapshot.providerId).short,
          showsProviderPrefix: prefix,
          quota,
          remaining,
          windowLabel: quotaWindowLabel(quota),
        });
      }
      if (values.length > 0) {
        groups.push(values);
      }
    }
    return groups;
  }

  function lowest(values) {
    return values.reduce((best, value) => (value.remaining < best.remaining ? value : best));
  }

  function quotaIndicatorFrames(groups, rotate) {
    if (rotate) {
      return groups.flat().map((value) => [value]);
    }
    return groups.map((group) => [lowest(group)]);
  }

  function indicatorTooltip(groups) {
    const lines = ["Quenfold"];
    for (const value of groups.flat()) {
      lines.push(value.providerName + " · " + value.windowLabel + " · " + value.remaining + "%");
    }
    return lines.join("\n");
  }

  function prefixOf(value) {
    return value.showsProviderPrefix ? value.providerShortName + "·" : "";
  }

  function compactQuotaLabel(value) {
    return prefixOf(value) + value.windowLabel + " " + value.remaining + "%";
  }

  // ---- view: DOM from view data; outside text only ever as text ------------------------------

  function byId(id) {
    return document.getElementById(id);
  }

  function metricElement(metric) {
    const body = [
      el("span", { class: "metric-title" }, metric.title),
      el("span", { class: "metric-value", style: metric.color ? "color: " + metric.color : null }, metric.value),
      el("span", { class: "metric-caption" }, metric.caption),
    ];
    if (metric.history) {
      return el("button", { class: "metric history", type: "button", "data-history": "" }, ...body,
        el("span", { class: "history-mark", "aria-hidden": "true" }, "›"));
    }
    return el("div", { class: "metric" }, ...body);
  }

  function cardElement(card) {
    const pill = el("span", { class: "status-pill" + (card.status.degraded ? " degraded" : "") },
      el("span", { class: "pill-dot", "aria-hidden": "true" }), card.status.label);
    const header = el("div", { class: "card-header" },
      providerLogo(card.providerId, "card-logo", 36),
      el("div", { class: "card-identity" },
        el("span", { class: "card-name" }, card.name),
        el("span", { class: "card-account", title: card.account.title }, card.account.title),
        card.account.meta !== "" ? el("span", { class: "card-meta" }, card.account.meta) : null),
      pill);
    const metrics = el("div", { class: "metrics", style: "grid-template-columns: repeat(" +
      Math.max(1, card.metrics.length) + ", minmax(0, 1fr))" }, ...card.metrics.map(metricElement));
    const article = el("article", {
      class: "agent-card" + (card.resetCredit ? " with-reset" : ""),
      "data-provider": card.providerId,
    }, header, metrics);
    if (card.tokenStatus !== "") {
      article.append(el("p", { class: "token-status" }, card.tokenStatus));
    }
    if (card.resetCredit) {
      article.append(el("div", { class: "reset-credit" },
        el("span", { class: "reset-label" }, say("usageReset"), " ",
          el("strong", { class: "reset-count" }, card.resetCredit.count)),
        el("span", { class: "reset-expiry" + (card.resetCredit.soon ? " soon" : "") }, card.resetCredit.caption)));
    }
    if (card.warnings.length > 0) {
      article.append(el("details", { class: "warnings" },
        el("summary", {}, say("failed")),
        el("pre", { class: "warning-text" }, card.warnings.join("\n"))));
    }
    return article;
  }

  function showCards(cards, handlers) {
    const area = byId("usage-content");
    const container = byId("agent-cards");
    const elements = cards.map((card) => {
      const element = cardElement(card);
      const history = element.querySelector("[data-history]");
      if (history) {
        history.addEventListener("click", () => handlers.history(card));
      }
      const details = element.querySelector("details");
      if (details) {
        details.addEventListener("toggle", handlers.resized);
      }
      return element;
    });
    container.replaceChildren(...elements);
    area.hidden = cards.length === 0;
    byId("empty-state").hidden = cards.length > 0;
    area.classList.remove("scrolling");
    area.style.maxHeight = "";
    if (elements.length > 2) {
      const gap = parseFloat(getComputedStyle(container).rowGap) || 10;
      const first = elements[0].getBoundingClientRect().height;
      const second = elements[1].getBoundingClientRect().height;
      area.classList.add("scrolling");
      area.style.maxHeight = Math.ceil(first + second + gap) + "px";
    }
  }

  function showSummary(count, degraded) {
    byId("agent-count").textContent = count + " " + say("agents");
    byId("agent-summary").classList.toggle("degraded", degraded);
  }

  function showEmpty(message, options) {
    byId("empty-message").textContent = message;
    const empty = byId("empty-state");
    if (options.error) {
      empty.classList.add("error");
    }
    empty.classList.toggle("loading", options.loading);
  }

  function showRefreshing(on) {
    const button = byId("refresh");
    button.disabled = on;
    button.classList.toggle("busy", on);
  }

  // A condensed bold face where Segoe UI is missing (fonts-dejavu-extra on Debian), so "28%" keeps
  // nearly its full size; a line still wider than the square is drawn smaller rather than cut.
  const BADGE_FONT_FAMILY = '"Segoe UI", "DejaVu Sans Condensed", sans-serif';
  const BADGE_TEXT_WIDTH = 56;
  const BADGE_SMALLEST_SIZE = 8;

  function drawBadgeLine(context, label, weight, size, y) {
    let px = size;
    context.font = weight + " " + px + "px " + BADGE_FONT_FAMILY;
    while (px > BADGE_SMALLEST_SIZE && context.measureText(label).width > BADGE_TEXT_WIDTH) {
      px -= 0.5;
      context.font = weight + " " + px + "px " + BADGE_FONT_FAMILY;
    }
    context.fillText(label, 32, y);
  }

  function renderQuotaBadge(value) {
    const canvas = document.createElement("canvas");
    canvas.width = 64;
    canvas.height = 64;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) {
      return null;
    }
    context.clearRect(0, 0, 64, 64);
    context.beginPath();
    if (typeof context.roundRect === "function") {
      context.roundRect(2, 2, 60, 60, 15);
    } else {
      context.moveTo(17, 2);
      context.arcTo(62, 2, 62, 62, 15);
      context.arcTo(62, 62, 2, 62, 15);
      context.arcTo(2, 62, 2, 2, 15);
      context.arcTo(2, 2, 62, 2, 15);
      context.closePath();
    }
    context.fillStyle = usageColor(value.remaining, value.quota.role);
    context.fill();
    context.fillStyle = "white";
    context.textAlign = "center";
    context.textBaseline = "middle";
    const prefix = prefixOf(value);
    drawBadgeLine(context, prefix + value.windowLabel, "700", prefix !== "" ? 12 : 14, 17);
    drawBadgeLine(context, value.remaining + "%", "750", value.remaining === 100 ? 22 : 28, 43);
    return { rgba: Array.from(context.getImageData(0, 0, 64, 64).data), width: 64, height: 64 };
  }

  // ---- controller: invokes, timers, the page state -------------------------------------------

  const state = {
    descriptors: [],
    snapshots: [],
    refreshing: false,
    refreshed: false,
    platform: null,
    lastMeasuredHeight: 0,
    resizeFrame: null,
    quotaRotationIndex: 0,
    errorLook: false,
    clientVersion: "dev",
  };

  const { hasBridge, invoke, engine, storedIds, flagOn, storeProviderDefaults } = window.QuenfoldPage;

  function fireAndForget(command, args) {
    invoke(command, args).catch(() => {});
  }

  // The panel and the indicator read their provider lists de-duplicated, without empty ids.
  function storedProviders(key) {
    return storedIds(key, true);
  }

  function nowSeconds() {
    return Date.now() / 1000;
  }

  function resizeTrayToContent() {
    if (!hasBridge()) {
      return;
    }
    if (state.resizeFrame !== null) {
      window.cancelAnimationFrame(state.resizeFrame);
    }
    state.resizeFrame = window.requestAnimationFrame(() => {
      state.resizeFrame = null;
      const height = Math.ceil(byId("popover").getBoundingClientRect().height);
      if (height === 0 || Math.abs(height - state.lastMeasuredHeight) < 1) {
        return;
      }
      state.lastMeasuredHeight = height;
      fireAndForget("resize_tray_panel", { height });
    });
  }

  function render() {
    const panelIds = storedProviders("panelProviders");
    const visible = selected(state.snapshots, panelIds);
    const now = nowSeconds();
    const cards = visible.map((snapshot) => cardView(snapshot,
      state.descriptors.find((d) => isRecord(d) && d.id === snapshot.providerId), now));
    showSummary(cards.length, cards.some((card) => card.status.degraded));
    showCards(cards, {
      history: (card) => fireAndForget("show_token_history", {
        providerId: card.providerId,
        instanceId: card.instanceId,
      }),
      resized: resizeTrayToContent,
    });
    if (cards.length === 0) {
      const known = state.descriptors.some((d) => isRecord(d) && panelIds.includes(d.id));
      showEmpty(known ? say("temporarilyUnavailable") : say("chooseAgents"), { loading: false });
    }
    resizeTrayToContent();
  }

  function indicatorFrames() {
    const groups = quotaIndicatorGroups(state.snapshots, storedProviders("quotaIndicatorProviders"));
    return { groups, frames: quotaIndicatorFrames(groups, flagOn("rotateQuotaBadge")) };
  }

  function updateNativeTray() {
    if (!hasBridge()) {
      return;
    }
    const { groups, frames } = indicatorFrames();
    const current = frames.length > 0 ? lowest(frames[state.quotaRotationIndex % frames.length]) : null;
    const on = flagOn("showQuotaBadge");
    const platform = state.platform || {};
    let badge = null;
    if (platform.trayIconBadge === true && on && current) {
      badge = renderQuotaBadge(current);
    }
    const title = platform.trayTitleIndicator === true && on && current ? compactQuotaLabel(current) : null;
    fireAndForget("update_tray_indicator", { tooltip: indicatorTooltip(groups), badge, title });
  }

  function rotate() {
    const { frames } = indicatorFrames();
    if (frames.length <= 1) {
      return;
    }
    state.quotaRotationIndex = (state.quotaRotationIndex + 1) % frames.length;
    updateNativeTray();
  }

  async function refresh(options) {
    if (state.refreshing) {
      return;
    }
    const preferCache = Boolean(options && options.preferCache);
    const force = Boolean(options && options.force);
    state.refreshing = true;
    showRefreshing(true);
    try {
      const listed = await engine("providers.list", null);
      state.descriptors = isRecord(listed) ? list(listed.providers) : [];
      storeProviderDefaults(state.descriptors);
      const ids = unique(storedProviders("panelProviders").concat(storedProviders("quotaIndicatorProviders")));
      let snapshots = [];
      if (ids.length > 0) {
        const reply = await engine(preferCache ? "snapshots.read" : "snapshots.refresh", {
          providerIds: ids,
          instanceId: "default",
          force,
        });
        snapshots = isRecord(reply) ? list(reply.snapshots) : [];
      }
      state.snapshots = snapshots;
      render();
      state.quotaRotationIndex = 0;
      updateNativeTray();
      byId("last-updated").textContent = footerTime(snapshots);
    } catch (error) {
      state.snapshots = [];
      render();
      state.quotaRotationIndex = 0;
      updateNativeTray();
      state.errorLook = true;
      showEmpty(errorText(error), { error: true, loading: false });
    } finally {
      state.refreshing = false;
      state.refreshed = true;
      showRefreshing(false);
    }
  }

  async function initialize() {
    try {
      state.platform = await invoke("platform_capabilities");
      try {
        const info = await invoke("desktop_app_info");
        if (isRecord(info) && text(info.version) !== "") {
          state.clientVersion = info.version;
        }
      } catch (error) {
        // Introduced as "dev".
      }
      const platformName = isRecord(state.platform) ? text(state.platform.displayName) : "";
      await engine("initialize", {
        protocolVersion: 1,
        clientName: "Quenfold " + platformName + " Tray",
        clientVersion: state.clientVersion,
      });
    } catch (error) {
      state.errorLook = true;
      showEmpty(errorText(error), { error: true, loading: false });
      return;
    }
    await refresh({ preferCache: true });
  }

  function refreshPeriodSeconds() {
    const raw = window.localStorage.getItem("refreshInterval");
    const stored = raw === null || raw.trim() === "" ? NaN : Number(raw);
    return Number.isFinite(stored) ? Math.max(30, stored) : 30;
  }

  function start() {
    const period = refreshPeriodSeconds();
    byId("refresh").addEventListener("click", () => refresh({ force: true }));
    byId("open-settings").addEventListener("click", () => fireAndForget("show_settings", {}));
    byId("quit").addEventListener("click", () => fireAndForget("quit_app", {}));
    window.addEventListener("focus", () => refresh({ preferCache: true }));
    window.addEventListener("quenfold-preferences", () => {
      ui.applyLanguage(document);
      refresh({ preferCache: true });
    });
    window.addEventListener("storage", (event) => {
      if (["panelProviders", "quotaIndicatorProviders", "appLanguage"].includes(event.key)) {
        refresh({ preferCache: true });
      } else if (event.key === "showQuotaBadge" || event.key === "rotateQuotaBadge") {
        state.quotaRotationIndex = 0;
        updateNativeTray();
      }
    });
    if (typeof window.ResizeObserver === "function") {
      new ResizeObserver(resizeTrayToContent).observe(byId("popover"));
    }
    initialize();
    window.setInterval(() => refresh({}), period * 1000);
    window.setInterval(rotate, ROTATION_MS);
  }

  start();
})();
