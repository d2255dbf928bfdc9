/*
 * Tests the path from typed connection settings to stored ones: normalising the endpoint, checking
 * the tag values, saving record and token together, and reading a configuration file. The endpoint
 * table is also run through Node's URL class, so the expected values are checked against a second
 * parser. The save tests compare the state file, the token file and the record in memory, because
 * a save has to change them together or leave them as they were. A scripted connector records the
 * commands a successful save sends on.
 */
#include <quenfold/integration/connection.hpp>

#include <quenfold/integration/basic.hpp>

#include "fixture.hpp"

#include <quenfold/common/process.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <fstream>
#include <optional>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qi = quenfold::integration;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using qi::testing::read_text;

// expected holds either kind of answer, so a case compares one string whether the input is
// accepted or refused.
struct EndpointCase {
    std::string input;
    std::string expected; // the normalised endpoint, or the rejection text
    // Node's answer where it differs: a host Node allows and libcurl refuses is refused, since
    // no export could reach it.
    std::optional<std::string> node = std::nullopt;
};

// Defined above the table, which copies both texts: within one source file such objects are
// initialised in the order they are written.
const std::string k_not_url(qi::k_endpoint_not_url);
const std::string k_not_base(qi::k_endpoint_not_base);

// Accepted inputs lose outer white space, the default port and trailing slashes. Scheme and host
// are lower-cased while the path keeps its case. An input that parses but cannot be a base gets
// the other text: "localhost:4318" reads as the scheme "localhost", and "p?" is refused although
// its query is empty. The literal with "\xbc" is split because the "c" after it would be read as
// another hex digit.
const std::vector<EndpointCase> k_endpoints = {
    {"  HTTPS://Ingest.EXAMPLE.com:443/Base/Path/  ", "https://ingest.example.com/Base/Path"},
    {"http://h.example:80///", "http://h.example"},
    {"http://h.example:8080", "http://h.example:8080"},
    {"https://h.example/a/./b/../c/", "https://h.example/a/c"},
    {"https://h.example", "https://h.example"},
    {"\thttps://h.example/x\n", "https://h.example/x"},
    {"https://B\xc3\xbc"
     "cher.example/",
     "https://xn--bcher-kva.example"},
    {"http://[::1]:9000/otel/", "http://[::1]:9000/otel"},
    {"http://127.1/", "http://127.0.0.1"},
    {"https://h.example/p?", k_not_base},
    {"https://h.example/p#", k_not_base},
    {"https://h.example/p?a=1", k_not_base},
    {"https://user@h.example", k_not_base},
    {"https://:secret@h.example", k_not_base},
    {"ftp://files.example/", k_not_base},
    {"wss://h.example/", k_not_base},
    {"mailto:someone@example.com", k_not_base},
    {"localhost:4318", k_not_base},
    {"ingest.example.com", k_not_url},
    {"", k_not_url},
    {"   ", k_not_url},
    {"http://", k_not_url},
    {"https://exa mple.com", k_not_url},
    {"http://h.example:99999", k_not_url},
    {"ftp://", k_not_url},
    {"http://a=b/", k_not_url, "http://a=b"},
    {"http://a!b/", k_not_url, "http://a!b"},
    {"http://a$b/", k_not_url, "http://a$b"},
    {"https://a*b.example/x/", k_not_url, "https://a*b.example/x"},
    {"http://a_b-c.example/", "http://a_b-c.example"},
    {"http://xn--nxasmq6b/", "http://xn--nxasmq6b"},
    {"https://XN--BCHER-KVA.example/in/", "https://xn--bcher-kva.example/in"},
    {"http://xn--6aa/", k_not_url},
    {"http://xn--a-vo0i.example/", k_not_url},
    {"http://xn--a-0e.example/", k_not_url},
};

