"use strict";

// The long-task notification settings, shared by the main page (which sends the notifications)
// and the settings window (which edits them). The plain fields live in local storage under
// "notificationSettings"; the webhook URL and the signing secret live in a protected file that
// only native code reads and writes.
(function () {
  const defaults = Object.freeze({
    enabled: false,
    webhookUrl: "",
    thresholdMinutes: 5,
    signatureVerificationEnabled: false,
    signingSecret: "",
  });

  const { isRecord, text, errorText } = window.QuenfoldPage;

  // The stored threshold as minutes. A number stays as stored, even outside 1..1440, so the
  // settings window shows what is kept; a text holding a plain decimal number counts as that
  // number; anything else is the default.
  function storedMinutes(value) {
    if (typeof value === "number") {
      return Number.isFinite(value) ? value : defaults.thresholdMinutes;
    }
    if (typeof value === "string" && /^-?\d+(\.\d+)?$/.test(value.trim())) {
      return Number(value.trim());
    }
    return defaults.thresholdMinutes;
  }

  // A switch is on when stored as true, or as the text "true" by the same rule as the threshold.
  function storedSwitch(value) {
    return value === true || (typeof value === "string" && value.trim() === "true");
  }

  // The plain fields as both pages use them.
  function plainFields(record) {
    return {
      enabled: storedSwitch(record.enabled),
      thresholdMinutes: storedMinutes(record.thresholdMinutes),
      signatureVerificationEnabled: storedSwitch(record.signatureVerificationEnabled),
    };
  }

  function plainRecord(settings) {
    return JSON.stringify({
      enabled: settings.enabled,
      thresholdMinutes: settings.thresholdMinutes,
      signatureVerificationEnabled: settings.signatureVerificationEnabled,
    });
  }

  // Reads the settings through `invoke(command, args)` (a promise). Never rejects: a failed
  // credentials read gives empty credentials and the failure text in `error`. Credentials still
  // found in local storage (older builds kept them there) are moved into the file first.
  async function savedNotifications(invoke) {
    let record = {};
    try {
      const parsed = JSON.parse(window.localStorage.getItem("notificationSettings") ?? "{}");
      record = isRecord(parsed) ? parsed : {};
    } catch {
      record = {};
    }
    const settings = Object.assign({}, defaults, plainFields(record));
    if ("webhookUrl" in record || "signingSecret" in record) {
      const credentials = { webhookUrl: text(record.webhookUrl), signingSecret: text(record.signingSecret) };
      try {
        await invoke("save_notification_credentials", credentials);
        window.localStorage.setItem("notificationSettings", plainRecord(settings));
      } catch {
        // Left in place: the move is tried again at the next reading.
      }
      return { settings: Object.assign(settings, credentials) };
    }
    try {
      const reply = await invoke("read_notification_credentials");
      const file = isRecord(reply) ? reply : {};
      return {
        settings: Object.assign(settings, { webhookUrl: text(file.webhookUrl), signingSecret: text(file.signingSecret) }),
      };
    } catch (error) {
      return {
        settings: Object.assign(settings, { webhookUrl: "", signingSecret: "" }),
        error: errorText(error),
      };
    }
  }

  // The webhook URL and the secret never reach the log or a shown text, even inside a failure.
  function masked(message, settings) {
    let out = String(message);
    for (const secret of [settings && settings.webhookUrl, settings && settings.signingSecret]) {
      if (typeof secret === "string" && secret.trim() !== "") {
        out = out.split(secret).join("[REDACTED]");
      }
    }
    return out;
  }

  // Credentials first; the plain fields only once the file holds the new credentials. Rejects
  // with the native text when the credentials could not be saved, leaving both stores as they were.
  async function storeNotifications(invoke, settings) {
    await invoke("save_notification_credentials", {
      webhookUrl: settings.webhookUrl,
      signingSecret: settings.signingSecret,
    });
    window.localStorage.setItem("notificationSettings", plainRecord(settings));
  }

  window.QuenfoldNotificationSettings = Object.freeze({ defaults, savedNotifications, storeNotifications, masked });
})();
