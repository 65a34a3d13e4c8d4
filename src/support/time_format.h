#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace parlanto::support {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with exactly three fractional digits: "2026-12-17T02:12:59.123Z".
std::string rfc3339_utc_millis(SystemTime t);
std::string rfc3339_utc_millis_now();

std::int64_t unix_millis(SystemTime t);
std::int64_t unix_millis_now();

// strftime in local time (honours TZ).
std::string format_local(SystemTime t, const char* strftime_format);

}  // namespace parlanto::support
