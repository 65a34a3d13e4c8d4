#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace parlanto::support {

// Random version-4 UUID in canonical form (8-4-4-4-12, lower case).
std::string uuid_v4();

// The 32 lower-case hex digits of a random version-4 UUID (no dashes).
std::string uuid_v4_simple();

// "{prefix}_{32 hex digits}", e.g. "event_3f2a...".
std::string random_identifier(std::string_view prefix);

// Fills buf with bytes from the system's random source.
void random_bytes(void* buf, std::size_t len);

std::string hex_lower(const void* data, std::size_t len);

}  // namespace parlanto::support
