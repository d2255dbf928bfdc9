"use strict";

// The hidden main window: the application's periodic scheduler. It introduces the pages to the
// engine, refreshes every provider's snapshot on a timer, hands each reply to basic collection,
// watches Codex threads for long or failed tasks to notify about, and asks for the connector's
// version check. Nobody sees its status view; it only mirrors what the last cycle found.
(function () {
  // Marks that the page's own script has run.
  document.documentElement.dataset.page = "main";

  // ---- model: plain data in, plain data out --------------------------------------------------

  const CANCELLED = ["interrupted", "cancelled", "canceled", "user_interrupted", "user_cancelled",
    "user_canceled"];
  const FAILED = ["failed", "error", "errored", "aborted"];
  const REMEMBERED_LIMIT = 200;

  const { isRecord, text, errorText, invoke, engine, log, storedIds, tokenStatusLine } = window.QuenfoldPage;

  function trimmed(value) {
    return text(value).trim();
  }

  function refreshPeriod(stored) {
    const seconds = Number(stored);
    if (stored === null || stored.trim() === "" || !Number.isFinite(seconds) || seconds <= 0) {
      return 30;
    }
    return seconds === 15 ? 30 : seconds;
  }

  function taskReference(id) {
    if (id === undefined || id === null || id === "") {
      return "unknown";
    }
    const full = String(id);
    return full.length > 8 ? full.slice(-8) : full;
  }

  function lastSegment(path) {
    const parts = String(path).replace(/\\/g, "/").split("/").filter((part) => part !== "");
    return parts.length > 0 ? parts[parts.length - 1] : "";
  }

  function agentPathName(thread) {
    const sub = isRecord(thread.source) ? thread.source.subAgent || thread.source.subagent : null;
    const spawn = isRecord(sub) ? sub.threadSpawn || sub.thread_spawn : null;
    const candidates = [thread.agentPath, thread.agent_path];
    if (isRecord(sub)) {
      candidates.push(sub.agentPath, sub.agent_path);
    }
    if (isRecord(spawn)) {
      candidates.push(spawn.agentPath, spawn.agent_path);
    }
    const path = candidates.map(trimmed).find((candidate) => candidate !== "");
    if (!path) {
      return "";
    }
    const segment = path.split("/").filter((part) => part.trim() !== "").pop() || "";
    const words = segment.replace(/[_-]/g, " ").replace(/\s+/g, " ").trim();
    return words ? words.charAt(0).toUpperCase() + words.slice(1) : "";
  }

  function codexTaskName(thread, fallback) {
    const item = isRecord(thread) ? thread : {};
    const preview = Array.from(trimmed(item.preview)).slice(0, 80).join("");
    const choices = [
      trimmed(item.name),
      agentPathName(item),
      preview,
      trimmed(item.agentRole) || trimmed(item.agent_role),
      trimmed(item.agentNickname) || trimmed(item.agent_nickname),
    ];
    return choices.find((choice) => choice !== "") || fallback || "Codex task";
  }

  function durationText(seconds) {
    const total = Math.max(0, Math.round(seconds));
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    const rest = total % 60;
    if (hours > 0) {
      return hours + "h " + minutes + "m " + rest + "s";
    }
    if (minutes > 0) {
      return minutes + "m " + rest + "s";
    }
    return rest + "s";
  }

  function timeText(date) {
    return date.toLocaleString();
  }

  function failureText(task) {
    let summary = "Summary";
    if (task.workspace) {
      summary += "\nWorkspace: " + task.workspace;
    }
    summary += "\nFailed: " + task.time + "\nReason: " + task.reason;
    return ["❌ Codex task failed", "Task\n" + task.name, summary, "Thread\n" + task.id].join("\n\n");
  }

  function completionText(task) {
    let summary = "Summary\nDuration: " + task.duration;
    if (task.workspace) {
      summary += "\nWorkspace: " + task.workspace;
    }
    summary += "\nCompleted: " + task.time;
    return [
      "✅ Codex task completed",
      "Task\n" + task.name,
      summary,
      "Rule\nLong task threshold: ≥ " + task.thresholdMinutes + "m",
      "Thread\n" + task.id,
    ].join("\n\n");
  }

  function displaySnapshot(snapshots, panelProviders) {
    for (const id of panelProviders) {
      const found = snapshots.find((snapshot) => isRecord(snapshot) && snapshot.providerId === id);
      if (found) {
        return found;
      }
    }
    return snapshots.find((s) => isRecord(s) && s.providerId === "codex") || snapshots[0] || null;
  }

  function tokenStatusText(snapshot) {
    return snapshot.providerId === "codex" ? tokenStatusLine(snapshot.tokenUsageStatus) : "";
  }

  function windowTitle(role, minutes) {
    if (!minutes) {
      return role === "primary" ? "Primary window" : "Secondary window";
    }
    if (minutes >= 10080) {
      return "Weekly window";
    }
    if (minutes >= 60) {
      return Math.round(minutes / 60) + " hour window";
    }
    return minutes + " minute window";
  }

  function resetText(resetsAt, now) {
    if (!resetsAt) {
      return "Reset time unavailable";
    }
    const date = new Date(resetsAt * 1000);
    const options = { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };
    if (date.getFullYear() !== now.getFullYear()) {
      options.year = "numeric";
    }
    return "Resets " + date.toLocaleString(undefined, options);
  }

  function quotaView(snapshot, role, now) {
    const quotas = isRecord(snapshot.quotas) && Array.isArray(snapshot.quotas.value)
      ? snapshot.quotas.value : [];
    const quota = quotas.find((q) => isRecord(q) && q.role === role);
    if (!quota) {
      return { title: windowTitle(role, 0), value: "—", width: 0, reset: resetText(0, now) };
    }
    let used = 0;
    if (typeof quota.usedPercent === "number") {
      used = quota.usedPercent;
    } else if (typeof quota.remainingPercent === "number") {
      used = 100 - quota.remainingPercent;
    }
    const remaining = Math.min(100, Math.max(0, 100 - Math.round(used)));
    return {
      title: windowTitle(role, quota.durationMinutes),
      value: remaining + "%",
      width: remaining,
      reset: resetText(quota.resetsAt, now),
    };
  }

  function accountLines(snapshot) {
    const account = isRecord(snapshot.account) && isRecord(snapshot.account.value)
      ? snapshot.account.value : {};
    const name = text(snapshot.displayName) || "Agent";
    return {
      plan: (text(account.planType) || text(account.accountType) || name).toUpperCase(),
      email: text(account.email) || name + " account",
    };
  }

  function grouped(value) {
    return typeof value === "number" && Number.isFinite(value) ? value.toLocaleString() : "—";
  }

  function tokenView(snapshot) {
    const usage = isRecord(snapshot.tokenUsage) && isRecord(snapshot.tokenUsage.value)
      ? snapshot.tokenUsage.value : {};
    const daily = Array.isArray(usage.daily) ? usage.daily.filter(isRecord) : [];
    const dated = daily.filter((bucket) => bucket.startDate);
    let latest = null;
    for (const bucket of dated) {
      if (!latest || String(bucket.startDate) > String(latest.startDate)) {
        latest = bucket;
      }
    }
    const counted = dated.filter((b) => typeof b.tokens === "number").slice(-30);
    const largest = Math.max(1, ...counted.map((b) => b.tokens));
    return {
      latestTokens: latest ? grouped(latest.tokens) : "—",
      latestDate: latest ? String(latest.startDate) : "No usage bucket loaded.",
      lifetime: grouped(usage.lifetime),
      bars: counted.map((b) => ({
        height: Math.max(3, (b.tokens / largest) * 100),
        label: b.startDate + ": " + grouped(b.tokens),
      })),
    };
  }

  // ---- view: writes text and attributes only -------------------------------------------------

  const byId = (id) => document.getElementById(id);

  function setEngineStatus(kind, label) {
    byId("engine-dot").className = "dot" + (kind ? " " + kind : "");
    byId("engine-label").textContent = label;
  }

  function showError(message) {
    const box = byId("error-text");
    box.textContent = message;
    box.hidden = false;
  }

  function hideError() {
    byId("error-text").hidden = true;
  }

  function showFacts(reply) {
    const facts = isRecord(reply) ? reply : {};
    const shown = (value) => (value === undefined || value === null || value === "" ? "—" : String(value));
    byId("fact-protocol").textContent = shown(facts.protocolVersion);
    byId("fact-engine").textContent = shown(facts.engineVersion);
    byId("fact-platform").textContent = shown(facts.platform) + " / " + shown(facts.architecture);
  }

  function showWindow(id, view) {
    const box = byId(id);
    box.querySelector(".window-title").textContent = view.title;
    box.querySelector(".window-value").textContent = view.value;
    box.querySelector(".bar-fill").style.width = view.width + "%";
    box.querySelector(".window-reset").textContent = view.reset;
  }

  function showSnapshot(snapshot) {
    const now = new Date();
    const status = tokenStatusText(snapshot);
    if (status) {
      showError(status);
    }
    showWindow("window-primary", quotaView(snapshot, "primary", now));
    showWindow("window-secondary", quotaView(snapshot, "secondary", now));
    const account = accountLines(snapshot);
    byId("account-plan").textContent = account.plan;
    byId("account-email").textContent = account.email;
    const tokens = tokenView(snapshot);
    byId("latest-tokens").textContent = tokens.latestTokens;
    byId("latest-date").textContent = tokens.latestDate;
    byId("lifetime-tokens").textContent = tokens.lifetime;
    byId("updated").textContent = snapshot.collectedAt
      ? "Updated " + new Date(snapshot.collectedAt * 1000).toLocaleTimeString() : "";
    const chart = byId("daily-chart");
    chart.replaceChildren(...tokens.bars.map((bar) => {
      const element = document.createElement("span");
      element.style.height = bar.height + "%";
      element.title = bar.label;
      return element;
    }));
    chart.hidden = tokens.bars.length === 0;
    byId("daily-empty").hidden = tokens.bars.length > 0;
  }

  // ---- controller: invokes, timers, the page state -------------------------------------------

  const state = {
    timer: null,
    refreshing: false,
    intervalSeconds: 30,
    activeTasks: new Map(),
    notifiedTasks: new Set(),
    notificationMonitorMode: null,
    platform: "desktop",
  };

  function masked(message, settings) {
    return window.QuenfoldNotificationSettings.masked(message, settings);
  }

  function savedNotifications() {
    return window.QuenfoldNotificationSettings.savedNotifications(invoke);
  }

  async function sendNotification(message) {
    const { settings } = await savedNotifications();
    if (!settings.webhookUrl) {
      throw "Webhook URL is empty.";
    }
    await engine("notifications.send", {
      webhookUrl: settings.webhookUrl,
      signatureVerificationEnabled: settings.signatureVerificationEnabled,
      signingSecret: settings.signingSecret,
      text: message,
    });
  }

  function rememberNotifiedTask(id) {
    state.notifiedTasks.add(id);
    if (state.notifiedTasks.size > REMEMBERED_LIMIT) {
      state.notifiedTasks.delete(state.notifiedTasks.values().next().value);
    }
  }

  function turnsOf(thread) {
    return isRecord(thread) && Array.isArray(thread.turns) ? thread.turns.filter(isRecord) : [];
  }

  async function trackTask(item) {
    let startedAt = Date.now();
    let turn = null;
    let source = "local_clock";
    try {
      const detail = await engine("threads.read", { threadId: item.id, includeTurns: true });
      const turns = turnsOf(isRecord(detail) ? detail.thread : null);
      const running = turns.filter((t) => t.status === "inProgress");
      turn = running.length > 0 ? running[running.length - 1] : turns[turns.length - 1] || null;
      if (turn && typeof turn.startedAt === "number" && turn.startedAt !== 0) {
        startedAt = turn.startedAt * 1000;
        source = "engine";
      }
    } catch (error) {
      // Timed from now instead.
    }
    state.activeTasks.set(item.id, {
      id: item.id,
      turnId: turn ? turn.id : undefined,
      name: codexTaskName(item),
      cwd: item.cwd,
      startedAt,
    });
    log("INFO", "notification", "Active Codex task detected", {
      taskRef: taskReference(item.id),
      startSource: source,
    });
  }

  async function finishTask(task, settings) {
    const taskRef = taskReference(task.id);
    let turn = null;
    let name = task.name;
    let cwd = task.cwd;
    try {
      const detail = await engine("threads.read", { threadId: task.id, includeTurns: true });
      const thread = isRecord(detail) && isRecord(detail.thread) ? detail.thread : {};
      const turns = turnsOf(thread);
      turn = (task.turnId !== undefined && turns.find((t) => t.id === task.turnId)) ||
        turns[turns.length - 1] || null;
      name = codexTaskName(thread, task.name);
      cwd = trimmed(thread.cwd) ? thread.cwd : task.cwd;
    } catch (error) {
      turn = null;
    }
    const status = turn && turn.status !== undefined && turn.status !== null
      ? String(turn.status).trim().toLowerCase() : "";
    if (CANCELLED.includes(status)) {
      log("INFO", "notification", "Cancelled Codex task will not notify", { taskRef, status });
      return;
    }
    const workspace = typeof cwd === "string" && cwd !== "" ? lastSegment(cwd) : "";
    if (FAILED.includes(status)) {
      const reason = status.replace(/_/g, " ") || "unknown";
      log("INFO", "notification", "Sending failed-task notification", { taskRef, status: reason });
      const ended = turn && typeof turn.completedAt === "number" && turn.completedAt
        ? new Date(turn.completedAt * 1000) : new Date();
      await sendNotification(failureText({
        name, workspace, reason, id: String(task.id), time: timeText(ended),
      }));
      rememberNotifiedTask(task.id);
      log("INFO", "notification", "Failed-task notification sent", { taskRef });
      return;
    }
    const now = Date.now();
    const seconds = Math.max(0, (now - task.startedAt) / 1000);
    const thresholdMinutes = settings.thresholdMinutes;
    const fields = { taskRef, durationSeconds: Math.round(seconds), thresholdMinutes };
    if (seconds < thresholdMinutes * 60) {
      log("INFO", "notification", "Completed task was below notification threshold", fields);
      return;
    }
    log("INFO", "notification", "Sending long-task completion notification", fields);
    await sendNotification(completionText({
      name,
      workspace,
      thresholdMinutes,
      id: String(task.id),
      duration: durationText(seconds),
      time: timeText(new Date(now)),
    }));
    rememberNotifiedTask(task.id);
    log("INFO", "notification", "Long-task completion notification sent", { taskRef });
  }

  async function monitorTasks() {
    const { settings } = await savedNotifications();
    let mode = "enabled";
    if (!settings.enabled) {
      mode = "disabled";
    } else if (!settings.webhookUrl) {
      mode = "missing_webhook";
    }
    if (mode !== state.notificationMonitorMode) {
      state.notificationMonitorMode = mode;
      const fields = { reason: mode, thresholdMinutes: settings.thresholdMinutes };
      if (mode === "enabled") {
        log("INFO", "notification", "Long-task notification monitor enabled", fields);
      } else {
        log("WARN", "notification", "Long-task notification monitor inactive", fields);
      }
    }
    if (mode !== "enabled") {
      return;
    }
    try {
      const list = await engine("threads.list", { limit: 50 });
      const items = isRecord(list) && Array.isArray(list.data) ? list.data : [];
      const running = new Set();
      for (const item of items) {
        if (!isRecord(item) || !isRecord(item.status) || item.status.type !== "active") {
          continue;
        }
        running.add(item.id);
        if (!state.activeTasks.has(item.id)) {
          await trackTask(item);
        }
      }
      for (const task of Array.from(state.activeTasks.values())) {
        if (running.has(task.id)) {
          continue;
        }
        state.activeTasks.delete(task.id);
        if (!state.notifiedTasks.has(task.id)) {
          await finishTask(task, settings);
        }
      }
    } catch (error) {
      const message = masked(errorText(error), settings);
      log("ERROR", "notification", "Task monitor cycle failed", { error: message });
      console.warn("Task monitor:", message);
    }
  }

  async function monitorConnectorVersion() {
    if (state.platform !== "linux") {
      return;
    }
    try {
      await invoke("integration_refresh_enhanced_version", { force: false });
    } catch (error) {
      const message = errorText(error);
      log("WARN", "collection", "Connector version monitor failed", { error: message });
      console.warn("Connector version monitor:", message);
    }
  }

  function reportBasic(reply) {
    invoke("integration_report_basic", { usage: reply }).catch((error) => {
      const message = errorText(error);
      log("ERROR", "collection", "Basic collection report failed", { error: message });
      console.warn("Basic collection:", message);
    });
  }

  async function refresh(options) {
    if (state.refreshing) {
      return;
    }
    state.refreshing = true;
    try {
      hideError();
      let reply;
      try {
        const useCache = Boolean(options && options.useCache);
        reply = await engine(useCache ? "snapshots.read" : "snapshots.refresh", {
          providerIds: [],
          instanceId: "default",
          force: false,
        });
        const snapshots = isRecord(reply) && Array.isArray(reply.snapshots) ? reply.snapshots : [];
        const shown = displaySnapshot(snapshots, storedIds("panelProviders", false));
        if (shown) {
          showSnapshot(shown);
        }
        reportBasic(reply);
        setEngineStatus("ready", "Engine connected");
      } catch (error) {
        const message = errorText(error);
        log("ERROR", "engine", "Agent data refresh failed", { error: message });
        showError(message);
        setEngineStatus("error", "Agent data unavailable");
        return;
      }
      await monitorTasks();
      await monitorConnectorVersion();
    } finally {
      state.refreshing = false;
    }
  }

  async function initialize() {
    try {
      const capabilities = await invoke("platform_capabilities");
      if (isRecord(capabilities) && typeof capabilities.platform === "string") {
        state.platform = capabilities.platform;
      }
    } catch (error) {
      // Stays "desktop": no connector checks.
    }
    let clientVersion = "dev";
    try {
      const info = await invoke("desktop_app_info");
      if (isRecord(info) && text(info.version) !== "") {
        clientVersion = info.version;
      }
    } catch (error) {
      // Introduced as "dev".
    }
    let introduction;
    try {
      introduction = await engine("initialize", {
        protocolVersion: 1,
        clientName: "Quenfold Desktop",
        clientVersion,
      });
    } catch (error) {
      showError(errorText(error));
      setEngineStatus("error", "Engine failed");
      return;
    }
    showFacts(introduction);
    setEngineStatus("ready", "Engine ready");
    await refresh({ useCache: true });
  }

  function scriptName(file) {
    const name = String(file || "").split(/[\\/]/).pop();
    return name || "unknown";
  }

  function start() {
    const stored = window.localStorage.getItem("refreshInterval");
    state.intervalSeconds = refreshPeriod(stored);
    if (stored !== null && Number(stored) === 15) {
      window.localStorage.setItem("refreshInterval", "30");
    }
    window.addEventListener("error", (event) => {
      const message = event.error && typeof event.error.message === "string"
        ? event.error.message : event.message;
      log("ERROR", "ui", "Unhandled window error", {
        error: message || "unknown",
        source: scriptName(event.filename),
        line: event.lineno || 0,
      });
    });
    window.addEventListener("unhandledrejection", (event) => {
      const reason = event.reason;
      log("ERROR", "ui", "Unhandled promise rejection", {
        error: reason === undefined || reason === null ? "unknown" : errorText(reason),
      });
    });
    state.timer = window.setInterval(() => {
      refresh();
    }, state.intervalSeconds * 1000);
    log("INFO", "ui", "Desktop web interface initialized", {});
    initialize();
  }

  start();
})();
