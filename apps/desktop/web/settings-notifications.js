"use strict";

// The Notifications section of the settings window: the long-task notification settings as a
// draft in the controls, kept by Save and dropped by Cancel, and a test message at any time.
// Registers itself for settings.js, which calls it at the frame's fixed points.
(function () {
  const ui = window.QuenfoldUI;
  const store = window.QuenfoldNotificationSettings;
  const sections = (window.QuenfoldSettingsSections = window.QuenfoldSettingsSections || {});

  const MINIMUM = 1;
  const MAXIMUM = 1440;

  // ---- model

  function clampMinutes(value) {
    return Math.min(MAXIMUM, Math.max(MINIMUM, value));
  }

  // The value cell's text as minutes: empty (or not a number) is the default of 5.
  function cellMinutes(text) {
    const trimmed = String(text).trim();
    const value = trimmed === "" ? store.defaults.thresholdMinutes : Number(trimmed);
    return Number.isFinite(value) ? value : store.defaults.thresholdMinutes;
  }

  // What the value cell shows for a stored threshold: the stored number as it is, even outside
  // the range, so the user sees what is kept; anything else shows the default.
  function cellText(stored) {
    return typeof stored === "number" && Number.isFinite(stored) ? String(stored) : String(store.defaults.thresholdMinutes);
  }

  function testMessage(now) {
    return "✅ Quenfold test notification\n\nSent: " + now.toLocaleString();
  }

  // ---- controller

  let frame = null;
  let view = null;
  let notificationDraft = Object.assign({}, store.defaults);
  let loadCount = 0;
  // The result line: a text, whether it is a translation key, and whether it is an error.
  let result = { text: "", key: false, error: false };

  function renderResult() {
    view.result.textContent = result.key ? ui.t(result.text) : result.text;
    view.result.classList.toggle("error", result.error);
  }

  function showResult(text, options) {
    result = { text, key: Boolean(options && options.key), error: Boolean(options && options.error) };
    renderResult();
  }

  function highlightPreset() {
    const value = cellMinutes(view.value.textContent);
    for (const button of view.presets) {
      const active = Number(button.dataset.minutes) === value && view.value.textContent.trim() !== "";
      button.classList.toggle("active", active);
      button.setAttribute("aria-pressed", String(active));
    }
  }

  function setMinutes(value) {
    view.value.textContent = String(value);
    highlightPreset();
  }

  function applySignatureState() {
    const on = view.signature.checked;
    view.secret.disabled = !on;
    view.secretToggle.disabled = !on;
  }

  function toggleSecret() {
    const visible = view.secret.type === "password";
    view.secret.type = visible ? "text" : "password";
    view.secretToggle.setAttribute("data-i18n", visible ? "Hide" : "Show");
    ui.applyLanguage(view.secretToggle.parentElement);
  }

  async function loadNotificationDraft() {
    const ticket = ++loadCount;
    const { settings, error } = await store.savedNotifications(frame.invoke);
    if (ticket !== loadCount) {
      return;
    }
    view.enabled.checked = settings.enabled === true;
    view.webhook.value = settings.webhookUrl;
    view.signature.checked = settings.signatureVerificationEnabled === true;
    view.secret.value = settings.signingSecret;
    view.value.textContent = cellText(settings.thresholdMinutes);
    highlightPreset();
    applySignatureState();
    notificationDraft = settings;
    if (error !== undefined) {
      showResult(error, { error: true });
    }
  }

  function readNotificationDraft() {
    notificationDraft = {
      enabled: view.enabled.checked,
      webhookUrl: view.webhook.value.trim(),
      thresholdMinutes: clampMinutes(cellMinutes(view.value.textContent)),
      signatureVerificationEnabled: view.signature.checked,
      signingSecret: view.secret.value,
    };
    return notificationDraft;
  }

  async function testNotification() {
    const draft = readNotificationDraft();
    if (draft.webhookUrl === "") {
      showResult("Webhook URL is empty.", { key: true, error: true });
      frame.log("WARN", "notification", "Test notification skipped because webhook is empty");
      return;
    }
    showResult("Sending", { key: true });
    frame.log("INFO", "notification", "Sending test notification", {
      signatureEnabled: draft.signatureVerificationEnabled,
    });
    try {
      await frame.engine("notifications.send", {
        webhookUrl: draft.webhookUrl,
        signatureVerificationEnabled: draft.signatureVerificationEnabled,
        signingSecret: draft.signingSecret,
        text: testMessage(new Date()),
      });
      showResult("Test notification sent.", { key: true });
      frame.log("INFO", "notification", "Test notification sent");
    } catch (error) {
      const text = store.masked(frame.errorText(error), draft);
      showResult(text, { error: true });
      frame.log("ERROR", "notification", "Test notification failed", { error: text });
    }
  }

  async function save() {
    const draft = readNotificationDraft();
    try {
      await store.storeNotifications(frame.invoke, draft);
    } catch (error) {
      showResult(store.masked(frame.errorText(error), draft), { error: true });
      return;
    }
    frame.log("INFO", "notification", "Notification settings saved", {
      enabled: draft.enabled,
      webhookConfigured: draft.webhookUrl !== "",
      signatureEnabled: draft.signatureVerificationEnabled,
      signingSecretConfigured: draft.signingSecret !== "",
      thresholdMinutes: draft.thresholdMinutes,
    });
    frame.hide();
  }

  async function cancel() {
    await loadNotificationDraft();
    frame.hide();
  }

  async function refreshMonitorStatus() {
    let connected = false;
    let failed = false;
    try {
      const reply = await frame.engine("health", null);
      connected = frame.isRecord(reply) && reply.codexConnected === true;
    } catch {
      failed = true;
    }
    view.monitorDot.classList.toggle("good", connected);
    view.monitorDot.classList.toggle("error", failed);
    view.monitorLabel.setAttribute("data-i18n", connected ? "Task monitor connected" : "Task monitor reconnecting");
    ui.applyLanguage(view.monitorLabel.parentElement);
  }

  function init(shared) {
    frame = shared;
    const byId = (id) => document.getElementById(id);
    view = {
      enabled: byId("notify-enabled"),
      webhook: byId("notify-webhook"),
      signature: byId("notify-signature"),
      secret: byId("notify-secret"),
      secretToggle: byId("notify-secret-toggle"),
      value: byId("threshold-value"),
      presets: Array.from(document.querySelectorAll("#threshold-presets button")),
      monitorDot: byId("monitor-dot"),
      monitorLabel: byId("monitor-label"),
      result: byId("notify-result"),
    };
    byId("threshold-down").addEventListener("click", () => {
      setMinutes(Math.max(MINIMUM, cellMinutes(view.value.textContent) - 1));
    });
    byId("threshold-up").addEventListener("click", () => {
      setMinutes(Math.min(MAXIMUM, cellMinutes(view.value.textContent) + 1));
    });
    for (const button of view.presets) {
      button.addEventListener("click", () => setMinutes(Number(button.dataset.minutes)));
    }
    view.signature.addEventListener("change", applySignatureState);
    view.secretToggle.addEventListener("click", toggleSecret);
    byId("notify-test").addEventListener("click", testNotification);
    byId("notify-send-test").addEventListener("click", testNotification);
    byId("notify-save").addEventListener("click", save);
    byId("notify-cancel").addEventListener("click", cancel);
  }

  sections.notifications = {
    init,
    render: renderResult,
    start: loadNotificationDraft,
    show: loadNotificationDraft,
    focus: refreshMonitorStatus,
  };
})();
