"use strict";

document.documentElement.dataset.page = "tray";
