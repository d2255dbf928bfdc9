"use strict";

// The Service Integration section of the settings window; registers itself for settings.js.
(function () {
  const sections = (window.QuenfoldSettingsSections = window.QuenfoldSettingsSections || {});
  sections.service = {};
})();
