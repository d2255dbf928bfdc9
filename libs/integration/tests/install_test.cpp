/*
 * Tests how the connector is installed and how its directory gets onto the shell's PATH. The
 * smaller tests cover removing a profile block, choosing the download origin and rewriting a file;
 * the PathBlock tests prepare home files, run the block writer on a state and compare the files
 * afterwards. The InstallConnector tests run the whole installation against a loopback HTTPS
 * server that hands out a script, then inspect its arguments, the data directory, file modes and
 * the record. Tests that need files build their own fixture, so none carry over.
 */
#include <quenfold/integration/install.hpp>

#include <quenfold/integration/connector.hpp>

#include "fixture.hpp"

#include <quenfold/common/process.hpp>
#include <quenfold/testing/https_server.hpp>

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qi = quenfold::integration;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using qi::testing::read_text;
using qi::testing::write_text;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
    // becomes 0600.
    return st.st_mode & 07777;
}

const std::string k_begin(qi::k_profile_begin);
const std::string k_end(qi::k_profile_end);

// The directory goes between the single quotes as given, so a caller whose directory holds a quote
// must pass it already escaped.
std::string block_for(const std::string& dir) {
    return k_begin + "\nexport PATH='" + dir + "':\"$PATH\"\n" + k_end + "\n";
}

