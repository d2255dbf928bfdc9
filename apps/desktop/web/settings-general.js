"use strict";

// The General section of the settings window: launch at login, theme and language. Registers
// itself for settings.js, which calls it at the frame's fixed points.
(function () {
  const ui = window.QuenfoldUI;
  const sections = (window.QuenfoldSettingsSections = window.QuenfoldSettingsSections || {});
  const { errorText, invoke } = window.QuenfoldPage;

  let frame = null;
  let view = null;

  // The pickers, the platform's descriptions and the window title, which follows the language.
  function renderPreferencePickers() {
    const theme = window.localStorage.getItem("appTheme") || "system";
    const language = ui.selectedLanguage();
    for (const button of view.themeButtons) {
      button.classList.toggle("active", button.dataset.value === theme);
      button.setAttribute("aria-pressed", String(button.dataset.value === theme));
    }
    for (const button of view.languageButtons) {
      button.classList.toggle("active", button.dataset.value === language);
      button.setAttribute("aria-pressed", String(button.dataset.value === language));
    }
    const linux = frame.linux();
    let description = "Uses the selected app appearance.";
    if (theme === "system") {
      description = linux ? "Follows the current Linux appearance." : "Follows the current Windows appearance.";
    }
    view.themeDescription.setAttribute("data-i18n", description);
    view.launchDescription.setAttribute(
      "data-i18n",
      linux ? "Open Quenfold automatically when you log in to Linux." : "Open Quenfold automatically when you log in to Windows.",
    );
    ui.applyLanguage(document);
    invoke("set_settings_title", { title: ui.t("Settings") }).catch(() => {});
  }

  function showLaunchError(text) {
    view.launchError.textContent = text;
    view.launchError.hidden = text === "";
  }

  async function readLaunchAtLogin() {
    try {
      const enabled = await invoke("launch_at_login_enabled");
      view.launch.checked = enabled === true;
      showLaunchError("");
    } catch (error) {
      showLaunchError(errorText(error));
    }
  }

  async function changeLaunchAtLogin() {
    const wanted = view.launch.checked;
    view.launch.disabled = true;
    try {
      await invoke("set_launch_at_login", { enabled: wanted });
      view.launch.disabled = false;
      await readLaunchAtLogin();
    } catch (error) {
      view.launch.disabled = false;
      view.launch.checked = !wanted;
      showLaunchError(errorText(error));
    }
  }

  function init(shared) {
    frame = shared;
    const byId = (id) => document.getElementById(id);
    view = {
      launch: byId("launch-at-login"),
      launchError: byId("launch-error"),
      launchDescription: byId("launch-description"),
      themeDescription: byId("theme-description"),
      themeButtons: Array.from(document.querySelectorAll("#theme-picker button")),
      languageButtons: Array.from(document.querySelectorAll("#language-picker button")),
    };
    for (const button of view.themeButtons) {
      button.addEventListener("click", () => {
        ui.setTheme(button.dataset.value);
        renderPreferencePickers();
      });
    }
    for (const button of view.languageButtons) {
      button.addEventListener("click", () => {
        ui.setLanguage(button.dataset.value);
        frame.redraw();
      });
    }
    view.launch.addEventListener("change", changeLaunchAtLogin);
  }

  sections.general = {
    init,
    render: renderPreferencePickers,
    // Launch at login can change outside the window, so every focus reads it again.
    focus: readLaunchAtLogin,
  };
})();
