/*
 * Looks up embedded files, decompresses them and turns them into responses. serve_asset tries up
 * to four paths in turn through WebAssetTable::get, which decodes the first entry that matches
 * with brotli_decode. For an HTML page it also takes the table's script hashes and weaves them
 * into the policy header. The table holds only a view of the stored entries, while each response
 * owns its decoded bytes. The hashes are made by script_hash_source and must be in the table
 * before pages are served, or the header lacks them.
 */
#include "quenfold/context/web_assets.hpp"

#include "embedded_data.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace quenfold::context {

namespace {

// Size of the output buffer for one decoding round; longer files simply take more rounds.
constexpr std::size_t k_chunk = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

// Keeps a view and copies nothing, so the entries, and the paths and bytes they point to, must
// outlive the table.
WebAssetTable::WebAssetTable(std::span<const StoredAsset> entries) : m_entries(entries) {}

WebAssetTable WebAssetTable::embedded() {
    // In front of "::" only namespaces, types and templates are considered, so "embedded" means
    // the namespace here although this method bears the same name.
    return WebAssetTable(embedded::stored_assets());
}

// Scans in stored order, so the first of two equal paths would win. A match that fails to decode
// ends the search with nothing.
std::optional<std::vector<std::uint8_t>> WebAssetTable::get(std::string_view path) const {
    for (const auto& entry : m_entries) {
        if (entry.path == path) {
            return brotli_decode(entry.bytes);
        }
    }
    return std::nullopt;
}

// The path is ignored: every page gets the same list.
std::vector<std::string> WebAssetTable::page_hashes(std::string_view) const {
    return m_script_hashes;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    // Only a first guess, as the decoded size is not known beforehand; the vector grows when the
    // file is larger.
    out.reserve(stream.size());
    std::array<std::uint8_t, k_chunk> buffer;
    const std::uint8_t* next_in = stream.data();
    std::size_t avail_in = stream.size();
    for (;;) {
        std::uint8_t* next_out = buffer.data();
        std::size_t avail_out = buffer.size();
        // The call advances next_in and lowers avail_in, which therefore live outside the loop,
        // while the output buffer starts empty on each round.
        const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
        // Done before the result is looked at, because the final round can deliver bytes together
        // with its success.
        out.insert(out.end(), buffer.data(), next_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // The decoder stops at the end of its stream, so bytes still unread here do not belong
            // to it.
            if (avail_in != 0) {
                return std::nullopt;
            }
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_ERROR:
            // All input was handed over at once, so needing more means the stream is cut short.
            return std::nullopt;
        }
    }
}

std::string script_hash_source(std::string_view script) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    unsigned int length = 0;
    if (EVP_Digest(script.data(), script.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups and 44
    // characters. The extra byte holds the terminating zero that EVP_EncodeBlock writes but does
    // not count in its result.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> text{};
    const int written = EVP_EncodeBlock(text.data(), digest.data(), SHA256_DIGEST_LENGTH);
    return "'sha256-" +
           std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(written)) +
           "'";
}

// Extensions are compared case-sensitively, so "/A.PNG" falls through to the generic binary type.
std::string_view content_type_for(std::string_view path) {
    if (ends_with(path, ".html")) {
        return "text/html";
    }
    if (ends_with(path, ".js")) {
        return "text/javascript";
    }
    if (ends_with(path, ".css")) {
        return "text/css";
    }
    if (ends_with(path, ".svg")) {
        return "image/svg+xml";
    }
    if (ends_with(path, ".png")) {
        return "image/png";
    }
    return "application/octet-stream";
}

// Splits the policy at semicolons, trims each directive and joins them again with "; ", dropping
// empty ones. A policy without a script-src directive gains no sources, as none is created for it.
std::string policy_with_script_sources(std::string_view policy,
                                       std::span<const std::string> sources) {
    std::string out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        const std::size_t end = std::min(policy.find(';', start), policy.size());
        std::string directive(trim_blanks(policy.substr(start, end - start)));
        if (!directive.empty()) {
            // This is a view into directive, which may move its characters when it grows, so the
            // name must not be read after the sources are appended.
            const std::string_view name = std::string_view(directive).substr(
                0, std::min(directive.find(' '), directive.size()));
            if (name == "script-src") {
                for (const auto& source : sources) {
                    directive += ' ';
                    directive += source;
                }
            }
            if (!out.empty()) {
                out += "; ";
            }
            out += directive;
        }
        start = end + 1;
    }
    return out;
}

AssetResponse serve_asset(const WebAssetTable& table, std::string_view policy,
                          std::string_view request_path) {
    std::string_view path = request_path;
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    // One leading slash was removed and is put back here, so "tray" and "/tray" both become
    // "/tray" and are then found as "/tray.html".
    const std::string base = "/" + std::string(path);
    const std::array<std::string, 4> candidates = {base, base + ".html", base + "/index.html",
                                                   "/index.html"};
    for (const auto& candidate : candidates) {
        auto bytes = table.get(candidate);
        if (!bytes) {
            continue;
        }
        AssetResponse response;
        // The type follows the file that was found, not the request: "/missing.js" ends at the
        // main page and is answered as text/html with status 200.
        response.content_type = std::string(content_type_for(candidate));
        response.body = std::move(*bytes);
        if (ends_with(candidate, ".html")) {
            const auto hashes = table.page_hashes(candidate);
            response.headers.emplace_back("Content-Security-Policy",
                                          policy_with_script_sources(policy, hashes));
        }
        return response;
    }
    AssetResponse missing;
    missing.status = 500;
    missing.content_type = "text/plain";
    const std::string text = "asset not found: " + std::string(path);
    missing.body.assign(text.begin(), text.end());
    return missing;
}

} // namespace quenfold::context