TEST(ProfileBlock, Removal) {
    const std::string block = k_begin + "\nexport PATH='/x':\"$PATH\"\n" + k_end;
    struct Case {
        std::string text;
        std::string expected;
    };
    // One newline after the end marker goes with the block, so "a", block, "b" on separate lines
    // becomes "a", "b"; a second newline is the user's blank line and stays. A marker without its
    // partner is ordinary text.
    const std::vector<Case> cases = {
        {"a\n" + block + "\nb\n", "a\nb\n"},
        {"a\n" + block, "a\n"},
        {block + "\n" + block + "\n", ""},
        {"a\n" + block + "\n\nb", "a\n\nb"},
        {"x" + block + "y", "xy"},
        {"a\n" + k_begin + "\nmine\n", "a\n" + k_begin + "\nmine\n"},
        {k_end + "\n" + "a\n", k_end + "\na\n"},
        // A begin marker left alone keeps the user's lines up to the next complete block.
        {k_begin + "\nmine\n" + block + "\nlast\n", k_begin + "\nmine\nlast\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qi::remove_shell_profile_block(c.text), c.expected) << json(c.text).dump();
    }
}

TEST(ConnectorOrigin, OnlyALoopbackHttpsOriginReplacesTheBuiltIn) {
    const std::string built_in = qi::connector_download_origin({});
    EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
    // A loopback host over HTTPS is taken, less its trailing slash. Plain HTTP, another host, user
    // information before the host and an empty value each fall back to the built-in origin.
    for (const auto& [value, expected] : std::vector<std::pair<std::string, std::string>>{
             {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
             {"https://localhost:9", "https://localhost:9"},
             {"http://127.0.0.1:8443", built_in},
             {"https://example.com", built_in},
             {"https://user@127.0.0.1", built_in},
             {"", built_in}}) {
        quenfold::common::Environment env;
        env.set(std::string(qi::k_connector_origin_variable), value);
        EXPECT_EQ(qi::connector_download_origin(env), expected) << value;
    }
}

// A state whose HOME and connector directory a test chooses.
struct Profiles {
    // Before s, so it is destroyed after the state whose locator callbacks point into it.
    qi::testing::Fixture fx;
    std::shared_ptr<qi::ServiceIntegrationState> s;
    std::string install_dir;

    explicit Profiles(const std::string& shell, const std::string& bin = "connector/current/bin") {
        auto env = fx.env();
        env.set("SHELL", shell);
        s = fx.state(env);
        s->paths.connector_executable = fx.data / bin / "tethermill";
        install_dir = (fx.data / bin).string();
    }
    fs::path home(const char* name) const { return fx.home / name; }
};

TEST(PathBlock, BashWithoutBashProfileWritesProfileAndBashrc) {
    Profiles p("/bin/bash");
    write_text(p.home(".profile"), "export A=1\n");
    write_text(p.home(".bashrc"), "alias ll='ls -l'"); // no final newline
    ::chmod(p.home(".bashrc").c_str(), 0600);
    ASSERT_TRUE(qi::write_shell_path_block(*p.s));
    // A login bash reads .bash_profile in preference to .profile, so creating one would hide the
    // user's .profile.
    EXPECT_FALSE(fs::exists(p.home(".bash_profile")));
    EXPECT_EQ(read_text(p.home(".profile")), "export A=1\n" + block_for(p.install_dir));
    // The missing final newline is supplied first, or the begin marker would join the alias line.
    EXPECT_EQ(read_text(p.home(".bashrc")), "alias ll='ls -l'\n" + block_for(p.install_dir));
    EXPECT_EQ(mode_of(p.home(".bashrc")), 0600u);
}

TEST(PathBlock, BashLoginFilesInTheOrderBashReadsThem) {
    // A login bash reads only the first it finds of .bash_profile, .bash_login and .profile, so
    // with either of the first two present a block in .profile would have no effect.
    for (const char* login : {".bash_profile", ".bash_login"}) {
        Profiles p("/usr/bin/bash");
        write_text(p.home(login), "");
        write_text(p.home(".profile"), "keep\n");
        ASSERT_TRUE(qi::write_shell_path_block(*p.s));
        EXPECT_EQ(read_text(p.home(login)), block_for(p.install_dir)) << login;
        EXPECT_EQ(read_text(p.home(".profile")), "keep\n") << login;
        EXPECT_FALSE(fs::exists(p.home(".bashrc"))) << login;
    }
}

TEST(PathBlock, OnlyExistingProfilesAreWritten) {
    Profiles p("/usr/bin/zsh");
    ASSERT_TRUE(qi::write_shell_path_block(*p.s));
    EXPECT_FALSE(fs::exists(p.home(".zshrc")));
    EXPECT_FALSE(fs::exists(p.home(".profile")));
}

TEST(PathBlock, AnOldBlockMovesToTheEndOnce) {
    Profiles p("/bin/sh");
    write_text(p.home(".profile"), "one\n" + block_for("/old") + "two\n");
    ASSERT_TRUE(qi::write_shell_path_block(*p.s));
    const std::string expected = "one\ntwo\n" + block_for(p.install_dir);
    EXPECT_EQ(read_text(p.home(".profile")), expected);
    // Unchanged the second time: not even rewritten.
    struct stat before {};
    ::stat(p.home(".profile").c_str(), &before);
    ASSERT_TRUE(qi::write_shell_path_block(*p.s));
    struct stat after {};
    ::stat(p.home(".profile").c_str(), &after);
    EXPECT_EQ(read_text(p.home(".profile")), expected);
    // Renaming a new file over the old one would give another inode number even with equal text.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(PathBlock, ASymlinkedProfileStaysALink) {
    Profiles p("/bin/zsh");
    const fs::path dotfiles = p.fx.root.make_dir("dotfiles");
    write_text(dotfiles / "zshrc", "setopt x\n");
    ::chmod((dotfiles / "zshrc").c_str(), 0640);
    // The target is relative to the link's own directory, home, so it resolves to dotfiles beside
    // it.
    fs::create_symlink("../dotfiles/zshrc", p.home(".zshrc"));
    ASSERT_TRUE(qi::write_shell_path_block(*p.s));
    // A rename onto the link's path would leave a regular file there and cut the dotfiles copy off
    // from later edits.
    EXPECT_TRUE(fs::is_symlink(p.home(".zshrc")));
    EXPECT_EQ(read_text(dotfiles / "zshrc"), "setopt x\n" + block_for(p.install_dir));
    EXPECT_EQ(mode_of(dotfiles / "zshrc"), 0640u);
}

TEST(PathBlock, AQuoteInTheDirectoryStaysOneShellWord) {
    Profiles p("/bin/sh", "it's here/bin");
    write_text(p.home(".profile"), "");
    ASSERT_TRUE(qi::write_shell_path_block(*p.s));
    // In the file this reads it'\''s: the quoted string is closed, an escaped quote is added and a
    // new quoted string opens, all one shell word.
    const std::string quoted = (p.fx.data / "it'\\''s here/bin").string();
    EXPECT_EQ(read_text(p.home(".profile")), block_for(quoted));
    // The shell reads the line back as the directory.
    fs::create_directories(p.install_dir);
    quenfold::common::ProcessSpec spec;
    // The "sh" fills $0, which makes the profile $1. The profile is sourced, and ${PATH%%:*} drops
    // everything from the first colon on, leaving the entry that was put in front.
    spec.argv = {"/bin/sh", "-c", ". \"$1\"; printf %s \"${PATH%%:*}\"", "sh",
                 p.home(".profile").string()};
    auto run = quenfold::common::run_process(spec);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->stdout_data, p.install_dir);
}

TEST(PathBlock, RefusedDirectoriesAndUnreadableProfiles) {
    // A newline, text shaped like a marker line and a byte that is not UTF-8 are refused rather
    // than quoted, and the profile stays as it was.
    for (const std::string& bin : std::vector<std::string>{
             "new\nline/bin", "# <<< Quenfold tethermill <<</bin", "bad\xff/bin"}) {
        Profiles p("/bin/sh", bin);
        write_text(p.home(".profile"), "x\n");
        const auto got = qi::write_shell_path_block(*p.s);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), qi::k_connector_path_unsafe);
        EXPECT_EQ(read_text(p.home(".profile")), "x\n");
    }
    Profiles p("/bin/sh");
    // \xe9 followed by a newline is an incomplete UTF-8 sequence; the file is refused and its
    // bytes are kept.
    write_text(p.home(".profile"), "caf\xe9\n");
    const auto got = qi::write_shell_path_block(*p.s);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("valid UTF-8"), std::string::npos) << got.error();
    EXPECT_EQ(read_text(p.home(".profile")), "caf\xe9\n");
}

