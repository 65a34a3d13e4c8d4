/*
 * Checks the text accumulator on three levels: the free functions that join two utterances or
 * strip words already flushed, the class driven through scripted feed, flush and preview calls,
 * and random call sequences. An accumulator carries its buffer, emitted position, last final and
 * armed late flush text from call to call, so the order of calls within a test matters. State
 * snapshots show that a call left these values alone. The overlap search and the preview are also
 * compared with slower direct computations, one defined here and one in accumulator_model.h, so a
 * faster implementation can't drift from the plain rule.
 */
#include "text/accumulator.h"

#include <gtest/gtest.h>

#include <random>

#include "support/console.h"
#include "text/accumulator_model.h"

namespace parlanto::text {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

// A snapshot of what the accessors expose. The defaulted equality compares every field, so one
// EXPECT_EQ proves that a call changed none of them.
struct State {
    std::optional<std::uint64_t> position;
    std::string buffer, last_final;
    std::optional<std::string> late;
    UtteranceJoin join;
    std::size_t emitted, start;
    bool operator==(const State&) const = default;
};

// The initialisers are positional and must follow the field order of State. Swapping the two
// strings or the two byte counts would still compile and would only garble the comparison.
State state_of(const CrossUtteranceAccumulator& a) {
    return {a.reading_position(), a.buffer(),        a.last_final(),     a.late_flush_text(),
            a.utterance_join(),   a.emitted_bytes(), a.utterance_start()};
}

TEST(AccumulatorJoin, SeparatorsAndSeamDedup) {
    struct Case {
        std::string buffer, text, joined;
    };
    // A repeat is dropped only when it is a whole word on both sides: "to" ending "we need to" and
    // starting "to go now." is kept once, while "data" against "database" is just part of a word.
    // CJK needs no word edges, so 明天 at the seam is merged.
    const Case cases[] = {
        {"你好", "世界。", "你好世界。"},
        {"你好", "OK.", "你好 OK."},
        {"好。", "「是」", "好。「是」"},  // CJK punctuation and full-width forms join too
        {"we need to", "to go now.", "we need to go now."},
        {"I saw a", "a cat.", "I saw a a cat."},  // a single letter is never a repeat
        {"check the data", "database is up.", "check the data database is up."},
        {"the metadata", "data is up.", "the metadata data is up."},  // overlap starting inside a word
        {"ok 👍", "👍 done.", "ok 👍 done."},                            // emoji at the seam
        {"我们明天", "明天开会", "我们明天开会"},
        {"end ", "next", "end next"},
        {"end", " next", "end next"},
    };
    for (const Case& c : cases) {
        std::string buffer = c.buffer;
        UtteranceJoin j = dedup_append_join(buffer, c.text);
        // The separator goes in before the text, and skip_bytes counts from the start of the new
        // text, so the buffer itself is not shortened to remove a repeat.
        if (j.separator) buffer.push_back(' ');
        buffer.append(std::string_view(c.text).substr(j.skip_bytes));
        EXPECT_EQ(buffer, c.joined) << c.buffer << " + " << c.text;
    }
    EXPECT_EQ(append_join("a", "b"), (UtteranceJoin{0, true}));
    EXPECT_EQ(append_join("", "b"), (UtteranceJoin{0, true}));
    std::string b = "x";
    UtteranceJoin{0, false}.push_onto(b, "y");
    EXPECT_EQ(b, "x y");
}

TEST(AccumulatorJoin, LateFlushOverlap) {
    struct Case {
        std::string text, flushed;
        std::optional<std::size_t> len;
    };
    // The expected length is in bytes, not characters: the last case overlaps by 13 characters of
    // 3 bytes each, which gives 39. The overlap is a suffix of the flushed text that is also a
    // prefix of the new text.
    const Case cases[] = {
        {"discuss it.", "we need to disc", 4},     // fragment of at least 4 completing a word
        {"dis it.", "we need to dis", nullopt},    // fragment too short
        {"disc it.", "we need to disc", nullopt},  // word complete, one word only
        {"to disc it.", "we need to disc", 7},     // two words
        {"go home.", "we should go", nullopt},
        {"should go home", "we should go", 9},
        {"", "x", nullopt},
        {"abcdefghijkl!", "xx abcdefghijkl", 12},                                 // 12 characters always do
        {"讨论一下这个问题吧好的。", "我们需要讨论一下这个问题吧好的", nullopt},  // 11 characters, one word
        {"讨论一下这个问题吧好的呀嗯。", "我们需要讨论一下这个问题吧好的呀嗯", 39},
    };
    for (const Case& c : cases) EXPECT_EQ(late_flush_overlap_len(c.text, c.flushed), c.len) << c.text;

    // The flush cut "discuss" after "disc". Stripping the prefix alone would leave "uss it.", so
    // the rest of the cut word is dropped with it. Punctuation after a complete word stays, as ",
    // then" shows, and text that doesn't match comes back trimmed.
    EXPECT_EQ(strip_late_flush_prefix("we need to discuss it.", "we need to disc"), "it.");
    EXPECT_EQ(strip_late_flush_prefix("we go, then", "we go"), ", then");
    EXPECT_EQ(strip_late_flush_prefix("other text ", "we"), "other text");
    EXPECT_EQ(strip_late_flush_prefix_or_overlap("we go", "we go"), "");
    EXPECT_EQ(strip_late_flush_prefix_or_overlap("discuss it.", "we need to disc"), "it.");
    EXPECT_EQ(strip_late_flush_prefix_or_overlap(" unrelated ", "we need to disc"), "unrelated");
}

// The overlap search walks only the borders of the text's prefix; it must
// agree with trying every length from the longest down, as described.
std::optional<std::size_t> direct_overlap_len(std::string_view text, std::string_view flushed) {
    if (text.empty()) return nullopt;
    auto word = [](char32_t c) { return is_ascii_word(c); };
    // Going from the longest length down makes the first accepted overlap the longest one. An
    // empty flushed text gives a start of 0, so the loop body doesn't run; stopping at 1 also
    // keeps the unsigned counter from wrapping.
    for (std::size_t a = std::min(text.size(), flushed.size()); a >= 1; --a) {
        if (!is_char_boundary(text, a) || text.substr(0, a) != flushed.substr(flushed.size() - a)) continue;
        std::string_view ov = text.substr(0, a);
        std::size_t c = char_count(ov), w = word_count(ov);
        // This looks at bytes, so a CJK character or emoji makes the overlap not all-word. The
        // cast to unsigned char keeps bytes above 127 from turning into huge code points where
        // char is signed.
        bool all_word =
            std::all_of(ov.begin(), ov.end(), [&](char ch) { return word(static_cast<unsigned char>(ch)); });
        // An all-word overlap needs at least 4 characters. It then passes if the new text goes on
        // with a word character, as "disc" does in "discuss", since the flush cut that word.
        // Otherwise 12 characters or two words are needed. The size check comes before decode_at,
        // so there is a character to decode when the overlap isn't the whole text.
        bool ok;
        if (!all_word)
            ok = c >= 12 || w >= 2;
        else if (c < 4)
            ok = false;
        else if (word(*last_char(flushed)) && a < text.size())
            ok = c >= 12 || word(decode_at(text, a).cp) || w >= 2;
        else
            ok = c >= 12 || w >= 2;
        if (ok) return a;
    }
    return nullopt;
}

TEST(AccumulatorJoin, OverlapSearchAgreesWithTheDirectSearch) {
    // Few, short units make repeated stretches and nested borders frequent, which is where a
    // border walk could go wrong. "ab" can also arise from "a" and "b", and the multi-byte units
    // test character boundaries.
    const std::vector<std::string> units = {"a", "b", " ", "ab", "字", "。", "👍", "_"};
    std::mt19937 rng(7);
    auto make = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += units[rng() % units.size()];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string flushed = make(1 + static_cast<int>(rng() % 30));
        // Half of the texts start with the second half of the flushed text, so long overlaps do
        // occur. The halving is by bytes and may land inside a character, so both searches must
        // also agree on text that starts with stray continuation bytes.
        std::string text = rng() % 2 ? flushed.substr(flushed.size() / 2) + make(static_cast<int>(rng() % 5))
                                     : make(1 + static_cast<int>(rng() % 30));
        ASSERT_EQ(late_flush_overlap_len(text, flushed), direct_overlap_len(text, flushed)) << text << " | " << flushed;
    }
}

