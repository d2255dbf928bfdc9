#!/usr/bin/env node
// Renders every page in English and Chinese, light and dark, from the fixture data, into PNG
// files for a person to look at:
//
//   node apps/desktop/tests/pages/screenshots.mjs [--out DIR] [--scale N] [--only PREFIX]
//
// DIR defaults to $TMPDIR/quenfold-screenshots (never inside the repository); N to 2; PREFIX keeps
// the pages whose names start with it. The pages come from qf-page-server (QF_PAGE_SERVER, default
// build/tools/page-server/qf-page-server) exactly as the program serves them. Fails when a page throws, logs a console error (CSP violations
// included), or a PNG does not come out at the window's size, so it cannot rot unnoticed in CI.
//
// Then the real program's windows as WebKitGTK draws them, which Chromium cannot show (the
// "window-" pictures, at 1x): desktop-window-shots (QF_WINDOW_SHOTS, default
// build/apps/desktop/tests/gui/tray/desktop-window-shots) on a private display with a compositing
// manager (QF_XVFB_EXEC, default libs/webshell/cmake/xvfb-exec.sh). It fails when a transparent
// window shows an earlier frame.

import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startHarness } from "./harness.mjs";
import { FIXTURE_TIME, fixtureHandlers, fixtureIntegrationStatus, fixtureSnapshots } from "./fixtures.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../../..");

// The tray panel's states: each replaces the fixture's snapshot reply or the shown agents.
function snapshotsWith(change) {
  return (handlers) => {
    const base = handlers.engine_request;
    handlers.engine_request = (args) => {
      if (args.method === "snapshots.read" || args.method === "snapshots.refresh") {
        const reply = structuredClone(fixtureSnapshots(FIXTURE_TIME));
        change(reply.snapshots);
        return reply;
      }
      return base(args);
    };
  };
}

const cachedCodex = snapshotsWith((snapshots) => {
  const codex = snapshots.find((s) => s.providerId === "codex");
  codex.quotas.provenance.source = "local_sessions";
  codex.tokenUsageStatus = { available: false, lastSuccessAt: codex.collectedAt - 5400 };
});

const failingCodex = snapshotsWith((snapshots) => {
  const codex = snapshots.find((s) => s.providerId === "codex");
  codex.warnings = [
    "Could not read Codex rate limits: app-server request timed out after 12 s",
    "Profile usage endpoint answered HTTP 502 Bad Gateway",
  ];
});

const failingEngine = (handlers) => {
  const base = handlers.engine_request;
  handlers.engine_request = (args) => {
    if (args.method === "snapshots.read" || args.method === "snapshots.refresh") {
      throw "Quenfold Engine lock was poisoned.";
    }
    return base(args);
  };
};

// Service Integration states.
const notConnected = (handlers) => {
  const status = {
    ...fixtureIntegrationStatus(FIXTURE_TIME),
    endpoint: "", userId: "", userName: "", configured: false, tokenPresent: false,
    basicEnabled: false, basicProviderIds: [], basicState: "disabled",
    lastBasicCollectedAt: null, lastBasicReportedAt: null,
    connectorInstalled: false, enhancedState: "not_installed", enhancedVersion: null,
    enhancedLatestVersion: null, enhancedVersionAvailability: "unavailable",
    enhancedMessage: "Install tethermill before enabling individual Agent integrations.",
  };
  handlers.integration_status = () => status;
  handlers.integration_migrate_collection_controls = () => status;
};

const failingBasic = (handlers) => {
  const status = {
    ...fixtureIntegrationStatus(FIXTURE_TIME),
    basicState: "retrying",
    lastBasicReportedAt: Math.floor(FIXTURE_TIME / 1000) - 7320,
    lastBasicError: "Metrics export returned HTTP 503 Service Unavailable",
    enhancedProviderIds: ["codex"],
    enhancedEnabled: true,
  };
  handlers.integration_status = () => status;
  handlers.integration_migrate_collection_controls = () => status;
  handlers.integration_diagnostics = ({ kind }) => [
    "Quenfold " + kind + " diagnostics",
    "Platform: linux",
    "Endpoint: https://ingest.example.com",
    "Basic collection: enabled (codex, claude_code)",
    "Last collected: 2026-03-18T06:29:20Z",
    "Last reported: 2026-03-18T04:28:00Z",
    "Last error: Metrics export returned HTTP 503 Service Unavailable",
    "Usage data source: snapshots.refresh, 2 providers, 0 errors",
  ].join("\n");
};

