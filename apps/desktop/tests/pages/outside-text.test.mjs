// Every page shows names, e-mails, warnings and service errors as text: markup and quotes that
// come from a provider or a remote service never become elements or attributes.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./harness.mjs";
import { FIXTURE_TIME, HOSTILE_TEXT, hostileHandlers } from "./fixtures.mjs";

const harness = await startHarness();
after(() => harness.close());

for (const path of ["/index.html", "/tray.html", "/history.html", "/settings.html"]) {
  test(`${path} keeps outside text as text`, async () => {
    const page = await harness.open(path, {
      flowingClock: FIXTURE_TIME,
      handlers: hostileHandlers(),
      viewport: { width: 900, height: 880 },
    });
    // Let the page ask for and draw its data.
    await page.waitForTimeout(1500);
    if (path === "/history.html") {
      // Opened as native code opens it.
      await page.evaluate(() => window.activateQuenfoldHistory());
    }
    const found = await page.evaluate((hostile) => ({
      injected: window.__qfInjected === 1,
      images: document.querySelectorAll('img[src="x"], [onerror]').length,
      bold: Array.from(document.querySelectorAll("b")).filter((b) => !b.closest("[data-i18n]")).length,
      shown: document.body.textContent.includes(hostile) ||
        Array.from(document.querySelectorAll("[title]")).some((e) => e.title.includes(hostile)),
    }), HOSTILE_TEXT);
    assert.equal(found.injected, false);
    assert.equal(found.images, 0);
    assert.equal(found.bold, 0);
    assert.deepEqual(page.errors, []);
    if (path === "/index.html") {
      assert.equal(found.shown, true, "the main page shows the display name as text");
    }
    if (path === "/history.html") {
      assert.equal(found.shown, true, "the history page shows the account e-mail as text");
    }
    if (path === "/tray.html") {
      // Names, e-mail, plan and warnings of every card, all as the literal text.
      const texts = await page.evaluate(() =>
        Array.from(document.querySelectorAll(".card-name, .card-account, .warning-text")).map((e) => e.textContent));
      assert.deepEqual(texts, Array(6).fill(HOSTILE_TEXT));
      assert.equal(await page.textContent(".card-meta"), HOSTILE_TEXT.toUpperCase());
    }
    if (path === "/settings.html") {
      assert.equal(found.shown, true, "the settings page shows the agent names as text");
    }
  });
}
