// The Service Integration section of the settings window in chromium with a fake bridge.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { answerConfirm, startHarness } from "./harness.mjs";
import { FIXTURE_TIME, fixtureHandlers, fixtureIntegrationStatus } from "./fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

const NOW = Math.floor(FIXTURE_TIME / 1000);
const RESTART =
  "The collection integrations were installed successfully. Restart active Agent sessions for enhanced collection to take effect.";

function notConfigured(extra = {}) {
  return {
    ...fixtureIntegrationStatus(FIXTURE_TIME),
    endpoint: "",
    userId: "",
    userName: "",
    configured: false,
    tokenPresent: false,
    basicEnabled: false,
    basicProviderIds: [],
    basicState: "disabled",
    connectorInstalled: false,
    enhancedState: "not_installed",
    enhancedVersion: null,
    enhancedLatestVersion: null,
    enhancedVersionAvailability: "unavailable",
    ...extra,
  };
}

// A reply the test releases by hand.
function held() {
  let release;
  let fail;
  const promise = new Promise((resolve, reject) => {
    release = resolve;
    fail = reject;
  });
  return { promise, release: (value) => release(value), fail: (text) => fail(text) };
}

// Opened on the Service Integration section once start-up and the agent load are done.
async function open(options = {}) {
  const handlers = { ...fixtureHandlers(FIXTURE_TIME), ...(options.handlers || {}) };
  const page = await harness.open("/settings.html", {
    storage: { appLanguage: "english", ...(options.storage || {}) },
    viewport: { width: 900, height: 880 },
    ...(options.clock === undefined ? { flowingClock: FIXTURE_TIME } : { clock: options.clock }),
    handlers,
  });
  // Stock dialogs: the restart reminder's alert; questions are asked inside the page.
  page.dialogs = [];
  page.on("dialog", (dialog) => {
    page.dialogs.push([dialog.type(), dialog.message()]);
    dialog.accept();
  });
  await page.waitForFunction(() => document.querySelectorAll("#basic-agents .collection-row").length > 0);
  await page.click('.nav-button[data-section="service"]');
  await show(page);
  return page;
}

// Loads the section again (a plain load) and waits for it to be drawn.
function show(page) {
  return page.evaluate(() => window.QuenfoldSettingsSections.service.show());
}

function count(page, command) {
  return page.bridge.calls.filter((c) => c.command === command).length;
}

function shown(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const visible = (id) => !$(id).hidden;
    const line = (id) => (visible(id) ? [$(id).textContent, $(id).classList.contains("error")] : null);
    return {
      badge: [$("connection-badge").textContent, $("connection-badge").className],
      summary: visible("connection-summary"),
      editor: visible("connection-editor"),
      install: [$("install-connector").textContent, $("install-connector").disabled],
      basic: [$("basic-dot").className, $("basic-status").textContent],
      times: visible("basic-times") ? $("basic-times").textContent : null,
      connector: [$("connector-badge").textContent, $("connector-badge").className],
      check: visible("check-connector") ? $("check-connector").disabled : null,
      update: visible("update-connector") ? [$("update-connector").textContent, $("update-connector").disabled] : null,
      message: line("enhanced-message"),
    };
  });
}

function switches(page) {
  return page.$$eval(".collection-switch", (inputs) =>
    inputs.map((i) => [i.dataset.kind, i.dataset.id, i.checked, i.disabled, i.closest(".collection-row").classList.contains("off")]),
  );
}

function feedback(page) {
  return page.evaluate(() => {
    const line = document.getElementById("connection-feedback");
    return line.hidden ? null : [line.textContent, line.classList.contains("error")];
  });
}

