/*
 * Checks that caption ids count sessions from 1 per process, so no ReadingCaptions may be used
 * before this test.
 */
#include <gtest/gtest.h>

#include "text/reading_captions.h"

namespace parlanto::text {
namespace {

TEST(CaptionSession, FirstIdsOfAProcess) {
    ReadingCaptions first;
    EXPECT_EQ(first.update("Hi", std::nullopt).at(0).id, "listen-1-1");
    ReadingCaptions second;
    EXPECT_EQ(second.update("Hi", std::nullopt).at(0).id, "listen-2-1");
}

}  // namespace
}  // namespace parlanto::text