TEST(AtomicRewrite, KeepsTheModeAndGivesNewFiles0644) {
    quenfold::testing::TempDir dir;
    const fs::path kept = dir.write_file("kept", "old");
    ::chmod(kept.c_str(), 0600);
    ASSERT_TRUE(qi::write_file_atomically(kept, "new"));
    EXPECT_EQ(read_text(kept), "new");
    EXPECT_EQ(mode_of(kept), 0600u);
    // Under this mask a mode given at creation would shrink, 0644 & ~077 = 0600, so finding 0644
    // shows that the mode is set regardless of the umask.
    const mode_t old_mask = ::umask(077);
    ASSERT_TRUE(qi::write_file_atomically(dir.path() / "fresh", "x"));
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir.path() / "fresh"), 0644u);
    const auto failed = qi::write_file_atomically(dir.path() / "missing" / "f", "x");
    EXPECT_FALSE(failed);
    // Only kept and fresh remain: neither the successes nor the failure, whose parent directory is
    // missing and is not created, leaves a temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
}

// A loopback origin serving the fake installer, and a saved connection.
struct Install {
    qi::testing::Fixture fx;
    std::shared_ptr<qi::ServiceIntegrationState> s;
    fs::path install_log = fx.root.path() / "install-args.txt";
    std::string script = read_text(fs::path(QF_INTEGRATION_FIXTURES) / "install.sh");
    // Atomic because the handler counts on a server thread while the test reads on its own.
    std::atomic<int> downloads{0};
    // Looked up at each request, so a test can set it after construction; while empty, script is
    // served.
    std::function<void(httplib::Response&)> answer;
    std::string token = "tok-7f3a";
    // Last, so it stops and waits for its handlers before the members they use go.
    quenfold::testing::HttpsServer server;

    // The mode reaches the installer as QF_INSTALL_MODE; InstallerFailures passes "fail" and
    // "no-executable".
    explicit Install(const std::string& mode = "") {
        server.server().Get("/tethermill/install.sh",
                            [this](const httplib::Request&, httplib::Response& res) {
                                ++downloads;
                                if (answer) {
                                    answer(res);
                                } else {
                                    res.set_content(script, "text/x-sh");
                                }
                            });
        auto env = fx.env();
        env.set("SHELL", "/bin/bash");
        env.set("SSL_CERT_FILE", server.ca_file().string());
        env.set(std::string(qi::k_connector_origin_variable), server.base_url());
        env.set("QF_FAKE_TETHERMILL_BIN", QF_FAKE_TETHERMILL);
        env.set("QF_INSTALL_LOG", install_log.string());
        env.set("QF_EXPECTED_TOKEN_FILE", (fx.root.path() / "token.txt").string());
        env.set("QF_INSTALL_MODE", mode);
        write_text(fx.root.path() / "token.txt", token);
        s = fx.state(env);
        fx.set_scenario({{"version", {{"stdout", "Version: 1.2.0\n"}}}});
        // EXPECT, since the ASSERT macros return from the function and do not compile in a
        // constructor.
        EXPECT_TRUE(qi::write_stored_token(*s, token));
        EXPECT_TRUE(qi::with_record(*s, [](qi::StoredIntegration& r) {
            r.endpoint = "https://ingest.example";
            // The blank in the id and the apostrophe in the name show whether the tags reach the
            // installer as single arguments.
            r.user_id = "u 1";
            r.user_name = "Dana O'Neil";
        }));
        write_text(fx.home / ".bashrc", "# mine\n");
    }