const drawCases = [
  {
    name: "configured, connector installed with an update",
    record: {},
    expected: {
      badge: ["Configured", "integration-badge good"],
      summary: true,
      editor: false,
      install: ["Connector Installed", true],
      basic: ["status-dot good", "Basic collection is active"],
      times: "Last collected: Just now · Last reported: Just now",
      connector: ["1.4.2", "integration-badge good"],
      check: false,
      update: ["Update to 1.5.0", false],
      message: null,
    },
  },
  {
    name: "an endpoint kept without a complete connection",
    record: notConfigured({ endpoint: "https://ingest.example.com", enhancedMessage: "Install tethermill before enabling individual Agent integrations." }),
    expected: {
      badge: ["Needs attention", "integration-badge attention"],
      summary: false,
      editor: true,
      install: ["Install Connector", true],
      basic: ["status-dot", "Disabled"],
      times: null,
      connector: ["Not installed", "integration-badge"],
      check: null,
      update: null,
      message: null,
    },
  },
  {
    name: "retrying with an error, connector failed and not installed",
    record: {
      basicState: "retrying",
      lastBasicError: "Metrics export returned HTTP 503",
      lastBasicCollectedAt: null,
      lastBasicReportedAt: 0,
      connectorInstalled: false,
      enhancedState: "failed",
      enhancedMessage: "The connector version is too old. Update the connector, then try enabling the Agent again.",
    },
    expected: {
      badge: ["Configured", "integration-badge good"],
      summary: true,
      editor: false,
      install: ["Install Connector", false],
      basic: ["status-dot error", "Metrics export returned HTTP 503"],
      times: "Last collected: Never · Last reported: Never",
      connector: ["Needs attention", "integration-badge attention"],
      check: null,
      update: null,
      message: ["The connector version is too old. Update the connector, then try enabling the Agent again.", true],
    },
  },
  {
    name: "starting, without enhanced collection on this platform",
    record: {
      basicState: "starting",
      enhancedAvailable: false,
      connectorInstalled: false,
      enhancedMessage: "Enhanced collection is not available on this platform.",
    },
    expected: {
      badge: ["Configured", "integration-badge good"],
      summary: true,
      editor: false,
      install: ["Install Connector", true],
      basic: ["status-dot", "Starting basic collection…"],
      times: "Last collected: Just now · Last reported: Just now",
      connector: ["Unavailable on this platform", "integration-badge"],
      check: null,
      update: null,
      message: ["Enhanced collection is not available on this platform.", true],
    },
  },
  {
    name: "installed without a version, an update error, no latest version",
    record: {
      basicState: "retrying",
      lastBasicError: null,
      enhancedVersion: "",
      enhancedLatestVersion: null,
      enhancedUpdateError: "tethermill version failed: exit status 2",
    },
    expected: {
      badge: ["Configured", "integration-badge good"],
      summary: true,
      editor: false,
      install: ["Connector Installed", true],
      basic: ["status-dot error", "Basic collection is retrying"],
      times: "Last collected: Just now · Last reported: Just now",
      connector: ["Installed", "integration-badge good"],
      check: false,
      update: null,
      message: ["tethermill version failed: exit status 2", true],
    },
  },
];

test("the section is drawn from the status record", async () => {
  let record = fixtureIntegrationStatus(FIXTURE_TIME);
  const page = await open({
    clock: FIXTURE_TIME,
    handlers: {
      integration_status: () => record,
      // The version check must not undo the case's version fields.
      integration_refresh_enhanced_version: () => ({}),
    },
  });
  for (const { name, record: change, expected } of drawCases) {
    record = "configured" in change ? change : { ...fixtureIntegrationStatus(FIXTURE_TIME), ...change };
    await show(page);
    assert.deepEqual(await shown(page), expected, name);
  }
  assert.deepEqual(page.errors, []);
});

// An endpoint's error page, as the export's failure text carries it.
const HTML_ERROR =
  "Metrics export returned HTTP 502: <!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">" +
  "<title>502 Bad Gateway</title><style>body{font-family:sans-serif;margin:40px}</style></head>\n<body>\n" +
  "<h1>Bad Gateway</h1>\n<p>The proxy server received an invalid response from an upstream server.</p>\n".repeat(6) +
  "<hr><address>ingest-gateway/2.4 at ingest.example.com Port 443</address>\n</body></html>";

test("a long basic error stays in its status row, cut after two lines, whole in the tooltip", async () => {
  let record = fixtureIntegrationStatus(FIXTURE_TIME);
  const page = await open({ handlers: { integration_status: () => record } });
  const layout = () =>
    page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const text = document.getElementById("basic-status");
      return {
        dot: box("basic-dot"),
        text: box("basic-status"),
        button: box("basic-diagnostics"),
        row: text.parentElement.getBoundingClientRect(),
        cut: text.scrollHeight > text.clientHeight,
        title: text.title,
      };
    });
  const oneLine = await layout();
  assert.deepEqual([oneLine.cut, oneLine.title], [false, "Basic collection is active"]);

  record = { ...record, basicState: "retrying", lastBasicError: HTML_ERROR };
  await show(page);
  const long = await layout();
  assert.equal(await page.textContent("#basic-status"), HTML_ERROR);
  assert.equal(long.title, HTML_ERROR);
  assert.equal(long.cut, true);
  assert.ok(Math.abs(long.text.height - 2 * oneLine.text.height) <= 1, `two lines: ${long.text.height}`);
  // Dot, text and button share one line of the row, in that order, inside the card.
  const centre = (r) => r.top + r.height / 2;
  for (const part of [long.dot, long.button]) {
    assert.ok(Math.abs(centre(part) - centre(long.text)) <= 1, JSON.stringify([part, long.text]));
  }
  assert.ok(long.dot.right <= long.text.left && long.text.right <= long.button.left);
  assert.ok(long.button.right <= long.row.right);
  assert.ok(long.row.height <= oneLine.row.height + oneLine.text.height + 1);
});

test("the times line counts minutes and hours from the record's times", async () => {
  let record;
  const page = await open({ clock: FIXTURE_TIME, handlers: { integration_status: () => record } });
  const cases = [
    [NOW - 59, NOW - 60, "Last collected: Just now · Last reported: 1m"],
    [NOW - 119, NOW - 3599, "Last collected: 1m · Last reported: 59m"],
    [NOW - 3600, NOW - 86400 * 3, "Last collected: 1h · Last reported: 72h"],
    [NOW + 300, null, "Last collected: Just now · Last reported: Never"],
  ];
  for (const [collected, reported, line] of cases) {
    record = { ...fixtureIntegrationStatus(FIXTURE_TIME), lastBasicCollectedAt: collected, lastBasicReportedAt: reported };
    await show(page);
    assert.equal(await page.textContent("#basic-times"), line);
  }
  record = { ...record, basicEnabled: false };
  await show(page);
  assert.equal(await page.isHidden("#basic-times"), true);
});

