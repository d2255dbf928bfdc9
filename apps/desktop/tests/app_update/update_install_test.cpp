/*
 * Runs whole updates against a loopback HTTPS server, with a temporary directory as the system
 * root and fakes for the shell and the privileged runner. Each test describes an Offer, passes it
 * to offer(), which publishes it and runs a check, and then calls install() to download, verify
 * and hand over the package. Results are read from the returned sentence, the recorded events, the
 * recorded installer commands and what is left in the download directory. offer() has to come
 * before install(), because a fresh manager has no pending package and refuses.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <quenfold/common/crypto.hpp>
#include <quenfold/testing/fake_clock.hpp>
#include <quenfold/testing/https_server.hpp>

#include "app_update.hpp"
#include "update_fixtures.hpp"
#include "update_server.hpp"

namespace qa = quenfold::app_update;
namespace qt = quenfold::testing;
using qa::test::FakeRunner;
using qa::test::FakeShell;
using qa::test::Reply;
using qa::test::RestartRequested;

namespace {

constexpr const char* k_manifest = "/fennow/quenfold/latest.json";
// The path ends in .deb even when a test offers an rpm. The saved file is expected to take its
// extension from the manifest's format, not from here.
constexpr const char* k_package = "/pkg/quenfold_0.1.14_amd64.deb";

// The served bytes are kept apart from the hash and signature in the manifest, so a test can
// falsify one of them and leave the others correct.
struct Offer {
    std::string served;    // bytes the server sends
    std::string sha256;    // in the manifest
    std::string signature; // in the manifest
    std::string format = "deb";
    std::string url_path = k_package;
    Reply reply; // status / chunked / announced for the package
};

class UpdateInstall : public ::testing::Test {
  protected:
    UpdateInstall() {
        // Empty files are enough here, because the tests look at the paths chosen and the fake
        // runner executes nothing.
        root.write_file("usr/bin/apt-get", "");
        root.write_file("usr/bin/pkexec", "");
        content.resize(300'000);
        for (std::size_t i = 0; i < content.size(); ++i) {
            // 7919 leaves 239 modulo 256, so the bytes run 0, 239, 222 and so on, and the pattern
            // repeats after 256 bytes. The 300,000 bytes exceed the 65,536-byte progress step
            // several times over, which gives the progress checks more than one event.
            content[i] = static_cast<char>((i * 7919) % 256);
        }
        // Signed once per test, as good() reuses the signature; signing starts an external
        // process.
        signature = key.sign(work.write_file("package", content));
    }

    Offer good() const {
        Offer o;
        o.served = content;
        o.sha256 = quenfold::common::sha256_hex(content);
        o.signature = signature;
        return o;
    }

    // Builds a new manager and runner on each call, so a test can loop over cases without carrying
    // a pending package or recorded commands from one to the next. The shell is shared between
    // calls and keeps its events. The manifest and package replies are set before the check runs,
    // since the check fetches the manifest from the server.
    void offer(const Offer& o, qa::Result<qa::ProcessEnd> runner_answer = qa::ProcessEnd{}) {
        runner = std::make_shared<FakeRunner>(std::move(runner_answer));
        qa::UpdaterOptions options;
        options.current_version = "0.1.13";
        options.manifest_url = server.url(k_manifest);
        options.public_key = key.public_key_base64();
        options.system_root = root.path();
        options.temp_dir = downloads.path();
        options.ca_file = server.ca_file();
        options.clock = std::make_shared<qt::FakeClock>();
        options.runner = runner;
        manager = std::make_shared<qa::AppUpdateManager>(std::move(options));

        nlohmann::json m;
        m["schemaVersion"] = 1;
        m["version"] = "0.1.14";
        m["buildNumber"] = "7";
        // The key and the format field both come from o.format, so the entry matches this build's
        // architecture and agrees with itself.
        m["artifacts"][qa::test::artifact_key(o.format)] = {{"url", server.url(o.url_path)},
                                                            {"sha256", o.sha256},
                                                            {"format", o.format},
                                                            {"signature", o.signature}};
        Reply manifest_reply;
        manifest_reply.body = m.dump();
        server.set(k_manifest, manifest_reply);
        Reply package = o.reply;
        package.body = o.served;
        // The package is published at k_package even when url_path points elsewhere, which lets a
        // redirect from another path lead to it.
        server.set(k_package, package);
        auto checked = qa::run_update_check(*manager, shell, true);
        ASSERT_TRUE(checked) << checked.error();
        ASSERT_EQ(checked->state, "update_available");
        // Taken after the check, so install_events() skips the check's own events and those of
        // earlier cases in a loop.
        events_before = shell.events().size();
    }

    // The sentence, or "<restart>" when the install went through.
    std::string install() {
        try {
            // A failed install returns its sentence. A successful one ends in the shell's
            // restart(), which throws, so success is seen only as the exception below.
            return qa::install_update(*manager, shell);
        } catch (const RestartRequested&) {
            return "<restart>";
        }
    }

    std::vector<nlohmann::json> install_events() const {
        std::vector<nlohmann::json> out;
        const auto all = shell.events();
        for (std::size_t i = events_before; i < all.size(); ++i) {
            out.push_back(nlohmann::json::parse(all[i]));
        }
        return out;
    }

    // Lists whatever lies in the download directory without filtering by name, so a leftover under
    // an unexpected name also shows up.
    std::vector<std::filesystem::path> download_dirs() const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(downloads.path())) {
            out.push_back(e.path());
        }
        return out;
    }

    // Members are destroyed in reverse order, so the manager goes before the server, the shell and
    // the directories it was set up to use.
    qa::test::MinisignKey key;
    qt::TempDir root;
    qt::TempDir work;
    qt::TempDir downloads;
    std::string content;
    std::string signature;
    qa::test::UpdateServer server;
    FakeShell shell;
    std::shared_ptr<FakeRunner> runner;
    std::shared_ptr<qa::AppUpdateManager> manager;
    std::size_t events_before = 0;
};

} // namespace

// Follows one good install from start to finish: directory permissions and name, saved bytes,
// exact installer command, order of events, and the clearing of the directory at a later start.
TEST_F(UpdateInstall, VerifiedPackageGoesToPkexecAndTheProgramRestarts) {
    offer(good());
    EXPECT_EQ(install(), "<restart>");
    EXPECT_EQ(shell.restarts(), 1);

    const auto dirs = download_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(dirs[0].c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. 0700 means that no other user
    // can enter the directory and swap the package before the installer reads it with higher
    // rights.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(dirs[0].filename().string().starts_with("quenfold-update-"));
    const auto package = dirs[0] / "quenfold-update.deb";
    EXPECT_EQ(qt::read_file(package), content);

    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    // The whole argument list is compared in order. The programs are expected as full paths under
    // the system root, not as bare names looked up through PATH.
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{(root.path() / "usr/bin/pkexec").string(),
                                        (root.path() / "usr/bin/apt-get").string(), "install",
                                        "--yes", "--no-remove", package.string()}));

    const auto events = install_events();
    // Expects the opening event, progress events and the closing one. With steps of at most 65,536
    // bytes, 300,000 bytes need at least five progress events, so 4 is a loose lower bound that
    // keeps the indexing below valid.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front()["state"], "downloading");
    EXPECT_EQ(events.front()["downloadedBytes"], 0);
    // The first event reports 0 bytes and no total; the size appears from the second event on.
    EXPECT_TRUE(events.front()["totalBytes"].is_null());
    std::uint64_t last = 0;
    // Skips the first and the last event, which are checked separately.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["state"], "downloading");
        EXPECT_EQ(events[i]["totalBytes"], content.size());
        const auto now = events[i]["downloadedBytes"].get<std::uint64_t>();
        // Strictly greater, so an event that repeats the previous count fails the test.
        EXPECT_GT(now, last);
        EXPECT_LE(now - last, 65'536u);
        last = now;
    }
    // The last progress event has to report the full size, even though 300,000 is not a multiple
    // of 65,536.
    EXPECT_EQ(last, content.size());
    EXPECT_EQ(events.back()["state"], "installing");
    EXPECT_TRUE(events.back()["downloadedBytes"].is_null());

    // The next start clears what the successful install left behind.
    qa::remove_stale_update_directories(downloads.path());
    EXPECT_TRUE(download_dirs().empty());
}

// Clearing must tell an abandoned directory from one in use, although both lie in the same place
// and share the name prefix.
TEST_F(UpdateInstall, ClearingStaleDirectoriesSparesARunningDownload) {
    // Left behind by an earlier install that went through.
    const auto stale = downloads.path() / "quenfold-update-Ab12Cd";
    downloads.write_file("quenfold-update-Ab12Cd/quenfold-update.deb", "old package");
    offer(good());
    // Another copy starts and clears stale directories while this one is downloading.
    std::optional<std::vector<std::filesystem::path>> during;
    // Runs on the thread that emits, in the middle of the download, so the clearing happens at a
    // known point without a second thread or a wait.
    shell.on_emit = [&](const std::string& json) {
        const auto event = nlohmann::json::parse(json);
        // The opening event has a count of 0, so waiting for more means package bytes have
        // arrived. Testing during first makes the clearing run once.
        if (!during && event["state"] == "downloading" && event["downloadedBytes"] > 0) {
            qa::remove_stale_update_directories(downloads.path());
            during = download_dirs();
        }
    };
    EXPECT_EQ(install(), "<restart>");
    ASSERT_TRUE(during.has_value());
    ASSERT_EQ(during->size(), 1u);
    // One directory remained and it is not the stale one, so the old one was removed and the
    // running download kept its own.
    EXPECT_NE((*during)[0], stale);
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    // The installer received the file from the directory seen during the download, so the install
    // went on in place and did not start over elsewhere.
    EXPECT_EQ(calls[0].back(), ((*during)[0] / "quenfold-update.deb").string());
    EXPECT_EQ(qt::read_file((*during)[0] / "quenfold-update.deb"), content);
}

TEST_F(UpdateInstall, ArgumentsPerPackageManager) {
    struct Case {
        const char* manager;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"dnf", {"install", "--assumeyes"}},
        {"yum", {"install", "--assumeyes"}},
        {"zypper", {"--non-interactive", "install"}},
    };
    for (const auto& c : cases) {
        // Removes the apt-get placed by the constructor, leaving one package manager per case. It
        // is put in bin while pkexec stays in usr/bin, so both directories have to be searched.
        std::filesystem::remove_all(root.path() / "usr");
        root.write_file("usr/bin/pkexec", "");
        root.write_file(std::string("bin/") + c.manager, "");
        Offer o = good();
        o.format = "rpm";
        offer(o);
        EXPECT_EQ(install(), "<restart>");
        auto calls = runner->calls();
        ASSERT_EQ(calls.size(), 1u);
        std::vector<std::string> expected{(root.path() / "usr/bin/pkexec").string(),
                                          (root.path() / "bin" / c.manager).string()};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        // One argument more than expected, for the package path. The name of its directory is not
        // known beforehand, so the path is checked by its ending and removed before the exact
        // comparison.
        ASSERT_EQ(calls[0].size(), expected.size() + 1);
        EXPECT_TRUE(calls[0].back().ends_with("/quenfold-update.rpm")) << calls[0].back();
        calls[0].pop_back();
        EXPECT_EQ(calls[0], expected);
        // Otherwise the next case would find this package manager as well as its own.
        std::filesystem::remove_all(root.path() / "bin");
    }
}

// A chunked response has no Content-Length, so the total stays null to the end while the byte
// count still has to reach the full size.
TEST_F(UpdateInstall, ProgressWithoutAnnouncedSizeHasNullTotal) {
    Offer o = good();
    o.reply.chunked = true;
    offer(o);
    EXPECT_EQ(install(), "<restart>");
    const auto events = install_events();
    ASSERT_GE(events.size(), 3u);
    // The last event is the installing one, so the one before it holds the final download count.
    EXPECT_EQ(events[events.size() - 2]["downloadedBytes"], content.size());
    for (const auto& e : events) {
        EXPECT_TRUE(e["totalBytes"].is_null()) << e.dump();
    }
}

// Each case spoils one part of a good offer and expects the same sentence from install() and in
// the status. The byte counts are cleared, the latest version stays, the installer is not run and
// the download directory ends up empty.
TEST_F(UpdateInstall, FailureSentencesLeaveErrorAndCleanUp) {
    const qa::test::MinisignKey other;
    std::string changed = content;
    // Flips a single bit and keeps the length, so a size check could not catch the change.
    changed[1000] ^= 0x20;
    const std::string changed_sha = quenfold::common::sha256_hex(changed);
    struct Case {
        std::string name;
        std::function<void(Offer&)> change;
        std::string expected;
        bool runs_installer = false;
    };
    // The order of verification shows in the sentences: a wrong hash is reported before the
    // signature is judged. The announced size of 1,073,741,825 is 1024 * 1024 * 1024 + 1, one byte
    // over the limit. The URL "/pkg/" ends in a slash and so has no file name.
    const std::vector<Case> cases = {
        {"one changed byte", [&](Offer& o) { o.served = changed; },
         "The downloaded update failed SHA-256 verification."},
        {"signature over other bytes",
         [&](Offer& o) {
             // Serves the changed bytes with their own correct hash, so the hash check passes and
             // the signature has to catch them.
             o.served = changed;
             o.sha256 = changed_sha;
         },
         "The downloaded update signature is invalid: The signature verification failed"},
        {"upper-case sha256 still matches, another key does not",
         [&](Offer& o) {
             // The case expects a complaint about the key, not about SHA-256, which shows that the
             // hash comparison ignores letter case.
             for (auto& ch : o.sha256) {
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             }
             o.signature = other.sign(work.write_file("other", content));
         },
         "Could not verify the update signature: The signature was created with a different key "
         "than the one provided"},
        {"legacy signature",
         [&](Offer& o) { o.signature = key.sign(work.write_file("legacy", content), true); },
         "Could not verify the update signature: " + std::string(qa::k_legacy_mode)},
        {"404", [](Offer& o) { o.reply.status = 404; },
         "The update download returned HTTP 404 Not Found."},
        {"announced over 1 GiB", [](Offer& o) { o.reply.announced = 1'073'741'825; },
         "The update package is unexpectedly large."},
        {"directory URL", [](Offer& o) { o.url_path = "/pkg/"; },
         "The update package URL has no file name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Offer o = good();
        c.change(o);
        offer(o);
        EXPECT_EQ(install(), c.expected);
        const auto status = *qa::current_app_update_status(*manager);
        EXPECT_EQ(status.state, "error");
        EXPECT_EQ(status.error, c.expected);
        EXPECT_EQ(status.downloaded_bytes, std::nullopt);
        EXPECT_EQ(status.total_bytes, std::nullopt);
        EXPECT_EQ(status.latest_version, "0.1.14");
        EXPECT_TRUE(runner->calls().empty());
        EXPECT_TRUE(download_dirs().empty());
        // Nothing starts again before a new check.
        EXPECT_EQ(install(), "Check for updates before installing.");
    }
}

// The package URL answers with a redirect. One to HTTPS is followed and installed, while one to
// plain HTTP must fail before a request reaches the plain server.
TEST_F(UpdateInstall, PackageRedirectsAreFollowedOnlyToHttps) {
    quenfold::testing::HttpServer plain;
    std::atomic<int> plain_requests{0};
    // Matches any path and would serve the correct bytes, so hash and signature would not stop the
    // install if the redirect were followed.
    plain.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_requests;
        res.set_content(content, "application/octet-stream");
    });
    struct Case {
        std::string name;
        std::string location;
        std::string expected; // "<restart>", or the start of the sentence
    };
    const std::vector<Case> cases = {
        {"to https", server.url(k_package), "<restart>"},
        {"to plain http", plain.base_url() + k_package, "Could not download the update: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Offer o = good();
        o.url_path = "/moved/quenfold.deb";
        offer(o);
        Reply moved;
        moved.location = c.location;
        // Set after offer(), which puts the package at k_package; the redirect's target paths are
        // the same k_package.
        server.set(o.url_path, moved);
        const std::string result = install();
        // Compares the start only, as the rest of the failure sentence varies with the underlying
        // error.
        EXPECT_TRUE(result.starts_with(c.expected)) << result;
        EXPECT_EQ(runner->calls().size(), c.expected == "<restart>" ? 1u : 0u);
    }
    EXPECT_EQ(plain_requests.load(), 0);
}

// Covers failures after a good download: the installer exits badly, is killed or cannot start, or
// a needed tool is gone.
TEST_F(UpdateInstall, InstallerAndSystemFailures) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        qa::Result<qa::ProcessEnd> answer;
        std::string expected;
    };
    // The flag in ProcessEnd says how the number is read: {false, 100} becomes "exit status: 100",
    // and {true, 9} becomes "signal: 9 (SIGKILL)".
    const std::vector<Case> cases = {
        {"exit 100", [] {}, qa::ProcessEnd{false, 100},
         "The package installer exited with status exit status: 100."},
        {"killed", [] {}, qa::ProcessEnd{true, 9},
         "The package installer exited with status signal: 9 (SIGKILL)."},
        {"cannot start", [] {}, tl::unexpected(std::string("Permission denied")),
         "Could not start the package installer: Permission denied"},
        {"no pkexec", [&] { std::filesystem::remove(root.path() / "usr/bin/pkexec"); },
         qa::ProcessEnd{}, "The system authorization tool (pkexec) is unavailable."},
        {"dnf replaced apt-get",
         [&] {
             std::filesystem::remove(root.path() / "usr/bin/apt-get");
             root.write_file("usr/bin/dnf", "");
         },
         qa::ProcessEnd{}, "The available Linux package manager cannot install deb packages."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the tools that an earlier case may have removed or replaced.
        std::filesystem::remove_all(root.path() / "usr");
        root.write_file("usr/bin/apt-get", "");
        root.write_file("usr/bin/pkexec", "");
        offer(good(), c.answer);
        // Runs after offer(), so the check still sees a working system and the tools change
        // between check and install.
        c.prepare();
        EXPECT_EQ(install(), c.expected);
        const auto events = install_events();
        ASSERT_GE(events.size(), 2u);
        // Even a missing tool is reported only after the installing state, when the download is
        // over.
        EXPECT_EQ(events[events.size() - 2]["state"], "installing");
        EXPECT_EQ(events.back()["state"], "error");
        EXPECT_EQ(events.back()["error"], c.expected);
        EXPECT_EQ(shell.restarts(), 0);
        EXPECT_TRUE(download_dirs().empty());
    }
}

// Calls install_update again from inside the first install's own event. The refusal is the same
// sentence as with no pending package, so the first install has already claimed it by its first
// downloading event.
TEST_F(UpdateInstall, ASecondInstallWhileDownloadingIsRefused) {
    offer(good());
    std::vector<std::string> nested;
    shell.on_emit = [&](const std::string& json) {
        // Relies on state being the first key, which the ordered JSON keeps. The test for empty
        // stops later events from trying again.
        if (nested.empty() && json.starts_with(R"({"state":"downloading")")) {
            nested.push_back(qa::install_update(*manager, shell));
        }
    };
    EXPECT_EQ(install(), "<restart>");
    EXPECT_EQ(nested, std::vector<std::string>{"Check for updates before installing."});
    EXPECT_EQ(runner->calls().size(), 1u);
}

// A manager that has not run a check refuses, stays idle and emits nothing, so a stray install
// request leaves no trace in the interface.
TEST_F(UpdateInstall, NoPendingPackageChangesNothing) {
    qa::UpdaterOptions options;
    options.current_version = "0.1.13";
    qa::AppUpdateManager idle(options);
    EXPECT_EQ(qa::install_update(idle, shell), "Check for updates before installing.");
    EXPECT_EQ(qa::current_app_update_status(idle)->state, "idle");
    EXPECT_TRUE(shell.events().empty());
}
