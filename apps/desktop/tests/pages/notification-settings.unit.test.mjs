// The notification settings reader under Node's test runner: the one reading both the main page
// (which sends) and the settings window (which shows and saves) use.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadScript } from "./load-script.mjs";

// Objects made inside the script's context, as plain values of this one.
const plain = (value) => JSON.parse(JSON.stringify(value));

function reader(stored) {
  const storage = stored === undefined ? {} : { notificationSettings: stored };
  const loaded = loadScript(["ui-common.js", "notification-settings.js"], { storage });
  const calls = [];
  const invoke = async (command, args) => {
    calls.push(args === undefined ? [command] : [command, plain(args)]);
    if (command === "read_notification_credentials") {
      return { webhookUrl: "https://open.feishu.cn/open-apis/bot/v2/hook/x", signingSecret: "" };
    }
    return null;
  };
  return { store: loaded.window.QuenfoldNotificationSettings, items: loaded.items, invoke, calls };
}

test("the plain fields are read by one rule", async () => {
  const cases = [
    // stored text, enabled, thresholdMinutes, signatureVerificationEnabled
    [undefined, false, 5, false],
    ["{oops", false, 5, false],
    ["[1]", false, 5, false],
    ["{}", false, 5, false],
    ['{"enabled":true,"thresholdMinutes":10,"signatureVerificationEnabled":true}', true, 10, true],
    ['{"thresholdMinutes":"10"}', false, 10, false],
    ['{"thresholdMinutes":" 30 "}', false, 30, false],
    ['{"thresholdMinutes":"2.5"}', false, 2.5, false],
    // Outside 1..1440 stays as stored: the settings window shows it and clamps on Save.
    ['{"thresholdMinutes":0}', false, 0, false],
    ['{"thresholdMinutes":"2000"}', false, 2000, false],
    ['{"thresholdMinutes":""}', false, 5, false],
    ['{"thresholdMinutes":"ten"}', false, 5, false],
    ['{"thresholdMinutes":"0x10"}', false, 5, false],
    ['{"thresholdMinutes":"1e1"}', false, 5, false],
    ['{"thresholdMinutes":null}', false, 5, false],
    ['{"thresholdMinutes":true}', false, 5, false],
    ['{"thresholdMinutes":[10]}', false, 5, false],
    ['{"enabled":"true","signatureVerificationEnabled":"true"}', true, 5, true],
    ['{"enabled":"false","signatureVerificationEnabled":"false"}', false, 5, false],
    ['{"enabled":1,"signatureVerificationEnabled":"yes"}', false, 5, false],
  ];
  for (const [stored, enabled, thresholdMinutes, signatureVerificationEnabled] of cases) {
    const { store, invoke } = reader(stored);
    const { settings, error } = await store.savedNotifications(invoke);
    assert.deepEqual(
      plain(settings),
      {
        enabled,
        webhookUrl: "https://open.feishu.cn/open-apis/bot/v2/hook/x",
        thresholdMinutes,
        signatureVerificationEnabled,
        signingSecret: "",
      },
      String(stored),
    );
    assert.equal(error, undefined);
  }
});

test("moving credentials out stores the plain fields as read", async () => {
  const { store, invoke, calls, items } = reader(
    '{"enabled":"true","thresholdMinutes":"10","webhookUrl":"https://h/x","signingSecret":" s ","extra":1}',
  );
  const { settings } = await store.savedNotifications(invoke);
  assert.deepEqual(calls, [["save_notification_credentials", { webhookUrl: "https://h/x", signingSecret: " s " }]]);
  assert.equal(items.get("notificationSettings"), '{"enabled":true,"thresholdMinutes":10,"signatureVerificationEnabled":false}');
  assert.deepEqual(plain(settings), {
    enabled: true,
    webhookUrl: "https://h/x",
    thresholdMinutes: 10,
    signatureVerificationEnabled: false,
    signingSecret: " s ",
  });
});