// The same rules in Node, whose URL class is the WHATWG parser of a browser.
std::vector<std::string> node_normalised(const std::vector<EndpointCase>& cases) {
    std::vector<std::string> inputs;
    for (const auto& c : cases) {
        inputs.push_back(c.input);
    }
    quenfold::common::ProcessSpec spec;
    // Reads the cases and both rejection texts from standard input, so the answers can be compared
    // directly with the table. It searches the whole href for "?" and "#", because the URL class
    // reports an empty query or fragment just as it reports none.
    spec.argv = {
        "node", "-e",
        "const [inputs, notUrl, notBase] = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
        "process.stdout.write(JSON.stringify(inputs.map((s) => {"
        "  let u; try { u = new URL(s.trim()); } catch (e) { return notUrl; }"
        "  if (!['http:', 'https:'].includes(u.protocol) || !u.hostname || u.username ||"
        "      u.password || u.href.includes('?') || u.href.includes('#')) return notBase;"
        "  return u.href.replace(/\\/+$/, '');"
        "})));"};
    spec.stdin_data = json::array({inputs, k_not_url, k_not_base}).dump();
    auto run = quenfold::common::run_process(spec);
    // Covers both a process that could not be run and one that exited with a failure. The empty
    // list returned then stops the test at its size check.
    if (!run || !run->status.success()) {
        ADD_FAILURE() << "node failed: " << (run ? run->stderr_data : run.error().message);
        return {};
    }
    return json::parse(run->stdout_data).get<std::vector<std::string>>();
}

TEST(Endpoint, NormalisedAsABrowserParsesIt) {
    // One Node process answers the whole table, in the same order as the cases.
    const auto oracle = node_normalised(k_endpoints);
    // ASSERT, because the loop indexes oracle by the position of the case.
    ASSERT_EQ(oracle.size(), k_endpoints.size());
    for (std::size_t i = 0; i < k_endpoints.size(); ++i) {
        const auto& c = k_endpoints[i];
        const auto got = qi::normalize_endpoint(c.input);
        const std::string text = got ? *got : got.error();
        EXPECT_EQ(text, c.expected) << json(c.input).dump();
        // node is filled in just for the hosts on which the two parsers differ; elsewhere both
        // must give expected.
        EXPECT_EQ(oracle[i], c.node.value_or(c.expected)) << "node: " << json(c.input).dump();
    }
}

// Trimming comes first and uses Unicode white space, so U+3000 and U+00A0 vanish at the ends. A
// control character left inside makes the value invalid. The limit is 1024 bytes and not
// characters: 1023 letters and a two-byte "é" make 1025. An empty value passes here; a save
// refuses it with an error of its own.
TEST(TagValue, LimitsAndTrimming) {
    struct Case {
        std::string value;
        std::optional<std::string> expected; // none: invalid
    };
    const std::vector<Case> cases = {
        {std::string(1024, 'a'), std::string(1024, 'a')},
        {std::string(1025, 'a'), std::nullopt},
        {"  \xe3\x80\x80u-1\t ", "u-1"},
        {"a\tb", std::nullopt},
        {"a\x7f", std::nullopt},
        {"a\xc2\x85"
         "b",
         std::nullopt}, // U+0085
        {"\xc2\xa0", ""},
        {"", ""},
        {std::string(1023, 'a') + "\xc3\xa9", std::nullopt}, // 1025 bytes
    };
    for (const auto& c : cases) {
        const auto got = qi::validate_tag_value(c.value, "user_id");
        if (c.expected) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got) << json(c.value).dump();
            EXPECT_EQ(got.error(), "user_id is invalid.");
        }
    }
}

// A fixture with its state ready. s is initialised after the base class, whose state() it calls.
struct Save : qi::testing::Fixture {
    std::shared_ptr<qi::ServiceIntegrationState> s = state();

    // The values are padded with blanks on purpose, so a plain save also shows that they are
    // trimmed. In order they are the endpoint, token, user id and user name.
    qi::ConnectionSettings settings(std::string token = "tok-1") const {
        return {" https://Ingest.example/ ", std::move(token), " u-1 ", " Dana "};
    }
};

TEST(SaveConfiguration, StoresTrimmedValuesAndTheToken) {
    Save f;
    // Seeds the record in memory alone; the file first appears with the save.
    ASSERT_TRUE(qi::with_record(*f.s, [](qi::StoredIntegration& r) {
        r.basic_enabled = true;
        r.last_basic_collected_at = 7;
        r.last_basic_error = "old";
        r.last_enhanced_error = "old";
        r.enhanced_update_error = "old";
    }));
    auto status = qi::save_connection_configuration(*f.s, f.settings("  tok-1 \n"));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->endpoint, "https://ingest.example");
    EXPECT_TRUE(status->configured);
    EXPECT_TRUE(status->basic_enabled);
    EXPECT_EQ(status->last_basic_error, std::nullopt);
    EXPECT_EQ(read_text(f.s->paths.token_path), "tok-1");
    auto stored = qi::read_stored_integration(read_text(f.s->paths.state_path));
    ASSERT_TRUE(stored);
    // Fields not set here keep their defaults, so the comparison also proves that the three old
    // errors were cleared, while the switch and the collection time 7 survived.
    qi::StoredIntegration expected;
    expected.endpoint = "https://ingest.example";
    expected.user_id = "u-1";
    expected.user_name = "Dana";
    expected.basic_enabled = true;
    expected.last_basic_collected_at = 7;
    EXPECT_EQ(*stored, expected);
    EXPECT_EQ(*qi::copy_record(*f.s), expected);
}

