/*
 * Checks how a growing transcript is cut into short reading captions and how those captions are
 * tracked. The CaptionCut tests call free functions on plain strings, with and without hold, the
 * mode that cuts at shorter lengths. The ReadingCaptions tests follow an instance: update recuts
 * the open text, commit moves settled text to pending, complete takes a caption off pending, and
 * finish_and_take empties both lists and closes the instance. Where hold depends on elapsed time
 * the test passes its own time points, so nothing sleeps.
 */
#include "text/reading_captions.h"

#include <gtest/gtest.h>

#include <random>

#include "text/unicode.h"

namespace parlanto::text {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;
using reading_captions::split;

// The separator goes between words only, so the result has no trailing blank that a trimmed
// caption would lack.
std::string words(std::string_view w, int n, std::string_view sep = " ") {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s.append(sep);
        s.append(w);
    }
    return s;
}

TEST(CaptionCut, SplitTable) {
    const std::optional<std::string> pod = "- source=Kubernetes Pod; fixed=Kubernetes Pod";
    const std::string cjk22 = words("我", 22, "");
    struct Case {
        std::string text;
        std::optional<std::string> context;
        bool hold;
        V pieces;
    };
    // A Latin word counts two units and a CJK character one. So 26 times "go" is 52, the first
    // count above 51, and 8 times "go" is the 16 of hold. In the comma row the whole text has 12 +
    // 32 = 44 units, past 40. In the Kubernetes rows the 16th unit falls between the two words of
    // the term, and naming the term in the context moves the cut behind "Pod".
    const Case cases[] = {
        {"Hello world. How are you", {}, false, {"Hello world.", "How are you"}},
        {"We met Dr. Smith today.", {}, false, {"We met Dr. Smith today."}},
        {"It costs 3.50 dollars.", {}, false, {"It costs 3.50 dollars."}},
        {"The U.S. team won! Great? Yes", {}, false, {"The U.S. team won!", "Great?", "Yes"}},
        {"好的！那么明天见？嗯", {}, false, {"好的！", "那么明天见？", "嗯"}},
        {"版本v2。0发布了。", {}, false, {"版本v2。0发布了。"}},
        // More than 51 units: the first allowed cut after the 26th word.
        {words("go", 30), {}, false, {words("go", 26), words("go", 4)}},
        // A comma after 12 units ends the caption once 40 units are reached.
        {words("go", 6) + ", " + words("go", 16), {}, false, {words("go", 6) + ",", words("go", 16)}},
        // Hold: the first allowed cut after 16 units, unless a break follows.
        {words("go", 20), {}, true, {words("go", 8), words("go", 8), words("go", 4)}},
        {words("go", 10) + ", go go", {}, true, {words("go", 10) + ",", "go go"}},
        {words("go", 10) + ". go", {}, true, {words("go", 10) + ".", "go"}},
        // Never inside a context-pack term.
        {words("go", 7) + " Kubernetes Pod go go go", {}, true, {words("go", 7) + " Kubernetes", "Pod go go go"}},
        {words("go", 7) + " Kubernetes Pod go go go", pod, true, {words("go", 7) + " Kubernetes Pod", "go go go"}},
        // A date: never cut after 年 before a digit.
        {cjk22 + "2024年3月开会", {}, true, {cjk22 + "2024年3月", "开会"}},
        {"", {}, false, {}},
        {"  \n ", {}, true, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.text, c.context, c.hold), c.pieces) << c.text;
}

