// Fixture data for page tests and screenshots: a believable machine with Codex, Claude Code and
// WorkBuddy, answered through the fake bridge. `fixtureHandlers(now)` gives a handler for every
// command the pages call; a test may override any of them.

const DAY = 86400;

export const FIXTURE_TIME = Date.UTC(2026, 2, 18, 6, 30, 0); // a Wednesday morning in Shanghai

function dailyBuckets(nowSeconds, days, scale, seed) {
  const buckets = [];
  let state = seed;
  for (let i = days - 1; i >= 0; i--) {
    state = (state * 1103515245 + 12345) % 2147483648;
    const date = new Date((nowSeconds - i * DAY) * 1000).toISOString().slice(0, 10);
    const weekday = new Date(date + "T12:00:00Z").getUTCDay();
    const quiet = weekday === 0 || weekday === 6 ? 0.25 : 1;
    const tokens = Math.round(((state % 1000) / 1000 + 0.35) * scale * quiet);
    buckets.push({ startDate: date, tokens: i % 11 === 7 ? 0 : tokens });
  }
  return buckets;
}

function provenance(source, observedAt) {
  return { source, scope: "account", quality: "exact", observedAt };
}

export function fixtureSnapshots(now = FIXTURE_TIME) {
  const s = Math.floor(now / 1000);
  const codexDaily = dailyBuckets(s, 75, 2_400_000, 7);
  const claudeDaily = dailyBuckets(s, 40, 900_000, 3);
  const sum = (list) => list.reduce((total, b) => total + b.tokens, 0);
  return {
    snapshots: [
      {
        providerId: "codex",
        instanceId: "default",
        displayName: "Codex",
        collectedAt: s - 42,
        account: {
          value: { email: "lin.wei@example.com", planType: "pro", accountType: "chatgpt" },
          provenance: provenance("profile_usage", s - 42),
        },
        quotas: {
          value: [
            { role: "primary", displayTitle: "5h", durationMinutes: 300, resetsAt: s + 2 * 3600 + 840, usedPercent: 38, remainingPercent: 62 },
            { role: "secondary", displayTitle: "Weekly", durationMinutes: 10080, resetsAt: s + 3 * DAY + 5 * 3600, usedPercent: 71, remainingPercent: 29 },
          ],
          provenance: provenance("app_server", s - 42),
        },
        tokenUsage: {
          value: { daily: codexDaily, lifetime: 412_880_615 + sum(codexDaily), history: { kind: "account_buckets" } },
          provenance: provenance("profile_usage", s - 42),
        },
        tokenUsageStatus: { available: true, lastSuccessAt: s - 42 },
        credits: {
          value: {
            balance: 118.5,
            available: true,
            unlimited: false,
            resetAvailable: true,
            resetCredits: [{ status: "available", expiresAt: s + 12 * DAY, neverExpires: false }],
            resetCreditDetailsStatus: "current",
            resetCreditDetailsObservedAt: s - 42,
          },
          provenance: provenance("profile_usage", s - 42),
        },
        warnings: [],
      },
      {
        providerId: "claude_code",
        instanceId: "default",
        displayName: "Claude Code",
        collectedAt: s - 65,
        account: { value: { email: "lin.wei@example.com", planType: "max" }, provenance: provenance("status_line", s - 65) },
        quotas: {
          value: [
            { role: "primary", durationMinutes: 300, resetsAt: s + 3600 + 1500, usedPercent: 12, remainingPercent: 88 },
            { role: "secondary", durationMinutes: 10080, resetsAt: s + 5 * DAY, usedPercent: 44, remainingPercent: 56 },
          ],
          provenance: provenance("status_line", s - 65),
        },
        tokenUsage: {
          value: { daily: claudeDaily, lifetime: 96_402_117 + sum(claudeDaily), history: { kind: "local_sessions" } },
          provenance: provenance("local_sessions", s - 65),
        },
        tokenUsageStatus: { available: true, lastSuccessAt: s - 65 },
        warnings: [],
      },
      {
        providerId: "workbuddy",
        instanceId: "default",
        displayName: "WorkBuddy",
        collectedAt: s - 65,
        warnings: ["WorkBuddy Desktop is supported on macOS and Windows."],
      },
    ],
    errors: [],
  };
}