test("switches follow the selections, the connection and the connector", async () => {
  let record = { ...fixtureIntegrationStatus(FIXTURE_TIME), enhancedProviderIds: ["codex"] };
  const page = await open({ handlers: { integration_status: () => record } });
  assert.deepEqual(await switches(page), [
    ["basic", "claude_code", true, false, false],
    ["basic", "codex", true, false, false],
    ["enhanced", "claude_code", false, false, false],
    ["enhanced", "codex", true, false, false],
  ]);
  record = { ...record, connectorInstalled: false };
  await show(page);
  assert.deepEqual((await switches(page)).map((s) => s.slice(3)), [
    [false, false],
    [false, false],
    [true, true],
    [true, true],
  ]);
  record = { ...record, configured: false };
  await show(page);
  assert.deepEqual((await switches(page)).map((s) => s[3]), [true, true, true, true]);
});

test("an enhanced change locks the related controls until it ends, then reminds a restart once", async () => {
  const change = held();
  const record = fixtureIntegrationStatus(FIXTURE_TIME);
  const page = await open({
    handlers: {
      integration_status: () => record,
      integration_set_collection_provider_ids: () => change.promise,
    },
  });
  await page.click('.collection-row[data-id="codex"]:has([data-kind="enhanced"]) .toggle');
  await page.bridge.waitFor("integration_set_collection_provider_ids");
  assert.deepEqual(page.bridge.argsOf("integration_set_collection_provider_ids"), [
    { kind: "enhanced", providerIds: ["codex"] },
  ]);
  const locked = await page.evaluate(() => ({
    switches: Array.from(document.querySelectorAll(".collection-switch")).map((i) => [i.checked, i.disabled]),
    install: document.getElementById("install-connector").disabled,
    check: document.getElementById("check-connector").disabled,
    update: document.getElementById("update-connector").disabled,
    refresh: document.getElementById("agents-refresh").disabled,
    message: document.getElementById("enhanced-message").textContent,
  }));
  assert.deepEqual(locked, {
    switches: [[true, true], [true, true], [false, true], [true, true]],
    install: true,
    check: true,
    update: true,
    refresh: true,
    message: "Enabling Codex integration…",
  });
  // Clicks and focus do nothing while the change runs.
  const loads = count(page, "integration_status");
  await page.evaluate(() => {
    document.getElementById("check-connector").click();
    document.getElementById("update-connector").click();
    window.dispatchEvent(new Event("focus"));
  });
  await page.waitForTimeout(100);
  assert.equal(count(page, "integration_status"), loads);
  assert.equal(count(page, "integration_update_enhanced_connector"), 0);
  assert.deepEqual(page.bridge.argsOf("integration_refresh_enhanced_version").filter((a) => a.force), []);
  assert.deepEqual(page.dialogs, []);

  change.release({ ...record, enhancedProviderIds: ["codex"], enhancedEnabled: true, enhancedRestartRequired: true });
  await page.bridge.waitFor("integration_status", () => true, { from: page.bridge.calls.length });
  await page.waitForFunction(() => !document.getElementById("agents-refresh").disabled);
  assert.deepEqual(page.dialogs, [["alert", RESTART]]);
  await show(page);
  assert.deepEqual(page.dialogs, [["alert", RESTART]], "only the enabling reply reminds");
  assert.deepEqual(page.errors, []);
});

test("a basic change reports with fresh snapshots unless it leaves no agent", async () => {
  let record = fixtureIntegrationStatus(FIXTURE_TIME);
  const page = await open({
    handlers: {
      integration_status: () => record,
      integration_set_collection_provider_ids: ({ providerIds }) => {
        record = { ...record, basicProviderIds: providerIds, enhancedRestartRequired: true };
        return record;
      },
    },
  });
  const done = () => page.waitForFunction(() => !document.getElementById("agents-refresh").disabled);
  await page.click('.collection-row[data-id="claude_code"]:has([data-kind="basic"]) .toggle');
  await page.bridge.waitFor("integration_report_basic");
  await done();
  await page.click('.collection-row[data-id="codex"]:has([data-kind="basic"]) .toggle');
  await page.bridge.waitFor("integration_set_collection_provider_ids", (a) => a.providerIds.length === 0);
  await done();
  await page.waitForTimeout(100);
  const sent = page.bridge.calls
    .filter((c) => c.command.startsWith("integration_set_collection") || c.command === "integration_report_basic" ||
      (c.command === "engine_request" && c.args.method === "snapshots.refresh"))
    .map((c) => [c.command, c.command === "integration_report_basic" ? Object.keys(c.args.usage) : c.args]);
  assert.deepEqual(sent, [
    ["integration_set_collection_provider_ids", { kind: "basic", providerIds: ["codex"] }],
    ["engine_request", { method: "snapshots.refresh", params: { providerIds: ["codex"], instanceId: "default" } }],
    ["integration_report_basic", ["snapshots", "errors"]],
    ["integration_set_collection_provider_ids", { kind: "basic", providerIds: [] }],
  ]);
  assert.deepEqual(page.dialogs, [], "a basic change never reminds a restart");
});

