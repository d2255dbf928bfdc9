// The settings window's Notifications section in chromium with a fake bridge: the draft, the
// threshold stepper, the test message, Save and Cancel, and the task monitor line.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./harness.mjs";
import { FIXTURE_TIME, fixtureHandlers } from "./fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

const WEBHOOK = "https://open.feishu.cn/open-apis/bot/v2/hook/4d1c7a52-91f0-4b0e-a0c2-6f1d2e3b5a77";
const SECRET = "  s3cr3t with blanks ";

// A fake native side whose credentials file is `files.credentials`.
function fakeNative(stored = { webhookUrl: "", signingSecret: "" }, extra = {}) {
  const files = { credentials: { ...stored } };
  const fixture = fixtureHandlers(FIXTURE_TIME);
  const handlers = {
    ...fixture,
    engine_request: (args) => (args.method === "notifications.send" ? null : fixture.engine_request(args)),
    read_notification_credentials: () => ({ ...files.credentials }),
    save_notification_credentials: (args) => {
      files.credentials = { ...args };
      return null;
    },
    ...extra,
  };
  return { files, handlers };
}

// Opened on the Notifications section with its draft loaded.
async function openNotifications(native, storage = {}) {
  const page = await harness.open("/settings.html", {
    storage: { appLanguage: "english", ...storage },
    flowingClock: FIXTURE_TIME,
    viewport: { width: 900, height: 880 },
    handlers: native.handlers,
  });
  await page.bridge.waitFor("engine_request", (args) => args.method === "providers.list");
  const from = page.bridge.calls.length;
  await page.click('.nav-button[data-section="notifications"]');
  await page.bridge.waitFor("read_notification_credentials", () => true, { from });
  await page.waitForFunction((want) => {
    const shown = {
      enabled: document.getElementById("notify-enabled").checked,
      signature: document.getElementById("notify-signature").checked,
      webhook: document.getElementById("notify-webhook").value,
      secret: document.getElementById("notify-secret").value,
      value: document.getElementById("threshold-value").textContent,
    };
    return JSON.stringify(shown) === JSON.stringify(want);
  }, loadedForm(native, storage));
  return page;
}

// What the controls hold once the draft has loaded from the fake stores.
function loadedForm(native, storage) {
  const plain = storage.notificationSettings ? JSON.parse(storage.notificationSettings) : {};
  return {
    enabled: plain.enabled === true,
    signature: plain.signatureVerificationEnabled === true,
    webhook: native.files.credentials.webhookUrl ?? "",
    secret: native.files.credentials.signingSecret ?? "",
    value: String(plain.thresholdMinutes ?? 5),
  };
}

function form(page) {
  return page.evaluate(() => ({
    enabled: document.getElementById("notify-enabled").checked,
    webhook: document.getElementById("notify-webhook").value,
    signature: document.getElementById("notify-signature").checked,
    secret: document.getElementById("notify-secret").value,
    secretDisabled: document.getElementById("notify-secret").disabled,
    value: document.getElementById("threshold-value").textContent,
    presets: Array.from(document.querySelectorAll("#threshold-presets button.active")).map((b) => b.textContent),
  }));
}

function resultLine(page) {
  return page.evaluate(() => {
    const line = document.getElementById("notify-result");
    return { text: line.textContent, error: line.classList.contains("error") };
  });
}

function storedPlain(page) {
  return page.evaluate(() => localStorage.getItem("notificationSettings"));
}

function sends(page) {
  return page.bridge.argsOf("engine_request").filter((a) => a.method === "notifications.send").map((a) => a.params);
}