    std::vector<std::string> installer_args() const {
        std::vector<std::string> out;
        std::ifstream in(install_log);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> data_entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(fx.data)) {
            out.push_back(e.path().filename().string());
        }
        // Directory order is unspecified, so the names are sorted to compare with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(InstallConnector, RunsTheDownloadedInstallerWithTheTokenInItsEnvironmentOnly) {
    Install t;
    auto status = qi::install_enhanced_connector(*t.s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->connector_installed);
    EXPECT_EQ(status->enhanced_version, "1.2.0");
    const auto args = t.installer_args();
    // The script path and five option and value pairs, 1 + 5 * 2 = 11; asserted because the
    // indexing below relies on it.
    ASSERT_EQ(args.size(), 11u);
    EXPECT_TRUE(args[0].starts_with((t.fx.data / ".connector-installer-").string())) << args[0];
    EXPECT_TRUE(args[0].ends_with(".sh"));
    const std::string dir = (t.fx.data / "connector/current/bin").string();
    // The exact list also shows that the token is not passed as an argument.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"--install-dir", dir, "--download-base-url",
                                        t.server.base_url() + "/tethermill", "--endpoint",
                                        "https://ingest.example", "--tag", "user_id=u 1", "--tag",
                                        "user_name=Dana O'Neil"}));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(t.fx.home / ".tethermill"), 0700u);
    EXPECT_EQ(mode_of(t.fx.home / ".tethermill/config.json"), 0600u);
    // Nothing before: only the marker; the script is gone.
    EXPECT_EQ(t.data_entries(),
              (std::vector<std::string>{".connector-config-originally-absent", "connector",
                                        "service-integration.json", "service-integration.token"}));
    EXPECT_EQ(read_text(t.fx.home / ".bashrc"), "# mine\n" + block_for(dir));
    EXPECT_FALSE(fs::exists(t.fx.home / ".bash_profile"));
    const auto stored = *qi::copy_record(*t.s);
    EXPECT_EQ(stored.enhanced_version, "1.2.0");
    EXPECT_EQ(*qi::read_stored_integration(read_text(t.s->paths.state_path)), stored);

    // Installed: nothing is downloaded again.
    ASSERT_TRUE(qi::install_enhanced_connector(*t.s));
    EXPECT_EQ(t.downloads.load(), 1);
}

TEST(InstallConnector, AnExistingConfigurationIsPreservedOnce) {
    Install t;
    write_text(t.fx.home / ".tethermill/config.json", "{\"mine\":1}");
    ::chmod((t.fx.home / ".tethermill/config.json").c_str(), 0644);
    ASSERT_TRUE(qi::install_enhanced_connector(*t.s));
    const fs::path backup = t.fx.data / "connector-config.backup.json";
    EXPECT_EQ(read_text(backup), "{\"mine\":1}");
    EXPECT_EQ(mode_of(backup), 0600u);
    // The marker and the backup exclude each other: the marker says that there was no
    // configuration to keep.
    EXPECT_FALSE(fs::exists(t.fx.data / ".connector-config-originally-absent"));
    // A second installation leaves the backup as it was.
    fs::remove_all(t.fx.data / "connector");
    // With the connector directory gone the installation runs in full again, and the backup must
    // still hold the user's text, not what the first run left.
    ASSERT_TRUE(qi::install_enhanced_connector(*t.s));
    EXPECT_EQ(read_text(backup), "{\"mine\":1}");
}

