/*
 * Chooses the package for this machine from the manifest and checks its description and signature.
 * The package manager found and the build architecture form the manifest key; the entry's URL,
 * hash, format and signature text are then validated without a download. decode_update_signature
 * turns the Base64 texts into the key and signature that StreamVerifier needs. The verifier is
 * used in a fixed order: begin, update for the chunks in file order, then finish once. It hashes
 * as it goes, so a package need not fit in memory.
 */
#include "update_artifact.hpp"
#include "update_files.hpp"

#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include <openssl/evp.h>

#include <quenfold/common/crypto.hpp>
#include <quenfold/common/result.hpp>
#include <quenfold/common/url.hpp>
#include <quenfold/common/utf8.hpp>

namespace quenfold::app_update {
namespace {

struct Candidate {
    PackageManagerKind kind;
    // Relative on purpose: joining a path with a leading slash would discard the root it is joined
    // to.
    const char* path;
};

// The first existing path wins, so order is priority: a system with both apt-get and dnf is
// treated as a deb system.
constexpr Candidate k_candidates[] = {
    {PackageManagerKind::AptGet, "usr/bin/apt-get"}, {PackageManagerKind::AptGet, "bin/apt-get"},
    {PackageManagerKind::Dnf, "usr/bin/dnf"},        {PackageManagerKind::Dnf, "bin/dnf"},
    {PackageManagerKind::Yum, "usr/bin/yum"},        {PackageManagerKind::Yum, "bin/yum"},
    {PackageManagerKind::Zypper, "usr/bin/zypper"},  {PackageManagerKind::Zypper, "bin/zypper"},
};

// Returns views into text, which must outlive them. Trailing blank lines are dropped but inner
// ones count: "a\r\nb\n\n" gives "a" and "b", while "a\n\nb" gives three lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";

// Copies exactly N bytes without looking at the size of the view, so callers must have checked the
// length first.
template <std::size_t N> void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

// The signature must point to 64 bytes. A failure inside OpenSSL counts as a signature that does
// not match.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                    std::string_view message) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (pkey == nullptr) {
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing and takes the message in a
    // single call.
    bool ok =
        ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    // Freeing a null context is allowed, so success and failure share this cleanup.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

} // namespace

std::string_view package_format(PackageManagerKind kind) {
    return kind == PackageManagerKind::AptGet ? "deb" : "rpm";
}

// Joins each candidate to root, so "/" gives "/usr/bin/apt-get" and another directory can stand in
// for the system.
Result<PackageManager> detect_package_manager(const std::filesystem::path& root) {
    for (const auto& candidate : k_candidates) {
        auto path = root / candidate.path;
        if (detail::is_regular_file_following_links(path)) {
            return PackageManager{candidate.kind, std::move(path)};
        }
    }
    return tl::unexpected(
        std::string("No supported dependency-aware Linux package manager was found."));
}

// Decided when compiling, so it names the architecture of this build and not of the machine it
// runs on. The strings are part of the manifest keys, and an unlisted architecture stops the
// build.
std::string_view build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
#error "unknown architecture for update artifact keys"
#endif
}

// Reports the first bad sequence by its byte index, or nothing when the text is valid.
std::optional<std::string> utf8_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const common::Utf8Char c = common::decode_utf8(bytes, i);
        if (!c.valid) {
            const auto lead = static_cast<unsigned char>(bytes[i]);
            // A well-begun sequence cut off by the end of the text.
            if (i + c.length == bytes.size() && lead >= 0xc2 && lead <= 0xf4) {
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            }
            return "invalid utf-8 sequence of " + std::to_string(c.length) + " bytes from index " +
                   std::to_string(i);
        }
        i += c.length;
    }
    return std::nullopt;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(k_untrusted_prefix)) {
        return tl::unexpected(std::string(k_invalid_encoding));
    }
    auto bytes = common::base64_decode(lines[1]);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which
    // gives the offsets 2 and 10 below.
    if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") {
        return tl::unexpected(std::string(k_invalid_encoding));
    }
    MinisignPublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    const auto lines = split_lines(text);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature.
    if (lines.size() != 4 || !lines[0].starts_with(k_untrusted_prefix)) {
        return tl::unexpected(std::string(k_invalid_encoding));
    }
    auto sig = common::base64_decode(lines[1]);
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!sig || sig->size() != 74) {
        return tl::unexpected(std::string(k_invalid_encoding));
    }
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    // Both spellings parse here; StreamVerifier::begin later accepts only "ED".
    if (algorithm != "ED" && algorithm != "Ed") {
        return tl::unexpected(std::string(k_unsupported_algorithm));
    }
    if (!lines[2].starts_with(k_trusted_prefix)) {
        return tl::unexpected(std::string(k_invalid_encoding));
    }
    auto global = common::base64_decode(lines[3]);
    if (!global || global->size() != 64) {
        return tl::unexpected(std::string(k_invalid_encoding));
    }
    MinisignSignature out;
    copy_into(out.algorithm, algorithm);
    copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
    copy_into(out.signature, std::string_view(*sig).substr(10, 64));
    // The prefix is cut off because the global signature covers only the text after it.
    out.trusted_comment = std::string(lines[2].substr(k_trusted_prefix.size()));
    copy_into(out.global_signature, *global);
    return out;
}