test("a rejected change is logged and shown after the reload", async () => {
  const page = await open({
    handlers: {
      integration_set_collection_provider_ids: ({ kind }) => {
        throw kind === "basic" ? "Save a connection configuration first." : "Install tethermill before enabling an Agent integration.";
      },
    },
    storage: { appLanguage: "simplifiedChinese" },
  });
  const loads = count(page, "integration_status");
  await page.click('.collection-row[data-id="codex"]:has([data-kind="enhanced"]) .toggle');
  await page.waitForFunction(() => document.getElementById("enhanced-message").classList.contains("error"));
  assert.equal(count(page, "integration_status"), loads + 1);
  assert.equal(await page.textContent("#enhanced-message"), "Install tethermill before enabling an Agent integration.");
  await page.click('.collection-row[data-id="codex"]:has([data-kind="basic"]) .toggle');
  await page.waitForFunction(() => !document.getElementById("connection-feedback").hidden);
  assert.deepEqual(await feedback(page), ["Save a connection configuration first.", true]);
  assert.deepEqual(
    page.bridge.entries().filter((e) => e.category === "collection"),
    [
      {
        level: "ERROR",
        category: "collection",
        message: "Agent collection selection update failed",
        fields: { kind: "enhanced", providerId: "codex", error: "Install tethermill before enabling an Agent integration." },
      },
      {
        level: "ERROR",
        category: "collection",
        message: "Agent collection selection update failed",
        fields: { kind: "basic", providerId: "codex", error: "Save a connection configuration first." },
      },
    ],
  );
  // The reload drew what the native side holds.
  assert.deepEqual((await switches(page)).map((s) => s[2]), [true, true, false, false]);
});

async function fill(page, fields) {
  for (const [id, value] of Object.entries(fields)) {
    await page.fill("#" + id, value);
  }
}

test("the connection is checked before it is saved", async () => {
  const valid = {
    "field-endpoint": "https://ingest.example.com",
    "field-token": "tok-1",
    "field-user-id": "u-1",
    "field-user-name": "Lin",
  };
  const cases = [
    [{ "field-endpoint": "ftp://ingest.example.com" }, "The ingest endpoint must be a valid HTTP or HTTPS URL."],
    [{ "field-endpoint": "http://" }, "The ingest endpoint must be a valid HTTP or HTTPS URL."],
    [{ "field-endpoint": "ingest.example.com" }, "The ingest endpoint must be a valid HTTP or HTTPS URL."],
    [{ "field-token": "   " }, "X-Token is required."],
    [{ "field-user-id": "" }, "user_id and user_name are required."],
    [{ "field-user-name": " " }, "user_id and user_name are required."],
  ];
  for (const language of ["english", "simplifiedChinese"]) {
    const page = await open({ storage: { appLanguage: language }, handlers: { integration_status: () => notConfigured() } });
    await page.click('#entry-mode [data-mode="manual"]');
    for (const [change, message] of language === "english" ? cases : cases.slice(3, 4)) {
      await fill(page, { ...valid, ...change });
      await page.click("#save-connection");
      await page.waitForFunction(() => !document.getElementById("save-connection").disabled);
      const expected = language === "english" ? message : "X-Token 为必填项。";
      assert.deepEqual(await feedback(page), [expected, true], JSON.stringify(change));
    }
    assert.equal(count(page, "integration_save_configuration"), 0);
    assert.equal(await page.textContent("#save-connection"), language === "english" ? "Save Connection" : "保存连接");
  }
});

test("saving sends trimmed fields, empties the token and keeps a stored one when left empty", async () => {
  let record = notConfigured({ endpoint: "https://old.example.com", tokenPresent: true });
  const page = await open({
    handlers: {
      integration_status: () => record,
      integration_save_configuration: ({ endpoint, userId, userName }) => {
        record = { ...fixtureIntegrationStatus(FIXTURE_TIME), endpoint, userId, userName };
        return record;
      },
    },
  });
  assert.deepEqual((await shown(page)).badge, ["Needs attention", "integration-badge attention"]);
  await page.click('#entry-mode [data-mode="manual"]');
  await fill(page, {
    "field-endpoint": "  https://ingest.example.com/v1 ",
    "field-token": "",
    "field-user-id": " u-7 ",
    "field-user-name": "Lin Wei",
  });
  await page.press("#field-user-name", "Enter");
  await page.waitForFunction(() => document.getElementById("connection-feedback").textContent === "Connection configuration saved.");
  assert.deepEqual(page.bridge.argsOf("integration_save_configuration"), [
    { endpoint: "https://ingest.example.com/v1", xToken: "", userId: "u-7", userName: "Lin Wei" },
  ]);
  assert.deepEqual(await feedback(page), ["Connection configuration saved.", false]);
  assert.equal(await page.isVisible("#connection-summary"), true);
  assert.equal(await page.textContent("#summary-endpoint"), "https://ingest.example.com/v1");
  assert.equal(await page.textContent(".token-mask"), "••••••••");

  // Editing fills everything but the token, which the page never holds.
  await page.evaluate(() => {
    document.getElementById("field-token").value = "typed-but-not-saved";
  });
  await page.click("#edit-connection");
  const fields = await page.$$eval("#manual-fields input", (inputs) => inputs.map((i) => i.value));
  assert.deepEqual(fields, ["https://ingest.example.com/v1", "", "u-7", "Lin Wei"]);
  assert.equal(await page.isVisible("#manual-fields"), true);
  assert.equal(await page.isHidden("#connection-summary"), true);
  assert.equal(await feedback(page), null);
  await page.fill("#field-token", "new-token");
  await page.click("#save-connection");
  await page.bridge.waitFor("integration_save_configuration", (a) => a.xToken === "new-token");
  await page.waitForFunction(() => !document.getElementById("save-connection").disabled);
  assert.equal(await page.inputValue("#field-token"), "");
});

