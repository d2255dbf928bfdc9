"use strict";

// The Agents section of the settings window: the tray quota indicator card, the agent list with
// its panel and tray switches and its drag order, and Claude Code's quota collection bar. The
// choices live in the shared preference store, where the tray page reads them. Registers itself
// for settings.js, which calls it at the frame's fixed points.
(function () {
  const ui = window.QuenfoldUI;
  const sections = (window.QuenfoldSettingsSections = window.QuenfoldSettingsSections || {});
  const { isRecord, errorText, chinese, pick, el, providerLogo, invoke, engine, confirm } = window.QuenfoldPage;
  const { storedIds, storeIds, flagOn, storeProviderDefaults } = window.QuenfoldPage;

  // ---- model: plain data in, plain data out --------------------------------------------------

  const COLLECTION_IDS = ["codex", "claude_code", "workbuddy"];

  function hasQuotas(provider) {
    return Array.isArray(provider.capabilities) && provider.capabilities.includes("usage.quotas");
  }

  // Rows: the stored order first, then the rest in reply order.
  function orderedProviders(providers, order) {
    const byId = new Map(providers.map((provider) => [provider.id, provider]));
    const rows = [];
    for (const id of order) {
      if (byId.has(id)) {
        rows.push(byId.get(id));
        byId.delete(id);
      }
    }
    return rows.concat(providers.filter((provider) => byId.has(provider.id)));
  }

  // How many selected indicator ids belong to an available provider that reports quotas.
  function selectedQuotaCount(providers, selected) {
    return providers.filter((p) => p.available && hasQuotas(p) && selected.includes(p.id)).length;
  }

  function traySwitch(provider, selected, indicatorOn, count) {
    if (!provider.available) {
      return { checked: false, disabled: true };
    }
    const quotas = hasQuotas(provider);
    const checked = quotas && selected.includes(provider.id);
    return { checked, disabled: !quotas || !indicatorOn || (checked && count <= 1) };
  }

  // The order after dropping `dragged` before or after `target`; null when nothing changes.
  function reordered(ids, dragged, target, after) {
    if (dragged === target || !ids.includes(dragged) || !ids.includes(target)) {
      return null;
    }
    const rest = ids.filter((id) => id !== dragged);
    const index = rest.indexOf(target) + (after ? 1 : 0);
    rest.splice(index, 0, dragged);
    return rest;
  }

  const CLAUDE_STATES = {
    available: {
      style: "available",
      label: ["Active", "正常"],
      description: ["Claude Code is providing subscription quota data.", "Claude Code 正在提供订阅额度数据。"],
    },
    waiting_for_session: {
      style: "waiting",
      label: ["Waiting for Claude to start once", "等待启动一次 Claude Code"],
      description: [
        "Quenfold is ready. Open or restart a Claude Code session once.",
        "Quenfold 已准备好，请打开或重启一次 Claude Code 会话。",
      ],
    },
    waiting_for_quota: {
      style: "waiting",
      label: ["Waiting for Claude quota data", "等待 Claude 返回额度"],
      description: [
        "The integration is running. Use Claude Code once while Quenfold waits for the first quota response.",
        "接入命令已运行；请使用一次 Claude Code，Quenfold 正在等待首个额度响应。",
      ],
    },
    plan_not_provided: {
      style: "neutral",
      label: ["Current plan does not provide quota", "当前套餐未提供额度"],
      description: [
        "Claude Code ran the integration, but this account did not provide rate limit fields. Token history remains available separately.",
        "Claude Code 已执行接入命令，但当前账号没有提供额度字段；Token 历史仍可独立使用。",
      ],
    },
    path_confirmation_required: {
      style: "attention",
      label: ["Configuration path needs confirmation", "需要确认配置目录"],
      description: [
        "The Claude configuration path could not be selected safely, so no configuration was changed automatically.",
        "无法安全确定 Claude 配置路径，因此没有自动修改配置。",
      ],
    },
    status_line_confirmation_required: {
      style: "attention",
      label: ["Existing status line needs confirmation", "需要确认已有状态栏"],
      description: [
        "Claude Code already has a custom status line. Quenfold will preserve and forward it after confirmation.",
        "Claude Code 已有自定义状态栏；确认后 Quenfold 会保留并继续转发它。",
      ],
    },
    disabled: {
      style: "neutral",
      label: ["Disabled", "已停用"],
      description: [
        "You turned off Claude quota reading. Quenfold will not enable it again automatically.",
        "你已关闭 Claude 额度读取，Quenfold 不会再次自动开启。",
      ],
    },
    error: {
      style: "error",
      label: ["Error", "异常"],
      description: [
        "Quenfold could not read the Claude integration state. No automatic configuration change was made.",
        "Quenfold 无法读取 Claude 接入状态，未执行任何自动配置变更。",
      ],
    },
    ready_to_enable: {
      style: "waiting",
      label: ["Ready to enable automatically", "准备自动启用"],
      description: [
        "Claude quota reading will be configured automatically on first use.",
        "首次使用时将自动配置 Claude 额度读取。",
      ],
    },
  };

  function claudeQuotaPresentation(status) {
    const record = isRecord(status) ? status : {};
    let state = record.quotaState;
    if (typeof state !== "string" || state === "") {
      state = record.installed === true ? "waiting_for_session" : "ready_to_enable";
    }
    if (!Object.prototype.hasOwnProperty.call(CLAUDE_STATES, state)) {
      state = "ready_to_enable";
    }
    const entry = CLAUDE_STATES[state];
    const lines = [pick(entry.description)];
    if (record.settingsPath) {
      lines.push(pick(["Claude configuration", "Claude 配置"]) + ": " + record.settingsPath);
    }
    const candidates = Array.isArray(record.configCandidates) ? record.configCandidates : [];
    if (record.configAmbiguous === true && candidates.length > 1) {
      lines.push(pick(["Detected configuration directories", "检测到的配置目录"]) + ": " + candidates.join(", "));
    }
    if (typeof record.lastCapturedAt === "number" && Number.isFinite(record.lastCapturedAt)) {
      lines.push(
        pick(["Last Claude heartbeat", "最近 Claude 心跳"]) + ": " + new Date(record.lastCapturedAt * 1000).toLocaleString(),
      );
    }
    if (record.lastError) {
      lines.push(pick(["Error", "错误"]) + ": " + record.lastError);
    }
    return { state, style: entry.style, label: pick(entry.label), help: lines.join("\n") };
  }

  function enableQuestion(path) {
    return chinese()
      ? "将使用以下配置启用 Claude 额度采集：\n" + path + "\n\n是否继续？"
      : "Enable Claude quota collection with this configuration?\n" + path;
  }

  function disableQuestion() {
    return pick([
      "After disabling it, Quenfold will not enable Claude quota collection automatically again. Continue?",
      "停用后 Quenfold 不会再次自动启用 Claude 额度采集。是否继续？",
    ]);
  }

  // ---- view: DOM from view data, text only ---------------------------------------------------

  function toggle(attrs) {
    return el(
      "label",
      { class: "toggle" },
      el("input", { type: "checkbox", ...attrs }),
      el("span", { class: "track" }),
    );
  }

  function claudeBar(status) {
    const shown = claudeQuotaPresentation(status);
    const record = isRecord(status) ? status : {};
    const installed = record.installed === true;
    const toggleItem = el("button", {
      type: "button",
      class: "menu-item",
      "data-action": installed ? "uninstall" : "install",
      text: installed
        ? pick(["Disable Claude quota collection", "停用 Claude 额度采集"])
        : pick(["Enable Claude quota collection", "启用 Claude 额度采集"]),
    });
    const copyItem = el("button", {
      type: "button",
      class: "menu-item",
      "data-action": "copy-path",
      disabled: !record.settingsPath,
      text: pick(["Copy Claude configuration file path", "复制 Claude 配置文件路径"]),
    });
    return el(
      "div",
      { class: "claude-bar " + shown.style, title: shown.help, "data-state": shown.state },
      el("span", { class: "claude-dot" }),
      el("span", { class: "claude-label", text: pick(["Quota collection", "额度采集"]) }),
      el("span", { class: "claude-separator", text: "·" }),
      el("span", { class: "claude-state", text: shown.label }),
      el(
        "details",
        { class: "claude-manage" },
        el("summary", { text: pick(["Manage", "管理"]) }),
        el("div", { class: "claude-menu", role: "menu" }, toggleItem, copyItem),
      ),
    );
  }

  function agentRow(provider, selected, panel, indicatorOn, count) {
    const instances = Array.isArray(provider.instances) ? provider.instances : [];
    const detail = instances.length > 0 && instances[0] && instances[0].detail ? String(instances[0].detail) : "";
    const tray = traySwitch(provider, selected, indicatorOn, count);
    const handleLabel = pick(["Drag to reorder", "拖拽调整顺序"]);
    const row = el(
      "div",
      { class: "agent-row" + (provider.available ? "" : " unavailable"), "data-id": provider.id },
      el("span", {
        class: "drag-handle",
        draggable: provider.available ? "true" : "false",
        title: provider.available ? handleLabel : null,
        "aria-label": provider.available ? handleLabel : null,
        text: "☰",
      }),
      providerLogo(provider.id, "agent-logo", 32),
      el(
        "div",
        { class: "agent-identity" },
        el("div", { class: "agent-name", text: provider.displayName || provider.id }),
        provider.available
          ? el("div", { class: "agent-detail", text: detail || pick(["Local usage data is available", "可读取本地用量数据"]) })
          : null,
      ),
      el("span", {
        class: "status-chip" + (provider.available ? " detected" : ""),
        text: provider.available ? pick(["Detected", "已检测"]) : ui.t("Not installed"),
      }),
      el(
        "span",
        { class: "switch-cell" },
        toggle({
          class: "panel-switch",
          "aria-label": ui.t("Floating panel"),
          checked: provider.available && panel.includes(provider.id),
          disabled: !provider.available,
        }),
      ),
      el(
        "span",
        { class: "switch-cell" },
        toggle({ class: "tray-switch", "aria-label": trayColumnLabel(), checked: tray.checked, disabled: tray.disabled }),
      ),
    );
    const wrapper = el("div", { class: "agent-item", "data-id": provider.id }, row);
    if (provider.id === "claude_code" && provider.available) {
      wrapper.append(claudeBar(state.claudeStatus));
    }
    return wrapper;
  }

  function trayColumnLabel() {
    return ui.t(frame.linux() ? "Linux panel" : "System tray");
  }

  // ---- controller: state, commands, listeners ------------------------------------------------

  let frame = null;
  let view = null;
  const state = {
    providers: null,
    claudeStatus: null,
    collectionProviders: [],
    dragged: null,
    drawnQuotaCount: 0,
  };

  function renderTrayBadgeSettings() {
    const caps = frame.capabilities();
    view.indicatorCard.hidden = !(caps.trayIconBadge === true || caps.trayTitleIndicator === true);
    const on = flagOn("showQuotaBadge");
    const rotate = flagOn("rotateQuotaBadge");
    view.indicatorTitle.textContent = ui.t(frame.linux() ? "Linux panel quota indicator" : "System tray quota indicator");
    view.indicatorDescription.textContent = ui.t(
      frame.linux() ? "Show selected Agent quotas directly in the Linux system panel." : "Show selected Agent quotas directly in the Windows tray icon.",
    );
    view.indicator.checked = on;
    view.indicator.setAttribute("aria-label", ui.t("Show quota indicator"));
    view.modeLowest.checked = !rotate;
    view.modeRotate.checked = rotate;
    view.modeLowest.disabled = !on;
    view.modeRotate.disabled = !on;
    view.modeBlock.classList.toggle("off", !on);
    ui.applyLanguage(document);
  }

  function changeIndicator() {
    window.localStorage.setItem("showQuotaBadge", view.indicator.checked ? "true" : "false");
    window.localStorage.setItem("rotateQuotaBadge", view.modeRotate.checked ? "true" : "false");
    renderTrayBadgeSettings();
    if (state.providers) {
      renderAgentSettings();
    }
  }

  // The agents card keeps its markup texts until the first successful agent load draws it.
  function renderAgentTexts() {
    view.agentsDescription.textContent = ui.t(
      frame.linux()
        ? "Manage Agent detection, floating panel order, and Linux panel quota display."
        : "Manage Agent detection, floating panel order, and system tray quota display.",
    );
    view.agentsTitle.textContent = pick(["Supported agents", "支持的 Agents"]);
    view.agentsCaption.textContent = ui.t(
      frame.linux()
        ? "Choose where each Agent appears. Drag to set the floating panel and Linux panel rotation order."
        : "Choose where each Agent appears. Drag to set the floating panel and system tray rotation order.",
    );
    view.refresh.textContent = pick(["Refresh", "重新检测"]);
    view.columnPanel.textContent = ui.t("Floating panel");
    view.columnTray.textContent = trayColumnLabel();
    view.agentsNote.textContent = pick(["✓ Changes apply immediately and are saved automatically.", "✓ 更改会立即生效并自动保存。"]);
  }

  function renderAgentSettings() {
    renderAgentTexts();
    const rows = orderedProviders(state.providers, storedIds("panelProviderOrder", true));
    const selected = storedIds("quotaIndicatorProviders", true);
    const panel = storedIds("panelProviders", false);
    const count = selectedQuotaCount(state.providers, selected);
    state.drawnQuotaCount = count;
    view.agentList.replaceChildren(
      ...rows.map((provider) => agentRow(provider, selected, panel, flagOn("showQuotaBadge"), count)),
    );
  }

  function rowIds() {
    return Array.from(view.agentList.querySelectorAll(".agent-item")).map((item) => item.dataset.id);
  }

  function changePanelSwitch() {
    const ids = Array.from(view.agentList.querySelectorAll(".agent-item"))
      .filter((item) => item.querySelector(".panel-switch").checked)
      .map((item) => item.dataset.id);
    storeIds("panelProviders", ids);
  }

  function changeTraySwitch(id, on) {
    const selected = storedIds("quotaIndicatorProviders", true);
    let next = selected;
    if (on && !selected.includes(id)) {
      next = selected.concat([id]);
    } else if (!on && state.drawnQuotaCount > 1) {
      next = selected.filter((entry) => entry !== id);
    }
    storeIds("quotaIndicatorProviders", next);
    renderAgentSettings();
  }

  function dropRow(target, after) {
    const order = reordered(rowIds(), state.dragged, target, after);
    state.dragged = null;
    if (!order) {
      return;
    }
    const panel = storedIds("panelProviders", false);
    storeIds("panelProviderOrder", order);
    storeIds(
      "panelProviders",
      order.filter((id) => panel.includes(id)),
    );
    renderAgentSettings();
  }

  async function loadAgents(refreshDiscovery) {
    view.agentList.replaceChildren(
      el("div", { class: "agent-message", text: pick(["Detecting installed agents…", "正在检测已安装的 Agent…"]) }),
    );
    try {
      const [reply, claude] = await Promise.all([
        engine("providers.list", { refreshDiscovery }),
        engine("claude.statusline.status", null).catch((error) => ({ quotaState: "error", lastError: errorText(error) })),
      ]);
      const providers = (isRecord(reply) && Array.isArray(reply.providers) ? reply.providers : []).filter(
        (p) => isRecord(p) && typeof p.id === "string",
      );
      const collection = providers
        .filter((p) => p.available === true && COLLECTION_IDS.includes(p.id))
        .map((p) => ({ id: p.id, displayName: p.displayName }));
      if (collection.length > 0) {
        const migrated = await invoke("integration_migrate_collection_controls", {
          providerIds: collection.map((p) => p.id),
        });
        frame.section("service", "accept", migrated);
      }
      state.providers = providers;
      state.claudeStatus = claude;
      state.collectionProviders = collection;
      storeProviderDefaults(providers);
      renderAgentSettings();
      renderTrayBadgeSettings();
      frame.section("service", "renderCollectionAgentSwitches");
    } catch (error) {
      view.agentList.replaceChildren(el("div", { class: "agent-message error", text: errorText(error) }));
    }
  }

  async function claudeAction(item) {
    const action = item.dataset.action;
    item.closest("details").open = false;
    if (action === "copy-path") {
      await copyPath(item);
      return;
    }
    const record = isRecord(state.claudeStatus) ? state.claudeStatus : {};
    const question = action === "uninstall" ? disableQuestion() : enableQuestion(record.settingsPath || "");
    if (!(await confirm(question))) {
      return;
    }
    item.disabled = true;
    try {
      await engine(action === "uninstall" ? "claude.statusline.uninstall" : "claude.statusline.install", null);
      await loadAgents(false);
    } catch (error) {
      window.alert(errorText(error));
      item.disabled = false;
    }
  }

  async function copyPath(item) {
    const details = item.closest("details");
    const path = isRecord(state.claudeStatus) ? String(state.claudeStatus.settingsPath || "") : "";
    try {
      if (navigator.clipboard && navigator.clipboard.writeText) {
        await navigator.clipboard.writeText(path);
      } else {
        const field = el("textarea", { readonly: true, class: "copy-field" });
        field.value = path;
        document.body.append(field);
        field.select();
        const copied = document.execCommand("copy");
        field.remove();
        if (!copied) {
          throw new Error("Copy failed");
        }
      }
    } catch (error) {
      details.open = true;
      window.alert(errorText(error));
    }
  }


  function render() {
    renderTrayBadgeSettings();
    if (state.providers) {
      renderAgentSettings();
    }
  }

  function init(shared) {
    frame = shared;
    const byId = (id) => document.getElementById(id);
    view = {
      agentsDescription: byId("agents-description"),
      indicatorCard: byId("indicator-card"),
      indicatorTitle: byId("indicator-title"),
      indicatorDescription: byId("indicator-description"),
      indicator: byId("indicator-switch"),
      modeBlock: byId("mode-block"),
      modeLowest: byId("mode-lowest"),
      modeRotate: byId("mode-rotate"),
      agentsTitle: byId("agents-title"),
      agentsCaption: byId("agents-caption"),
      refresh: byId("agents-refresh"),
      columnPanel: byId("column-panel"),
      columnTray: byId("column-tray"),
      agentList: byId("agent-list"),
      agentsNote: byId("agents-note"),
    };
    view.indicator.addEventListener("change", changeIndicator);
    view.modeLowest.addEventListener("change", changeIndicator);
    view.modeRotate.addEventListener("change", changeIndicator);
    view.refresh.addEventListener("click", () => loadAgents(true));

    view.agentList.addEventListener("change", (event) => {
      const input = event.target;
      const item = input.closest(".agent-item");
      if (!item) {
        return;
      }
      if (input.classList.contains("panel-switch")) {
        changePanelSwitch();
      } else if (input.classList.contains("tray-switch")) {
        changeTraySwitch(item.dataset.id, input.checked);
      }
    });
    view.agentList.addEventListener("click", (event) => {
      const item = event.target.closest(".menu-item");
      if (item && !item.disabled) {
        claudeAction(item);
      }
    });
    view.agentList.addEventListener(
      "toggle",
      (event) => {
        if (event.target.open) {
          for (const other of view.agentList.querySelectorAll("details[open]")) {
            if (other !== event.target) {
              other.open = false;
            }
          }
        }
      },
      true,
    );
    view.agentList.addEventListener("dragstart", (event) => {
      const handle = event.target.closest && event.target.closest(".drag-handle");
      const item = handle && handle.closest(".agent-item");
      if (!handle || handle.getAttribute("draggable") !== "true" || !item) {
        event.preventDefault();
        return;
      }
      state.dragged = item.dataset.id;
      item.classList.add("dragging");
      event.dataTransfer.effectAllowed = "move";
      event.dataTransfer.setData("text/plain", item.dataset.id);
      event.dataTransfer.setDragImage(item, 12, 12);
    });
    view.agentList.addEventListener("dragover", (event) => {
      if (state.dragged && event.target.closest(".agent-item")) {
        event.preventDefault();
      }
    });
    view.agentList.addEventListener("drop", (event) => {
      const item = event.target.closest(".agent-item");
      if (!state.dragged || !item) {
        return;
      }
      event.preventDefault();
      const box = item.getBoundingClientRect();
      dropRow(item.dataset.id, event.clientY > box.top + box.height / 2);
    });
    view.agentList.addEventListener("dragend", () => {
      state.dragged = null;
      for (const item of view.agentList.querySelectorAll(".dragging")) {
        item.classList.remove("dragging");
      }
    });
  }

  sections.agents = {
    init,
    render,
    start: () => loadAgents(false),
    show: () => loadAgents(false),
    // For the frame: the Service Integration section's agents come from the last load.
    load: loadAgents,
    collectionProviders: () => state.collectionProviders,
  };
})();
