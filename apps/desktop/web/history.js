"use strict";

document.documentElement.dataset.page = "history";