test("the stepper clamps at 1 and 1440, presets set and highlight the value", async () => {
  const cases = [
    // stored threshold, clicks, shown value, highlighted presets
    [5, [], "5", ["5m"]],
    [1, ["#threshold-down"], "1", ["1m"]],
    [1440, ["#threshold-up"], "1440", []],
    [2, ["#threshold-down", "#threshold-down"], "1", ["1m"]],
    [9, ["#threshold-up"], "10", ["10m"]],
    [10, ["#threshold-up"], "11", []],
    [5, ['#threshold-presets [data-minutes="60"]'], "60", ["60m"]],
    [5, ['#threshold-presets [data-minutes="30"]', "#threshold-down"], "29", []],
    [2000, [], "2000", []],
    [2000, ["#threshold-up"], "1440", []],
    [0, [], "0", []],
    // A number stored as text is read as that number, as the main page reads it.
    ["10", [], "10", ["10m"]],
  ];
  for (const [stored, clicks, value, presets] of cases) {
    const page = await openNotifications(fakeNative(), {
      notificationSettings: JSON.stringify({ enabled: true, thresholdMinutes: stored }),
    });
    for (const selector of clicks) {
      await page.click(selector);
    }
    const shown = await form(page);
    assert.deepEqual([shown.value, shown.presets], [value, presets], `${stored} ${clicks.join(" ")}`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test("Test and Save use an out-of-range stored threshold clamped", async () => {
  for (const [stored, used] of [[0, 1], [2000, 1440], ["10", 10]]) {
    const native = fakeNative({ webhookUrl: WEBHOOK, signingSecret: "" });
    const page = await openNotifications(native, {
      notificationSettings: JSON.stringify({ enabled: true, thresholdMinutes: stored }),
    });
    await page.click("#notify-save");
    await page.bridge.waitFor("hide_auxiliary_window");
    assert.equal(JSON.parse(await storedPlain(page)).thresholdMinutes, used);
    await page.context().close();
  }
});

test("signature off keeps the secret, disables it, and a test still carries it", async () => {
  const native = fakeNative({ webhookUrl: WEBHOOK, signingSecret: SECRET });
  const page = await openNotifications(native, {
    notificationSettings: JSON.stringify({ enabled: false, thresholdMinutes: 5, signatureVerificationEnabled: true }),
  });
  let shown = await form(page);
  assert.deepEqual([shown.signature, shown.secret, shown.secretDisabled], [true, SECRET, false]);

  const secretType = () => page.evaluate(() => document.getElementById("notify-secret").type);
  const toggleText = () => page.textContent("#notify-secret-toggle");
  assert.deepEqual([await secretType(), await toggleText()], ["password", "Show"]);
  await page.click("#notify-secret-toggle");
  assert.deepEqual([await secretType(), await toggleText()], ["text", "Hide"]);
  await page.click("#notify-secret-toggle");
  assert.deepEqual([await secretType(), await toggleText()], ["password", "Show"]);

  await page.click("#notify-signature");
  shown = await form(page);
  assert.deepEqual([shown.signature, shown.secret, shown.secretDisabled], [false, SECRET, true]);
  assert.equal(await page.evaluate(() => document.getElementById("notify-secret-toggle").disabled), true);

  await page.fill("#notify-webhook", "  " + WEBHOOK + "\t");
  await page.click("#notify-test");
  await page.waitForFunction(() => document.getElementById("notify-result").textContent === "Test notification sent.");
  const [params] = sends(page);
  assert.equal(params.webhookUrl, WEBHOOK);
  assert.equal(params.signatureVerificationEnabled, false);
  assert.equal(params.signingSecret, SECRET);
  assert.match(params.text, /^✅ Quenfold test notification\n\nSent: \S.*\d/);
  assert.deepEqual(page.errors, []);
});

test("test message: the empty-webhook guard, its texts and log entries in both outcomes", async () => {
  let answer = () => null;
  const native = fakeNative({ webhookUrl: "", signingSecret: "" });
  const base = native.handlers.engine_request;
  native.handlers.engine_request = (args) => (args.method === "notifications.send" ? answer(args) : base(args));
  const page = await openNotifications(native);

  await page.fill("#notify-webhook", "   ");
  await page.click("#notify-send-test");
  assert.deepEqual(await resultLine(page), { text: "Webhook URL is empty.", error: true });
  assert.deepEqual(sends(page), []);

  // "Sending" shows while the engine has not answered.
  let release;
  answer = () => new Promise((resolve) => { release = resolve; });
  await page.fill("#notify-webhook", WEBHOOK);
  await page.click("#notify-test");
  await page.waitForFunction(() => document.getElementById("notify-result").textContent === "Sending");
  assert.equal((await resultLine(page)).error, false);
  release(null);
  await page.waitForFunction(() => document.getElementById("notify-result").textContent === "Test notification sent.");

  // The engine's message is shown as it is, with the credentials masked.
  answer = ({ params }) => {
    throw "Could not send the notification: 400 from " + params.webhookUrl;
  };
  await page.click("#notify-test");
  await page.waitForFunction(() => document.getElementById("notify-result").classList.contains("error"));
  assert.deepEqual(await resultLine(page), {
    text: "Could not send the notification: 400 from [REDACTED]",
    error: true,
  });

  const notification = page.bridge.entries().filter((e) => e.category === "notification");
  assert.deepEqual(notification, [
    { level: "WARN", category: "notification", message: "Test notification skipped because webhook is empty", fields: {} },
    { level: "INFO", category: "notification", message: "Sending test notification", fields: { signatureEnabled: false } },
    { level: "INFO", category: "notification", message: "Test notification sent", fields: {} },
    { level: "INFO", category: "notification", message: "Sending test notification", fields: { signatureEnabled: false } },
    {
      level: "ERROR",
      category: "notification",
      message: "Test notification failed",
      fields: { error: "Could not send the notification: 400 from [REDACTED]" },
    },
  ]);
  assert.equal(sends(page).length, 2);
  assert.deepEqual(page.errors, []);
});

test("test message texts in Chinese, also after a language change", async () => {
  const page = await openNotifications(fakeNative());
  await page.click("#notify-test");
  assert.deepEqual(await resultLine(page), { text: "Webhook URL is empty.", error: true });
  await page.click('.nav-button[data-section="general"]');
  await page.click('#language-picker [data-value="simplifiedChinese"]');
  await page.click('.nav-button[data-section="notifications"]');
  assert.deepEqual(await resultLine(page), { text: "Webhook URL 为空。", error: true });
  await page.fill("#notify-webhook", WEBHOOK);
  await page.click("#notify-test");
  await page.waitForFunction(() => document.getElementById("notify-result").textContent === "测试通知已发送。");
  assert.equal(await page.textContent("#notify-secret-toggle"), "显示");
});

test("Save writes the credentials first, then the plain fields, logs no credential and hides", async () => {
  let release;
  const native = fakeNative();
  native.handlers.save_notification_credentials = (args) =>
    new Promise((resolve) => {
      release = () => {
        native.files.credentials = { ...args };
        resolve(null);
      };
    });
  const page = await openNotifications(native);
  await page.click("#notify-enabled");
  await page.fill("#notify-webhook", " " + WEBHOOK + " ");
  await page.click("#notify-signature");
  await page.fill("#notify-secret", SECRET);
  await page.click('#threshold-presets [data-minutes="30"]');
  await page.click("#notify-save");
  await page.bridge.waitFor("save_notification_credentials");
  await page.waitForTimeout(100);
  assert.equal(await storedPlain(page), null, "nothing stored before the credentials are saved");
  assert.equal(page.bridge.argsOf("hide_auxiliary_window").length, 0);
  release();
  await page.bridge.waitFor("hide_auxiliary_window");
  assert.deepEqual(page.bridge.argsOf("save_notification_credentials"), [{ webhookUrl: WEBHOOK, signingSecret: SECRET }]);
  assert.equal(await storedPlain(page), JSON.stringify({ enabled: true, thresholdMinutes: 30, signatureVerificationEnabled: true }));
  assert.deepEqual(page.bridge.argsOf("hide_auxiliary_window"), [{ label: "settings" }]);
  const saved = page.bridge.entries().find((e) => e.message === "Notification settings saved");
  assert.deepEqual(saved, {
    level: "INFO",
    category: "notification",
    message: "Notification settings saved",
    fields: { enabled: true, webhookConfigured: true, signatureEnabled: true, signingSecretConfigured: true, thresholdMinutes: 30 },
  });
  const logged = JSON.stringify(page.bridge.entries());
  assert.equal(logged.includes("open.feishu.cn") || logged.includes("s3cr3t"), false);
});

test("a refused Save shows the text, stores nothing and keeps the window", async () => {
  const before = JSON.stringify({ enabled: false, thresholdMinutes: 10, signatureVerificationEnabled: false });
  const native = fakeNative({ webhookUrl: WEBHOOK, signingSecret: "" }, {
    save_notification_credentials: () => {
      throw "Could not save the notification credentials: No space left on device";
    },
  });
  const page = await openNotifications(native, { notificationSettings: before });
  await page.click("#notify-enabled");
  await page.click("#notify-save");
  await page.waitForFunction(() => document.getElementById("notify-result").textContent !== "");
  assert.deepEqual(await resultLine(page), {
    text: "Could not save the notification credentials: No space left on device",
    error: true,
  });
  assert.equal(await storedPlain(page), before);
  assert.equal(page.bridge.argsOf("hide_auxiliary_window").length, 0);
  assert.equal(page.bridge.entries().some((e) => e.message === "Notification settings saved"), false);
});

test("Cancel restores every control from the stores and hides; Escape keeps the edits until shown again", async () => {
  const native = fakeNative({ webhookUrl: WEBHOOK, signingSecret: "kept" });
  const stored = { enabled: true, thresholdMinutes: 10, signatureVerificationEnabled: true };
  const page = await openNotifications(native, { notificationSettings: JSON.stringify(stored) });
  const original = await form(page);
  assert.deepEqual(original, {
    enabled: true, webhook: WEBHOOK, signature: true, secret: "kept", secretDisabled: false, value: "10", presets: ["10m"],
  });
  const edit = async () => {
    await page.click("#notify-enabled");
    await page.fill("#notify-webhook", "https://example.invalid/");
    await page.fill("#notify-secret", "changed");
    await page.click("#notify-signature");
    await page.click('#threshold-presets [data-minutes="3"]');
    await page.click("#threshold-up");
  };
  await edit();
  await page.click("#notify-cancel");
  await page.bridge.waitFor("hide_auxiliary_window");
  assert.deepEqual(await form(page), original);

  await edit();
  const pressed = page.bridge.calls.length;
  await page.keyboard.press("Escape");
  await page.bridge.waitFor("hide_auxiliary_window", () => true, { from: pressed });
  assert.equal((await form(page)).value, "4", "hiding keeps the edits");
  const from = page.bridge.calls.length;
  await page.evaluate(() => window.showQuenfoldSettingsSection("notifications"));
  await page.bridge.waitFor("read_notification_credentials", () => true, { from });
  await page.waitForFunction(() => document.getElementById("threshold-value").textContent === "10");
  assert.deepEqual(await form(page), original);
  assert.equal(await storedPlain(page), JSON.stringify(stored));
  assert.deepEqual(page.bridge.argsOf("save_notification_credentials"), []);
});

test("a refused credentials read shows the text and empty credential fields", async () => {
  const native = fakeNative({}, {
    read_notification_credentials: () => {
      throw "Could not read the notification credentials: expected a JSON object";
    },
  });
  const page = await openNotifications(native, {
    notificationSettings: JSON.stringify({ enabled: true, thresholdMinutes: 30 }),
  });
  const shown = await form(page);
  assert.deepEqual([shown.enabled, shown.webhook, shown.secret, shown.value], [true, "", "", "30"]);
  assert.deepEqual(await resultLine(page), {
    text: "Could not read the notification credentials: expected a JSON object",
    error: true,
  });
});

test("the task monitor line follows codexConnected alone, again at each window focus", async () => {
  let health = () => ({ status: "ready", codexConnected: true });
  // The enabled switch is off in storage: it must not matter.
  const native = fakeNative();
  const base = native.handlers.engine_request;
  native.handlers.engine_request = (args) => (args.method === "health" ? health() : base(args));
  const page = await openNotifications(native);
  const shows = (label, dot) =>
    page.waitForFunction(([text, style]) => {
      const classes = document.getElementById("monitor-dot").classList;
      const shown = classes.contains("good") ? "good" : classes.contains("error") ? "error" : "";
      return document.getElementById("monitor-label").textContent === text && shown === style;
    }, [label, dot]);
  await shows("Task monitor connected", "good");
  const steps = [
    [() => ({ status: "ready", codexConnected: false }), "Task monitor reconnecting", ""],
    [() => { throw "engine is busy"; }, "Task monitor reconnecting", "error"],
    [() => ({ status: "ready", codexConnected: true }), "Task monitor connected", "good"],
  ];
  for (const [reply, label, dot] of steps) {
    health = reply;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await shows(label, dot);
  }
  assert.deepEqual(page.errors, []);
});

test("the diagnostic log path sits at the foot of the Notifications section", async () => {
  const page = await openNotifications(fakeNative());
  assert.equal(
    await page.evaluate(() => document.getElementById("log-line").closest("section").dataset.section),
    "notifications",
  );
  assert.equal(await page.textContent("#log-path"), "/home/lin/.local/state/quenfold/logs/quenfold.log");
});
