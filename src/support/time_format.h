#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlanto::support {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with exactly three fractional digits: "2026-12-17T02:12:59.123Z".
std::string rfc3339_utc_millis(SystemTime t);
std::string rfc3339_utc_millis_now();

std::int64_t unix_millis(SystemTime t);
std::int64_t unix_millis_now();

// strftime in local time (honours TZ).
std::string format_local(SystemTime t, const char* strftime_format);

// Local date and time to the second with the zone's offset at that instant,
// written with a colon: "2025-03-01T09:30:00+01:00" (from tm_gmtoff; glibc's
// strftime does not know "%:z"). Seconds are floored, also before 1970.
std::string format_local_rfc3339(SystemTime t);
// The same for whole seconds since the epoch; nothing when the local year
// lies outside 1..9999 or the time cannot be broken down.
std::optional<std::string> format_local_rfc3339_seconds(std::int64_t unix_seconds);

// An RFC 3339 date-time ("2025-03-01T09:30:00+01:00", "...Z", fractions of
// any length, "t"/"z" and a space between date and time accepted) as
// milliseconds since the Unix epoch, fractions truncated. Nothing for any
// other text, an impossible date or an offset beyond 23:59.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

}  // namespace parlanto::support