TEST(Accumulator, SpeakFeedJoinsAndEmitsEachSentenceOnce) {
    CrossUtteranceAccumulator a;
    EXPECT_EQ(a.feed("Hello"), nullopt);
    // The new final starts with the last one, so it replaces that utterance in the buffer.
    // Appending it would give "Hello Hello world.".
    EXPECT_EQ(a.feed("Hello world."), Opt("Hello world."));
    EXPECT_EQ(a.buffer(), "Hello world.");

    CrossUtteranceAccumulator b;
    // One call hands out at most one sentence. "B." is already complete but waits for
    // try_emit_next, so callers must keep asking until they get nullopt.
    EXPECT_EQ(b.feed("A. B."), Opt("A."));
    EXPECT_EQ(b.try_emit_next(), Opt("B."));
    EXPECT_EQ(b.try_emit_next(), nullopt);

    CrossUtteranceAccumulator c;
    EXPECT_EQ(c.feed("你好"), nullopt);
    EXPECT_EQ(c.feed("世界。"), Opt("你好世界。"));
    // 好 has no sentence end after it, so it stays unemitted until flush hands it out.
    EXPECT_EQ(c.feed("真的！好"), Opt("真的！"));
    EXPECT_EQ(c.flush(), Opt("好"));

    // The same sentence said again after everything went out is new speech.
    CrossUtteranceAccumulator d;
    EXPECT_EQ(d.feed("Yes."), Opt("Yes."));
    EXPECT_EQ(d.feed("Yes."), Opt("Yes."));
    EXPECT_EQ(d.buffer(), "Yes. Yes.");
    // Blank finals change nothing.
    State before = state_of(d);
    EXPECT_EQ(d.feed(" \n\t"), nullopt);
    EXPECT_EQ(state_of(d), before);
}