export function fixtureProviders() {
  return {
    providers: [
      {
        id: "claude_code",
        displayName: "Claude Code",
        available: true,
        capabilities: ["usage.quotas", "usage.tokens.history", "account.read"],
        instances: [{ id: "default", displayName: "Default", available: true, detail: "/home/lin/.local/bin/claude" }],
      },
      {
        id: "codex",
        displayName: "Codex",
        available: true,
        capabilities: ["usage.quotas", "usage.tokens.history", "account.read"],
        instances: [{ id: "default", displayName: "Default", available: true, detail: "/home/lin/.npm-global/bin/codex" }],
      },
      {
        id: "workbuddy",
        displayName: "WorkBuddy",
        available: false,
        capabilities: [],
        instances: [{ id: "default", displayName: "Default", available: false }],
      },
    ],
  };
}

export function fixtureIntegrationStatus(now = FIXTURE_TIME) {
  const s = Math.floor(now / 1000);
  return {
    endpoint: "https://ingest.example.com",
    userId: "u-20418",
    userName: "Lin Wei",
    configured: true,
    tokenPresent: true,
    basicEnabled: true,
    basicProviderIds: ["codex", "claude_code"],
    basicProviderSelectionInitialized: true,
    basicPerAgentControlsMigrated: true,
    basicState: "active",
    lastBasicCollectedAt: s - 40,
    lastBasicReportedAt: s - 39,
    lastBasicError: null,
    enhancedEnabled: false,
    enhancedProviderIds: [],
    enhancedProviderSelectionInitialized: true,
    enhancedPerAgentControlsMigrated: true,
    connectorInstalled: true,
    enhancedAvailable: true,
    enhancedState: "disabled",
    enhancedMessage: "tethermill is installed. Choose the Agent integrations to enable.",
    enhancedVersion: "1.4.2",
    enhancedLatestVersion: "1.5.0",
    enhancedVersionAvailability: "update_available",
    enhancedLastCheckedAt: s - 600,
    enhancedUpdateError: null,
    enhancedRestartRequired: false,
  };
}

