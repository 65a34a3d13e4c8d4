#pragma once
// Base64 (standard alphabet, padded) and SHA-256.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace parlanto::support {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Strict decoding: standard alphabet, length a multiple of four, padding only
// at the end, no white space, zero unused bits in the last group.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace parlanto::support
