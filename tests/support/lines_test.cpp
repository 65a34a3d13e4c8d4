#include "support/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using parlanto::support::split_lines;

TEST(Lines, SplitAtLineFeedsWithoutTheCarriageReturnBefore) {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        V want;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"one", {"one"}},
        {"one\ntwo\n", {"one", "two"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"a\n\n\nb", {"a", "", "", "b"}},
        {"a\r\r\nb", {"a\r", "b"}},  // only the one just before the line feed
        {"last\r", {"last\r"}},      // a last line without a line feed stands as it is
        {"\r\n", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.want) << std::string(c.text);
}
