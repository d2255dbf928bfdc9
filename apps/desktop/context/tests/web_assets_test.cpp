/*
 * Tests the embedded front end from the stored streams up to the answers given to page requests.
 * The files under the directory named by QF_WEB_DIR are the reference: decoded entries and served
 * bodies must equal them byte for byte, so the variable has to be set and the directory has to
 * match the one that was embedded. k_assets fixes the stored order and the content types, and
 * expected_policy rebuilds the header that HTML answers must carry. Other tests cover exact
 * lookup, the fallback chain, damaged streams, policy editing and the references inside each page.
 */
#include "quenfold/context/application_context.hpp"
#include "quenfold/context/web_assets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace qc = quenfold::context;

namespace {

// One embedded file as the tests expect it. Adding, removing or reordering an embedded file means
// changing the list below in the same way.
struct AssetCase {
    const char* path;
    const char* content_type;
};

// Stored order and served type of every embedded file.
const AssetCase k_assets[] = {
    {"/index.html", "text/html"},
    {"/app.js", "text/javascript"},
    {"/styles.css", "text/css"},
    {"/tray.html", "text/html"},
    {"/tray.js", "text/javascript"},
    {"/tray.css", "text/css"},
    {"/settings.html", "text/html"},
    {"/settings.js", "text/javascript"},
    {"/settings.css", "text/css"},
    {"/history.html", "text/html"},
    {"/history.js", "text/javascript"},
    {"/history.css", "text/css"},
    {"/ui-common.js", "text/javascript"},
    {"/desktop.css", "text/css"},
    {"/app-icon.png", "image/png"},
    {"/codex-logo.svg", "image/svg+xml"},
    {"/claude-code-logo.svg", "image/svg+xml"},
    {"/workbuddy-logo.svg", "image/svg+xml"},
    {"/notification-settings.js", "text/javascript"},
    {"/settings-notifications.js", "text/javascript"},
    {"/settings-integration.js", "text/javascript"},
    {"/settings-integration.css", "text/css"},
    {"/settings-general.js", "text/javascript"},
    {"/settings-agents.js", "text/javascript"},
    {"/settings-about.js", "text/javascript"},
    {"/settings-agents.css", "text/css"},
    {"/settings-about.css", "text/css"},
};

// Reads one original file whole. The asset path already starts with a slash, so it is appended to
// the directory as it is.
std::vector<std::uint8_t> source_file(std::string_view path) {
    // The ASSERT macros need a function returning void, so a missing variable is only recorded
    // here. The fallback to "" below keeps a null pointer out of std::string.
    const char* dir = std::getenv("QF_WEB_DIR");
    EXPECT_NE(dir, nullptr);
    std::ifstream in(std::string(dir ? dir : "") + std::string(path), std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    // Binary mode and the stream buffer iterator deliver every byte as it is, whitespace and line
    // ends included, which the byte comparisons depend on.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Stands for the shell's bridge script. Its text does not matter as long as the context and the
// expected policy hash the same characters.
constexpr std::string_view k_bridge = "window.__bridge = 1;";

qc::ApplicationContext make_context() {
    const std::string_view shell_scripts[] = {k_bridge};
    return qc::build_application_context(qc::WebAssetTable::embedded(), shell_scripts);
}

// The shell's own script first, then the context's global scripts.
std::string expected_policy(const qc::ApplicationContext& context) {
    std::string policy =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
        qc::script_hash_source(k_bridge);
    for (const auto& script : context.global_scripts) {
        policy += " " + qc::script_hash_source(script);
    }
    return policy;
}

} // namespace

TEST(WebAssets, EveryFileRoundTripsThroughTheEmbeddedTable) {
    const auto table = qc::WebAssetTable::embedded();
    const auto entries = table.entries();
    // Fatal, because the loop uses one index for both lists and would otherwise run past the
    // shorter one.
    ASSERT_EQ(entries.size(), std::size(k_assets));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(k_assets[i].path);
        EXPECT_EQ(entries[i].path, k_assets[i].path);
        // The stream header declares a 22-bit window: a set bit, then 5 in the next three.
        ASSERT_FALSE(entries[i].bytes.empty());
        // Bits are read from the lowest up: 0x0b is binary 1011, so bit 0 is the set bit and the
        // three above it are 101, which is 5. Brotli adds 17 to that, giving 22.
        EXPECT_EQ(entries[i].bytes[0] & 0x0f, 0x0b);
        const auto decoded = table.get(k_assets[i].path);
        ASSERT_TRUE(decoded.has_value());
        const auto original = source_file(k_assets[i].path);
        ASSERT_FALSE(original.empty());
        EXPECT_EQ(*decoded, original);
        // Iteration gives the stored stream, not the file.
        EXPECT_NE(std::vector<std::uint8_t>(entries[i].bytes.begin(), entries[i].bytes.end()),
                  original);
    }
}

TEST(WebAssets, IconIsA64PixelRgbaPngStoredUncompressed) {
    const auto table = qc::WebAssetTable::embedded();
    const auto png = table.get("/app-icon.png");
    ASSERT_TRUE(png.has_value());
    // 8 bytes of signature and 25 for the IHDR chunk (length 4, type 4, data 13, checksum 4) make
    // 33, so the fixed offsets used below are in range.
    ASSERT_GT(png->size(), 33u);
    const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_EQ(std::vector<std::uint8_t>(png->begin(), png->begin() + 8), signature);
    EXPECT_EQ(std::string(png->begin() + 12, png->begin() + 16), "IHDR");
    // The IHDR data starts at offset 16, after the signature, the chunk length and the type. These
    // ten bytes are the width and height, 4 bytes each with the highest first, then the bit depth
    // and the colour type.
    const std::vector<std::uint8_t> header(png->begin() + 16, png->begin() + 26);
    const std::vector<std::uint8_t> expected = {0, 0, 0, 64, 0, 0, 0, 64, 8, 6}; // RGBA, 8 bits
    EXPECT_EQ(header, expected);
    // Already compressed: one uncompressed meta-block plus the empty last one.
    for (const auto& entry : table.entries()) {
        if (entry.path == "/app-icon.png") {
            // The four extra bytes are framing: 4 bits of window size and a 20-bit header with a
            // 16-bit length fill three bytes, and the empty last meta-block takes one more.
            EXPECT_EQ(entry.bytes.size(), png->size() + 4);
        }
    }
}

// get neither folds case nor adds a slash or an extension. The fallbacks belong to serve_asset, so
// even "/" and "/index" find nothing here.
TEST(WebAssets, LookupIsExact) {
    const auto table = qc::WebAssetTable::embedded();
    for (const char* path : {"/INDEX.HTML", "/Index.html", "index.html", "/index.html ", "/index",
                             "", "/", "/index.html/"}) {
        EXPECT_FALSE(table.get(path).has_value()) << path;
    }
}

TEST(WebAssets, ServingFollowsTheFallbacksWithTypeAndPolicy) {
    const auto context = make_context();
    const auto index = source_file("/index.html");
    const auto tray = source_file("/tray.html");
    // body points to one of the local vectors, which therefore have to be declared before the
    // cases and outlive them.
    struct Case {
        const char* request;
        const std::vector<std::uint8_t>* body;
        const char* content_type;
    };
    const auto app_js = source_file("/app.js");
    const auto logo = source_file("/codex-logo.svg");
    // "/" and "" reach the main page only through the last fallback, and so do "/missing.js" and
    // "/INDEX.HTML", which is why these two expect HTML. "/tray" is found at the second step as
    // "/tray.html".
    const Case cases[] = {
        {"/", &index, "text/html"},
        {"", &index, "text/html"},
        {"/index.html", &index, "text/html"},
        {"/tray", &tray, "text/html"},
        {"/tray.html", &tray, "text/html"},
        {"/missing.js", &index, "text/html"},
        {"/INDEX.HTML", &index, "text/html"},
        {"/app.js", &app_js, "text/javascript"},
        {"/codex-logo.svg", &logo, "image/svg+xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto response = context.serve(c.request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.content_type, c.content_type);
        EXPECT_EQ(response.body, *c.body);
        if (std::string_view(c.content_type) == "text/html") {
            // Fatal, because the next lines read the first header. Only HTML answers have one;
            // scripts and images must come without headers.
            ASSERT_EQ(response.headers.size(), 1u);
            EXPECT_EQ(response.headers[0].first, "Content-Security-Policy");
            EXPECT_EQ(response.headers[0].second, expected_policy(context));
        } else {
            EXPECT_TRUE(response.headers.empty());
        }
    }
    // Requests every file by its full path, so each one is found at the first step and the type
    // comes from its own extension.
    for (const auto& asset : k_assets) {
        EXPECT_EQ(context.serve(asset.path).content_type, asset.content_type) << asset.path;
    }
}

TEST(WebAssets, PathMissingInEveryFormIsA500WithoutTheMainPage) {
    const auto embedded = qc::WebAssetTable::embedded();
    // A table without "/index.html", so the last fallback has nothing to give.
    const qc::WebAssetTable table(embedded.entries().subspan(1, 2));
    const auto response = qc::serve_asset(table, qc::k_content_security_policy, "/nope");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.content_type, "text/plain");
    // The message names the path without its leading slash, which serve_asset removes before it
    // tries the candidates.
    EXPECT_EQ(text(response.body), "asset not found: nope");
    EXPECT_TRUE(response.headers.empty());
}

TEST(WebAssets, BrokenStreamsDecodeToNothing) {
    const auto table = qc::WebAssetTable::embedded();
    const auto stream = table.entries()[0].bytes;
    std::vector<std::uint8_t> bytes(stream.begin(), stream.end());
    // Shows that the untouched stream decodes, so the failures below come from the damage done to
    // each copy.
    ASSERT_TRUE(qc::brotli_decode(bytes).has_value());

    auto truncated = bytes;
    // Half a stream makes the decoder ask for more input, which brotli_decode treats as failure
    // even though some output may already exist.
    truncated.resize(bytes.size() / 2);
    EXPECT_FALSE(qc::brotli_decode(truncated).has_value());

    auto trailing = bytes;
    // The stream itself is still whole here and decodes to its end; the one byte left over is what
    // must cause the refusal.
    trailing.push_back(0);
    EXPECT_FALSE(qc::brotli_decode(trailing).has_value());

    const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(qc::brotli_decode(garbage).has_value());
    // With no input at all the decoder asks for some at once, so an empty span gives nothing and
    // not an empty file.
    EXPECT_FALSE(qc::brotli_decode({}).has_value());
}

TEST(WebAssets, PolicySourcesGoIntoScriptSrc) {
    EXPECT_EQ(qc::script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    const std::vector<std::string> sources = {"'sha256-a'", "'sha256-b'"};
    EXPECT_EQ(qc::policy_with_script_sources(qc::k_content_security_policy, sources),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
              "'sha256-a' 'sha256-b'");
    // With no sources the text must come back unchanged. That holds because the constant already
    // separates its directives with "; " and has no trailing semicolon.
    EXPECT_EQ(qc::policy_with_script_sources(qc::k_content_security_policy, {}),
              qc::k_content_security_policy);
}

TEST(WebAssets, PagesLoadTheirFilesInOrderWithoutInlineCode) {
    // loads lists the values of src and href in the order in which they stand in the page, with
    // style sheets, scripts and images mixed.
    struct Page {
        const char* path;
        std::vector<std::string> loads;
    };
    const Page pages[] = {
        {"/index.html",
         {"./styles.css", "./ui-common.js", "./notification-settings.js", "./app.js"}},
        {"/tray.html", {"./tray.css", "./ui-common.js", "./tray.js"}},
        {"/settings.html",
         {"./desktop.css", "./settings.css", "./settings-agents.css", "./settings-about.css",
          "./settings-integration.css", "./ui-common.js", "./notification-settings.js",
          "./app-icon.png", "./settings-general.js", "./settings-agents.js",
          "./settings-notifications.js", "./settings-integration.js", "./settings-about.js",
          "./settings.js"}},
        {"/history.html",
         {"./desktop.css", "./history.css", "./ui-common.js", "./app-icon.png", "./history.js"}},
    };
    const auto table = qc::WebAssetTable::embedded();
    // The pattern contains a parenthesis followed by a quote, which would end a plain raw string,
    // hence the "re" delimiter. Group 1 is the value between the quotes.
    const std::regex reference(R"re((?:src|href)="([^"]*)")re");
    // Matches an opening script tag only if no src attribute follows before its closing bracket,
    // so tags that load a file are passed over.
    const std::regex inline_script(R"re(<script(?![^>]*\bsrc=)[^>]*>)re");
    for (const auto& page : pages) {
        SCOPED_TRACE(page.path);
        // value() throws when the page is absent, which fails the test. The text is kept in a
        // variable because the regex iterators point into it.
        const auto html = text(table.get(page.path).value());
        std::vector<std::string> loads;
        for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) {
            loads.push_back((*it)[1].str());
            // Every reference resolves to an embedded file.
            EXPECT_TRUE(table.get("/" + loads.back().substr(2)).has_value()) << loads.back();
        }
        EXPECT_EQ(loads, page.loads);
        // The policy admits no inline code, so a page must carry none.
        EXPECT_FALSE(std::regex_search(html, inline_script));
        EXPECT_EQ(html.find("<style"), std::string::npos);
    }
}
