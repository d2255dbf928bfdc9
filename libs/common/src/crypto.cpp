/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL and converts bytes to hex and to and from
 * base64. The incremental hash starts in its constructor, takes any number of updates and is
 * finished once. The base64 decoder checks the text itself, for precise errors and one accepted
 * spelling per value, and leaves only the conversion to OpenSSL.
 */
#include <quenfold/common/crypto.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quenfold::common {

Digest256 sha256(std::string_view data) {
    Digest256 out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string sha256_hex(std::string_view data) {
    return to_hex(sha256(data));
}

Digest256 hmac_sha256(std::string_view key, std::string_view data) {
    Digest256 out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
    return out;
}

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

void Sha256::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data.data(), data.size());
}

// Finalizing ends the computation, and the context is not started again here, so neither update
// nor finish may follow.
Digest256 Sha256::finish() {
    Digest256 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), out.data(), &len);
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        // char may be signed, so the byte is made unsigned before the shift: 0xE9 gives indexes 14
        // and 9, "e9".
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(k_digits[c >> 4]);
        out.push_back(k_digits[c & 0xF]);
    }
    return out;
}

std::string to_hex(const Digest256& digest) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string base64_encode(std::string_view data) {
    // Each started group of three bytes takes four characters, so 5 bytes give 8. EVP_EncodeBlock
    // also writes a NUL after them, which lands on the string's own terminator and is not counted
    // in n.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace {

// The symbol's value in the form's alphabet, or -1.
int base64_value(unsigned char c, Base64Form form) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    // The two alphabets differ only in the symbols for 62 and 63.
    const bool url = form == Base64Form::UrlUnpadded;
    if (c == (url ? '-' : '+')) {
        return 62;
    }
    if (c == (url ? '_' : '/')) {
        return 63;
    }
    return -1;
}

std::string symbol_at(std::string_view text, std::size_t i) {
    return std::to_string(static_cast<unsigned char>(text[i])) + ", offset " + std::to_string(i) +
           ".";
}

} // namespace

Result<std::string, std::string> base64_decode(std::string_view text, Base64Form form) {
    // A single symbol left over carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) {
        return unexpected("Invalid input length: " + std::to_string(text.size()));
    }
    std::size_t pads = 0;
    // In the unpadded form pads stays 0, so the symbol check below refuses any '='.
    if (form == Base64Form::Padded) {
        while (pads < text.size() && text[text.size() - 1 - pads] == '=') {
            ++pads;
        }
    }
    const std::size_t data_len = text.size() - pads;
    // This runs before the padding check, so a '=' in the middle is reported as a bad symbol with
    // its offset.
    for (std::size_t i = 0; i < data_len; ++i) {
        if (base64_value(static_cast<unsigned char>(text[i]), form) < 0) {
            return unexpected("Invalid symbol " + symbol_at(text, i));
        }
    }
    // Padding: only at the end, at most two, completing the last group.
    if (form == Base64Form::Padded &&
        (text.size() % 4 != 0 || pads > 2 || (pads > 0 && data_len % 4 + pads != 4))) {
        // "QQ=" fails by its length, and "Q===" by having three pads.
        return unexpected(std::string("Invalid padding"));
    }
    // Canonical: the bits the last symbol carries beyond the last byte are zero.
    const int spare_bits = data_len % 4 == 2 ? 4 : (data_len % 4 == 3 ? 2 : 0);
    // In "QQ==" the last Q is 16, whose low four bits are zero, so it passes. In "QR==" the R is
    // 17 and leaves a 1 there, so it is refused; otherwise both would decode to the same byte.
    if (spare_bits > 0 && (base64_value(static_cast<unsigned char>(text[data_len - 1]), form) &
                           ((1 << spare_bits) - 1)) != 0) {
        return unexpected("Invalid last symbol " + symbol_at(text, data_len - 1));
    }

    // Checked; OpenSSL decodes the standard, padded spelling.
    std::string standard(text.substr(0, data_len));
    if (form == Base64Form::UrlUnpadded) {
        for (char& c : standard) {
            c = c == '-' ? '+' : (c == '_' ? '/' : c);
        }
    }
    // The outer remainder turns 4 into 0 when the last group is already full.
    const std::size_t missing = (4 - data_len % 4) % 4;
    standard.append(missing, '=');
    std::string out(3 * standard.size() / 4, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(standard.data()),
                                  static_cast<int>(standard.size()));
    if (n < 0) {
        return unexpected(std::string("Invalid padding"));
    }
    // EVP_DecodeBlock counts padding as zero bytes.
    out.resize(static_cast<std::size_t>(n) - missing);
    // For "QQ==" n is 3 and missing is 2, which leaves the single byte "A".
    return out;
}

} // namespace quenfold::common
