#pragma once

// Which update package fits this machine, and the minisign check that proves a package was
// signed with the updater's key. Display-free; every function may run on any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quenfold::app_update {

template <class T> using Result = tl::expected<T, std::string>;

// One package entry of the manifest.
struct UpdateArtifact {
    std::string url;
    std::string sha256;
    std::string format;
    std::optional<std::string> signature;

    bool operator==(const UpdateArtifact&) const = default;
};

enum class PackageManagerKind { AptGet, Dnf, Yum, Zypper };

struct PackageManager {
    PackageManagerKind kind = PackageManagerKind::AptGet;
    std::filesystem::path path;
};

// "deb" for apt-get, "rpm" for the others.
std::string_view package_format(PackageManagerKind kind);

// Probes /usr/bin then /bin for apt-get, dnf, yum, zypper (in that order) below `root`; a path
// counts when it is a regular file after following links. The returned path keeps `root`.
[[nodiscard]] Result<PackageManager>
detect_package_manager(const std::filesystem::path& root = "/");

// The architecture part of artifact keys for this build ("x86_64" on x86-64).
std::string_view build_architecture();

// Decoded minisign public key: the key id and the Ed25519 key.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Decoded minisign signature file.
struct MinisignSignature {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

struct DecodedSignature {
    MinisignPublicKey key;
    MinisignSignature signature;
};

// Nothing for valid UTF-8; else "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view bytes);

// Minisign file parsers; the error is the verifier's text for the kind.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The built-in key (base64 of a minisign public-key file) and the artifact's signature, decoded,
// or the user-facing sentence of the first failure.
[[nodiscard]] Result<DecodedSignature> decode_update_signature(std::string_view public_key_base64,
                                                               const UpdateArtifact& artifact);

// The entry for this machine's package format, or the detection / missing-entry sentence.
[[nodiscard]] Result<UpdateArtifact>
select_update_artifact(const std::map<std::string, UpdateArtifact>& artifacts,
                       const std::filesystem::path& root = "/");

// Nothing when the entry is usable; else the first failure's sentence.
std::optional<std::string> validate_update_artifact(std::string_view public_key_base64,
                                                    const UpdateArtifact& artifact);

// The streaming (prehashed) minisign check: BLAKE2b-512 over every byte, then Ed25519 over the
// digest and the global signature over signature + trusted comment.
class StreamVerifier {
  public:
    // Fails with the verifier's text when the key ids differ (checked first) or the signature
    // is a legacy one.
    [[nodiscard]] static Result<StreamVerifier> begin(const DecodedSignature& decoded);

    StreamVerifier(StreamVerifier&& other) noexcept;
    StreamVerifier& operator=(StreamVerifier&& other) noexcept;
    StreamVerifier(const StreamVerifier&) = delete;
    StreamVerifier& operator=(const StreamVerifier&) = delete;
    ~StreamVerifier();

    void update(std::string_view chunk);
    // "The signature verification failed" when either signature does not verify.
    [[nodiscard]] Result<void> finish();

  private:
    explicit StreamVerifier(const DecodedSignature& decoded);
    DecodedSignature m_decoded;
    void* m_ctx = nullptr; // EVP_MD_CTX
};

inline constexpr std::string_view k_invalid_encoding = "Invalid encoding in minisign data";
inline constexpr std::string_view k_invalid_signature = "The signature verification failed";
inline constexpr std::string_view k_unexpected_key_id =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view k_unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view k_legacy_mode =
    "Legacy signatures cannot be verified in streaming mode: only prehashed signatures are "
    "supported";

} // namespace quenfold::app_update