TEST(Accumulator, LateFinalsAfterATimeoutFlush) {
    console::Capture cap;
    CrossUtteranceAccumulator a;
    EXPECT_EQ(a.feed("we should go"), nullopt);
    // Flush hands out text without a sentence end and arms the late flush text, against which the
    // next finals are compared.
    EXPECT_EQ(a.flush(), Opt("we should go"));
    EXPECT_EQ(a.late_flush_text(), Opt("we should go"));
    EXPECT_EQ(a.feed("we should go"), nullopt);
    EXPECT_EQ(a.feed("we should go"), nullopt);  // still armed
    EXPECT_EQ(
        cap.with_prefix("[accumulator] suppress late final after timeout flush: prefix_len=12, text_len=12").size(),
        2u);
    EXPECT_EQ(a.buffer(), "we should go");

    // The 12 flushed bytes are cut from the 17-byte final, and the remaining " now." is trimmed to
    // the 4 bytes "now.". The buffer still receives the full sentence, and the late flush text is
    // disarmed.
    EXPECT_EQ(a.feed("we should go now."), Opt("now."));
    EXPECT_TRUE(cap.contains("[accumulator] strip late flush prefix: prefix_len=12, text_len=17, suffix_len=4"));
    EXPECT_EQ(a.buffer(), "we should go now.");
    EXPECT_EQ(a.late_flush_text(), nullopt);

    CrossUtteranceAccumulator b;
    b.feed("we need to disc");
    EXPECT_EQ(b.flush(), Opt("we need to disc"));
    // The final doesn't repeat the whole flushed text, so the overlap rule applies: "disc" matches
    // 4 characters and runs on into "discuss", whose rest is dropped as well.
    EXPECT_EQ(b.feed("discuss it."), Opt("it."));

    CrossUtteranceAccumulator c;
    c.feed("we should go");
    c.flush();
    // "go" is a single word of 2 characters, too short for a late flush overlap. The ordinary seam
    // de-duplication drops it instead, leaving "home." as the new part.
    EXPECT_EQ(c.feed("go home."), Opt("home."));  // not late: joined the ordinary way
    EXPECT_EQ(c.late_flush_text(), nullopt);
    EXPECT_EQ(c.buffer(), "we should go home.");

    // Nothing left: flush hands out nothing and keeps the armed text.
    CrossUtteranceAccumulator d;
    d.feed("we go");
    d.flush();
    EXPECT_EQ(d.flush(), nullopt);
    EXPECT_EQ(d.late_flush_text(), Opt("we go"));
}