test("a save that takes 15 s fails with the time-out and is logged; a late reply changes nothing", async () => {
  const save = held();
  const page = await open({
    clock: FIXTURE_TIME,
    handlers: {
      integration_status: () => notConfigured({ tokenPresent: true }),
      integration_save_configuration: () => save.promise,
    },
    storage: { appLanguage: "simplifiedChinese" },
  });
  await page.click('#entry-mode [data-mode="manual"]');
  await fill(page, { "field-endpoint": "https://ingest.example.com", "field-user-id": "u", "field-user-name": "n" });
  await page.click("#save-connection");
  await page.bridge.waitFor("integration_save_configuration");
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById("save-connection").textContent, document.getElementById("save-connection").disabled]),
    ["正在保存连接…", true],
  );
  await page.clock.runFor(14_999);
  assert.deepEqual(await feedback(page), ["正在保存连接…", false]);
  await page.clock.runFor(1);
  await page.waitForFunction(() => !document.getElementById("save-connection").disabled);
  assert.deepEqual(await feedback(page), ["操作超时，请重试。", true]);
  assert.equal(await page.textContent("#save-connection"), "保存连接");
  assert.equal(await page.getAttribute("#save-connection", "data-i18n"), "Save Connection");
  assert.deepEqual(page.bridge.entries().filter((e) => e.category === "ui"), [
    {
      level: "ERROR",
      category: "ui",
      message: "Settings operation failed",
      fields: { command: "integration_save_configuration", error: "The operation timed out. Please try again." },
    },
  ]);
  save.release(fixtureIntegrationStatus(FIXTURE_TIME));
  await page.waitForTimeout(100);
  assert.equal(await page.isVisible("#connection-editor"), true);
});

test("a save rejected natively shows its text; enhanced collection is resumed after a save", async () => {
  let reject = "The ingest endpoint must be a valid HTTP or HTTPS base URL without query parameters.";
  const record = { ...fixtureIntegrationStatus(FIXTURE_TIME), enhancedEnabled: true, enhancedProviderIds: ["codex"] };
  const page = await open({
    handlers: {
      integration_status: () => record,
      integration_save_configuration: () => {
        if (reject) {
          throw reject;
        }
        return record;
      },
      integration_set_enhanced_enabled: () => ({ ...record, enhancedRestartRequired: true }),
    },
  });
  await page.click("#edit-connection");
  await page.fill("#field-endpoint", "https://ingest.example.com/?team=7");
  await page.click("#save-connection");
  await page.waitForFunction(() => document.getElementById("connection-feedback").classList.contains("error"));
  assert.deepEqual(await feedback(page), [reject, true]);
  assert.equal(count(page, "integration_set_enhanced_enabled"), 0);
  reject = null;
  await page.fill("#field-endpoint", "https://ingest.example.com");
  await page.click("#save-connection");
  await page.waitForFunction(() => document.getElementById("connection-feedback").textContent === "Connection configuration saved.");
  assert.deepEqual(page.bridge.argsOf("integration_set_enhanced_enabled"), [{ enabled: true, providerIds: ["codex"] }]);
  assert.deepEqual(page.dialogs, [["alert", RESTART]]);
  assert.equal(await page.isHidden("#enhanced-message"), true);
});

test("disconnect asks first and shows the editor from the reply", async () => {
  const page = await open({ handlers: { integration_disconnect: () => notConfigured() } });
  await page.click("#disconnect");
  assert.equal(await answerConfirm(page, false), "Disconnect Service Integration?");
  assert.equal(await page.isVisible("#connection-summary"), true);
  await page.click("#disconnect");
  assert.equal(await answerConfirm(page, true), "Disconnect Service Integration?");
  await page.waitForSelector("#connection-editor:not([hidden])");
  assert.equal(count(page, "integration_disconnect"), 1);
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual((await shown(page)).badge, ["Not configured", "integration-badge"]);
});