// The window table's sizes; the hidden main window (1 x 1) gets a readable size instead.
const pages = [
  { name: "main", path: "/index.html", width: 440, height: 470, transparent: false },
  { name: "tray", path: "/tray.html", width: 390, height: 320, transparent: true, resizes: true },
  { name: "tray-one", path: "/tray.html", width: 390, height: 320, transparent: true, resizes: true,
    storage: { panelProviders: '["codex"]' } },
  { name: "tray-three", path: "/tray.html", width: 390, height: 320, transparent: true, resizes: true,
    storage: { panelProviders: '["codex","claude_code","workbuddy"]' } },
  { name: "tray-cached", path: "/tray.html", width: 390, height: 320, transparent: true, resizes: true,
    storage: { panelProviders: '["codex"]' }, tweak: cachedCodex },
  { name: "tray-warning", path: "/tray.html", width: 390, height: 320, transparent: true, resizes: true,
    storage: { panelProviders: '["codex"]' }, tweak: failingCodex, clicks: [".warnings summary"] },
  { name: "tray-error", path: "/tray.html", width: 390, height: 320, transparent: true, resizes: true,
    tweak: failingEngine },
  // The history window is shown the way native code opens it, then switched to each view.
  ...[
    ["history-week", []],
    ["history-calendar", ['[data-mode="month"]']],
    ["history-trend", ['[data-mode="month"]', '[data-detail="trend"]'], ".trend-plot"],
  ].map(([name, clicks, hover]) => ({
    name, path: "/history.html", width: 820, height: 760, transparent: true,
    script: "window.activateQuenfoldHistory()", clicks, hover,
  })),
  // The settings window on each built section.
  ...["general", "agents", "notifications", "service", "about"].map((section) => ({
    name: "settings-" + section, path: "/settings.html", width: 900, height: 880, transparent: false,
    clicks: section === "general" ? [] : [`.nav-button[data-section="${section}"]`],
  })),
  // Service Integration before a connection is saved, with the manual fields and a failed check,
  // and with the diagnostics panel open.
  { name: "settings-service-new", path: "/settings.html", width: 900, height: 880, transparent: false,
    tweak: notConnected, clicks: ['.nav-button[data-section="service"]'] },
  { name: "settings-service-manual", path: "/settings.html", width: 900, height: 880, transparent: false,
    tweak: notConnected,
    clicks: ['.nav-button[data-section="service"]', '#entry-mode [data-mode="manual"]', "#save-connection"] },
  { name: "settings-service-diagnostics", path: "/settings.html", width: 900, height: 880, transparent: false,
    tweak: failingBasic, clicks: ['.nav-button[data-section="service"]', "#basic-diagnostics"] },
];
const languages = [
  ["en", "english"],
  ["zh", "simplifiedChinese"],
];
const themes = ["light", "dark"];

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}

function pngSize(file) {
  const bytes = fs.readFileSync(file);
  const signature = "89504e470d0a1a0a";
  if (bytes.subarray(0, 8).toString("hex") !== signature || bytes.toString("latin1", 12, 16) !== "IHDR") {
    throw new Error(file + " is not a PNG file");
  }
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// Waits until the page has made no bridge call for `quiet` ms, at most `limit` ms.
async function settled(page, quiet = 500, limit = 8000) {
  const start = Date.now();
  let seen = -1;
  let since = Date.now();
  while (Date.now() - start < limit) {
    if (page.bridge.calls.length !== seen) {
      seen = page.bridge.calls.length;
      since = Date.now();
    } else if (Date.now() - since >= quiet) {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function main() {
  const out = path.resolve(option("--out", path.join(os.tmpdir(), "quenfold-screenshots")));
  const scale = Number(option("--scale", "2"));
  const fonts = execFileSync("fc-list", [":lang=zh", "family"], { encoding: "utf8" }).trim();
  if (!fonts) {
    throw new Error("no CJK font is installed (scripts/apt-packages.txt lists fonts-wqy-microhei)");
  }
  fs.mkdirSync(out, { recursive: true });

  const harness = await startHarness();
  const problems = [];
  try {
    for (const spec of pages.filter((p) => p.name.startsWith(option("--only", "")))) {
      for (const [tag, appLanguage] of languages) {
        for (const theme of themes) {
          const handlers = fixtureHandlers(FIXTURE_TIME);
          if (spec.tweak) {
            spec.tweak(handlers);
          }
          let height = spec.height;
          if (spec.resizes) {
            handlers.resize_tray_panel = (args) => {
              if (args && typeof args.height === "number" && args.height > 0) {
                height = Math.round(args.height);
              }
              return null;
            };
          }
          const page = await harness.open(spec.path, {
            storage: { appLanguage, appTheme: theme, ...spec.storage },
            colorScheme: theme,
            locale: tag === "zh" ? "zh-CN" : "en-US",
            timezoneId: "Asia/Shanghai",
            viewport: { width: spec.width, height: spec.height },
            deviceScaleFactor: scale,
            flowingClock: FIXTURE_TIME,
            handlers,
          });
          await settled(page);
          if (spec.script) {
            await page.evaluate(spec.script);
          }
          for (const selector of spec.clicks || []) {
            await page.click(selector);
          }
          if (spec.hover) {
            await page.hover(spec.hover);
          }
          if (spec.resizes && spec.clicks) {
            // The panel asks for its new height on the next frame.
            await settled(page, 200, 2000);
          }
          if (height !== spec.height) {
            await page.setViewportSize({ width: spec.width, height });
            await settled(page, 200, 2000);
          }
          await page.evaluate(() => document.fonts.ready);
          const file = path.join(out, `${spec.name}-${tag}-${theme}.png`);
          await page.screenshot({ path: file, omitBackground: spec.transparent });
          const [width, pixelsHigh] = pngSize(file);
          if (width !== spec.width * scale || pixelsHigh !== height * scale) {
            problems.push(`${file}: ${width} x ${pixelsHigh}, expected ${spec.width * scale} x ${height * scale}`);
          }
          for (const error of page.errors) {
            problems.push(`${spec.path} (${tag}, ${theme}): ${error}`);
          }
          console.log(file);
          await page.context().close();
        }
      }
    }
  } finally {
    await harness.close();
  }
  const only = option("--only", "");
  if ("window".startsWith(only) || only.startsWith("window")) {
    const program = process.env.QF_WINDOW_SHOTS ||
      path.join(root, "build/apps/desktop/tests/gui/tray/desktop-window-shots");
    const xvfb = process.env.QF_XVFB_EXEC || path.join(root, "libs/webshell/cmake/xvfb-exec.sh");
    const run = spawnSync(xvfb, [program, "--out", out], { stdio: "inherit", timeout: 180_000 });
    if (run.status !== 0) {
      problems.push(`${program}: ${run.error ? run.error.message : "exit " + (run.status ?? run.signal)}`);
    }
  }
  if (problems.length > 0) {
    console.error(problems.join("\n"));
    process.exit(1);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