// A handler for every command the pages call, answering from the fixtures.
export function fixtureHandlers(now = FIXTURE_TIME) {
  const s = Math.floor(now / 1000);
  const snapshots = fixtureSnapshots(now);
  const byId = (id) => snapshots.snapshots.find((snapshot) => snapshot.providerId === id);
  const status = fixtureIntegrationStatus(now);
  const versionStatus = {
    enhancedVersion: status.enhancedVersion,
    enhancedLatestVersion: status.enhancedLatestVersion,
    enhancedVersionAvailability: status.enhancedVersionAvailability,
    enhancedLastCheckedAt: status.enhancedLastCheckedAt,
    enhancedUpdateError: null,
  };
  const claudeStatus = {
    installed: true,
    hasExistingStatusLine: false,
    settingsPath: "/home/lin/.claude/settings.json",
    cachePath: "/home/lin/.local/state/quenfold/claude-status.json",
    quotaState: "available",
    quotaAvailable: true,
    lastCapturedAt: s - 65,
    claudeVersion: "2.1.351",
    configSource: "default",
    configAmbiguous: false,
    configCandidates: ["/home/lin/.claude"],
    autoEnableAllowed: true,
    explicitlyDisabled: false,
  };
  return {
    platform_capabilities: () => ({
      platform: "linux",
      displayName: "Linux",
      trayPopupOnLeftClick: true,
      trayIconBadge: true,
      trayTitleIndicator: false,
      trayTooltip: true,
      enhancedCollection: true,
      credentialStorage: "a protected local file",
    }),
    desktop_app_info: () => ({ version: "0.1.13", buildNumber: "202609100252" }),
    app_update_status: () => ({
      state: "up_to_date",
      currentVersion: "0.1.13",
      latestVersion: "0.1.13",
      latestBuildNumber: null,
      publishedAt: null,
      notes: null,
      notesZhCn: null,
      lastCheckedAt: s - 3600,
      downloadedBytes: null,
      totalBytes: null,
      error: null,
    }),
    app_update_check: () => ({ state: "up_to_date", currentVersion: "0.1.13", latestVersion: "0.1.13", error: null }),
    write_diagnostic_log: () => null,
    diagnostic_log_info: () => ({
      path: "/home/lin/.local/state/quenfold/logs/quenfold.log",
      maximumFileBytes: 2097152,
      retainedBackups: 4,
    }),
    read_notification_credentials: () => ({ webhookUrl: "", signingSecret: "" }),
    save_notification_credentials: () => null,
    launch_at_login_enabled: () => true,
    set_launch_at_login: () => null,
    integration_status: () => status,
    integration_report_basic: () => status,
    integration_refresh_enhanced_version: () => versionStatus,
    integration_migrate_collection_controls: () => status,
    cached_usage: () => null,
    update_tray_indicator: () => null,
    resize_tray_panel: () => null,
    set_settings_title: () => null,
    hide_auxiliary_window: () => null,
    engine_request: ({ method, params }) => {
      switch (method) {
        case "initialize":
          return { protocolVersion: 1, minimumProtocolVersion: 1, engineVersion: "0.1.0", platform: "linux", architecture: "x86_64", capabilities: [] };
        case "health":
          return { status: "ready", protocolVersion: 1, codexConnected: true };
        case "providers.list":
          return fixtureProviders();
        case "snapshots.read":
        case "snapshots.refresh":
          return snapshots;
        case "usage.history": {
          const snapshot = byId(params && params.providerId);
          if (!snapshot || !snapshot.tokenUsage) {
            throw "provider capability is not supported: usage.tokens.history";
          }
          return {
            providerId: snapshot.providerId,
            instanceId: "default",
            displayName: snapshot.displayName,
            tokenUsage: snapshot.tokenUsage,
            account: snapshot.account,
            tokenUsageStatus: snapshot.tokenUsageStatus,
          };
        }
        case "threads.list":
          return { data: [] };
        case "claude.statusline.status":
          return claudeStatus;
        default:
          throw "Unsupported engine method: " + method;
      }
    },
  };
}

// Outside text that must stay text: markup, both quote marks and an attribute break-out.
export const HOSTILE_TEXT = `<img src=x onerror="window.__qfInjected=1"> "double" 'single' </textarea><b>`;

// The fixtures with every name, e-mail and warning a provider or service could send replaced by
// HOSTILE_TEXT.
export function hostileHandlers(now = FIXTURE_TIME) {
  const handlers = fixtureHandlers(now);
  const base = handlers.engine_request;
  const poison = (reply) => {
    for (const snapshot of reply.snapshots || []) {
      snapshot.displayName = HOSTILE_TEXT;
      snapshot.warnings = [HOSTILE_TEXT];
      if (snapshot.account && snapshot.account.value) {
        snapshot.account.value.email = HOSTILE_TEXT;
        snapshot.account.value.planType = HOSTILE_TEXT;
      }
    }
    for (const provider of reply.providers || []) {
      provider.displayName = HOSTILE_TEXT;
    }
    if (reply.displayName !== undefined) {
      reply.displayName = HOSTILE_TEXT;
    }
    if (reply.account && reply.account.value) {
      reply.account.value.email = HOSTILE_TEXT;
    }
    return reply;
  };
  handlers.engine_request = (args) => poison(structuredClone(base(args)));
  const status = handlers.integration_status();
  Object.assign(status, { userName: HOSTILE_TEXT, lastBasicError: HOSTILE_TEXT, enhancedUpdateError: HOSTILE_TEXT });
  handlers.integration_status = () => status;
  return handlers;
}
