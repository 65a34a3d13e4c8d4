/*
 * Checks the encoders, the identifier generators and the time formatter against known answers,
 * patterns and malformed input.
 */
#include "support/codec.h"
#include "support/ids.h"
#include "support/time_format.h"

#include <gtest/gtest.h>

// GCC 12 reports a std::function member of <regex>'s automaton as maybe
// uninitialised when the automaton is inlined here; a false positive in the
// library, silenced for this include only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

using namespace parlanto::support;

TEST(Codec, Base64RoundTripAndStrictness) {
    // Lengths 0 to 6 cover each padding case: none, one and two "=".
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto enc = base64_encode(s);
        auto dec = base64_decode(enc);
        ASSERT_TRUE(dec) << s;
        EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
    }
    EXPECT_EQ(base64_encode(std::string("foobar")), "Zm9vYmFy");
    // "Zh==" and "Zm9=" have correct length and padding, but the unused low bits of their last
    // digit are not zero: "f" is "Zg==", and h is 33 where g is 32.
    for (const char* bad : {"Zm9", "Zm9v\n", "Zg=a", "Zg==Zg==", "Zh==", "Zm9=", "Z===", "Zm9v YmFy", "Zm-v"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Codec, Sha256) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Ids, Forms) {
    EXPECT_TRUE(
        std::regex_match(uuid_v4(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // The digits are those of a version 4 UUID without hyphens: 12 + 1 + 3 + 1 + 15 = 32.
    EXPECT_TRUE(
        std::regex_match(random_identifier("event"), std::regex("event_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
    EXPECT_NE(uuid_v4(), uuid_v4());
}

TEST(Time, Rfc3339Millis) {
    using namespace std::chrono;
    EXPECT_EQ(rfc3339_utc_millis(SystemTime(milliseconds(0))), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(rfc3339_utc_millis(SystemTime(milliseconds(1797473579123))), "2026-12-17T02:12:59.123Z");
    // Times before the epoch must round down to the second: -1 ms is second -1 plus 999 ms, where
    // division towards zero would give second 0.
    EXPECT_EQ(rfc3339_utc_millis(SystemTime(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}