// Base64 is undone twice: here for the whole key or signature file, and again in the parsers for
// the lines inside it. The key is handled first, so a bad key is reported even when the signature
// is missing.
Result<DecodedSignature> decode_update_signature(std::string_view public_key_base64,
                                                 const UpdateArtifact& artifact) {
    auto key_text = common::base64_decode(public_key_base64);
    if (!key_text) {
        return tl::unexpected("Could not decode the update public key: " + key_text.error());
    }
    if (auto bad = utf8_error(*key_text)) {
        return tl::unexpected("The update public key is invalid: " + *bad);
    }
    auto key = parse_minisign_public_key(*key_text);
    if (!key) {
        return tl::unexpected("The update public key is invalid: " + key.error());
    }
    if (!artifact.signature) {
        return tl::unexpected(std::string("The Linux update signature is missing."));
    }
    auto sig_text = common::base64_decode(*artifact.signature);
    if (!sig_text) {
        return tl::unexpected("Could not decode the update signature: " + sig_text.error());
    }
    if (auto bad = utf8_error(*sig_text)) {
        return tl::unexpected("The update signature is invalid: " + *bad);
    }
    auto signature = parse_minisign_signature(*sig_text);
    if (!signature) {
        return tl::unexpected("The update signature is invalid: " + signature.error());
    }
    return DecodedSignature{*key, std::move(*signature)};
}

Result<UpdateArtifact>
select_update_artifact(const std::map<std::string, UpdateArtifact>& artifacts,
                       const std::filesystem::path& root) {
    QF_TRY_ASSIGN(const auto manager, detect_package_manager(root));
    // An x86_64 build on a system with apt-get looks for "linux-x86_64-deb".
    const std::string key = "linux-" + std::string(build_architecture()) + "-" +
                            std::string(package_format(manager.kind));
    auto it = artifacts.find(key);
    if (it == artifacts.end()) {
        return tl::unexpected("The update manifest has no package for " + key + ".");
    }
    return it->second;
}

// Returns the reason for refusal, or nothing when the entry is acceptable. It judges only the
// manifest entry; the package bytes are checked against the signature by StreamVerifier.
std::optional<std::string> validate_update_artifact(std::string_view public_key_base64,
                                                    const UpdateArtifact& artifact) {
    auto url = common::parse_url(artifact.url);
    if (!url) {
        return "The update package URL is invalid: " + url.error();
    }
    if (url->scheme != "https") {
        return std::string("Update packages must use HTTPS.");
    }
    // A SHA-256 is 32 bytes, so 64 hex digits, in either case.
    const bool hex_ok =
        artifact.sha256.size() == 64 &&
        artifact.sha256.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex_ok) {
        return std::string("The update package SHA-256 is invalid.");
    }
    if (artifact.format != "deb" && artifact.format != "rpm") {
        return "Unsupported Linux update format: " + artifact.format + ".";
    }
    // The decoded value is discarded; decoding here reports an unreadable signature before a
    // package is offered.
    if (auto decoded = decode_update_signature(public_key_base64, artifact); !decoded) {
        return decoded.error();
    }
    return std::nullopt;
}

StreamVerifier::StreamVerifier(const DecodedSignature& decoded) : m_decoded(decoded) {
    auto* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context has to be freed
        // here.
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("BLAKE2b-512 is unavailable");
    }
    m_ctx = ctx;
}

StreamVerifier::StreamVerifier(StreamVerifier&& other) noexcept
    : m_decoded(std::move(other.m_decoded)), m_ctx(other.m_ctx) {
    // Clearing the source leaves one owner, so the context is freed once. A moved-from verifier
    // may only be destroyed or assigned to.
    other.m_ctx = nullptr;
}

StreamVerifier& StreamVerifier::operator=(StreamVerifier&& other) noexcept {
    // On self-assignment the next line would free the context that is about to be kept.
    if (this != &other) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
        m_decoded = std::move(other.m_decoded);
        m_ctx = other.m_ctx;
        other.m_ctx = nullptr;
    }
    return *this;
}

StreamVerifier::~StreamVerifier() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

Result<StreamVerifier> StreamVerifier::begin(const DecodedSignature& decoded) {
    // The id only tells which key was meant, giving a clearer error than a failed signature; the
    // proof comes in finish.
    if (decoded.signature.key_id != decoded.key.key_id) {
        return tl::unexpected(std::string(k_unexpected_key_id));
    }
    // "ED" signs a BLAKE2b-512 digest of the file, which can be built up chunk by chunk. "Ed"
    // signs the file itself, which would have to be held whole.
    if (decoded.signature.algorithm != std::array<std::uint8_t, 2>{'E', 'D'}) {
        return tl::unexpected(std::string(k_legacy_mode));
    }
    return StreamVerifier(decoded);
}

void StreamVerifier::update(std::string_view chunk) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), chunk.data(), chunk.size());
}

// Ends the digest, so it can be called only once and no update may follow.
Result<void> StreamVerifier::finish() {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest.data(), &length) != 1 ||
        length != digest.size()) {
        return tl::unexpected(std::string(k_invalid_signature));
    }
    const auto& sig = m_decoded.signature;
    // The signed message is the 64-byte digest, not the package content.
    const bool file_ok = ed25519_verify(
        m_decoded.key.key, sig.signature.data(),
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // ties the comment to this signature: changing either makes it fail.
    std::string global_message(reinterpret_cast<const char*>(sig.signature.data()),
                               sig.signature.size());
    global_message += sig.trusted_comment;
    // Both signatures must hold, and either failure gives the same sentence.
    if (!file_ok ||
        !ed25519_verify(m_decoded.key.key, sig.global_signature.data(), global_message)) {
        return tl::unexpected(std::string(k_invalid_signature));
    }
    return {};
}

} // namespace quenfold::app_update
