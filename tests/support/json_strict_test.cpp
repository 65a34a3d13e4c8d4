/*
 * Pins down which JSON text the strict parser takes and the exact wording of its errors and those
 * of the typed converters. The parser tests start from raw text, while the converter and record
 * tests build their values with Json::parse, so the strict text rules play no part in them.
 * read_point joins the pieces: it hands the converters to a RecordReader, and the last test runs
 * its table of records through it.
 */
#include "support/json_strict.h"

#include <gtest/gtest.h>

using namespace parlanto::json;

TEST(JsonStrict, ParsesAndRefusesDuplicatesAtAnyDepth) {
    EXPECT_TRUE(parse_strict(R"({"a":1,"b":{"c":[1,2]}})"));
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"k":1,"k":1}})", "duplicate field `k`"},
        {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
    };
    for (auto& c : cases) {
        auto r = parse_strict(c.text);
        // Stops here when the text was accepted, since there is then no error to compare below.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
    }
    // Same key in sibling objects is fine.
    EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2}])"));
}

TEST(JsonStrict, RefusesTrailingDataAndBadUtf8) {
    EXPECT_FALSE(parse_strict(R"({"a":1} x)"));
    // The byte 0xff can't occur in UTF-8. Blanks around a value are accepted, but empty text is no
    // value at all.
    EXPECT_FALSE(parse_strict("{\"a\":\"\xff\"}"));
    EXPECT_FALSE(parse_strict(""));
    EXPECT_TRUE(parse_strict("  {\"a\":1}\n"));
}

TEST(JsonStrict, KeepsOrderWhenAsked) {
    auto r = parse_strict_ordered(R"({"z":1,"a":2})");
    ASSERT_TRUE(r);
    EXPECT_EQ(dump_compact(*r), R"({"z":1,"a":2})");
    // The plain parse sorts the keys, so "a" comes out before "z"; only the ordered one keeps the
    // order of the text.
    EXPECT_EQ(dump_compact(*parse_strict(R"({"z":1,"a":2})")), R"({"a":2,"z":1})");
}

TEST(JsonStrict, StrictIntegers) {
    // The largest u64, 2^64 - 1, must come through whole. The u32 and u16 cases below each use the
    // first value too large: 2^32 and 2^16.
    EXPECT_EQ(*as_u64(Json::parse("18446744073709551615")), 18446744073709551615ull);
    EXPECT_EQ(as_u64(Json::parse("-1")).error(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(as_u64(Json::parse("2.5")).error(), "invalid type: floating point `2.5`, expected u64");
    EXPECT_EQ(as_u64(Json::parse("null")).error(), "invalid type: null, expected u64");
    EXPECT_EQ(as_u32(Json::parse("4294967296")).error(), "invalid value: integer `4294967296`, expected u32");
    // Built in code, a non-negative value is a signed integer.
    EXPECT_EQ(*as_u16(Json(std::int64_t{65535})), 65535u);
    EXPECT_EQ(as_u16(Json(std::int64_t{65536})).error(), "invalid value: integer `65536`, expected u16");
    // The limit and the type name come from the caller: 11 is over 10, and "usize" appears only in
    // the message.
    EXPECT_EQ(as_unsigned(Json::parse("11"), 10, "usize").error(), "invalid value: integer `11`, expected usize");
    EXPECT_EQ(as_unsigned(Json::parse("true"), 10, "usize").error(), "invalid type: boolean `true`, expected usize");
    EXPECT_EQ(as_string(Json::parse("5")).error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(as_bool(Json::parse("\"x\"")).error(), "invalid type: string \"x\", expected a boolean");
}

struct Point {
    std::uint64_t x = 0;
    std::optional<std::string> label;
    bool flag = true;
};

// Reads a Point from an object or an array. The order of the names is also the order of array
// elements, so [7,"p"] sets x and label and leaves flag at true. The reads return nothing that is
// checked here; a failure surfaces at finish(), so p counts only after that.
parlanto::Result<Point> read_point(const Json& j, Unknown unknown = Unknown::Deny) {
    Point p;
    RecordReader r(j, "Point", {"x", "label", "flag"}, unknown);
    r.required("x", p.x, as_u64);
    r.optional("label", p.label, as_string);
    r.with_default("flag", p.flag, as_bool);
    if (auto s = r.finish(); !s) return parlanto::err(s.error());
    return p;
}

// A null is fine for the optional label but not for flag, whose default applies only when the
// field is absent. An array may leave out trailing fields that aren't required: [7,"p"] passes,
// while [] lacks x and is refused by its length.
TEST(JsonStrict, RecordReaderTable) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"({"x":1})", nullptr},
        {R"({"x":1,"label":null,"flag":false})", nullptr},
        {R"([7,"p"])", nullptr},
        {R"({})", "missing field `x`"},
        {R"({"x":1,"extra":2})", "unknown field `extra`, expected one of `x`, `label`, `flag`"},
        {R"({"x":1,"flag":null})", "invalid type: null, expected a boolean"},
        {R"([])", "invalid length 0, expected struct Point with 3 elements"},
        {R"([1,null,true,4])", "invalid length 4, expected struct Point with 3 elements"},
        {R"("p")", "invalid type: string \"p\", expected struct Point"},
    };
    for (auto& c : cases) {
        auto r = read_point(Json::parse(c.text));
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        } else {
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        }
    }
    auto arr = read_point(Json::parse(R"([7,"p"])"));
    EXPECT_EQ(arr->x, 7u);
    EXPECT_EQ(arr->label, "p");
    EXPECT_TRUE(arr->flag);
    EXPECT_TRUE(read_point(Json::parse(R"({"x":1,"extra":2})"), Unknown::Ignore));
}
