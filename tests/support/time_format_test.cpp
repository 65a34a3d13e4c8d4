#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "support/time_format.h"

namespace parlanto::support {
namespace {

using namespace std::chrono;

TEST(TimeFormat, LocalWithOffset) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        std::int64_t ms;
        const char* want;
    };
    const Case cases[] = {
        {"Europe/Berlin", 1740817800000, "2025-03-01T09:30:00+01:00"},
        {"Europe/Berlin", 1751358600000, "2025-07-01T10:30:00+02:00"},
        {"Asia/Kolkata", 1740817800999, "2025-03-01T14:00:00+05:30"},
        {"America/St_Johns", 1740817800000, "2025-03-01T05:00:00-03:30"},
        {"UTC", -1, "1969-12-31T23:59:59+00:00"},  // floored, not truncated
        {"UTC", -1000, "1969-12-31T23:59:59+00:00"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ(format_local_rfc3339(SystemTime(milliseconds(c.ms))), c.want) << c.tz << " " << c.ms;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(format_local_rfc3339_seconds(-62135596800), "0001-01-01T00:00:00+00:00");
    EXPECT_EQ(format_local_rfc3339_seconds(-62135596801), std::nullopt);
    EXPECT_EQ(format_local_rfc3339_seconds(253402300799), "9999-12-31T23:59:59+00:00");
    EXPECT_EQ(format_local_rfc3339_seconds(253402300800), std::nullopt);
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(TimeFormat, Rfc3339Reader) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"2025-03-01T09:30:00+01:00", 1740817800000},
        {"2025-03-01T08:30:00Z", 1740817800000},
        {"2025-03-01t08:30:00z", 1740817800000},
        {"2025-03-01 08:30:00Z", 1740817800000},
        {"2025-03-01T14:00:00.5+05:30", 1740817800500},
        {"2025-03-01T08:30:00.123456789Z", 1740817800123},
        {"2025-03-01T05:00:00-03:30", 1740817800000},
        {"1969-12-31T23:59:59Z", -1000},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2025-03-01T09:30:00", std::nullopt},
        {"2025-03-01T09:30:00+0100", std::nullopt},
        {"2025-03-01T09:30:00+24:00", std::nullopt},
        {"2025-03-01T09:30:00.Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-3-01T09:30:00Z", std::nullopt},
        {"2025-03-01T09:30:00Z ", std::nullopt},
        {"", std::nullopt},
        {"notes", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_millis(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace parlanto::support
