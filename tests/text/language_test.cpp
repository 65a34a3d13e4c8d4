/*
 * Checks how language codes are reduced to a family and how a detector settles on a spoken
 * language. The detector is fed one recognition result at a time and keeps a short window of
 * accepted families plus the last one it offered, so the order of the observe calls decides each
 * outcome.
 */
#include "text/language.h"

#include <gtest/gtest.h>

#include <cmath>

namespace parlanto::text {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;
using V = std::vector<std::string>;

TEST(LanguageFamily, Normalise) {
    struct Case {
        std::string code;
        Opt family;
    };
    const Case cases[] = {{"EN_us", "en"},
                          {" zh-Hans ", "zh"},
                          {"", nullopt},
                          {"-en", nullopt},
                          {" \t", nullopt},
                          {"de", "de"},
                          {"PT-br", "pt"},
                          {"auto", "auto"},
                          {"\xC3\x9C"
                           "B",
                           "\xC3\xBC"
                           "b"}};
    for (const Case& c : cases) EXPECT_EQ(realtime::normalize_language_family(c.code), c.family) << c.code;

    // The match is made by family, but the answer is the detected code itself, trimmed and
    // lowercased with its region and separator kept.
    EXPECT_EQ(detected_language_matches_target(V{"EN-us", "fr"}, "en"), Opt("en-us"));
    EXPECT_EQ(detected_language_matches_target(V{"fr"}, "en-GB"), nullopt);
    EXPECT_EQ(detected_language_matches_target(V{"en"}, " "), nullopt);
    EXPECT_EQ(detected_language_matches_target(V{"de", " en_GB "}, "EN"), Opt("en_gb"));
}

// The detector reads these members by name; the defaults describe a result it can accept once a
// language is added.
struct Result {
    bool is_final = true;
    double word_confidence = 0.9;
    std::string text = "hello there";
    std::vector<std::string> detected_languages;
};

Result heard(std::vector<std::string> langs) { return Result{true, 0.9, "hello there", std::move(langs)}; }

TEST(StableLanguageDetector, OffersALanguageNamedTwiceInTheLastThree) {
    StableLanguageDetector d;
    EXPECT_EQ(d.observe(heard({"en"})), nullopt);
    EXPECT_EQ(d.observe(heard({"de"})), nullopt);
    EXPECT_EQ(d.observe(heard({"en"})), Opt("en"));
    EXPECT_EQ(d.observe(heard({"en"})), nullopt);  // already offered

    // The window runs en; en en; en en de; en de de; de de en; de en en. At the fifth step en
    // occurs once and de was the last offered, so nothing comes out.
    StableLanguageDetector e;
    EXPECT_EQ(e.observe(heard({"en"})), nullopt);
    EXPECT_EQ(e.observe(heard({"en"})), Opt("en"));
    EXPECT_EQ(e.observe(heard({"de"})), nullopt);
    EXPECT_EQ(e.observe(heard({"de"})), Opt("de"));
    EXPECT_EQ(e.observe(heard({"en", "en-gb"})), nullopt);  // one family; window en de de en... no pair yet
    EXPECT_EQ(e.observe(heard({"EN"})), Opt("en"));         // offered again after another language
    EXPECT_EQ(e.window().size(), 3u);
}

TEST(StableLanguageDetector, IgnoresWeakOrAmbiguousResults) {
    StableLanguageDetector d;
    d.observe(heard({"en"}));
    const std::deque<std::string> before = d.window();
    // Each row fails one condition. One "en" is already in the window, so a row accepted by
    // mistake would offer "en" at once.
    const Result ignored[] = {
        {true, 0.5, "hello there", {"en"}},
        {true, 0.9, "ok", {"en"}},
        {true, 0.9, "a, b!", {"en"}},
        {false, 0.9, "hello there", {"en"}},
        {true, 0.9, "hello there", {"en", "de"}},
        {true, 0.9, "hello there", {}},
        {true, 0.9, "hello there", {"-x", " "}},
    };
    for (const Result& r : ignored) EXPECT_EQ(d.observe(r), nullopt);
    EXPECT_EQ(d.window(), before);
    // A confidence that is not a number is not below the threshold; CJK
    // characters are letters.
    EXPECT_EQ(d.observe(Result{true, std::nan(""), "你好吗", {"en-US"}}), Opt("en"));
    d.reset();
    EXPECT_TRUE(d.window().empty());
    EXPECT_EQ(d.last_candidate(), nullopt);
}

}  // namespace
}  // namespace parlanto::text