// The settings are checked before anything is written, so a refusal leaves no file behind and the
// record at its defaults. The first case has empty tags too and still gets the endpoint error,
// which fixes the order of these checks. In the last case the blank token is refused because no
// token is stored yet.
TEST(SaveConfiguration, FailuresChangeNothing) {
    struct Case {
        qi::ConnectionSettings settings;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"not a url", "t", "", ""}, std::string(qi::k_endpoint_not_url)},
        {{"https://h/", "t", "a\tb", "n"}, "user_id is invalid."},
        {{"https://h/", "t", "u", std::string(1025, 'n')}, "user_name is invalid."},
        {{"https://h/", "t", "  ", "n"}, std::string(qi::k_tags_required)},
        {{"https://h/", " \t", "u", "n"}, std::string(qi::k_token_required)},
    };
    for (const auto& c : cases) {
        Save f;
        const auto got = qi::save_connection_configuration(*f.s, c.settings);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
        EXPECT_FALSE(fs::exists(f.s->paths.state_path));
        EXPECT_FALSE(fs::exists(f.s->paths.token_path));
        EXPECT_EQ(*qi::copy_record(*f.s), qi::StoredIntegration{});
    }
}

// A blank token means "keep the stored one". A token file that exists counts as stored even when
// it is empty, and its blanks and line end are not trimmed away.
TEST(SaveConfiguration, AnEmptyTokenKeepsTheStoredOneByteForByte) {
    for (const char* stored : {"", " kept \n"}) {
        Save f;
        ASSERT_TRUE(qi::write_stored_token(*f.s, stored));
        struct stat before {};
        ASSERT_EQ(::stat(f.s->paths.token_path.c_str(), &before), 0);
        ASSERT_TRUE(qi::save_connection_configuration(*f.s, f.settings("   ")));
        EXPECT_EQ(read_text(f.s->paths.token_path), stored);
        struct stat after {};
        ASSERT_EQ(::stat(f.s->paths.token_path.c_str(), &after), 0);
        // Equal text would not show a rewrite with the same bytes. A file replaced by a new one
        // would normally have another inode number.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(qi::copy_record(*f.s)->user_name, "Dana");
    }
}

// The save touches two files, so a failure at the token must take back the state file. If there
// was none before, it is removed again; if there was one, its old content returns. The record in
// memory must match in both cases.
TEST(SaveConfiguration, AFailedTokenWriteUndoesTheStateFile) {
    for (const bool state_file_before : {false, true}) {
        Save f;
        qi::StoredIntegration previous;
        previous.endpoint = "https://old.example";
        previous.user_id = "old";
        previous.user_name = "Old";
        if (state_file_before) {
            ASSERT_TRUE(qi::write_stored_integration(*f.s, previous));
        }
        // Puts the same values in memory, so a record left half changed would differ from
        // previous.
        ASSERT_TRUE(qi::with_record(*f.s, [&](qi::StoredIntegration& r) { r = previous; }));
        // A directory where the token file goes makes its replacement fail.
        fs::create_directories(f.s->paths.token_path / "x");
        const auto got = qi::save_connection_configuration(*f.s, f.settings());
        ASSERT_FALSE(got);
        EXPECT_FALSE(got.error().empty());
        EXPECT_EQ(fs::exists(f.s->paths.state_path), state_file_before);
        if (state_file_before) {
            EXPECT_EQ(*qi::read_stored_integration(read_text(f.s->paths.state_path)), previous);
        }
        EXPECT_EQ(*qi::copy_record(*f.s), previous);
    }
}

TEST(SaveConfiguration, WithoutAConnectorNoConnectorRuns) {
    Save f;
    ASSERT_TRUE(qi::save_connection_configuration(*f.s, f.settings()));
    EXPECT_TRUE(f.runs().empty());
}

