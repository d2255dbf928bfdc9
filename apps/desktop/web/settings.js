"use strict";

// The settings window: created hidden at program start and never reloaded, so its state lasts for
// the life of the process. Native code shows it through `showQuenfoldSettingsSection('general')`.
//
// This script is the frame: the sidebar, the start-up order, the window's events and its error
// logging. Each section lives in its own script, loaded before this one, and registers itself on
// `window.QuenfoldSettingsSections` under its section name ("general", "agents",
// "notifications", "service", "about"). Every member is optional; the frame calls them at fixed
// points:
//   init(frame)  once, before anything else runs: attach control handlers; `frame` gives the
//                shared helpers (invoke, engine, log, hide, redraw, errorText, isRecord,
//                capabilities, linux) and `section(name, member, ...args)`, which calls another
//                section's member and is skipped when that section lacks it
//   render()     after the capabilities arrive, after a language or theme change: draw from held
//                state
//   start()      the section's start-up step; its place in the order is the frame's (see start)
//   show()       the section became the visible one
//   leave()      another section became visible, or the window is being hidden
//   focus()      the window gained focus
(function () {
  const sections = window.QuenfoldSettingsSections || {};
  document.documentElement.dataset.page = "settings";

  const SECTIONS = ["general", "agents", "notifications", "service", "about"];

  const { isRecord, errorText, invoke, engine, log } = window.QuenfoldPage;

  const view = {
    nav: Array.from(document.querySelectorAll(".nav-button")),
    sections: Array.from(document.querySelectorAll(".settings-section")),
    logLine: document.getElementById("log-line"),
    logPath: document.getElementById("log-path"),
  };

  const state = {
    capabilities: {
      platform: "desktop",
      displayName: "Desktop",
      trayPopupOnLeftClick: true,
      trayIconBadge: false,
      trayTitleIndicator: false,
      trayTooltip: true,
      enhancedCollection: false,
      credentialStorage: "platform credential storage",
    },
  };

  // Calls a registered section's member; a section without it is skipped.
  function sectionHook(name, hook, ...args) {
    const section = sections[name];
    if (section && typeof section[hook] === "function") {
      return section[hook](...args);
    }
    return undefined;
  }

  function redraw() {
    for (const name of SECTIONS) {
      sectionHook(name, "render");
    }
  }

  function showSettingsSection(name) {
    const section = SECTIONS.includes(name) ? name : "general";
    for (const other of Object.keys(sections)) {
      if (other !== section) {
        sectionHook(other, "leave");
      }
    }
    for (const button of view.nav) {
      const active = button.dataset.section === section;
      button.classList.toggle("active", active);
      if (active) {
        button.setAttribute("aria-current", "page");
      } else {
        button.removeAttribute("aria-current");
      }
    }
    for (const element of view.sections) {
      const active = element.dataset.section === section;
      element.hidden = !active;
      element.classList.toggle("active", active);
    }
    sectionHook(section, "show");
  }

  function hideSettingsWindow() {
    for (const name of Object.keys(sections)) {
      sectionHook(name, "leave");
    }
    return invoke("hide_auxiliary_window", { label: "settings" });
  }

  // The diagnostic log line sits at the foot of the Notifications section; it is read once.
  async function loadLogPath() {
    try {
      const info = await invoke("diagnostic_log_info");
      const path = isRecord(info) && typeof info.path === "string" ? info.path : "—";
      view.logPath.textContent = path;
      view.logPath.title = path;
    } catch {
      view.logLine.hidden = true;
    }
  }

  const frame = Object.freeze({
    invoke,
    engine,
    log,
    hide: () => hideSettingsWindow(),
    redraw,
    errorText,
    isRecord,
    capabilities: () => state.capabilities,
    linux: () => state.capabilities.platform === "linux",
    section: sectionHook,
    collectionProviders: () => sectionHook("agents", "collectionProviders") || [],
    loadAgents: () => sectionHook("agents", "load", false),
  });
  for (const name of Object.keys(sections)) {
    const section = sections[name];
    if (section && typeof section.init === "function") {
      section.init(frame);
    }
  }

  for (const button of view.nav) {
    button.addEventListener("click", () => showSettingsSection(button.dataset.section));
  }
  for (const button of document.querySelectorAll(".close-button")) {
    button.addEventListener("click", () => hideSettingsWindow());
  }

  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      hideSettingsWindow();
    }
  });
  window.addEventListener("focus", () => {
    for (const name of SECTIONS) {
      sectionHook(name, "focus");
    }
  });
  window.addEventListener("quenfold-preferences", redraw);
  window.addEventListener("error", (event) => {
    const source = String(event.filename || "").split(/[\\/]/).pop();
    log("ERROR", "ui", "Unhandled settings window error", {
      error: event.message || "unknown",
      source: source || "unknown",
      line: event.lineno || 0,
    });
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason === undefined || event.reason === null ? "unknown" : errorText(event.reason);
    log("ERROR", "ui", "Unhandled settings promise rejection", { error: reason || "unknown" });
  });

  window.showQuenfoldSettingsSection = showSettingsSection;

  async function start() {
    try {
      const capabilities = await invoke("platform_capabilities");
      if (isRecord(capabilities)) {
        state.capabilities = capabilities;
      }
    } catch (error) {
      console.warn("platform capabilities are unavailable:", errorText(error));
    }
    redraw();
    await sectionHook("about", "start");
    loadLogPath();
    sectionHook("notifications", "start");
    try {
      await sectionHook("service", "start");
    } catch (error) {
      console.warn("service integration start-up failed:", errorText(error));
    }
    sectionHook("general", "focus");
    sectionHook("notifications", "focus");
    await sectionHook("agents", "start");
    sectionHook("service", "render");
  }

  start();
})();