TEST(Accumulator, ReadingTimeLine) {
    CrossUtteranceAccumulator a;
    EXPECT_EQ(a.feed_reading_at("Hello world. How are you", nullopt, 0.5), Opt("Hello world."));
    // The position is a sample index at 16000 per second: 0.5 s gives 8000.
    EXPECT_EQ(a.reading_position(), 8000u);
    EXPECT_EQ(a.unemitted_text(), " How are you");
    EXPECT_EQ(a.try_emit_reading(nullopt), nullopt);

    // Same time, same text: a duplicate. Earlier time: stale.
    State before = state_of(a);
    // The blanks around the text don't make it a different final, so it still counts as a
    // duplicate.
    EXPECT_EQ(a.feed_reading_at("  Hello world. How are you ", nullopt, 0.5), nullopt);
    EXPECT_EQ(a.feed_reading_at("Older words.", nullopt, 0.25), nullopt);
    EXPECT_EQ(state_of(a), before);

    // A later final is a new utterance joined without de-duplication.
    CrossUtteranceAccumulator b;
    EXPECT_EQ(b.feed_reading_at("we need to", nullopt, 1.0), nullopt);
    EXPECT_EQ(b.feed_reading_at("to go now.", nullopt, 2.0), Opt("we need to to go now."));

    // Same time, grown text: the utterance is replaced.
    CrossUtteranceAccumulator c;
    c.feed_reading_at("we need", nullopt, 1.0);
    EXPECT_EQ(c.feed_reading_at("we need to go.", nullopt, 1.0), Opt("we need to go."));

    // The boundary respects context-pack terms.
    CrossUtteranceAccumulator d;
    // The "!" belongs to the pack term "Yahoo! Japan" and so doesn't end the sentence. Without the
    // pack, the same text is cut right after "Use Yahoo!".
    EXPECT_EQ(d.feed_reading_at("Use Yahoo! Japan today. Then", "- source=Yahoo! Japan", nullopt),
              Opt("Use Yahoo! Japan today."));
    CrossUtteranceAccumulator d2;
    EXPECT_EQ(d2.feed_reading_at("Use Yahoo! Japan today. Then", nullopt, nullopt), Opt("Use Yahoo!"));

    // A later final clears an armed late flush.
    CrossUtteranceAccumulator e;
    e.feed_reading_at("we should go", nullopt, 1.0);
    e.flush();
    // The later time starts a new utterance, so the flushed words are spoken again in full and not
    // stripped as a late repeat.
    EXPECT_EQ(e.feed_reading_at("we should go now.", nullopt, 2.0), Opt("we should go now."));
}

TEST(Accumulator, ReadingIndex) {
    using A = CrossUtteranceAccumulator;
    // Half a sample rounds up to 1, which plain truncation would turn into 0.
    EXPECT_EQ(A::reading_index(0.5 / 16000.0), 1u);  // halves away from zero
    EXPECT_EQ(A::reading_index(1.0), 16000u);
    EXPECT_EQ(A::reading_index(-0.0), 0u);
    EXPECT_EQ(A::reading_index(-1.0), nullopt);
    EXPECT_EQ(A::reading_index(std::nan("")), nullopt);
    EXPECT_EQ(A::reading_index(INFINITY), nullopt);
    // Converting a double beyond the integer's range is undefined in C++, so huge times must
    // saturate before the cast.
    EXPECT_EQ(A::reading_index(1e300), UINT64_MAX);
    EXPECT_EQ(A::reading_index(nullopt), nullopt);
}

