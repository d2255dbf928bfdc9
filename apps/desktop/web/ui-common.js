"use strict";

// Shared helpers for every page, loaded in the head before the page's own script. They keep no
// state besides the preference store (local storage, shared by all windows of our origin) and the
// translation table, and read the store on every call so a change made in another window shows
// at the next call even before its "storage" event arrives.
(function () {
  // English interface text -> Simplified Chinese. Exact keys, punctuation and case included.
  const translations = new Map([
    ["Local agent account", "本地 Agent 账户"],
    ["Settings", "设置"],
    ["Refresh", "刷新"],
    ["Latest daily tokens", "最近一日 Token"],
    ["Token data unavailable", "Token 数据不可用"],
    ["Token data is out of date", "Token 数据已过期，上次成功更新"],
    ["View History", "查看历史"],
    ["Waiting for Codex", "正在等待 Codex"],
    ["Loading agent usage...", "正在加载 Agent 用量…"],
    ["Codex returned no usage limits.", "Codex 未返回用量限制。"],
    ["Reset unavailable", "重置时间不可用"],
    ["Resets soon", "即将重置"],
    ["Resets", "重置于"],
    ["Primary window", "主窗口期"],
    ["Secondary window", "次窗口期"],
    ["Weekly window", "每周窗口期"],
    ["Used", "已用"],
    ["left", "剩余"],
    ["Loading", "加载中"],
    ["Unavailable", "不可用"],
    ["Local session data", "本地会话数据"],
    ["Updated", "更新于"],
    ["Bucket date", "统计日期"],
    ["Disabled", "已停用"],
    ["Webhook URL is empty.", "Webhook URL 为空。"],
    ["Disconnect Service Integration?", "确定要断开服务集成吗？"],
    ["The ingest endpoint must be a valid HTTP or HTTPS URL.", "上报地址必须是有效的 HTTP 或 HTTPS URL。"],
    ["X-Token is required.", "X-Token 为必填项。"],
    ["Sending", "正在发送…"],
    ["Never", "从未"],
    ["Just now", "刚刚"],
    ["Last collected", "上次采集"],
    ["Last reported", "上次上报"],
    ["Basic collection is retrying", "基础采集正在重试"],
    ["Starting basic collection…", "正在启动基础采集…"],
    ["Unavailable on this platform", "此平台不可用"],
    ["Loading diagnostics...", "正在加载诊断信息…"],
    ["Quit", "退出"],
    ["Token History", "Token 历史"],
    ["Close", "关闭"],
    ["Week", "周"],
    ["Month", "月"],
    ["Calendar", "日历"],
    ["Trend", "趋势"],
    ["Data updates every 15 minutes", "数据每 15 分钟更新"],
    ["Loading token history...", "正在加载 Token 历史…"],
    ["No token history available", "暂无 Token 历史"],
    ["History appears after Codex returns daily usage buckets.", "Codex 返回每日用量数据后将显示历史。"],
    ["No previous data", "无往期数据"],
    ["tokens", "Token"],
    ["Date", "日期"],
    ["Day", "日"],
    ["Tokens", "Token"],
    ["Average", "平均"],
    ["Highest Day", "最高单日"],
    ["Active Days", "活跃天数"],
    ["Previous Month", "上月"],
    ["previous week", "上周"],
    ["previous month", "上月"],
    ["vs", "较"],
    ["active", "活跃"],
    ["lower", "下降"],
    ["higher", "上升"],
    ["(tokens)", "（Token）"],
    ["tokens/day", "Token/天"],
    ["No data", "无数据"],
    ["Daily Token Usage Trend", "每日 Token 用量趋势"],
    ["High", "最高"],
    ["General", "通用"],
    ["Notifications", "通知"],
    ["Diagnostic log", "诊断日志"],
    ["Service Integration", "服务接入"],
    ["About", "关于"],
    ["Update", "更新"],
    ["Latest version", "最新版本"],
    ["Check again", "再次检查"],
    ["Retry", "重试"],
    ["A new version is ready to download.", "新版本已可下载。"],
    ["Quenfold is up to date.", "Quenfold 已是最新版本。"],
    ["Downloading update…", "正在下载更新…"],
    ["Installing update…", "正在安装更新…"],
    ["Quenfold will restart when the update is complete.", "更新完成后 Quenfold 将重新启动。"],
    ["Could not check for updates.", "无法检查更新。"],
    ["Install Quenfold update", "安装 Quenfold 更新"],
    ["Customize how Quenfold looks and communicates.", "自定义 Quenfold 的外观与语言。"],
    ["Launch at Login", "登录时启动"],
    ["Open Quenfold automatically when you log in to Windows.", "登录 Windows 时自动打开 Quenfold。"],
    ["Open Quenfold automatically when you log in to Linux.", "登录 Linux 时自动打开 Quenfold。"],
    ["Show the current quota directly in the Windows tray icon.", "在 Windows 托盘图标中直接显示当前额度。"],
    ["Show quota indicator", "显示额度指示器"],
    ["Show the current quota directly in the Linux system panel.", "在 Linux 系统面板中直接显示当前额度。"],
    ["System tray quota indicator", "系统托盘额度指示器"],
    ["Linux panel quota indicator", "Linux 面板额度指示器"],
    ["Show selected Agent quotas directly in the Windows tray icon.", "在 Windows 托盘图标中直接显示所选 Agent 的额度。"],
    ["Show selected Agent quotas directly in the Linux system panel.", "在 Linux 系统面板中直接显示所选 Agent 的额度。"],
    ["Display mode", "显示模式"],
    ["Lowest remaining quota", "优先显示最低额度"],
    ["Show only the quota window with the lowest remaining percentage for each Agent.", "每个 Agent 只显示剩余百分比最低的额度窗口期。"],
    ["Rotate all quota windows", "轮播全部额度窗口期"],
    ["Rotate through every quota window from the selected Agents every 5 seconds.", "每 5 秒轮播所选 Agent 的每个额度窗口期。"],
    ["Floating panel", "浮动面板"],
    ["System tray", "系统托盘"],
    ["Linux panel", "Linux 面板"],
    ["Manage Agent detection, floating panel order, and system tray quota display.", "管理 Agent 检测、浮动面板顺序和系统托盘额度显示。"],
    ["Manage Agent detection, floating panel order, and Linux panel quota display.", "管理 Agent 检测、浮动面板顺序和 Linux 面板额度显示。"],
    ["Choose where each Agent appears. Drag to set the floating panel and system tray rotation order.", "选择每个 Agent 的显示位置。拖动以设置浮动面板和系统托盘的轮播顺序。"],
    ["Choose where each Agent appears. Drag to set the floating panel and Linux panel rotation order.", "选择每个 Agent 的显示位置。拖动以设置浮动面板和 Linux 面板的轮播顺序。"],
    ["Rotate quota indicator", "轮播额度指示器"],
    ["Alternate between the 5-hour and weekly quota.", "在 5 小时额度与每周额度之间交替显示。"],
    ["Rotate quota windows", "轮播额度窗口期"],
    ["Quota indicator Agents", "额度指示器 Agents"],
    ["Select one Agent to pin, or select multiple Agents to rotate.", "选择一个 Agent 以固定显示，或选择多个 Agent 轮播。"],
    ["Choose the Agents shown in the system tray. Multiple selections rotate every 5 seconds.", "选择在系统托盘中显示的 Agent。多选时每 5 秒轮播。"],
    ["Rotate every quota window; otherwise each Agent uses its lowest remaining window.", "轮播每个额度窗口期；否则每个 Agent 使用其剩余最低的窗口期。"],
    ["Theme", "主题"],
    ["Follows the current Windows appearance.", "跟随当前 Windows 外观。"],
    ["Follows the current Linux appearance.", "跟随当前 Linux 外观。"],
    ["Uses the selected app appearance.", "使用所选的应用外观。"],
    ["System", "系统"],
    ["Dark", "深色"],
    ["Light", "浅色"],
    ["Language", "语言"],
    ["Choose the language used throughout Quenfold.", "选择 Quenfold 全局使用的语言。"],
    ["Interface changes are applied immediately and saved automatically.", "界面更改会立即生效并自动保存。"],
    ["Long Task Completion Notifications", "长任务完成通知"],
    ["Get notified when a long task completes.", "长任务完成时接收通知。"],
    ["Notification Channel", "通知渠道"],
    ["Choose how you want to receive notifications.", "选择接收通知的方式。"],
    ["Feishu Bot", "飞书机器人"],
    ["Send notifications to a Feishu group via webhook.", "通过 Webhook 向飞书群发送通知。"],
    ["Webhook URL", "Webhook URL"],
    ["Enter your Feishu robot webhook URL.", "输入飞书机器人的 Webhook URL。"],
    ["Test", "测试"],
    ["Signature Verification", "签名校验"],
    ["Verify requests using a signing secret.", "使用签名密钥校验请求。"],
    ["Signing secret", "签名密钥"],
    ["Show", "显示"],
    ["Hide", "隐藏"],
    ["Long Task Threshold", "长任务阈值"],
    ["Notify when task duration is at least the following time.", "任务时长达到以下时间时发送通知。"],
    ["minutes", "分钟"],
    ["Minimum is 1 minute.", "最少为 1 分钟。"],
    ["Task monitor connected", "任务监控已连接"],
    ["Task monitor reconnecting", "任务监控正在重新连接"],
    ["Send Test Notification", "发送测试通知"],
    ["Cancel", "取消"],
    ["OK", "确定"],
    ["Save", "保存"],
    ["Configure and manage data reporting from your coding agents.", "配置并管理编程 Agent 的数据上报。"],
    ["1. Connection Configuration", "1. 连接配置"],
    ["Configured", "已配置"],
    ["Not configured", "未配置"],
    ["Needs attention", "需要处理"],
    ["Import Configuration", "导入配置"],
    ["Manual Entry", "手动填写"],
    ["Drop a JSON configuration file here", "将 JSON 配置文件拖放到此处"],
    ["JSON fields: ingestEndpoint, xToken, user_id, and user_name", "JSON 字段：ingestEndpoint、xToken、user_id 和 user_name"],
    ["or click to choose a file", "或点击选择文件"],
    ["Select a JSON configuration file.", "请选择 JSON 配置文件。"],
    ["The configuration file must be smaller than 1 MB.", "配置文件必须小于 1 MB。"],
    ["The configuration file must contain ingestEndpoint, xToken, user_id, and user_name.", "配置文件必须包含 ingestEndpoint、xToken、user_id 和 user_name。"],
    ["user_id and user_name are required.", "user_id 和 user_name 为必填项。"],
    ["Unsupported configuration schema version", "不支持的配置 schema 版本"],
    ["Ingest Endpoint", "上报地址"],
    ["X-Token", "X-Token"],
    ["User ID", "用户 ID"],
    ["User Name", "用户名"],
    ["Save Connection", "保存连接"],
    ["Saving connection…", "正在保存连接…"],
    ["The operation timed out. Please try again.", "操作超时，请重试。"],
    ["Edit Connection", "编辑连接"],
    ["Disconnect", "断开连接"],
    ["2. Basic Collection", "2. 基础采集"],
    ["Report detected Agent usage, quota, account, subscription, and credit metrics.", "上报已检测 Agent 的用量、额度、账户、订阅和积分指标。"],
    ["3. Enhanced Collection", "3. 增强采集"],
    ["Collect detailed traces and metrics from detected Agents.", "从已检测的 Agent 采集详细的链路和指标。"],
    ["Include this Agent in basic usage and account reporting.", "在基础用量和账户上报中包含此 Agent。"],
    ["Manage this Agent through tethermill.", "通过 tethermill 管理此 Agent。"],
    ["Collect detailed traces and metrics from Codex.", "从 Codex 采集详细的链路和指标。"],
    ["Diagnostics", "诊断"],
    ["Connector status", "连接器状态"],
    ["Installed", "已安装"],
    ["Connector Installed", "连接器已安装"],
    ["Install Connector", "安装连接器"],
    ["Install tethermill?", "安装 tethermill？"],
    ["Installing tethermill…", "正在安装 tethermill…"],
    ["tethermill installed. Choose the Agent integrations to enable below.", "tethermill 已安装。请在下方选择要启用的 Agent 集成。"],
    ["Not installed", "未安装"],
    ["App Information", "应用信息"],
    ["Version", "版本"],
    ["Test notification sent.", "测试通知已发送。"],
    ["Connection configuration saved.", "连接配置已保存。"],
    ["Basic collection is active", "基础采集已启用"],
    ["Enhanced collection is active", "增强采集已启用"],
    ["tethermill is not installed. Turning on enhanced collection will install integrations for the detected Agents and enable them.", "tethermill 尚未安装。开启增强采集将为已检测的 Agent 安装并启用集成。"],
    ["Installing and configuring enhanced collection…", "正在安装并配置增强采集…"],
    ["Disabling enhanced collection…", "正在停用增强采集…"],
    ["Update to", "更新到"],
    ["Update Connector", "更新连接器"],
    ["Check for updates", "检查更新"],
    ["Checking for updates…", "正在检查更新…"],
    ["The connector version is too old. Update the connector, then try enabling the Agent again.", "连接器版本过旧。请更新连接器，然后重新尝试启用该 Agent。"],
    ["Could not find a runnable Codex executable. Check the Codex installation, then retry enabling enhanced collection. See diagnostics for the detected path.", "找不到可运行的 Codex 可执行文件。请检查 Codex 安装，然后重新尝试启用增强采集。检测到的路径见诊断信息。"],
    ["Update tethermill?", "更新 tethermill？"],
    ["Updating tethermill…", "正在更新 tethermill…"],
    ["tethermill updated.", "tethermill 已更新。"],
    ["The collection integrations were installed successfully. Restart active Agent sessions for enhanced collection to take effect.", "采集集成已安装成功。请重启正在运行的 Agent 会话，使增强采集生效。"],
    ["Quenfold basic diagnostics", "Quenfold 基础诊断"],
    ["Quenfold enhanced diagnostics", "Quenfold 增强诊断"],
    ["Platform", "平台"],
    ["Endpoint", "上报地址"],
    ["Basic collection", "基础采集"],
    ["Enhanced collection", "增强采集"],
    ["enabled", "已启用"],
    ["disabled", "已停用"],
    ["Connector", "连接器"],
    ["Usage data source", "用量数据来源"],
  ]);

  const store = window.localStorage;
  const darkScheme = window.matchMedia("(prefers-color-scheme: dark)");

  function stored(key) {
    const value = store.getItem(key);
    return value === null || value === "" ? "system" : value;
  }

  function selectedLanguage() {
    return stored("appLanguage");
  }

  // Any Chinese tag, traditional ones included, gets the Chinese texts.
  function systemLanguage() {
    const tag = String(navigator.language || "").toLowerCase();
    return tag.startsWith("zh") ? "simplifiedChinese" : "english";
  }

  function language() {
    const selected = selectedLanguage();
    return selected === "system" ? systemLanguage() : selected;
  }

  function locale() {
    return language() === "simplifiedChinese" ? "zh-CN" : "en-US";
  }

  function t(text) {
    if (language() === "simplifiedChinese" && translations.has(text)) {
      return translations.get(text);
    }
    return text;
  }

  function announce() {
    window.dispatchEvent(new Event("quenfold-preferences"));
  }

  function marked(root, attribute) {
    const found = Array.from(root.querySelectorAll("[" + attribute + "]"));
    if (root.nodeType === Node.ELEMENT_NODE && root.hasAttribute(attribute)) {
      found.unshift(root);
    }
    return found;
  }

  function applyLanguage(root) {
    const scope = root || document;
    document.documentElement.setAttribute(
      "lang",
      language() === "simplifiedChinese" ? "zh-Hans" : "en",
    );
    for (const element of marked(scope, "data-i18n")) {
      element.textContent = t(element.getAttribute("data-i18n"));
    }
    for (const element of marked(scope, "data-i18n-placeholder")) {
      element.setAttribute("placeholder", t(element.getAttribute("data-i18n-placeholder")));
    }
    for (const element of marked(scope, "data-i18n-title")) {
      const text = t(element.getAttribute("data-i18n-title"));
      element.setAttribute("title", text);
      element.setAttribute("aria-label", text);
    }
  }

  function setLanguage(value) {
    store.setItem("appLanguage", String(value));
    applyLanguage(document);
    announce();
  }

  function effectiveTheme() {
    const theme = stored("appTheme");
    if (theme !== "system") {
      return theme;
    }
    return darkScheme.matches ? "dark" : "light";
  }

  function applyTheme() {
    document.documentElement.setAttribute("data-theme", effectiveTheme());
  }

  function setTheme(value) {
    store.setItem("appTheme", String(value));
    applyTheme();
    announce();
  }

  function isNumber(value) {
    return typeof value === "number" && Number.isFinite(value);
  }

  function formatNumber(value) {
    if (!isNumber(value)) {
      return "—";
    }
    return new Intl.NumberFormat(locale(), { maximumFractionDigits: 3 }).format(value);
  }

  const compactUnits = [
    [1e12, "T"],
    [1e9, "B"],
    [1e6, "M"],
    [1e3, "K"],
  ];

  function compactNumber(value) {
    if (!isNumber(value)) {
      return "—";
    }
    const magnitude = Math.abs(value);
    for (const [threshold, unit] of compactUnits) {
      if (magnitude >= threshold) {
        const scaled = magnitude / threshold;
        const digits = scaled.toFixed(scaled >= 100 ? 0 : 1).replace(/\.0$/, "");
        return (value < 0 ? "-" : "") + digits + unit;
      }
    }
    return String(value);
  }

  // The markup of a text node holding the value, with both quote marks escaped as well so the
  // result is also safe inside an attribute value.
  function escapeHtml(value) {
    const text = value === null || value === undefined ? "" : String(value);
    return text.replace(/[&<>"'\u00a0]/g, function (c) {
      switch (c) {
        case "&":
          return "&amp;";
        case "<":
          return "&lt;";
        case ">":
          return "&gt;";
        case '"':
          return "&quot;";
        case "'":
          return "&#39;";
        default:
          return "&nbsp;";
      }
    });
  }

  // Day keys are built at local noon so that day steps never cross a daylight-saving change.
  function parseDateKey(text) {
    const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text === undefined || text === null ? "" : String(text));
    if (!match) {
      return null;
    }
    const date = new Date(2000, 0, 1, 12, 0, 0, 0);
    date.setFullYear(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
    return Number.isNaN(date.getTime()) ? null : date;
  }

  function pad(number, width) {
    return String(number).padStart(width, "0");
  }

  function dateKey(date) {
    return pad(date.getFullYear(), 4) + "-" + pad(date.getMonth() + 1, 2) + "-" + pad(date.getDate(), 2);
  }

  function addDays(date, days) {
    const moved = new Date(date.getTime());
    moved.setDate(moved.getDate() + days);
    return moved;
  }

  // Weeks start on Sunday in both languages.
  function startOfWeek(date) {
    return addDays(date, -date.getDay());
  }

  function formatDate(date, options) {
    return new Intl.DateTimeFormat(locale(), options).format(date);
  }

  function percentChange(current, previous) {
    if (!isNumber(previous) || previous === 0 || !isNumber(current)) {
      return null;
    }
    return (current - previous) / previous;
  }

  applyTheme();
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", function () {
      applyLanguage(document);
    });
  } else {
    applyLanguage(document);
  }

  darkScheme.addEventListener("change", function () {
    if (stored("appTheme") === "system") {
      applyTheme();
    }
  });
  window.addEventListener("storage", function (event) {
    if (event.key === "appTheme") {
      applyTheme();
    } else if (event.key === "appLanguage") {
      applyLanguage(document);
    }
  });
  window.addEventListener("languagechange", function () {
    if (selectedLanguage() === "system") {
      applyLanguage(document);
      announce();
    }
  });

  // What the page scripts share besides: reply checks, DOM building, the provider table, the
  // provider lists of the preference store, the page's own two-language texts, bridge calls, log
  // entries and the in-page question. They sit apart from QuenfoldUI, which stays the preference,
  // translation and formatting helpers.
  function isRecord(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function text(value) {
    return typeof value === "string" ? value : "";
  }

  // A rejected bridge call carries the native text as a string or in an Error.
  function errorText(error) {
    if (typeof error === "string") {
      return error;
    }
    if (error && typeof error.message === "string") {
      return error.message;
    }
    return String(error);
  }

  const SVG_NAMESPACE = "http://www.w3.org/2000/svg";

  // Attributes and children of a new element; false, null and undefined are left out, a true
  // attribute is present and empty, `text` sets the text content, and a `style` object sets its
  // properties one by one (a `style` text is an attribute like any other).
  function build(element, attrs, children) {
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined || value === false) {
        continue;
      }
      if (name === "text") {
        element.textContent = String(value);
      } else if (name === "style" && typeof value === "object") {
        for (const [property, styleValue] of Object.entries(value)) {
          element.style.setProperty(property, String(styleValue));
        }
      } else {
        element.setAttribute(name, value === true ? "" : String(value));
      }
    }
    for (const child of children) {
      if (child !== null && child !== undefined && child !== false) {
        element.append(child instanceof Node ? child : document.createTextNode(String(child)));
      }
    }
    return element;
  }

  function el(tag, attrs, ...children) {
    return build(document.createElement(tag), attrs, children);
  }

  function svg(tag, attrs, ...children) {
    return build(document.createElementNS(SVG_NAMESPACE, tag), attrs, children);
  }

  // The providers the pages draw by id: the short name that prefixes the tray indicator, and the
  // logo. Any other id gets the Codex logo and the first two letters of its id.
  const providers = [
    { id: "codex", short: "Cx", logo: "./codex-logo.svg" },
    { id: "claude_code", short: "Cl", logo: "./claude-code-logo.svg" },
    { id: "workbuddy", short: "Wo", logo: "./workbuddy-logo.svg" },
  ].map(Object.freeze);

  function providerEntry(id) {
    const known = providers.find((entry) => entry.id === id);
    if (known) {
      return known;
    }
    const letters = String(id).replace(/[^A-Za-z]/g, "").slice(0, 2);
    return Object.freeze({
      id: String(id),
      short: letters.charAt(0).toUpperCase() + letters.slice(1),
      logo: providers[0].logo,
    });
  }

  // A provider's logo; decorative, since the provider's name always stands beside it.
  function providerLogo(id, className, size) {
    return el("img", { class: className, src: providerEntry(id).logo, width: size, height: size, alt: "" });
  }

  // A stored JSON list of ids in stored order, non-texts dropped; a text that is not a JSON list
  // reads as empty. `unique` also drops empty and repeated ids (the first one stays).
  function storedIds(key, unique) {
    let value;
    try {
      value = JSON.parse(store.getItem(key));
    } catch {
      return [];
    }
    if (!Array.isArray(value)) {
      return [];
    }
    const ids = value.filter((id) => typeof id === "string");
    return unique ? Array.from(new Set(ids.filter((id) => id !== ""))) : ids;
  }

  function storeIds(key, ids) {
    store.setItem(key, JSON.stringify(ids));
  }

  // The indicator switches are on unless stored as exactly "false".
  function flagOn(key) {
    return store.getItem(key) !== "false";
  }

  // On first need the panel list becomes the available providers of a "providers.list" reply, and
  // the indicator list those of them that report quotas; a stored list, even an empty one, stays.
  function storeProviderDefaults(descriptors) {
    const available = (Array.isArray(descriptors) ? descriptors : []).filter(
      (d) => isRecord(d) && d.available === true && typeof d.id === "string",
    );
    if (store.getItem("panelProviders") === null) {
      storeIds("panelProviders", available.map((d) => d.id));
    }
    if (store.getItem("quotaIndicatorProviders") === null) {
      const quotas = available.filter((d) => Array.isArray(d.capabilities) && d.capabilities.includes("usage.quotas"));
      storeIds("quotaIndicatorProviders", quotas.map((d) => d.id));
    }
  }

  // The token status line of a Codex snapshot, from its `tokenUsageStatus`: empty while the token
  // data is available, else since when it is out of date, or that it is unavailable when there
  // has been no success.
  function tokenStatusLine(status) {
    if (!isRecord(status) || status.available !== false) {
      return "";
    }
    if (isNumber(status.lastSuccessAt) && status.lastSuccessAt > 0) {
      return t("Token data is out of date") + " · " + new Date(status.lastSuccessAt * 1000).toLocaleString();
    }
    return t("Token data unavailable");
  }

  function chinese() {
    return language() === "simplifiedChinese";
  }

  // A text a page keeps itself rather than in the shared table: [English, Chinese].
  function pick(pair) {
    return chinese() ? pair[1] : pair[0];
  }

  // The payload of a shell event, which arrives as {event, payload}; a bare value is its own.
  function eventPayload(event) {
    return isRecord(event) && isRecord(event.payload) ? event.payload : event;
  }

  // Outside the window shell (a page opened in a plain browser) there is no bridge object.
  function hasBridge() {
    return Boolean(window.__QUENFOLD__ && typeof window.__QUENFOLD__.invoke === "function");
  }

  // A bridge call as a promise; a bridge that throws rejects with its text like a refused call.
  function invoke(command, args) {
    if (!hasBridge()) {
      return Promise.reject("Quenfold desktop bridge is unavailable.");
    }
    try {
      return Promise.resolve(window.__QUENFOLD__.invoke(command, args));
    } catch (error) {
      return Promise.reject(errorText(error));
    }
  }

  function engine(method, params) {
    return invoke("engine_request", { method, params: params === undefined ? null : params });
  }

  // Logging never fails the caller.
  function log(level, category, message, fields) {
    invoke("write_diagnostic_log", { level, category, message, fields: fields || {} }).catch(() => {});
  }

  // A yes/no question asked inside the page instead of the webview's stock dialog, which is
  // titled with the page's address and ignores the theme and language. Resolves true for "OK" and
  // false for "Cancel" or Escape. "OK" has the focus, so Enter answers yes; Tab stays within the
  // two buttons, and the focus goes back where it was. The look comes from desktop.css.
  let questions = Promise.resolve();

  function confirm(message) {
    // One question at a time: a second waits until the first is answered.
    const answer = questions.then(() => ask(String(message)));
    questions = answer.catch(() => false);
    return answer;
  }

  function ask(message) {
    return new Promise((resolve) => {
      const returnTo = document.activeElement;
      const question = el("p", { class: "confirm-message", id: "quenfold-confirm-message", text: message });
      const no = el("button", { type: "button", class: "secondary-button", text: t("Cancel") });
      const yes = el("button", { type: "button", class: "primary-button", text: t("OK") });
      const dialog = el(
        "dialog",
        { class: "confirm-dialog", role: "alertdialog", "aria-modal": "true", "aria-labelledby": question.id },
        question,
        el("div", { class: "confirm-buttons" }, no, yes),
      );
      const buttons = [no, yes];

      function answer(value) {
        window.removeEventListener("keydown", keys, true);
        dialog.close();
        dialog.remove();
        if (returnTo && returnTo !== document.body && typeof returnTo.focus === "function" && returnTo.isConnected) {
          returnTo.focus();
        }
        resolve(value);
      }

      // Taken before the page's own handlers, whose Escape would hide the whole window.
      function keys(event) {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          answer(false);
        } else if (event.key === "Tab") {
          event.preventDefault();
          event.stopPropagation();
          const at = buttons.indexOf(document.activeElement);
          const step = event.shiftKey ? -1 : 1;
          buttons[(at + step + buttons.length) % buttons.length].focus();
        }
      }

      no.addEventListener("click", () => answer(false));
      yes.addEventListener("click", () => answer(true));
      dialog.addEventListener("cancel", (event) => {
        event.preventDefault();
        answer(false);
      });
      window.addEventListener("keydown", keys, true);
      document.body.append(dialog);
      dialog.showModal();
      yes.focus();
    });
  }

  window.QuenfoldPage = Object.freeze({
    isRecord,
    isNumber,
    text,
    errorText,
    chinese,
    pick,
    storedIds,
    storeIds,
    flagOn,
    storeProviderDefaults,
    tokenStatusLine,
    el,
    svg,
    providerEntry,
    providerLogo,
    eventPayload,
    hasBridge,
    invoke,
    engine,
    log,
    confirm,
  });

  window.QuenfoldUI = Object.freeze({
    t,
    selectedLanguage,
    language,
    locale,
    setLanguage,
    applyLanguage,
    effectiveTheme,
    applyTheme,
    setTheme,
    formatNumber,
    compactNumber,
    escapeHtml,
    parseDateKey,
    dateKey,
    addDays,
    startOfWeek,
    formatDate,
    percentChange,
  });
})();