test("install, check and update the connector", async () => {
  const install = held();
  let record = notConfigured({
    endpoint: "https://ingest.example.com",
    userId: "u",
    userName: "n",
    configured: true,
    tokenPresent: true,
  });
  let update = () => ({
    enhancedVersion: "1.5.0",
    enhancedLatestVersion: "1.5.0",
    enhancedVersionAvailability: "up_to_date",
    enhancedUpdateError: null,
  });
  let check = () => ({ enhancedVersion: "1.4.2", enhancedLatestVersion: "1.5.0", enhancedVersionAvailability: "update_available", enhancedUpdateError: null });
  const page = await open({
    handlers: {
      integration_status: () => record,
      integration_install_enhanced_connector: () => install.promise,
      integration_refresh_enhanced_version: ({ force }) => (force ? check() : {}),
      integration_update_enhanced_connector: () => update(),
    },
  });
  await page.click("#install-connector");
  assert.equal(await answerConfirm(page, false), "Install tethermill?");
  assert.equal(await page.isDisabled("#agents-refresh"), false, "no leaves nothing pending");
  await page.click("#install-connector");
  assert.equal(await answerConfirm(page, true), "Install tethermill?");
  await page.bridge.waitFor("integration_install_enhanced_connector");
  assert.equal(count(page, "integration_install_enhanced_connector"), 1);
  assert.equal(await page.textContent("#enhanced-message"), "Installing tethermill…");
  assert.equal(await page.isDisabled("#agents-refresh"), true);
  record = { ...fixtureIntegrationStatus(FIXTURE_TIME), enhancedVersionAvailability: "unavailable" };
  const loads = count(page, "integration_status");
  install.release(record);
  await page.waitForFunction(() => document.getElementById("enhanced-message").textContent.startsWith("tethermill installed"));
  assert.equal(count(page, "integration_status"), loads + 1);
  assert.deepEqual(await page.evaluate(() => [document.getElementById("enhanced-message").textContent, document.getElementById("enhanced-message").className]),
    ["tethermill installed. Choose the Agent integrations to enable below.", "feedback-line enhanced-message"]);
  assert.deepEqual((await shown(page)).install, ["Connector Installed", true]);
  assert.equal((await shown(page)).update, null);

  await page.click("#check-connector");
  await page.waitForSelector("#update-connector:not([hidden])");
  assert.equal(await page.textContent("#update-connector"), "Update to 1.5.0");
  check = () => {
    throw "tethermill version timed out after 20 s";
  };
  await page.click("#check-connector");
  await page.waitForFunction(() => document.getElementById("enhanced-message").classList.contains("error"));
  assert.equal(await page.textContent("#enhanced-message"), "tethermill version timed out after 20 s");
  assert.deepEqual(page.bridge.argsOf("integration_refresh_enhanced_version").filter((a) => a.force), [{ force: true }, { force: true }]);
  assert.equal(await page.textContent("#update-connector"), "Update to 1.5.0", "the other fields stay");

  await page.click("#update-connector");
  assert.equal(await answerConfirm(page, true), "Update tethermill?");
  await page.waitForFunction(() => document.getElementById("enhanced-message").textContent === "tethermill updated.");
  assert.equal((await shown(page)).connector[0], "1.5.0");
  assert.equal((await shown(page)).update, null);

  record = { ...record, enhancedVersionAvailability: "update_available" };
  await show(page);
  update = () => {
    throw "Connector update completed, but the installed version is still 1.4.2.";
  };
  await page.click("#update-connector");
  await answerConfirm(page, true);
  await page.waitForFunction(() => document.getElementById("enhanced-message").textContent.startsWith("Connector update completed"));
  assert.equal(await page.getAttribute("#enhanced-message", "class"), "feedback-line enhanced-message error");
});

test("the diagnostics panel shows only the report of the kind last asked for", async () => {
  const replies = { basic: held(), enhanced: held() };
  const page = await open({ handlers: { integration_diagnostics: ({ kind }) => replies[kind].promise } });
  await page.click("#basic-diagnostics");
  assert.equal(await page.textContent("#diagnostics-text"), "Loading diagnostics...");
  await page.click("#enhanced-diagnostics");
  replies.enhanced.release("Quenfold enhanced diagnostics\nConnector: 1.4.2");
  await page.waitForFunction(() => document.getElementById("diagnostics-text").textContent.startsWith("Quenfold enhanced"));
  replies.basic.release("Quenfold basic diagnostics");
  await page.waitForTimeout(100);
  assert.equal(await page.textContent("#diagnostics-text"), "Quenfold enhanced diagnostics\nConnector: 1.4.2");
  const pressed = () => page.$$eval(".diagnostics-button", (b) => b.map((x) => [x.getAttribute("aria-pressed"), x.getAttribute("aria-expanded")]));
  assert.deepEqual(await pressed(), [["false", "false"], ["true", "true"]]);

  // A reply that arrives after the panel collapsed is dropped too.
  replies.basic = held();
  await page.click("#basic-diagnostics");
  await page.click("#basic-diagnostics");
  replies.basic.fail("Integration diagnostics task failed: lock was poisoned.");
  await page.waitForTimeout(100);
  assert.equal(await page.isHidden("#diagnostics-panel"), true);
  assert.equal(await page.textContent("#diagnostics-text"), "");
  assert.deepEqual(await pressed(), [["false", "false"], ["false", "false"]]);

  replies.basic = held();
  await page.click("#basic-diagnostics");
  replies.basic.fail("Integration diagnostics task failed: lock was poisoned.");
  await page.waitForFunction(() => document.getElementById("diagnostics-text").textContent.includes("poisoned"));
  await page.click('.nav-button[data-section="general"]');
  assert.equal(await page.isHidden("#diagnostics-panel"), true);
  assert.deepEqual(page.bridge.argsOf("integration_diagnostics").map((a) => a.kind), ["basic", "enhanced", "basic", "basic"]);
});