// The record selects codex and claude_code, but the connector lists only "claude", so just that
// plugin is configured. It receives the normalised endpoint and the trimmed tags, not the text as
// typed.
TEST(SaveConfiguration, AnInstalledConnectorGetsTheSettingsForTheListedPlugins) {
    Save f;
    f.install_connector();
    f.set_scenario({{"list", {{"stdout", "claude\n"}}}});
    ASSERT_TRUE(qi::with_record(*f.s, [](qi::StoredIntegration& r) {
        r.enhanced_provider_ids = {"codex", "claude_code"};
        r.enhanced_provider_selection_initialized = true;
    }));
    auto status = qi::save_connection_configuration(*f.s, f.settings());
    ASSERT_TRUE(status) << status.error();
    std::vector<json> commands;
    // Other connector commands are left out, so the comparison covers only the listing and the
    // configuration.
    for (const auto& run : f.runs()) {
        if (run["argv"][0] == "list" || run["argv"][0] == "config") {
            commands.push_back(run["argv"]);
        }
    }
    EXPECT_EQ(commands, (std::vector<json>{{"list"},
                                           {"list"},
                                           {"config", "claude", "edit", "--endpoint",
                                            "https://ingest.example", "--x-token", "tok-1", "--tag",
                                            "user_id=u-1", "--tag", "user_name=Dana"}}));
    // A failing configuration is the reply; the settings stay saved.
    f.set_scenario({{"list", {{"stdout", "codex claude\n"}}},
                    {"default", {{"stderr", "bad tok-1"}, {"exit", 1}}}});
    auto failed = qi::save_connection_configuration(*f.s, f.settings());
    ASSERT_FALSE(failed);
    // The connector printed the token in its error. The reply must show the mask instead and must
    // not contain the token.
    EXPECT_NE(failed.error().find("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"),
              std::string::npos)
        << failed.error();
    EXPECT_EQ(failed.error().find("tok-1"), std::string::npos) << failed.error();
    EXPECT_EQ(qi::copy_record(*f.s)->endpoint, "https://ingest.example");
}

TEST(ConfigurationFile, NamesSizesAndKinds) {
    quenfold::testing::TempDir dir;
    // Exactly the largest size allowed. One more byte, as in big.json, is refused.
    const std::string full(qi::k_max_configuration_bytes, 'x');
    dir.write_file("Exact.JsOn", full);
    dir.write_file("big.json", full + "x");
    dir.write_file("a.txt", "{}");
    dir.write_file("..json", "{\"a\":1}");
    dir.write_file("bad.json", "\xff");
    dir.make_dir("folder.json");
    dir.write_file(".json", "{}");
    // The link's own name ends in .json and its target is readable, yet the read fails with the
    // system's loop error, so links are not followed.
    fs::create_symlink(dir.path() / "Exact.JsOn", dir.path() / "link.json");
    // Opening a FIFO for reading normally waits for a writer, so a plain open would hang the test
    // here.
    ASSERT_EQ(::mkfifo((dir.path() / "x.json").c_str(), 0600), 0);

    // Gives the content or the error as one string. The largest file is shortened to "full", which
    // keeps its content out of a failure message.
    const auto read = [&](const std::string& name) {
        auto got = qi::read_configuration_file(dir.path() / name);
        return got ? got->size() == full.size() ? std::string("full") : *got : got.error();
    };
    const std::string select(qi::k_select_json_file);
    EXPECT_EQ(read("Exact.JsOn"), "full");
    EXPECT_EQ(read("..json"), "{\"a\":1}");
    EXPECT_EQ(read("big.json"), qi::k_configuration_too_large);
    EXPECT_EQ(read("bad.json"), qi::k_configuration_not_utf8);
    EXPECT_EQ(read("a.txt"), select);
    // A name that is nothing but ".json" has no extension, while "..json" has one after its first
    // dot.
    EXPECT_EQ(read(".json"), select);
    EXPECT_EQ(read("folder.json"), select);
    // The path leads through folder.json, but its last part is "..", which is not the name of a
    // JSON file.
    EXPECT_EQ(read("folder.json/.."), select);
    EXPECT_EQ(read("x.json"), select); // a FIFO: answered at once, not waited on
    EXPECT_EQ(read("link.json"), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read("missing.json"), "No such file or directory (os error 2)");
}

} // namespace