TEST(CaptionCut, MeasuresAndTerms) {
    using namespace reading_captions;
    struct Units {
        std::string text;
        std::size_t units;
    };
    // An apostrophe or point inside a word or number does not split it, so "don't" and "3.50" are
    // one word each. "你好 ok" is 1 + 1 + 2 = 4, and a lone stop counts nothing.
    const Units units[] = {{"don't", 2},          {"e.g", 2}, {"你好 ok", 4}, {"3.50", 2}, {"a, b", 4}, {"。", 0},
                           {"Ünïcödé straße", 4}, {"½ 👍", 2}, {"ｱｲ", 2}};
    for (const Units& u : units) EXPECT_EQ(reading_units(u.text), u.units) << u.text;

    struct Abbrev {
        std::string text;
        bool abbrev;
    };
    // Only the end of the text matters, and case does not. A number with a point or a row of
    // points is no abbreviation, so such a stop may still end a sentence.
    const Abbrev abbrevs[] = {{"J.", true},      {"see Mr.", true}, {"the U.S.", true}, {"at 9 a.m.", true},
                              {"world.", false}, {"etc.", true},    {".", false},       {"Prof.", true},
                              {"3.", false},     {"E.G.", true},    {"...", false},     {"vs.", true}};
    for (const Abbrev& a : abbrevs) EXPECT_EQ(abbreviation(a.text), a.abbrev) << a.text;

    // The first literal is the ideographic space, which counts as CJK, while the CJK comma marks
    // after it do not.
    EXPECT_TRUE(is_cjk(U'　'));
    EXPECT_FALSE(is_cjk(U'、'));
    EXPECT_FALSE(is_cjk(U'，'));
    EXPECT_TRUE(is_cjk(U'한'));

    // Bullets are stripped from each field, not just from the line, so "- source=E" after a
    // semicolon counts. An empty source is dropped, and "not source=D" is a different key.
    EXPECT_EQ(terms_of(std::string_view("- source=A B; fixed=x\r\n- - source= C ;source=\nnot source=D; - source=E")),
              (V{"A B", "C", "E"}));
    const V t = {"Kubernetes Pod"};
    // Offsets are bytes. 11 is the start of "Pod", inside the term; 0 and 14 are the term's own
    // edges, where a cut does no harm.
    EXPECT_TRUE(crosses_term("Kubernetes Pod x", 11, t));
    EXPECT_FALSE(crosses_term("Kubernetes Pod x", 14, t));
    EXPECT_FALSE(crosses_term("Kubernetes Pod x", 0, t));

    struct Word {
        std::string word;
        std::optional<std::string> punctuated_word;
    };
    const std::vector<Word> ws = {{"我们", "我们，"}, {"a", {}}, {"OK", {}}, {"部署", {}}, {"我", {}}};
    // The bare word is used, not its punctuated form. The single character and the short Latin
    // words add no line, and if no word qualifies a missing context stays missing.
    EXPECT_EQ(context_with_words(std::nullopt, ws), std::optional<std::string>("\nsource=我们\nsource=部署"));
    EXPECT_EQ(context_with_words(std::string("ctx"), std::vector<Word>{}), std::optional<std::string>("ctx"));
    EXPECT_EQ(context_with_words(std::nullopt, std::vector<Word>{{"no", {}}}), std::nullopt);
    // Words become terms that the cut keeps whole.
    EXPECT_EQ(confirmed_prefix("我们明天部署集群！", context_with_words(std::nullopt, ws)), 27u);
}

TEST(CaptionCut, IllFormedAndHugeInput) {
    // Covers broken bytes at the start, a character cut short at the end, and long runs with few
    // or no natural places to cut.
    for (const std::string& text : {std::string("\xFF\xFE ok. \xE4\xBD"), std::string(200000, 'a'),
                                    words("字", 5000, ""), words("ab", 20000), std::string(1000, '.')}) {
        std::size_t total = 0;
        for (const std::string& piece : split(text, std::nullopt, true)) {
            EXPECT_TRUE(is_valid_utf8(piece));
            EXPECT_FALSE(piece.empty());
            total += piece.size();
        }
        // Just checks that something survives; the exact size is left open, since repair and
        // trimming both change it.
        EXPECT_GT(total, 0u);
    }
}

// Random texts and terms, overlapping occurrences included: every cut lies on
// a character boundary and outside every term span.
TEST(CaptionCut, CutsNeverCrossTerms) {
    // The pieces are chosen so that terms form across joins and overlap: "aa" followed by "a"
    // contains the term "aa" at offsets 0 and 1, which rules out a cut at 1 as well as at 2.
    const std::vector<std::string> units = {"aa", "a", " ", ", ", ". ", "字", "年", "3", "！", "ab"};
    const std::vector<std::string> terms = {"aa", "a a", "字字", "ab ab", "a, a"};
    // A fixed seed, used with plain remainders instead of a library distribution, gives the same
    // texts on each platform, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 80);
        for (int k = 0; k < n; ++k) text += units[rng() % units.size()];
        std::vector<std::string> some;
        for (const std::string& t : terms)
            if (rng() % 2) some.push_back(t);
        for (bool hold : {false, true}) {
            auto cut = reading_captions::boundary(text, some, hold);
            // No cut is a valid answer. A cut at 0 is not, because a caller removing the prefix
            // would make no progress.
            if (!cut) continue;
            ASSERT_GT(*cut, 0u);
            ASSERT_LE(*cut, text.size());
            ASSERT_TRUE(is_char_boundary(text, *cut));
            ASSERT_FALSE(reading_captions::crosses_term(text, *cut, some)) << text << " @" << *cut;
        }
    }
}

