#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <quenfold/common/result.hpp>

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

// How a base64 text is written: the standard alphabet padded with "=" to whole groups of four,
// or the URL-safe alphabet ("-" and "_") without padding, as JWT segments are.
enum class Base64Form { Padded, UrlUnpadded };

// Strict: the form's alphabet only (no whitespace), canonical padding, no stray bits in the last
// symbol. The bytes, or why not: "Invalid input length: {length}", "Invalid symbol {byte},
// offset {index}.", "Invalid padding" or "Invalid last symbol {byte}, offset {index}.".
[[nodiscard]] Result<std::string, std::string> base64_decode(std::string_view text,
                                                             Base64Form form = Base64Form::Padded);

} // namespace quenfold::common
