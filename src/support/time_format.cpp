/*
 * Turns clock instants into epoch milliseconds and into UTC or local date text, and parses RFC
 * 3339 text back to milliseconds. Formatting relies on the C library to break a time down into
 * calendar fields, while parsing does its own calendar arithmetic and so does not depend on the
 * process's time zone. The two local RFC 3339 formatters share one helper for the text and its
 * offset. The functions keep no state of their own between calls.
 */
#include "support/time_format.h"

#include <fmt/format.h>

#include <ctime>

namespace parlanto::support {

// duration_cast truncates toward zero, so 1.9 ms gives 1 and -1.9 ms gives -1.
std::int64_t unix_millis(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

std::string rfc3339_utc_millis(SystemTime t) {
    std::int64_t ms = unix_millis(t);
    // Division in C++ truncates toward zero, so negative values are shifted first to floor them.
    // That keeps the fraction within 0..999: -1 ms gives secs = -1 and frac = 999, printed as
    // 23:59:59.999 on 1969-12-31.
    std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    int frac = static_cast<int>(ms - secs * 1000);
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string rfc3339_utc_millis_now() { return rfc3339_utc_millis(std::chrono::system_clock::now()); }

std::string format_local(SystemTime t, const char* strftime_format) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[256];
    // strftime returns 0 when the text and its terminator do not fit in the buffer, and the result
    // is then an empty string.
    std::size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
    return std::string(buf, n);
}

}  // namespace parlanto::support

namespace parlanto::support {

namespace {

std::string with_offset(const std::tm& tm) {
    // The sign is split off before dividing so that hours and minutes both come out non-negative:
    // -19800 seconds gives "-05:30". Odd seconds in an offset are dropped.
    const long off = tm.tm_gmtoff;
    const char sign = off < 0 ? '-' : '+';
    const long a = off < 0 ? -off : off;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, sign, a / 3600, (a % 3600) / 60);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before. 1970-01-01 gives y = 1969, era = 4, yoe = 369, doy = 306
    // and doe = 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month must be 1..12, since it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

// Reads exactly n ASCII digits at pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
    // `pos` and `out` change only on success.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::string format_local_rfc3339(SystemTime t) {
    const std::int64_t ms = unix_millis(t);
    // Floors like rfc3339_utc_millis: -1 ms and -1000 ms both give second -1.
    const std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return with_offset(tm);
}

std::optional<std::string> format_local_rfc3339_seconds(std::int64_t unix_seconds) {
    std::time_t tt = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return std::nullopt;
    const long year = static_cast<long>(tm.tm_year) + 1900;
    // Checked on the local year, since the offset can move a time across a year boundary;
    // with_offset then has a year that fits its four digits.
    if (year < 1 || year > 9999) return std::nullopt;
    return with_offset(tm);
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
    std::size_t p = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(s, p, 4, year) || !expect(s, p, '-') || !digits(s, p, 2, month) || !expect(s, p, '-') ||
        !digits(s, p, 2, day))
        return std::nullopt;
    if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
    ++p;
    if (!digits(s, p, 2, hour) || !expect(s, p, ':') || !digits(s, p, 2, minute) || !expect(s, p, ':') ||
        !digits(s, p, 2, second))
        return std::nullopt;
    // The month is tested before days_in_month uses it. Second 60 is accepted for leap seconds and
    // counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    int millis = 0;
    if (p < s.size() && s[p] == '.') {
        ++p;
        std::size_t n = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            // Digits past the third are consumed but ignored, and short fractions are scaled up
            // below: ".1239" gives 123 and ".5" gives 500.
            if (n < 3) millis = millis * 10 + (s[p] - '0');
            ++n;
            ++p;
        }
        if (n == 0) return std::nullopt;
        for (std::size_t i = n; i < 3; ++i) millis *= 10;
    }
    std::int64_t offset_secs = 0;
    if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
        ++p;
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        const int sign = s[p] == '-' ? -1 : 1;
        ++p;
        int oh, om;
        if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset_secs = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    // Trailing text makes the whole input invalid.
    if (p != s.size()) return std::nullopt;
    const std::int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second;
    // Local time is ahead of UTC for a positive offset, hence the subtraction:
    // 1970-01-01T01:00:00+01:00 gives 0. The fraction is added even before 1970, so
    // 1969-12-31T23:59:59.999Z gives -1000 + 999 = -1.
    return (local - offset_secs) * 1000 + millis;
}

}  // namespace parlanto::support
