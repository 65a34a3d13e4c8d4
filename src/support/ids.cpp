/*
 * Makes random identifiers from OpenSSL's generator. Raw bytes become a version 4 UUID, which is
 * written as 32 hex digits, with dashes, or behind a prefix.
 */
#include "support/ids.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace parlanto::support {

void random_bytes(void* buf, std::size_t len) {
    // Throws rather than return a buffer that may not be random.
    if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) != 1)
        throw std::runtime_error("system random source failed");
}

std::string hex_lower(const void* data, std::size_t len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    auto* p = static_cast<const unsigned char*>(data);
    std::string out(len * 2, '0');
    for (std::size_t i = 0; i < len; ++i) {
        // High half first: 0xa7 becomes "a7".
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 15];
    }
    return out;
}

namespace {
std::array<unsigned char, 16> uuid_bytes() {
    std::array<unsigned char, 16> b{};
    random_bytes(b.data(), b.size());
    // Sets the version and variant bits: 0xff in byte 6 becomes 0x4f, and in byte 8 becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return b;
}
}  // namespace

std::string uuid_v4_simple() {
    auto b = uuid_bytes();
    return hex_lower(b.data(), b.size());
}

std::string uuid_v4() {
    std::string s = uuid_v4_simple();
    // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12.
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

std::string random_identifier(std::string_view prefix) {
    std::string out(prefix);
    out += '_';
    out += uuid_v4_simple();
    return out;
}

}  // namespace parlanto::support
