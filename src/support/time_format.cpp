#include "support/time_format.h"

#include <fmt/format.h>

#include <ctime>

namespace parlanto::support {

std::int64_t unix_millis(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

std::string rfc3339_utc_millis(SystemTime t) {
    std::int64_t ms = unix_millis(t);
    std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    int frac = static_cast<int>(ms - secs * 1000);
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string rfc3339_utc_millis_now() { return rfc3339_utc_millis(std::chrono::system_clock::now()); }

std::string format_local(SystemTime t, const char* strftime_format) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[256];
    std::size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
    return std::string(buf, n);
}

}  // namespace parlanto::support