TEST(Accumulator, PreviewShowsTheInterimWithoutChangingState) {
    CrossUtteranceAccumulator a;
    a.feed_reading_at("Hello world. We", nullopt, 1.0);
    State before = state_of(a);
    // "We" is the only unemitted text here. The interim doesn't begin with the whole last final
    // "Hello world. We", so by the rule in direct_preview it is joined with de-duplication, and
    // the repeated "We" appears once. The later time in the next call appends without looking for
    // repeats.
    EXPECT_EQ(a.preview_reading_at("We need to", 1.0), "We need to");   // grows the last final
    EXPECT_EQ(a.preview_reading_at("then more", 2.0), "We then more");  // a later utterance
    EXPECT_EQ(a.preview_reading_at("stale", 0.5), " We");               // stale: untrimmed unemitted text
    EXPECT_EQ(a.preview_reading_at("We", nullopt), "We");
    EXPECT_EQ(state_of(a), before);
}

// Random operation sequences over texts with CJK, emoji, punctuation and
// ill-formed bytes: the preview equals the direct full-copy computation and
// every invariant holds after every step.
TEST(Accumulator, RandomSequencesKeepInvariantsAndPreviewMatchesDirectCopy) {
    // The list mixes sentence ends, full stops that may not end a sentence ("Dr.", "3.50",
    // "e.g."), word fragments with their longer forms, and bytes that are not valid UTF-8 on their
    // own.
    const std::vector<std::string> words = {"we",   "need",   "to",         "go",  "now.", "Dr.",      "3.50",
                                            "你好", "世界。", "！",         "👍",   "e.g.", "data",     "database",
                                            "?",    ",",      "Kubernetes", "Pod", "\xFF", "\xE4\xBD", "年",
                                            "3月",  "disc",   "discuss",    "OK",  "\n",   "é"};
    std::mt19937 rng(12345);
    auto phrase = [&] {
        std::string s;
        int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            // About one word in three is attached without a space, which builds new words and puts
            // ill-formed bytes right beside valid ones.
            if (!s.empty() && rng() % 3 != 0) s.push_back(' ');
            s += words[rng() % words.size()];
        }
        return s;
    };
    const Opt ctx = "- source=Kubernetes Pod; fixed=Kubernetes Pod";
    console::set_echo(false);
    for (int round = 0; round < 300; ++round) {
        CrossUtteranceAccumulator a;
        double t = 0;
        std::string last;
        for (int step = 0; step < 40; ++step) {
            Opt out;
            std::optional<double> when;
            // Picks the current time, a later one, an earlier one or none. Steps of 0.25 s are
            // exact in binary and equal 4000 samples, so repeated times compare equal. At t = 0
            // the earlier time is negative and yields no index.
            switch (rng() % 4) {
                case 0: when = t; break;
                case 1:
                    t += 0.25;
                    when = t;
                    break;
                case 2: when = t - 0.25; break;
                default: break;
            }
            // Feeding last plus a new phrase imitates a final that grows, so the replacing branch
            // is reached often; unrelated phrases alone would seldom start with the last final.
            switch (rng() % 7) {
                case 0: out = a.feed(last = phrase()); break;
                case 1: out = a.feed(last + " " + phrase()); break;
                case 2: out = a.feed_reading_at(last = phrase(), ctx, when); break;
                case 3: out = a.try_emit_next(); break;
                case 4: out = a.try_emit_reading(ctx); break;
                case 5: out = a.flush(); break;
                default: {
                    std::string interim = rng() % 2 ? last + " " + phrase() : phrase();
                    ASSERT_EQ(a.preview_reading_at(interim, when), testing::direct_preview(a, interim, when));
                }
            }
            // Dereferencing out in the message is fine because nullopt counts as well formed, so a
            // failure implies a value.
            ASSERT_TRUE(testing::well_formed_output(out)) << *out;
            ASSERT_EQ(testing::check_invariants(a), "") << "round " << round << " step " << step;
        }
    }
    console::set_echo(true);
}

}  // namespace
}  // namespace parlanto::text