test("the manual fields show typed text in the text colour and a dimmer placeholder", async () => {
  for (const [theme, typed, placeholder] of [
    ["dark", "rgb(241, 242, 245)", "rgba(225, 228, 235, 0.38)"],
    ["light", "rgb(23, 25, 29)", "rgba(39, 43, 51, 0.46)"],
  ]) {
    const page = await open({ storage: { appTheme: theme }, handlers: { integration_status: () => notConfigured() } });
    await page.click('#entry-mode [data-mode="manual"]');
    const colours = await page.$eval("#field-endpoint", (field) => [
      getComputedStyle(field).color,
      getComputedStyle(field, "::placeholder").color,
    ]);
    assert.deepEqual(colours, [typed, placeholder], theme);
    await page.context().close();
  }
});

// A configuration file's text padded with white space to exactly `size` bytes.
function configuration(members, size) {
  const body = JSON.stringify(members);
  return size === undefined ? body : body + " ".repeat(size - Buffer.byteLength(body));
}

const complete = { ingestEndpoint: "https://ingest.example.com", xToken: "tok-9", user_id: "u-9", user_name: "Lin" };

test("a configuration file fills the manual fields by its rules", async () => {
  const page = await open({ handlers: { integration_status: () => notConfigured() } });
  const incomplete = "The configuration file must contain ingestEndpoint, xToken, user_id, and user_name.";
  const cases = [
    ["quenfold.json", configuration({ ...complete, schemaVersion: 2 }), "Unsupported configuration schema version: 2"],
    ["quenfold.json", configuration({ ...complete, schemaVersion: "1" }), incomplete],
    ["quenfold.json", configuration({ ...complete, schemaVersion: 1.5 }), incomplete],
    ["quenfold.json", configuration({ ...complete, user_id: 7 }), incomplete],
    ["quenfold.json", "[1, 2]", incomplete],
    ["quenfold.json", "null", incomplete],
    ["quenfold.txt", configuration(complete), "Select a JSON configuration file."],
    ["quenfold.json", configuration(complete, 1_048_577), "The configuration file must be smaller than 1 MB."],
  ];
  for (const [name, text, message] of cases) {
    await page.setInputFiles("#configuration-file", { name, mimeType: "application/json", buffer: Buffer.from(text) });
    await page.waitForFunction(() => !document.getElementById("connection-feedback").hidden);
    assert.deepEqual(await feedback(page), [message, true], name + " " + text.slice(0, 60));
    assert.equal(await page.isVisible("#drop-zone"), true);
    await page.evaluate(() => window.QuenfoldSettingsSections.service.show());
  }
  await page.setInputFiles("#configuration-file", { name: "q.json", mimeType: "application/json", buffer: Buffer.from("{nope") });
  await page.waitForFunction(() => !document.getElementById("connection-feedback").hidden);
  assert.equal((await feedback(page))[1], true, "a parse failure is an error");
  const values = () => page.$$eval("#manual-fields input", (inputs) => inputs.map((i) => i.value));
  assert.deepEqual(await values(), ["", "", "", ""]);

  for (const [name, members, size] of [
    ["Team.JSON", complete, undefined],
    ["big.json", { ...complete, schemaVersion: 1, ingestEndpoint: "https://big.example.com/ingest" }, 1_048_576],
  ]) {
    await page.click('#entry-mode [data-mode="import"]');
    await page.setInputFiles("#configuration-file", { name, mimeType: "application/json", buffer: Buffer.from(configuration(members, size)) });
    await page.waitForSelector("#manual-fields:not([hidden])");
    assert.deepEqual(await values(), [members.ingestEndpoint, "tok-9", "u-9", "Lin"], name);
    assert.equal(await feedback(page), null);
    assert.equal(await page.inputValue("#configuration-file"), "", "the picker is reset");
  }
  assert.equal(count(page, "integration_save_configuration"), 0, "nothing is saved by an import");
});

// Drag events carrying files, as the webview delivers them to the page; true when the page took
// the event over from the browser.
function dragFiles(page, selector, type, files) {
  return page.evaluate(
    ([target, kind, list]) => {
      const data = new DataTransfer();
      for (const [name, text] of list) {
        data.items.add(new File([text], name, { type: "application/json" }));
      }
      const event = new DragEvent(kind, { dataTransfer: data, bubbles: true, cancelable: true });
      document.querySelector(target).dispatchEvent(event);
      return event.defaultPrevented;
    },
    [selector, type, files],
  );
}

