#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenfold::common {

using Digest256 = std::array<std::uint8_t, 32>;

Digest256 sha256(std::string_view data);
std::string sha256_hex(std::string_view data); // lower-case hex
Digest256 hmac_sha256(std::string_view key, std::string_view data);

// Incremental SHA-256 for streamed input (large downloads).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // Finishes the digest; the object must not be updated afterwards.
    Digest256 finish();

  private:
    void* m_ctx; // EVP_MD_CTX
};

std::string to_hex(std::string_view bytes); // lower-case
std::string to_hex(const Digest256& digest);

// Standard alphabet with padding.
std::string base64_encode(std::string_view data);
// Standard alphabet; padding required; no whitespace. nullopt on bad input.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace quenfold::common