TEST(ReadingCaptions, UpdateKeepsIdsAndCountsRevisions) {
    const auto t0 = ReadingCaptions::Clock::now();
    ReadingCaptions rc(t0);
    // Ids combine the instance's session with a number counted from 1, which is why the prefix has
    // to be read from the instance.
    const std::string prefix = "listen-" + std::to_string(rc.session()) + "-";
    auto first = rc.update("Hello world. How are you", std::nullopt, t0);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], (Caption{prefix + "1", "Hello world.", 1, 0}));
    EXPECT_EQ(first[1], (Caption{prefix + "2", "How are you", 1, 0}));
    // Identical text leaves the revisions alone; only a caption whose text changed gets a new one,
    // under its old id.
    EXPECT_EQ(rc.update("Hello world. How are you", std::nullopt, t0), first);

    auto grown = rc.update("Hello world. How are you doing", std::nullopt, t0 + 1s);
    ASSERT_EQ(grown.size(), 2u);
    EXPECT_EQ(grown[0], first[0]);
    EXPECT_EQ(grown[1], (Caption{prefix + "2", "How are you doing", 2, 0}));

    // request hands out each revision once.
    EXPECT_EQ(rc.request().size(), 2u);
    EXPECT_TRUE(rc.request().empty());
    rc.update("Hello world. How are you doing today", std::nullopt, t0 + 1s);
    auto again = rc.request();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].revision, 3u);

    // Hold starts three whole seconds after the list last grew.
    const std::string long_text = "Hello world. " + words("go", 12);
    // The update at one second changed a caption but not their number, so the wait still runs from
    // t0. At 2.9 s there are two captions; at 3 s the twelve words split into 8 and 4.
    EXPECT_EQ(rc.update(long_text, std::nullopt, t0 + 2900ms).size(), 2u);
    auto held = rc.update(long_text, std::nullopt, t0 + 3s);
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[1].original, words("go", 8));
    EXPECT_EQ(held[2].id, prefix + "3");

    EXPECT_EQ(to_json(held[0]).dump(), R"({"id":")" + prefix + R"(1","original":"Hello world.","revision":1})");
}

TEST(ReadingCaptions, CommitReusesOpenCaptionsMergesShortTailsAndCompletes) {
    ReadingCaptions rc;
    auto open = rc.update("Hello world. How are you", std::nullopt);
    // The committed caption keeps the id and revision it had while open, so work already requested
    // for it stays valid.
    auto committed = rc.commit(V{"Hello world."}, std::nullopt);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0], open[0]);
    ASSERT_EQ(rc.captions().size(), 1u);
    EXPECT_EQ(rc.captions()[0], open[1]);

    // Completion needs the matching revision as well as the id: an answer for another revision
    // leaves the caption pending, and a second completion finds nothing.
    Caption other_revision = committed[0];
    other_revision.revision = 5;
    EXPECT_FALSE(rc.complete(other_revision));
    EXPECT_EQ(rc.pending().size(), 1u);
    EXPECT_TRUE(rc.complete(committed[0]));
    EXPECT_FALSE(rc.complete(committed[0]));

    // A short last piece joins the one before it.
    ReadingCaptions m;
    // 38 units before the comma and 2 after reach 40, so the text is first cut at the comma.
    // Joining the tail back rewrites the first caption, hence revision 2.
    auto merged = m.commit(V{words("go", 19) + ", go"}, std::nullopt);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].original, words("go", 19) + ", go");
    EXPECT_EQ(merged[0].revision, 2u);
    // Not after a strong stop.
    auto kept = m.commit(V{"First one. Ok"}, std::nullopt);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].original, "Ok");

    // Open captions move into the commit while text with words follows them.
    ReadingCaptions w;
    auto parts = w.update("One two. Three four. Five", std::nullopt);
    ASSERT_EQ(parts.size(), 3u);
    // One committed string may cover several open captions; each keeps its own id and waits in
    // pending separately.
    auto both = w.commit(V{"One two. Three four."}, std::nullopt);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].id, parts[0].id);
    EXPECT_EQ(both[1].id, parts[1].id);
    EXPECT_EQ(w.pending().size(), 2u);
}

TEST(ReadingCaptions, FinishedInstanceRefusesWork) {
    ReadingCaptions rc;
    rc.update("Hello world. How", std::nullopt);
    auto done = rc.commit(V{"Hello world."}, std::nullopt);
    auto taken = rc.finish_and_take();
    // Taking hands over pending and open captions together and leaves both lists empty, so a later
    // complete has nothing to match.
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].original, "Hello world.");  // pending first
    EXPECT_EQ(taken[1].original, "How");
    EXPECT_TRUE(rc.finished());
    EXPECT_TRUE(rc.update("more", std::nullopt).empty());
    EXPECT_TRUE(rc.commit(V{"more"}, std::nullopt).empty());
    EXPECT_FALSE(rc.complete(done[0]));
    EXPECT_TRUE(rc.captions().empty());
    EXPECT_TRUE(rc.pending().empty());
}

TEST(ReadingCaptions, EachInstanceHasItsOwnSession) {
    ReadingCaptions a;
    ReadingCaptions b;
    // Holds only while nothing else creates an instance between these two, as sessions are
    // numbered in order of creation.
    EXPECT_EQ(b.session(), a.session() + 1);
}

}  // namespace
}  // namespace parlanto::text
