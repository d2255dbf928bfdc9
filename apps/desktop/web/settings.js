"use strict";

document.documentElement.dataset.page = "settings";