test("files dragged within the page: the drop zone imports one, the rest of the page swallows them", async () => {
  const page = await open({ handlers: { integration_status: () => notConfigured() } });
  const file = ["quenfold.json", configuration(complete)];
  assert.equal(await dragFiles(page, "#drop-zone", "dragover", [file]), true);
  assert.equal(await page.getAttribute("#drop-zone", "class"), "drop-zone dragging");
  assert.equal(await dragFiles(page, "#drop-zone", "drop", [file, file]), true);
  assert.deepEqual(await feedback(page), ["Select a JSON configuration file.", true]);
  assert.equal(await page.getAttribute("#drop-zone", "class"), "drop-zone");
  assert.equal(await dragFiles(page, ".section-title", "dragover", [file]), true);
  assert.equal(await dragFiles(page, ".section-title", "drop", [file]), true);
  assert.deepEqual(await feedback(page), ["Select a JSON configuration file.", true], "only the zone imports");
  await dragFiles(page, "#drop-zone", "drop", [file]);
  await page.waitForSelector("#manual-fields:not([hidden])");
  assert.deepEqual(await page.$$eval("#manual-fields input", (inputs) => inputs.map((i) => i.value)),
    ["https://ingest.example.com", "tok-9", "u-9", "Lin"]);
});

test("files dropped on the window are read natively, one at a time, unless the fields are typed in", async () => {
  const page = await open({
    handlers: {
      read_configuration_file: ({ path }) => {
        if (path.endsWith("missing.json")) {
          throw "No such file or directory (os error 2)";
        }
        return configuration(complete);
      },
    },
  });
  const drop = (payload) => page.bridge.emit("quenfold://drag-drop", { position: { x: 10, y: 10 }, ...payload });
  // The summary is shown and another section is active: the drop still fills the editor.
  await page.click('.nav-button[data-section="general"]');
  await drop({ type: "enter" });
  assert.equal(await page.getAttribute("#drop-zone", "class"), "drop-zone dragging");
  await drop({ type: "leave" });
  assert.equal(await page.getAttribute("#drop-zone", "class"), "drop-zone");
  await drop({ type: "drop", paths: ["/home/lin/a.json", "/home/lin/b.json"] });
  await page.click('.nav-button[data-section="service"]');
  await show(page);
  assert.deepEqual(await feedback(page), ["Select a JSON configuration file.", true], "kept by the section's load");
  await drop({ type: "drop", paths: ["/home/lin/missing.json"] });
  await page.waitForFunction(() => document.getElementById("connection-feedback").textContent.startsWith("No such"));
  await drop({ type: "drop", paths: ["/home/lin/Downloads/quenfold.json"] });
  await page.waitForSelector("#manual-fields:not([hidden])", { state: "attached" });
  assert.deepEqual(page.bridge.argsOf("read_configuration_file"), [
    { path: "/home/lin/missing.json" },
    { path: "/home/lin/Downloads/quenfold.json" },
  ]);
  assert.deepEqual(await page.$$eval("#manual-fields input", (inputs) => inputs.map((i) => i.value)),
    ["https://ingest.example.com", "tok-9", "u-9", "Lin"]);
  // In Manual Entry every drop event but leave is ignored.
  await drop({ type: "enter" });
  await drop({ type: "drop", paths: ["/home/lin/other.json"] });
  await page.waitForTimeout(100);
  assert.equal(count(page, "read_configuration_file"), 2);
  assert.equal(await page.getAttribute("#drop-zone", "class"), "drop-zone");
  assert.deepEqual(page.errors, []);
});

test("an import failure outlives focus and section loads until the connection card is used", async () => {
  const page = await open({
    handlers: {
      integration_status: () => notConfigured(),
      read_configuration_file: () => {
        throw "Could not read the configuration file: Permission denied";
      },
    },
  });
  // A window focus runs a load; a plain load joins it or follows it, so both have ended after.
  const focusLoad = async () => {
    const from = count(page, "integration_status");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await show(page);
    assert.ok(count(page, "integration_status") > from);
  };
  const chooseText = () =>
    page.setInputFiles("#configuration-file", { name: "quenfold.txt", mimeType: "text/plain", buffer: Buffer.from("{}") });

  // Dropped on the window while another section is shown.
  await page.click('.nav-button[data-section="general"]');
  await page.bridge.emit("quenfold://drag-drop", { type: "drop", paths: ["/home/lin/private/quenfold.json"] });
  await page.waitForFunction(() => !document.getElementById("connection-feedback").hidden);
  await focusLoad();
  await page.click('.nav-button[data-section="service"]');
  await show(page);
  await focusLoad();
  assert.deepEqual(await feedback(page), ["Could not read the configuration file: Permission denied", true]);
  await page.click('#entry-mode [data-mode="manual"]');
  assert.equal(await feedback(page), null, "the entry-mode picker is acting on the card");

  await chooseText();
  await page.waitForFunction(() => !document.getElementById("connection-feedback").hidden);
  await focusLoad();
  assert.deepEqual(await feedback(page), ["Select a JSON configuration file.", true]);
  await page.fill("#field-user-id", "u-9");
  assert.equal(await feedback(page), null, "typing is acting on the card");

  // A load's own failure is news and takes the line.
  await chooseText();
  await page.waitForFunction(() => !document.getElementById("connection-feedback").hidden);
  page.bridge.handle("integration_status", () => {
    throw "Integration status task failed: lock was poisoned.";
  });
  await focusLoad();
  assert.deepEqual(await feedback(page), ["Integration status task failed: lock was poisoned.", true]);
  assert.deepEqual(page.errors, []);
});
