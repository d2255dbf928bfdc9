"use strict";

// The Service Integration section of the settings window. It keeps no integration state of its own
// beyond the last status record a command answered; every change goes through a command whose
// reply replaces that record and is drawn again.
(function () {
  const ui = window.QuenfoldUI;

  // ---- model: plain data in, plain data out --------------------------------------------------

  const SAVE_TIMEOUT_MS = 15000;
  const MAX_CONFIGURATION_BYTES = 1048576;
  const VERSION_FIELDS = [
    "enhancedVersion",
    "enhancedLatestVersion",
    "enhancedVersionAvailability",
    "enhancedLastCheckedAt",
    "enhancedUpdateError",
  ];

  function initialRecord() {
    return {
      endpoint: "",
      userId: "",
      userName: "",
      configured: false,
      tokenPresent: false,
      basicEnabled: false,
      basicProviderIds: [],
      basicProviderSelectionInitialized: false,
      basicPerAgentControlsMigrated: false,
      basicState: "disabled",
      lastBasicCollectedAt: null,
      lastBasicReportedAt: null,
      lastBasicError: null,
      enhancedEnabled: false,
      enhancedProviderIds: [],
      enhancedProviderSelectionInitialized: false,
      enhancedPerAgentControlsMigrated: false,
      connectorInstalled: false,
      enhancedAvailable: false,
      enhancedState: "unavailable",
      enhancedMessage: "",
      enhancedVersion: null,
      enhancedLatestVersion: null,
      enhancedVersionAvailability: "unavailable",
      enhancedLastCheckedAt: null,
      enhancedUpdateError: null,
      enhancedRestartRequired: false,
    };
  }

  const { isRecord, text, errorText, el, providerLogo, eventPayload, invoke, log, confirm } = window.QuenfoldPage;

  function ids(value) {
    return Array.isArray(value) ? value.filter((id) => typeof id === "string") : [];
  }

  // A message the page itself raises, shown bare (without a prefix) and translated when it is a key.
  class PageError extends Error {}

  // The age of a Unix time as the times line shows it.
  function relativeEpoch(seconds, nowMs) {
    if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds === 0) {
      return ui.t("Never");
    }
    const age = Math.max(0, Math.floor(nowMs / 1000 - seconds));
    if (age < 60) {
      return ui.t("Just now");
    }
    if (age < 3600) {
      return Math.max(1, Math.floor(age / 60)) + "m";
    }
    return Math.max(1, Math.floor(age / 3600)) + "h";
  }

  // The first failed check of a connection about to be saved, or null.
  function validateConnection(fields, tokenPresent) {
    let url = null;
    try {
      url = new URL(fields.endpoint);
    } catch {
      url = null;
    }
    if (!url || (url.protocol !== "http:" && url.protocol !== "https:") || url.hostname === "") {
      return "The ingest endpoint must be a valid HTTP or HTTPS URL.";
    }
    if (fields.xToken === "" && !tokenPresent) {
      return "X-Token is required.";
    }
    if (fields.userId === "" || fields.userName === "") {
      return "user_id and user_name are required.";
    }
    return null;
  }

  function isJsonName(name) {
    return /\.json$/i.test(String(name));
  }

  // The four connection fields of an imported configuration text; throws PageError.
  function parseConfiguration(name, contents) {
    if (!isJsonName(name)) {
      throw new PageError("Select a JSON configuration file.");
    }
    let value;
    try {
      value = JSON.parse(contents);
    } catch (error) {
      throw new PageError(errorText(error));
    }
    const incomplete = "The configuration file must contain ingestEndpoint, xToken, user_id, and user_name.";
    if (!isRecord(value)) {
      throw new PageError(incomplete);
    }
    if ("schemaVersion" in value) {
      if (!Number.isInteger(value.schemaVersion)) {
        throw new PageError(incomplete);
      }
      if (value.schemaVersion !== 1) {
        const error = new PageError("Unsupported configuration schema version");
        error.suffix = ": " + value.schemaVersion;
        throw error;
      }
    }
    const fields = [value.ingestEndpoint, value.xToken, value.user_id, value.user_name];
    if (!fields.every((field) => typeof field === "string")) {
      throw new PageError(incomplete);
    }
    return { endpoint: fields[0], xToken: fields[1], userId: fields[2], userName: fields[3] };
  }

  function connectionBadge(record) {
    if (record.configured) {
      return { text: ui.t("Configured"), style: "good" };
    }
    if (text(record.endpoint) !== "") {
      return { text: ui.t("Needs attention"), style: "attention" };
    }
    return { text: ui.t("Not configured"), style: "" };
  }

  function connectorBadge(record) {
    if (!record.enhancedAvailable) {
      return { text: ui.t("Unavailable on this platform"), style: "" };
    }
    if (record.connectorInstalled) {
      const version = text(record.enhancedVersion);
      return { text: version !== "" ? version : ui.t("Installed"), style: "good" };
    }
    if (record.enhancedState === "failed") {
      return { text: ui.t("Needs attention"), style: "attention" };
    }
    return { text: ui.t("Not installed"), style: "" };
  }

  function basicStatus(record) {
    switch (record.basicState) {
      case "active":
        return { text: ui.t("Basic collection is active"), dot: "good" };
      case "retrying":
        return {
          text: text(record.lastBasicError) !== "" ? record.lastBasicError : ui.t("Basic collection is retrying"),
          dot: "error",
        };
      case "starting":
        return { text: ui.t("Starting basic collection…"), dot: "" };
      default:
        return { text: ui.t("Disabled"), dot: "" };
    }
  }

  function timesLine(record, nowMs) {
    return (
      ui.t("Last collected") +
      ": " +
      relativeEpoch(record.lastBasicCollectedAt, nowMs) +
      " · " +
      ui.t("Last reported") +
      ": " +
      relativeEpoch(record.lastBasicReportedAt, nowMs)
    );
  }

  // The enhanced message line drawn from the record: {text, error} or null when it is hidden.
  function enhancedLine(record) {
    const message = text(record.enhancedUpdateError) || text(record.enhancedMessage);
    const shown =
      message !== "" &&
      (!record.enhancedAvailable || record.enhancedState === "failed" || text(record.enhancedUpdateError) !== "");
    return shown ? { text: message, error: true } : null;
  }

  function updateLabel(record) {
    const latest = text(record.enhancedLatestVersion);
    if (!record.connectorInstalled || record.enhancedVersionAvailability !== "update_available" || latest === "") {
      return null;
    }
    return ui.t("Update to") + " " + latest;
  }

  function withVersion(record, version) {
    const next = { ...record };
    if (isRecord(version)) {
      for (const key of VERSION_FIELDS) {
        if (key in version) {
          next[key] = version[key];
        }
      }
    }
    return next;
  }

  function fileName(path) {
    return String(path).split(/[\\/]/).pop();
  }

  // ---- view: DOM from view data, text only ---------------------------------------------------

  const byId = (id) => document.getElementById(id);
  const view = {
    section: byId("service-content"),
    badge: byId("connection-badge"),
    feedback: byId("connection-feedback"),
    summary: byId("connection-summary"),
    summaryEndpoint: byId("summary-endpoint"),
    summaryUserId: byId("summary-user-id"),
    summaryUserName: byId("summary-user-name"),
    edit: byId("edit-connection"),
    disconnect: byId("disconnect"),
    editor: byId("connection-editor"),
    modeButtons: Array.from(document.querySelectorAll("#entry-mode button")),
    dropZone: byId("drop-zone"),
    filePicker: byId("configuration-file"),
    manual: byId("manual-fields"),
    endpoint: byId("field-endpoint"),
    token: byId("field-token"),
    userId: byId("field-user-id"),
    userName: byId("field-user-name"),
    save: byId("save-connection"),
    basicList: byId("basic-agents"),
    basicDot: byId("basic-dot"),
    basicText: byId("basic-status"),
    basicTimes: byId("basic-times"),
    basicDiagnostics: byId("basic-diagnostics"),
    install: byId("install-connector"),
    enhancedList: byId("enhanced-agents"),
    connectorBadge: byId("connector-badge"),
    check: byId("check-connector"),
    update: byId("update-connector"),
    enhancedDiagnostics: byId("enhanced-diagnostics"),
    enhancedMessage: byId("enhanced-message"),
    diagnostics: byId("diagnostics-panel"),
    diagnosticsText: byId("diagnostics-text"),
    agentsRefresh: byId("agents-refresh"),
  };

  function agentSwitchRow(kind, provider, checked, disabled) {
    const name = text(provider.displayName) || provider.id;
    const line =
      kind === "basic" ? "Include this Agent in basic usage and account reporting." : "Manage this Agent through tethermill.";
    return el(
      "div",
      { class: "collection-row" + (disabled ? " off" : ""), "data-id": provider.id },
      providerLogo(provider.id, "collection-logo", 30),
      el(
        "div",
        { class: "collection-identity" },
        el("div", { class: "collection-name", text: name }),
        el("div", { class: "collection-line", text: ui.t(line) }),
      ),
      el(
        "label",
        { class: "toggle" },
        el("input", {
          type: "checkbox",
          class: "collection-switch",
          "data-kind": kind,
          "data-id": provider.id,
          "aria-label": name,
          checked,
          disabled,
        }),
        el("span", { class: "track" }),
      ),
    );
  }

  function setBadge(element, badge) {
    element.textContent = badge.text;
    element.className = "integration-badge" + (badge.style ? " " + badge.style : "");
  }

  // ---- controller: state, commands, listeners ------------------------------------------------

  const state = {
    integrationState: initialRecord(),
    pendingBasicEnabled: null,
    pendingEnhancedEnabled: null,
    integrationLoadPromise: null,
    diagnosticsKind: null,
    diagnosticsRequestId: 0,
    entryMode: "import",
    // The lines' texts, kept so a language change shows them again in the new language.
    connectionFeedback: null,
    enhancedFeedback: null,
    frame: null,
  };

  function frame() {
    return state.frame || {};
  }

  function capabilities() {
    const caps = typeof frame().capabilities === "function" ? frame().capabilities() : null;
    return isRecord(caps) ? caps : {};
  }

  function collectionProviders() {
    const list = typeof frame().collectionProviders === "function" ? frame().collectionProviders() : null;
    return Array.isArray(list) ? list : [];
  }

  function operationPending() {
    return state.pendingBasicEnabled !== null || state.pendingEnhancedEnabled !== null;
  }

  function accept(reply) {
    if (isRecord(reply)) {
      state.integrationState = { ...initialRecord(), ...reply };
    }
  }

  // The call races a timer; the native command goes on when the timer wins.
  function invokeWithTimeout(command, args, ms) {
    let timer = null;
    const timeout = new Promise((_, reject) => {
      timer = window.setTimeout(() => reject(new PageError("The operation timed out. Please try again.")), ms);
    });
    return Promise.race([invoke(command, args), timeout])
      .catch((error) => {
        log("ERROR", "ui", "Settings operation failed", { command, error: errorText(error) });
        throw error;
      })
      .finally(() => window.clearTimeout(timer));
  }

  function showLine(element, line) {
    const shown = line && line.text !== "";
    element.textContent = shown ? (line.translate ? ui.t(line.text) : line.text) + (line.suffix || "") : "";
    element.hidden = !shown;
    element.classList.toggle("error", Boolean(shown && line.error));
  }

  function setConnectionFeedback(message, options = {}) {
    state.connectionFeedback = message ? { text: message, translate: true, ...options } : null;
    showLine(view.feedback, state.connectionFeedback);
  }

  // An import's failure outlives the loads that window focus and showing the section run: a file
  // dropped while the window was in the background must still explain itself when the user looks.
  // It goes once the user acts on the connection card again.
  function setImportFeedback(message, options) {
    setConnectionFeedback(message, { ...options, kept: true });
  }

  function importFeedbackShown() {
    return Boolean(state.connectionFeedback && state.connectionFeedback.kept);
  }

  function releaseImportFeedback() {
    if (importFeedbackShown()) {
      setConnectionFeedback("");
    }
  }

  function setEnhancedFeedback(message, options = {}) {
    state.enhancedFeedback = message ? { text: message, translate: true, ...options } : null;
    showLine(view.enhancedMessage, state.enhancedFeedback);
  }

  // A failure shown bare: the rejection text, or the message of a page check with its suffix.
  function failure(error) {
    return { error: true, suffix: error instanceof PageError ? error.suffix || "" : "" };
  }

  function renderCollectionAgentSwitches() {
    const record = state.integrationState;
    const pending = operationPending();
    const providers = collectionProviders();
    const lists = [
      ["basic", view.basicList, ids(record.basicProviderIds), !record.configured || pending],
      ["enhanced", view.enhancedList, ids(record.enhancedProviderIds), !record.configured || pending || !record.connectorInstalled],
    ];
    for (const [kind, list, selected, disabled] of lists) {
      list.replaceChildren(
        ...providers.map((provider) => agentSwitchRow(kind, provider, selected.includes(provider.id), disabled)),
      );
    }
  }

  function renderIntegration() {
    const record = state.integrationState;
    const pending = operationPending();

    // Edit Connection shows the editor over a configured connection until the next drawing.
    view.summary.hidden = !record.configured;
    view.editor.hidden = record.configured;
    view.summaryEndpoint.textContent = text(record.endpoint);
    view.summaryUserId.textContent = text(record.userId);
    view.summaryUserName.textContent = text(record.userName);
    setBadge(view.badge, connectionBadge(record));
    renderEntryMode();

    view.install.textContent = ui.t(record.connectorInstalled ? "Connector Installed" : "Install Connector");
    view.install.disabled = !record.configured || !record.enhancedAvailable || record.connectorInstalled || pending;

    const basic = basicStatus(record);
    view.basicText.textContent = basic.text;
    view.basicText.title = basic.text;
    view.basicDot.className = "status-dot" + (basic.dot ? " " + basic.dot : "");
    view.basicTimes.hidden = record.basicEnabled !== true;
    view.basicTimes.textContent = record.basicEnabled === true ? timesLine(record, Date.now()) : "";

    setBadge(view.connectorBadge, connectorBadge(record));
    const update = updateLabel(record);
    view.update.hidden = update === null;
    view.update.textContent = update || "";
    view.update.disabled = pending;
    view.check.hidden = !record.connectorInstalled;
    view.check.disabled = pending;
    if (view.agentsRefresh) {
      view.agentsRefresh.disabled = pending;
    }

    if (pending && state.enhancedFeedback) {
      // An operation's progress stays in the line until the operation ends.
      showLine(view.enhancedMessage, state.enhancedFeedback);
    } else {
      state.enhancedFeedback = null;
      const line = enhancedLine(record);
      showLine(view.enhancedMessage, line && { ...line, translate: true });
    }
    showLine(view.feedback, state.connectionFeedback);

    renderCollectionAgentSwitches();
    ui.applyLanguage(view.section);
  }

  function renderEntryMode() {
    for (const button of view.modeButtons) {
      const active = button.dataset.mode === state.entryMode;
      button.classList.toggle("active", active);
      button.setAttribute("aria-pressed", String(active));
    }
    view.dropZone.hidden = state.entryMode !== "import";
    view.manual.hidden = state.entryMode !== "manual";
  }

  function setEntryMode(mode) {
    state.entryMode = mode;
    renderEntryMode();
  }

  // ---- loading

  async function loadIntegration(force) {
    while (state.integrationLoadPromise) {
      if (!force) {
        return state.integrationLoadPromise;
      }
      await state.integrationLoadPromise;
    }
    const run = (async () => {
      try {
        accept(await invoke("integration_status"));
        const platform = capabilities().platform;
        if ((platform === "linux" || platform === "windows") && state.integrationState.connectorInstalled) {
          const version = await invoke("integration_refresh_enhanced_version", { force: false });
          state.integrationState = withVersion(state.integrationState, version);
        }
        if (!importFeedbackShown()) {
          setConnectionFeedback("");
        }
      } catch (error) {
        setConnectionFeedback(errorText(error), { error: true, translate: true });
      }
      renderIntegration();
    })();
    state.integrationLoadPromise = run;
    try {
      await run;
    } finally {
      if (state.integrationLoadPromise === run) {
        state.integrationLoadPromise = null;
      }
    }
  }

  // ---- per-agent switches

  async function changeCollectionAgentSelection(kind, id, on) {
    if (operationPending()) {
      return;
    }
    const key = kind === "basic" ? "basicProviderIds" : "enhancedProviderIds";
    const current = ids(state.integrationState[key]);
    const next = on ? (current.includes(id) ? current : current.concat([id])) : current.filter((entry) => entry !== id);
    const mark = kind === "basic" ? "pendingBasicEnabled" : "pendingEnhancedEnabled";
    state[mark] = next.length > 0;
    state.integrationState = { ...state.integrationState, [key]: next };
    if (kind === "enhanced") {
      const provider = collectionProviders().find((p) => p.id === id);
      const name = (provider && text(provider.displayName)) || id;
      state.enhancedFeedback = { text: (on ? "Enabling" : "Disabling") + " " + name + " integration…", translate: false };
    }
    renderIntegration();
    let outcome = null;
    try {
      accept(await invoke("integration_set_collection_provider_ids", { kind, providerIds: next }));
      if (kind === "basic" && next.length > 0) {
        const usage = await invoke("engine_request", {
          method: "snapshots.refresh",
          params: { providerIds: next, instanceId: "default" },
        });
        accept(await invoke("integration_report_basic", { usage }));
      }
      if (kind === "enhanced" && state.integrationState.enhancedRestartRequired === true) {
        window.alert(
          ui.t(
            "The collection integrations were installed successfully. Restart active Agent sessions for enhanced collection to take effect.",
          ),
        );
      }
    } catch (error) {
      outcome = errorText(error);
      log("ERROR", "collection", "Agent collection selection update failed", { kind, providerId: id, error: outcome });
    }
    state[mark] = null;
    await loadIntegration(true);
    if (outcome !== null) {
      if (kind === "enhanced") {
        setEnhancedFeedback(outcome, { error: true });
      } else {
        setConnectionFeedback(outcome, { error: true });
      }
    }
  }

  // ---- connection

  function connectionFields() {
    return {
      endpoint: view.endpoint.value.trim(),
      xToken: view.token.value.trim(),
      userId: view.userId.value.trim(),
      userName: view.userName.value.trim(),
    };
  }

  async function saveConnection() {
    if (view.save.disabled) {
      return;
    }
    const fields = connectionFields();
    view.save.disabled = true;
    view.save.removeAttribute("data-i18n");
    view.save.textContent = ui.t("Saving connection…");
    setConnectionFeedback("Saving connection…");
    const resume = capabilities().enhancedCollection === true && state.integrationState.enhancedEnabled === true;
    let restart = false;
    try {
      const problem = validateConnection(fields, state.integrationState.tokenPresent === true);
      if (problem) {
        throw new PageError(problem);
      }
      accept(
        await invokeWithTimeout(
          "integration_save_configuration",
          { endpoint: fields.endpoint, xToken: fields.xToken, userId: fields.userId, userName: fields.userName },
          SAVE_TIMEOUT_MS,
        ),
      );
      view.token.value = "";
      renderIntegration();
      if (resume) {
        setEnhancedFeedback("Installing and configuring enhanced collection…");
        try {
          if (collectionProviders().length === 0 && typeof frame().loadAgents === "function") {
            await frame().loadAgents();
          }
          accept(
            await invoke("integration_set_enhanced_enabled", {
              enabled: true,
              providerIds: ids(state.integrationState.enhancedProviderIds),
            }),
          );
          renderIntegration();
          restart = state.integrationState.enhancedRestartRequired === true;
        } finally {
          setEnhancedFeedback("");
        }
      }
      setConnectionFeedback("Connection configuration saved.");
    } catch (error) {
      setConnectionFeedback(errorText(error), failure(error));
    }
    view.save.disabled = false;
    view.save.setAttribute("data-i18n", "Save Connection");
    view.save.textContent = ui.t("Save Connection");
    if (restart) {
      window.alert(
        ui.t(
          "The collection integrations were installed successfully. Restart active Agent sessions for enhanced collection to take effect.",
        ),
      );
    }
  }

  function editConnection() {
    const record = state.integrationState;
    view.endpoint.value = text(record.endpoint);
    view.userId.value = text(record.userId);
    view.userName.value = text(record.userName);
    view.token.value = "";
    view.summary.hidden = true;
    view.editor.hidden = false;
    setEntryMode("manual");
    setConnectionFeedback("");
  }

  async function disconnect() {
    if (!(await confirm(ui.t("Disconnect Service Integration?")))) {
      return;
    }
    try {
      accept(await invoke("integration_disconnect"));
      renderIntegration();
      setConnectionFeedback("");
    } catch (error) {
      setConnectionFeedback(errorText(error), { error: true });
    }
  }

  // ---- connector

  async function installConnector() {
    if (operationPending()) {
      return;
    }
    // Checked again after the answer: the question does not stop the page.
    if (!(await confirm(ui.t("Install tethermill?"))) || operationPending()) {
      return;
    }
    state.pendingEnhancedEnabled = true;
    state.enhancedFeedback = { text: "Installing tethermill…", translate: true };
    renderIntegration();
    let outcome;
    try {
      accept(await invoke("integration_install_enhanced_connector"));
      outcome = ["tethermill installed. Choose the Agent integrations to enable below.", {}];
    } catch (error) {
      outcome = [errorText(error), { error: true }];
    }
    state.pendingEnhancedEnabled = null;
    await loadIntegration(true);
    setEnhancedFeedback(...outcome);
  }

  async function checkConnector() {
    if (operationPending()) {
      return;
    }
    state.pendingEnhancedEnabled = true;
    state.enhancedFeedback = { text: "Checking for updates…", translate: true };
    renderIntegration();
    try {
      const version = await invoke("integration_refresh_enhanced_version", { force: true });
      state.integrationState = withVersion(state.integrationState, version);
    } catch (error) {
      state.integrationState = { ...state.integrationState, enhancedUpdateError: errorText(error) };
    }
    state.pendingEnhancedEnabled = null;
    renderIntegration();
  }

  async function updateConnector() {
    if (operationPending()) {
      return;
    }
    if (!(await confirm(ui.t("Update tethermill?"))) || operationPending()) {
      return;
    }
    state.pendingEnhancedEnabled = true;
    state.enhancedFeedback = { text: "Updating tethermill…", translate: true };
    renderIntegration();
    let outcome;
    try {
      const version = await invoke("integration_update_enhanced_connector");
      state.integrationState = withVersion(state.integrationState, version);
      outcome = ["tethermill updated.", {}];
    } catch (error) {
      const message = errorText(error);
      state.integrationState = { ...state.integrationState, enhancedUpdateError: message };
      outcome = [message, { error: true }];
    }
    state.pendingEnhancedEnabled = null;
    renderIntegration();
    setEnhancedFeedback(...outcome);
  }

  // ---- diagnostics

  function markDiagnosticsButtons(kind) {
    for (const [button, own] of [
      [view.basicDiagnostics, "basic"],
      [view.enhancedDiagnostics, "enhanced"],
    ]) {
      const pressed = kind === own;
      button.classList.toggle("pressed", pressed);
      button.setAttribute("aria-expanded", String(pressed));
      button.setAttribute("aria-pressed", String(pressed));
    }
  }

  function hideDiagnostics() {
    state.diagnosticsRequestId += 1;
    state.diagnosticsKind = null;
    view.diagnostics.hidden = true;
    view.diagnosticsText.textContent = "";
    markDiagnosticsButtons(null);
  }

  async function toggleDiagnostics(kind) {
    if (state.diagnosticsKind === kind) {
      hideDiagnostics();
      return;
    }
    state.diagnosticsRequestId += 1;
    const request = state.diagnosticsRequestId;
    state.diagnosticsKind = kind;
    view.diagnosticsText.textContent = ui.t("Loading diagnostics...");
    view.diagnostics.hidden = false;
    markDiagnosticsButtons(kind);
    view.diagnostics.scrollIntoView({ behavior: "smooth", block: "nearest" });
    let report;
    try {
      const reply = await invoke("integration_diagnostics", { kind });
      report = typeof reply === "string" ? reply : JSON.stringify(reply, null, 2);
    } catch (error) {
      report = errorText(error);
    }
    if (state.diagnosticsRequestId === request && state.diagnosticsKind === kind) {
      view.diagnosticsText.textContent = report;
    }
  }

  // ---- import

  function importConfigurationContents(name, contents) {
    try {
      const fields = parseConfiguration(name, contents);
      view.endpoint.value = fields.endpoint;
      view.token.value = fields.xToken;
      view.userId.value = fields.userId;
      view.userName.value = fields.userName;
      setEntryMode("manual");
      setConnectionFeedback("");
    } catch (error) {
      setImportFeedback(errorText(error), failure(error));
    }
  }

  async function importConfigurationFile(file) {
    try {
      if (!file || !isJsonName(file.name)) {
        throw new PageError("Select a JSON configuration file.");
      }
      if (file.size > MAX_CONFIGURATION_BYTES) {
        throw new PageError("The configuration file must be smaller than 1 MB.");
      }
      importConfigurationContents(file.name, await file.text());
    } catch (error) {
      setImportFeedback(errorText(error), failure(error));
    }
  }

  async function importConfigurationPath(path) {
    try {
      const contents = await invoke("read_configuration_file", { path });
      importConfigurationContents(fileName(path), String(contents));
    } catch (error) {
      setImportFeedback(errorText(error), { error: true });
    }
  }

  function highlightDropZone(on) {
    view.dropZone.classList.toggle("dragging", on);
  }

  // Drops through the window shell: the paths of files dropped anywhere in this window.
  function nativeDragDrop(event) {
    const payload = eventPayload(event);
    if (!isRecord(payload)) {
      return;
    }
    if (payload.type === "leave") {
      highlightDropZone(false);
      return;
    }
    if (state.entryMode !== "import") {
      return;
    }
    if (payload.type === "enter" || payload.type === "over") {
      highlightDropZone(true);
    } else if (payload.type === "drop") {
      highlightDropZone(false);
      const paths = Array.isArray(payload.paths) ? payload.paths : [];
      if (paths.length !== 1 || typeof paths[0] !== "string") {
        setImportFeedback("Select a JSON configuration file.", { error: true });
        return;
      }
      importConfigurationPath(paths[0]);
    }
  }

  function carriesFiles(event) {
    return Boolean(event.dataTransfer && Array.from(event.dataTransfer.types || []).includes("Files"));
  }

  // ---- listeners

  // Capturing, so the card's own handlers run after and may show their own feedback.
  const connectionCard = view.feedback.closest(".integration-card");
  connectionCard.addEventListener(
    "click",
    (event) => {
      // The drop zone opens the file picker by clicking it, from the keyboard too.
      if (event.target.closest("button, .drop-zone, input[type=file]")) {
        releaseImportFeedback();
      }
    },
    true,
  );
  connectionCard.addEventListener("input", releaseImportFeedback, true);

  view.editor.addEventListener("submit", (event) => {
    event.preventDefault();
    saveConnection();
  });
  view.edit.addEventListener("click", editConnection);
  view.disconnect.addEventListener("click", disconnect);
  for (const button of view.modeButtons) {
    button.addEventListener("click", () => setEntryMode(button.dataset.mode));
  }
  view.dropZone.addEventListener("click", () => view.filePicker.click());
  view.dropZone.addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      view.filePicker.click();
    }
  });
  view.filePicker.addEventListener("change", async () => {
    const file = view.filePicker.files && view.filePicker.files[0];
    view.filePicker.value = "";
    if (file) {
      await importConfigurationFile(file);
    }
  });
  for (const type of ["dragenter", "dragover"]) {
    view.dropZone.addEventListener(type, (event) => {
      if (carriesFiles(event)) {
        event.preventDefault();
        event.dataTransfer.dropEffect = "copy";
        highlightDropZone(true);
      }
    });
  }
  view.dropZone.addEventListener("dragleave", (event) => {
    if (!view.dropZone.contains(event.relatedTarget)) {
      highlightDropZone(false);
    }
  });
  view.dropZone.addEventListener("drop", (event) => {
    event.preventDefault();
    highlightDropZone(false);
    const files = event.dataTransfer ? Array.from(event.dataTransfer.files || []) : [];
    if (files.length !== 1) {
      setImportFeedback("Select a JSON configuration file.", { error: true });
      return;
    }
    importConfigurationFile(files[0]);
  });
  // Files dropped anywhere else are swallowed so that the webview never opens them. The drop is
  // still accepted while importing: the window shell reports it, and the section takes it.
  document.addEventListener("dragover", (event) => {
    if (carriesFiles(event) && !event.defaultPrevented) {
      event.preventDefault();
      event.dataTransfer.dropEffect = state.entryMode === "import" ? "copy" : "none";
    }
  });
  document.addEventListener("drop", (event) => {
    if (carriesFiles(event)) {
      event.preventDefault();
    }
  });

  view.basicList.addEventListener("change", (event) => onSwitch(event));
  view.enhancedList.addEventListener("change", (event) => onSwitch(event));
  function onSwitch(event) {
    const input = event.target;
    if (!input.classList.contains("collection-switch")) {
      return;
    }
    if (operationPending()) {
      input.checked = !input.checked;
      return;
    }
    changeCollectionAgentSelection(input.dataset.kind, input.dataset.id, input.checked);
  }
  view.install.addEventListener("click", installConnector);
  view.check.addEventListener("click", checkConnector);
  view.update.addEventListener("click", updateConnector);
  view.basicDiagnostics.addEventListener("click", () => toggleDiagnostics("basic"));
  view.enhancedDiagnostics.addEventListener("click", () => toggleDiagnostics("enhanced"));

  try {
    const shell = window.__QUENFOLD__;
    if (shell && typeof shell.onDragDropEvent === "function") {
      Promise.resolve(shell.onDragDropEvent(nativeDragDrop)).catch((error) =>
        setImportFeedback(errorText(error), { error: true }),
      );
    }
  } catch (error) {
    setImportFeedback(errorText(error), { error: true });
  }

  renderIntegration();

  // ---- what the settings frame calls

  const sections = (window.QuenfoldSettingsSections = window.QuenfoldSettingsSections || {});
  sections.service = Object.freeze({
    // `frame` gives capabilities(), and from the agent load collectionProviders() and loadAgents().
    init(services) {
      state.frame = services;
    },
    render: renderIntegration,
    start: () => loadIntegration(false),
    show: () => loadIntegration(false),
    leave: hideDiagnostics,
    focus() {
      if (!operationPending()) {
        loadIntegration(false);
      }
    },
    // The agent load's migration answers a status record, and its providers change the switches.
    accept(reply) {
      accept(reply);
    },
    renderCollectionAgentSwitches,
    operationPending,
  });
})();