TEST(InstallConnector, DownloadFailures) {
    const std::string mib(qi::k_max_installer_bytes, '#');
    struct Case {
        std::string name;
        std::function<void(httplib::Response&)> answer;
        std::string error;
    };
    // The redirect is reported as 302 rather than followed; port 1 would have produced another
    // error. A body set with set_content carries its length, so it can be refused as too large up
    // front, while a chunked one has no length and is caught as it is read, which gives the
    // message shared with an empty body.
    const std::vector<Case> cases = {
        {"404", [](httplib::Response& r) { r.status = 404; },
         "Connector installer download returned HTTP 404"},
        {"redirect",
         [](httplib::Response& r) {
             r.status = 302;
             r.set_header("Location", "https://127.0.0.1:1/tethermill/install.sh");
         },
         "Connector installer download returned HTTP 302"},
        {"empty", [](httplib::Response& r) { r.set_content("", "text/x-sh"); },
         std::string(qi::k_installer_empty_or_large)},
        {"announced", [&](httplib::Response& r) { r.set_content(mib + "#", "text/x-sh"); },
         std::string(qi::k_installer_large)},
        {"unannounced",
         [&](httplib::Response& r) {
             r.set_chunked_content_provider("text/x-sh", [&](size_t, httplib::DataSink& sink) {
                 sink.write(mib.data(), mib.size());
                 sink.write("#", 1);
                 sink.done();
                 return true;
             });
         },
         std::string(qi::k_installer_empty_or_large)},
    };
    for (const auto& c : cases) {
        Install t;
        t.answer = c.answer;
        const auto got = qi::install_enhanced_connector(*t.s);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
        EXPECT_FALSE(fs::exists(t.install_log)) << c.name;
        // The script file is gone again, and service-integration.json is absent because a failed
        // download does not save the record.
        EXPECT_EQ(t.data_entries(),
                  (std::vector<std::string>{".connector-config-originally-absent", "connector",
                                            "service-integration.token"}))
            << c.name;
        const auto record = *qi::copy_record(*t.s);
        EXPECT_EQ(record.enhanced_version, std::nullopt) << c.name;
        // The error is returned to the caller but not stored in the record.
        EXPECT_EQ(record.last_enhanced_error, std::nullopt) << c.name;
    }
}

TEST(InstallConnector, AnInstallerOfExactlyOneMebibyteRuns) {
    Install t;
    std::string body = t.script + "\n";
    // Pads the script to exactly the limit with a shell comment; the newline added above keeps the
    // padding off the script's last line.
    body += std::string(qi::k_max_installer_bytes - body.size(), '#');
    t.answer = [&](httplib::Response& r) {
        r.set_content(body, "text/x-sh");
    };
    ASSERT_TRUE(qi::install_enhanced_connector(*t.s));
    EXPECT_TRUE(fs::is_regular_file(t.s->paths.connector_executable));
}

TEST(InstallConnector, InstallerFailures) {
    {
        Install t("fail");
        const auto got = qi::install_enhanced_connector(*t.s);
        ASSERT_FALSE(got);
        // The bullets take the place of the token in the installer's own message, so its text does
        // not reach the caller.
        EXPECT_EQ(got.error(), "Connector installation failed: install failed for token "
                               "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
    }
    {
        Install t("no-executable");
        const auto got = qi::install_enhanced_connector(*t.s);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), qi::k_installer_no_executable);
        EXPECT_EQ(t.data_entries(),
                  (std::vector<std::string>{".connector-config-originally-absent", "connector",
                                            "service-integration.token"}));
    }
    {
        Install t;
        // A connection without a user name is incomplete, and this is found before anything is
        // downloaded.
        ASSERT_TRUE(qi::with_record(*t.s, [](qi::StoredIntegration& r) { r.user_name.clear(); }));
        const auto got = qi::install_enhanced_connector(*t.s);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Save a connection configuration first.");
        EXPECT_EQ(t.downloads.load(), 0);
    }
}

TEST(InstallConnector, ARetryCompletesAnInstallationThatStoppedAfterItsInstaller) {
    Install t;
    // The first run stopped before the PATH block and the modes.
    t.fx.install_connector();
    write_text(t.fx.home / ".tethermill/config.json", "{}");
    ::chmod((t.fx.home / ".tethermill/config.json").c_str(), 0644);
    // The executable in place makes the download unnecessary, but the PATH block and the modes are
    // still brought up to date.
    auto status = qi::install_enhanced_connector(*t.s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(t.downloads.load(), 0);
    EXPECT_EQ(read_text(t.fx.home / ".bashrc"),
              "# mine\n" + block_for((t.fx.data / "connector/current/bin").string()));
    EXPECT_EQ(mode_of(t.fx.home / ".tethermill/config.json"), 0600u);
}

} // namespace
