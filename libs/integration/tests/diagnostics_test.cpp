/*
 * Checks the text of the diagnostics report for its basic and enhanced kinds, largely by comparing
 * whole reports, so that order, blank lines and wording are all fixed. A Fixture supplies the
 * environment, the data directory, the Codex detection result and a scripted connector, and the
 * state built from it is passed to build_integration_diagnostics together with the inputs. The
 * helpers at the top assemble the parts that several expected reports share. The last tests go
 * beyond the text: the enhanced report runs connector commands and saves the version it finds, so
 * it can also fail.
 */
#include "fixture.hpp"

#include <quenfold/integration/diagnostics.hpp>

#include <quenfold/common/clock.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace quenfold::integration {
namespace {

using testing::Fixture;

// Stands in for the log's redaction: one line, words joined by one blank.
std::string one_line(std::string_view text) {
    // Extraction with >> drops leading, trailing and repeated whitespace, line breaks included.
    // The angle brackets show in the expected reports which text went through this function: a
    // null detection result becomes "<null>".
    std::istringstream in{std::string(text)};
    std::string word;
    std::string out;
    while (in >> word) {
        out += (out.empty() ? "" : " ") + word;
    }
    return "<" + out + ">";
}

// The head of the basic report for an untouched record; the longer reports are built by appending
// to it.
const std::string k_head_unconfigured = "Quenfold Basic Collection Diagnostics\n"
                                        "Platform: linux\n"
                                        "Configured: false\n"
                                        "Endpoint: Not configured\n"
                                        "State: disabled\n"
                                        "Last collected: Never\n"
                                        "Last reported: Never\n"
                                        "Last error: None\n"
                                        "X-Token: stored in an Quenfold-owned file with mode "
                                        "0600 (not displayed)";

// Builds the expected block from the names that should read "set". The order of the list is the
// order in the report, and upper-case and lower-case names are separate entries.
std::string network_block(const std::vector<std::string>& set) {
    std::string out = "Network environment inherited by Codex (values omitted):";
    for (const char* name :
         {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
          "all_proxy", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
        const bool on = std::find(set.begin(), set.end(), name) != set.end();
        out += "\n" + std::string(name) + ": " + (on ? "set" : "not set");
    }
    return out;
}

// Installs one_line as the redaction, so the tests do not depend on the rules of the real one.
DiagnosticsInputs inputs(std::string kind) {
    DiagnosticsInputs in;
    in.kind = std::move(kind);
    in.redact_diagnostic_text = one_line;
    return in;
}

TEST(BasicDiagnostics, ShortReportForOtherKinds) {
    Fixture f;
    auto state = f.state();
    StoredIntegration r;
    r.endpoint = "https://e";
    r.last_basic_collected_at = 1700000000;
    r.last_basic_error = "HTTP 500 token=raw";
    // Replaces the whole record, so fields not assigned above have their defaults.
    ASSERT_TRUE(with_record(*state, [&](StoredIntegration& s) { s = r; }));
    // The kind is matched exactly: "Basic" with a capital is as unknown as an empty string. These
    // kinds get the head alone, without the network and Codex sections.
    for (const char* kind : {"Basic", "", "other"}) {
        EXPECT_EQ(*build_integration_diagnostics(*state, inputs(kind)),
                  "Quenfold Basic Collection Diagnostics\nPlatform: linux\nConfigured: false\n"
                  "Endpoint: https://e\nState: disabled\nLast collected: 1700000000\n"
                  "Last reported: Never\nLast error: HTTP 500 token=raw\n"
                  "X-Token: stored in an Quenfold-owned file with mode 0600 (not displayed)")
            << kind;
    }
}

TEST(BasicDiagnostics, FullReportWithEachInput) {
    Fixture f;
    auto env = f.env();
    // An empty value counts as not set, so HTTPS_PROXY is missing from the list given to
    // network_block below. The lower-case variable holds a user name and password, which the
    // report must reduce to the word "set".
    env.set("HTTPS_PROXY", "");
    env.set("https_proxy", "http://user:pw@proxy:3128");
    env.set("SSL_CERT_DIR", "/etc/ssl");
    f.codex_report = {{"status", "found"}, {"binary", "/x/codex"}};
    auto state = f.state(env);
    // The keys come out in alphabetical order because nlohmann::json sorts them, although status
    // was given first. The blanks inside the braces are the line breaks and indentation of the
    // printed JSON after one_line has joined them.
    const std::string detection = "<{ \"binary\": \"/x/codex\", \"status\": \"found\" }>";
    const std::string d = network_block({"https_proxy", "SSL_CERT_DIR"}) +
                          "\n\nCodex installation detection:\n" + detection;

    EXPECT_EQ(*build_integration_diagnostics(*state, inputs("basic")),
              k_head_unconfigured + "\nCodex data: no usage refresh has completed\n\n" + d);

    auto with_usage = inputs("basic");
    // Two fields are missing and read "unknown" in the report. The error is a number rather than a
    // string and is shown as None.
    with_usage.usage_payload = nlohmann::json{{"accountSource", "profile_api"}, {"codexError", 5}};
    EXPECT_EQ(*build_integration_diagnostics(*state, with_usage),
              k_head_unconfigured + "\n" + d +
                  "\nCodex rate limits source: unknown\nCodex account source: profile_api\n"
                  "Codex token usage source: unknown\nCodex app-server error: None");

    // Starts from the inputs that already hold a usage payload, to show that snapshot text takes
    // precedence: the four Codex source lines disappear and the text stands between the head and
    // the network block.
    auto with_snapshots = with_usage;
    with_snapshots.snapshot_diagnostics = "Agent usage diagnostics: snapshots.refresh";
    EXPECT_EQ(*build_integration_diagnostics(*state, with_snapshots),
              k_head_unconfigured + "\n\nAgent usage diagnostics: snapshots.refresh\n\n" + d);

    f.codex_report = nullptr;
    const std::string report = *build_integration_diagnostics(*f.state(), inputs("basic"));
    // The expected ending is 29 characters, a line break and 6 more, 36 in all. A report shorter
    // than that would make the subtraction wrap around, and substr would throw.
    EXPECT_EQ(report.substr(report.size() - 36), "Codex installation detection:\n<null>");
}

TEST(EnhancedDiagnostics, WithoutAConnectorStillShowsThePath) {
    Fixture f;
    auto env = f.env();
    // The connector's own bin directory comes first, then the inherited PATH, then the system
    // directories. /usr/bin is expected once, although it is a usual system directory too.
    env.set("PATH", "/usr/bin");
    env.erase("HOME");
    auto state = f.state(env);
    const std::string exe = state->paths.connector_executable.string();
    EXPECT_EQ(*build_integration_diagnostics(*state, inputs("enhanced")),
              "Quenfold Enhanced Collection Diagnostics\n\nPlatform: linux\n\n"
              "Installed version: Unknown\n\nLatest version: Unavailable\n\n"
              "Version availability: unavailable\n\nLast version check: Never\n\n"
              "Last update error: None\n\nLast setup error: None\n\n"
              "Enhanced collection enabled: false\n\nSelected Agents: codex\n\n"
              "Managed Connector: " +
                  exe + "\n\nCodex executable: Not found\nConnector process PATH: " +
                  (f.data / "connector/current/bin").string() +
                  ":/usr/bin:/usr/local/bin:/bin:/usr/sbin:/sbin\n"
                  "Temporary Codex command alias: no\n\ntethermill is not installed.");
    // With no connector installed the report has to be put together without starting a process.
    EXPECT_TRUE(f.runs().empty());
}

struct FixedClock final : common::Clock {
    std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
    }
    // Stands still, so the one-second run limit in the next test can only expire if it is timed by
    // something other than this clock.
    std::chrono::steady_clock::time_point monotonic_now() const override { return {}; }
};

TEST(EnhancedDiagnostics, StoresTheVersionAndListsEachRun) {
    Fixture f;
    f.install_connector();
    // The file is called codex-linux, not codex. The report is expected to announce a temporary
    // command alias, with its directory at the front of the connector's PATH.
    f.codex = f.root.write_file("bin/codex-linux", "#!/bin/sh\n", 0755);
    // One answer for each command the report runs. The first two print the token, the third
    // outlasts the run limit, and the last fails with nothing but blanks on stderr.
    f.set_scenario({
        {"version", {{"stdout", "Version: 1.4.2\nLatest release: 1.5.0\nx_token: tok-9"}}},
        {"list", {{"stdout", "codex\nclaude  (uses tok-9)"}}},
        {"status codex", {{"sleep_ms", 30000}}},
        {"status claude", {{"stderr", "  "}, {"exit", 1}}},
    });
    auto state = f.state();
    const FixedClock clock;
    state->clock = &clock;
    // The token has to be stored for the report to recognise tok-9 in the connector's output and
    // mask it.
    ASSERT_TRUE(write_stored_token(*state, "tok-9"));
    StoredIntegration r;
    // The record says claude_code, while the connector command and the list of selected Agents
    // both say claude.
    r.enhanced_provider_ids = {"codex", "claude_code"};
    r.enhanced_provider_selection_initialized = true;
    r.last_enhanced_error = "setup failed";
    r.enhanced_enabled = true;
    ASSERT_TRUE(with_record(*state, [&](StoredIntegration& s) { s = r; }));

    // The status of codex hangs: its item is the time-out sentence.
    state->max_run_deadline = std::chrono::seconds(1);
    auto report = build_integration_diagnostics(*state, inputs("enhanced"));
    ASSERT_TRUE(report) << report.error();
    const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
    // Ends in the middle of the alias directory's name, since the rest of that name is not known
    // to the test. The report is therefore compared from both ends, and what lies between is left
    // unchecked.
    const std::string expected_prefix =
        "Quenfold Enhanced Collection Diagnostics\n\nPlatform: linux\n\n"
        "Installed version: 1.4.2\n\nLatest version: 1.5.0\n\n"
        "Version availability: update_available\n\nLast version check: 1800000000\n\n"
        "Last update error: None\n\nLast setup error: setup failed\n\n"
        "Enhanced collection enabled: true\n\nSelected Agents: codex, claude\n\n"
        "Managed Connector: " +
        state->paths.connector_executable.string() + "\n\nCodex executable: " + f.codex->string() +
        "\nConnector process PATH: " + f.tmp.string() + "/quenfold-codex-";
    ASSERT_EQ(report->substr(0, expected_prefix.size()), expected_prefix);
    // The outputs follow in the order version, list, status codex, status claude, separated by
    // blank lines. A run that timed out or printed nothing visible still contributes a sentence,
    // so the report does not stop at the first failure.
    const std::string expected_suffix = "\nTemporary Codex command alias: yes\n\n"
                                        "Version: 1.4.2\nLatest release: 1.5.0\nX-Token: " +
                                        bullets + "\n\ncodex\nclaude  (uses " + bullets +
                                        ")\n\nThe Connector operation timed out.\n\n"
                                        "No diagnostic output.";
    // Guards the subtraction below, which would wrap around for a report shorter than the suffix.
    ASSERT_GE(report->size(), expected_suffix.size());
    EXPECT_EQ(report->substr(report->size() - expected_suffix.size()), expected_suffix);

    // The version went to disk with the check time.
    auto reloaded = f.state();
    // Read through a second state from the same fixture, so the values must come from disk and not
    // from the memory of the first.
    const auto stored = *copy_record(*reloaded);
    EXPECT_EQ(stored.enhanced_version, "1.4.2");
    EXPECT_EQ(stored.enhanced_latest_version, "1.5.0");
    EXPECT_EQ(stored.enhanced_last_checked_at, 1800000000u);
    EXPECT_EQ(stored.last_enhanced_error, "setup failed");
    // The alias directory existed just for the runs and must be gone once the report is finished.
    EXPECT_EQ(f.tmp_entries(), 0u);
}

TEST(EnhancedDiagnostics, FailsOnAFailedSaveOrAPoisonedLock) {
    Fixture f;
    f.install_connector();
    f.set_scenario({{"version", {{"stdout", "Version: 1.0"}}}});
    auto state = f.state();
    // Linux refuses to replace a directory with a file and reports EISDIR, number 21. The version
    // found by the run cannot be saved, and that error is returned in place of a report.
    std::filesystem::create_directory(state->paths.state_path); // cannot be replaced
    EXPECT_EQ(build_integration_diagnostics(*state, inputs("enhanced")).error(),
              "Is a directory (os error 21)");
    // An exception leaving the callback reaches the caller and poisons the lock for good. This
    // step has to follow the failed save, because from here on the lock error hides any other.
    EXPECT_THROW((void)with_record(*state, [](StoredIntegration&) { throw 1; }), int);
    EXPECT_EQ(build_integration_diagnostics(*state, inputs("enhanced")).error(),
              "Service Integration state lock was poisoned.");
    // The basic report needs the same record, so it fails on the poisoned lock too, even though it
    // does not depend on the connector.
    EXPECT_EQ(build_integration_diagnostics(*state, inputs("basic")).error(),
              "Service Integration state lock was poisoned.");
}

} // namespace
} // namespace quenfold::integration
