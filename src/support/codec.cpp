/*
 * Converts bytes to padded base64 and back, and hashes them with SHA-256; OpenSSL does the
 * encoding and hashing, while decoding is done by hand. The decoder checks each group of four
 * characters before emitting its bytes, and bad input yields an error without partial output.
 * Calls share no state.
 */
#include "support/codec.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "support/ids.h"

namespace parlanto::support {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // Each started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8.
    // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace {
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return err("invalid base64 length");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // Padding fits only the third and fourth places of the final group, since even one
                // byte needs two characters.
                if (!last || k < 2) return err("invalid base64 padding");
                v[k] = 0;
                ++pad;
            } else {
                if (pad) return err("invalid base64 padding");
                v[k] = b64_value(c);
                if (v[k] < 0) return err("invalid base64 character");
            }
        }
        std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                          std::uint32_t(v[3]);
        // Rejecting leftover bits keeps one spelling per byte sequence: "QQ==" gives n = 0x410000
        // and the byte 0x41, while "QR==" gives 0x411000 and fails.
        if (pad == 2 && (n & 0xffff)) return err("invalid base64 trailing bits");
        if (pad == 1 && (n & 0xff)) return err("invalid base64 trailing bits");
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> out{};
    SHA256(bytes.data(), bytes.size(), out.data());
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    auto d = sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return hex_lower(d.data(), d.size());
}

}  // namespace parlanto::support
