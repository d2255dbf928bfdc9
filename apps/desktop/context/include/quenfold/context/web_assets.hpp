#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenfold::context {

// One embedded file: its path within the application's origin ("/index.html") and its bytes as
// stored, a complete brotli stream.
struct StoredAsset {
    std::string_view path;
    std::span<const std::uint8_t> bytes;
};

// What the shell's scheme handler answers for one request.
struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The compiled-in front end. Immutable; every member may be called from any thread.
class WebAssetTable {
  public:
    explicit WebAssetTable(std::span<const StoredAsset> entries);

    // The 18 files that the build embedded.
    static WebAssetTable embedded();

    // Sets the content-security-policy sources ("'sha256-…'") of the scripts the shell places in
    // every page. Called once, while the application context is built, before the table is shared.
    void set_script_hashes(std::vector<std::string> hashes) { m_script_hashes = std::move(hashes); }

    // The decoded file at exactly `path`, or nothing when there is no such file or its stream
    // does not decode. Every call decodes afresh.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

    // The entries in stored order, undecoded.
    std::span<const StoredAsset> entries() const { return m_entries; }

    // The hash sources that a page's script-src directive must admit: the shell's script hashes
    // (the pages carry no inline scripts or styles of their own).
    std::vector<std::string> page_hashes(std::string_view path) const;

  private:
    std::span<const StoredAsset> m_entries;
    std::vector<std::string> m_script_hashes;
};

// Decodes one complete brotli stream; nothing when it is corrupt, truncated or followed by
// stray bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// "'sha256-<base64>'": the policy source that admits `script`.
std::string script_hash_source(std::string_view script);

// The content type for an asset path, by its extension.
std::string_view content_type_for(std::string_view path);

// `policy` with `sources` appended to its script-src directive.
std::string policy_with_script_sources(std::string_view policy,
                                       std::span<const std::string> sources);

// Answers one request of the application's origin: the path itself, then path + ".html", then
// path + "/index.html", then the main page. HTML pages carry the policy header with the page's
// hashes added.
AssetResponse serve_asset(const WebAssetTable& table, std::string_view policy,
                          std::string_view request_path);

} // namespace quenfold::context
