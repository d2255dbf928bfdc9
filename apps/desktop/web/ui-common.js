"use strict";

// Shared helpers for every page; loaded before the page's own script.
window.QuenfoldUI = window.QuenfoldUI || {};
