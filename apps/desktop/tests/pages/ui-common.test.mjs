// The shared helpers inside a real page: marked elements, the storage reactions between
// windows, the theme and the shared style sheet.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./harness.mjs";

const harness = await startHarness();
after(() => harness.close());

const fixture = `
  <p id="text" data-i18n="Refresh">x<b>child</b></p>
  <input id="input" data-i18n-placeholder="Webhook URL">
  <button id="button" data-i18n-title="Close"></button>
  <p id="plain" data-i18n="Loading agent usage…"></p>`;

async function withFixture(page) {
  await page.evaluate((html) => {
    const box = document.createElement("section");
    box.id = "fixture";
    box.innerHTML = html;
    document.body.append(box);
    QuenfoldUI.applyLanguage(box);
  }, fixture);
}

function marked(page) {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    text: document.getElementById("text").textContent,
    placeholder: document.getElementById("input").placeholder,
    title: document.getElementById("button").title,
    label: document.getElementById("button").getAttribute("aria-label"),
    plain: document.getElementById("plain").textContent,
  }));
}

test("a language chosen in one window reaches the marked elements of another at once", async () => {
  const page = await harness.open("/index.html", { locale: "zh-TW" });
  await withFixture(page);
  assert.deepEqual(await marked(page), {
    lang: "zh-Hans",
    text: "刷新",
    placeholder: "Webhook URL",
    title: "关闭",
    label: "关闭",
    plain: "Loading agent usage…",
  });

  const settings = await page.context().newPage();
  await settings.goto(harness.origin + "/index.html");
  const heard = page.evaluate(
    () => new Promise((resolve) => window.addEventListener("storage", () => resolve(true))),
  );
  await settings.evaluate(() => QuenfoldUI.setLanguage("english"));
  await heard;
  assert.deepEqual(await marked(page), {
    lang: "en",
    text: "Refresh",
    placeholder: "Webhook URL",
    title: "Close",
    label: "Close",
    plain: "Loading agent usage…",
  });
  assert.deepEqual(page.errors, []);
});

test("setLanguage and setTheme announce the change in their own window only", async () => {
  const page = await harness.open("/index.html");
  const counts = await page.evaluate(() => {
    let count = 0;
    window.addEventListener("quenfold-preferences", () => count++);
    QuenfoldUI.setTheme("dark");
    const afterTheme = count;
    QuenfoldUI.setLanguage("simplifiedChinese");
    return [afterTheme, count, localStorage.getItem("appTheme"), localStorage.getItem("appLanguage"),
            document.documentElement.dataset.theme, document.documentElement.lang];
  });
  assert.deepEqual(counts, [1, 2, "dark", "simplifiedChinese", "dark", "zh-Hans"]);
});

test("a system language change matters only while the language is the system's", async () => {
  for (const [stored, expected] of [["system", 1], ["english", 0]]) {
    const page = await harness.open("/index.html", { storage: { appLanguage: stored } });
    const count = await page.evaluate(() => {
      let n = 0;
      window.addEventListener("quenfold-preferences", () => n++);
      window.dispatchEvent(new Event("languagechange"));
      return n;
    });
    assert.equal(count, expected, stored);
  }
});

test("the theme follows the system scheme only when the stored theme is system", async () => {
  const pinned = await harness.open("/index.html", {
    storage: { appTheme: "light" },
    colorScheme: "dark",
  });
  assert.equal(await pinned.evaluate(() => document.documentElement.dataset.theme), "light");
  await pinned.emulateMedia({ colorScheme: "light" });
  await pinned.emulateMedia({ colorScheme: "dark" });
  assert.equal(await pinned.evaluate(() => document.documentElement.dataset.theme), "light");

  const following = await harness.open("/index.html", { colorScheme: "light" });
  assert.equal(await following.evaluate(() => document.documentElement.dataset.theme), "light");
  await following.emulateMedia({ colorScheme: "dark" });
  await following.waitForFunction(() => document.documentElement.dataset.theme === "dark");

  const other = await following.context().newPage();
  await other.goto(harness.origin + "/index.html");
  await other.evaluate(() => QuenfoldUI.setTheme("light"));
  await following.waitForFunction(() => document.documentElement.dataset.theme === "light");
});

test("the shared sheet gives each theme its tokens and the shared controls", async () => {
  const page = await harness.open("/index.html");
  const look = () =>
    page.evaluate(async () => {
      if (!document.getElementById("shared")) {
        const link = document.createElement("link");
        link.id = "shared";
        link.rel = "stylesheet";
        link.href = "./desktop.css";
        const loaded = new Promise((resolve) => link.addEventListener("load", resolve));
        document.head.append(link);
        await loaded;
        const card = document.createElement("div");
        card.className = "card";
        card.hidden = true;
        card.style.display = "block";
        const dot = document.createElement("span");
        dot.className = "status-dot error";
        const field = document.createElement("input");
        field.className = "field";
        field.placeholder = "https://...";
        document.body.append(card, dot, field);
      }
      const root = getComputedStyle(document.documentElement);
      const card = document.querySelector(".card");
      return {
        text: root.color,
        window: root.getPropertyValue("--window").trim(),
        accent: root.getPropertyValue("--accent").trim(),
        cardHidden: getComputedStyle(card).display,
        cardBorder: getComputedStyle(card).borderTopColor,
        dot: getComputedStyle(document.querySelector(".status-dot")).backgroundColor,
        body: getComputedStyle(document.body).backgroundColor,
        typed: getComputedStyle(document.querySelector(".field")).color,
        placeholder: getComputedStyle(document.querySelector(".field"), "::placeholder").color,
      };
    });
  assert.deepEqual(await look(), {
    text: "rgb(23, 25, 29)",
    window: "rgba(246, 247, 249, 0.975)",
    accent: "#ff7524",
    cardHidden: "none",
    cardBorder: "rgba(58, 63, 73, 0.16)",
    dot: "rgb(236, 48, 64)",
    body: "rgba(0, 0, 0, 0)",
    typed: "rgb(23, 25, 29)",
    placeholder: "rgba(39, 43, 51, 0.46)",
  });
  await page.evaluate(() => QuenfoldUI.setTheme("dark"));
  assert.deepEqual(await look(), {
    text: "rgb(241, 242, 245)",
    window: "rgba(34, 36, 40, 0.975)",
    accent: "#ff7524",
    cardHidden: "none",
    cardBorder: "rgba(238, 240, 245, 0.14)",
    dot: "rgb(236, 48, 64)",
    body: "rgba(0, 0, 0, 0)",
    typed: "rgb(241, 242, 245)",
    placeholder: "rgba(225, 228, 235, 0.38)",
  });
});
