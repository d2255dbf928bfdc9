"use strict";

// Hidden main window: hosts the periodic work of the application.
document.documentElement.dataset.page = "main";
