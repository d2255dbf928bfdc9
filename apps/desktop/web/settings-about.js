"use strict";

// The About section of the settings window: the version and the application update controls,
// drawn from the last update status a command or an "app-update-status" event gave. Registers
// itself for settings.js, which calls it at the frame's fixed points.
(function () {
  const ui = window.QuenfoldUI;
  const sections = (window.QuenfoldSettingsSections = window.QuenfoldSettingsSections || {});
  const { isRecord, errorText, eventPayload, invoke, confirm } = window.QuenfoldPage;

  // ---- model: plain data in, plain data out --------------------------------------------------

  // The update button and detail line for a held update status.
  function updateView(status) {
    const state = isRecord(status) ? status.state : "idle";
    const view = { label: ui.t("Check for updates"), disabled: false, primary: false, detail: "" };
    switch (state) {
      case "checking":
        return { ...view, label: ui.t("Checking for updates…"), disabled: true };
      case "update_available":
        return { ...view, label: ui.t("Update"), primary: true, detail: ui.t("A new version is ready to download.") };
      case "up_to_date":
        return { ...view, label: ui.t("Check again"), detail: ui.t("Quenfold is up to date.") };
      case "downloading": {
        let label = ui.t("Downloading update…");
        const total = Number(status.totalBytes);
        if (Number.isFinite(total) && total > 0) {
          const done = Number(status.downloadedBytes) || 0;
          label += " " + Math.min(100, Math.round((done * 100) / total)) + "%";
        }
        return { ...view, label, disabled: true };
      }
      case "installing":
        return {
          ...view,
          label: ui.t("Installing update…"),
          disabled: true,
          detail: ui.t("Quenfold will restart when the update is complete."),
        };
      case "error":
        return {
          ...view,
          label: ui.t("Retry"),
          detail: status.error ? String(status.error) : ui.t("Could not check for updates."),
        };
      default:
        return view;
    }
  }

  function latestNote(status) {
    if (!isRecord(status) || typeof status.latestVersion !== "string" || status.latestVersion === "") {
      return "";
    }
    return ui.t("Latest version") + ": " + status.latestVersion;
  }

  function installQuestion(status) {
    const latest = isRecord(status) && status.latestVersion ? " " + status.latestVersion : "";
    return ui.t("Install Quenfold update") + latest + "?";
  }

  // ---- controller: state, commands, listeners ------------------------------------------------

  let view = null;
  const state = {
    update: {
      state: "idle",
      currentVersion: "",
      latestVersion: null,
      latestBuildNumber: null,
      downloadedBytes: null,
      totalBytes: null,
      error: null,
    },
  };

  function renderAppUpdateStatus() {
    const shown = updateView(state.update);
    view.update.hidden = false;
    view.update.textContent = shown.label;
    view.update.disabled = shown.disabled;
    view.update.className = (shown.primary ? "primary-button" : "secondary-button") + " update-button";
    view.update.dataset.state = isRecord(state.update) ? String(state.update.state) : "idle";
    view.detail.textContent = shown.detail;
    const note = latestNote(state.update);
    view.latest.textContent = note;
    view.latest.hidden = note === "";
  }

  function setUpdateError(error) {
    state.update = { ...state.update, state: "error", error: errorText(error) };
    renderAppUpdateStatus();
  }

  async function checkForUpdate(force) {
    try {
      const status = await invoke("app_update_check", { force });
      if (isRecord(status)) {
        state.update = status;
      }
      renderAppUpdateStatus();
    } catch (error) {
      setUpdateError(error);
    }
  }

  async function pressUpdate() {
    if (!isRecord(state.update) || state.update.state !== "update_available") {
      await checkForUpdate(true);
      return;
    }
    if (!(await confirm(installQuestion(state.update)))) {
      return;
    }
    // An event may have moved the state on while the question was open.
    if (!isRecord(state.update) || state.update.state !== "update_available") {
      return;
    }
    state.update = { ...state.update, state: "downloading", error: null };
    renderAppUpdateStatus();
    try {
      // On success the application restarts and this never resolves.
      await invoke("app_update_install");
    } catch (error) {
      setUpdateError(error);
    }
  }

  // The version line, then the held update status, each kept as it was when its call is refused.
  async function start() {
    try {
      const info = await invoke("desktop_app_info");
      if (isRecord(info) && info.version) {
        view.version.textContent = String(info.version) + (info.buildNumber ? " (" + info.buildNumber + ")" : "");
      }
    } catch {
      // The version stays "—".
    }
    try {
      const status = await invoke("app_update_status");
      if (isRecord(status)) {
        state.update = status;
      }
    } catch {
      // The initial idle record stays.
    }
    renderAppUpdateStatus();
  }

  function listenForUpdates() {
    try {
      const listening = window.__QUENFOLD__ && window.__QUENFOLD__.listen;
      if (typeof listening === "function") {
        Promise.resolve(
          window.__QUENFOLD__.listen("app-update-status", (event) => {
            const payload = eventPayload(event);
            if (isRecord(payload)) {
              state.update = payload;
              renderAppUpdateStatus();
            }
          }),
        ).catch(() => {});
      }
    } catch {
      // Without event listening the controls follow command replies only.
    }
  }

  function init() {
    const byId = (id) => document.getElementById(id);
    view = {
      version: byId("app-version"),
      latest: byId("latest-note"),
      update: byId("update-button"),
      detail: byId("update-detail"),
    };
    view.update.addEventListener("click", pressUpdate);
    listenForUpdates();
  }

  sections.about = {
    init,
    render: renderAppUpdateStatus,
    start,
    show: () => checkForUpdate(false),
  };
})();
