// Cost of the listen caption path per recognition result as a session grows.
//
// A session of N minutes of speech is built first (one final every 3 s, the
// sentences committed and completed as the final-translation side does).
// Then each benchmark iteration handles one result of the next utterance:
//   Interim: preview_reading_at + ReadingCaptions::update + request
//   Final:   feed_reading_at + try_emit_reading + commit/complete + update
// The figures at 1, 60 and 240 minutes should match: nothing here may grow with
// the session. Counter "session_kb" is the accumulator's text so far.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "support/console.h"
#include "text/accumulator.h"
#include "text/reading_captions.h"

using namespace parlanto::text;

namespace {

const char* kEnglish[] = {"we",      "need",   "to",      "deploy", "the",     "cluster", "before", "Friday",
                          "because", "client", "expects", "a",      "working", "demo",    "and",    "Kubernetes",
                          "Pod",     "limits", "are",     "still",  "open",    "so",      "let's",  "review"};
const char* kChinese[] = {"我们", "需要", "在",   "周五", "之前", "部署", "集群", "因为", "客户", "希望",
                          "看到", "演示", "而且", "资源", "限制", "还",   "没有", "确定", "所以", "先"};

std::string context_pack() {
    std::string pack;
    for (int i = 0; i < 20; ++i)
        pack += "- source=Term" + std::to_string(i) + "; fixed=Fixed" + std::to_string(i) + "\n";
    pack += "- source=Kubernetes Pod; fixed=Kubernetes Pod\n- source=部署集群";
    return pack;
}

struct Session {
    explicit Session(bool cjk) : cjk(cjk), ctx(context_pack()) {}

    std::vector<std::string> utterance_words() {
        std::vector<std::string> words;
        const int n = cjk ? 12 : 8;
        for (int i = 0; i < n; ++i) {
            std::string w = cjk ? kChinese[rng() % std::size(kChinese)] : kEnglish[rng() % std::size(kEnglish)];
            if (rng() % 10 == 0) w += cjk ? "，" : ",";
            words.push_back(std::move(w));
        }
        words.back() += cjk ? "。" : (rng() % 3 == 0 ? "" : ".");
        return words;
    }
    std::string join(const std::vector<std::string>& words, std::size_t n) const {
        std::string s;
        for (std::size_t i = 0; i < n && i < words.size(); ++i) {
            if (!s.empty() && !cjk) s.push_back(' ');
            s += words[i];
        }
        return s;
    }
    void commit(const std::string& sentence) {
        for (const Caption& c : captions.commit(std::vector<std::string>{sentence}, ctx)) captions.complete(c);
    }
    void final_result(const std::string& text) {
        t += 3.0;
        auto s = acc.feed_reading_at(text, ctx, t);
        while (s) {
            commit(*s);
            s = acc.try_emit_reading(ctx);
        }
        if (++finals % 7 == 0) {  // the pending timer fires now and then
            if (auto rest = acc.flush()) commit(*rest);
        }
        captions.update(acc.unemitted_text(), ctx, now());
    }
    // Session time: the captions' hold rule reads it, so it must not be the
    // benchmark's own wall clock.
    ReadingCaptions::Clock::time_point now(double extra = 0) const {
        return start +
               std::chrono::duration_cast<ReadingCaptions::Clock::duration>(std::chrono::duration<double>(t + extra));
    }
    // N minutes of speech, then the pending timer empties the open text so
    // every measurement starts from the same local state.
    void grow(int minutes) {
        for (int i = 0; i < minutes * 20; ++i) final_result(join(utterance_words(), 99));
        if (auto rest = acc.flush()) commit(*rest);
        captions.update("", ctx, now());
        rng.seed(7);
        finals = 0;
    }

    bool cjk;
    std::optional<std::string> ctx;
    CrossUtteranceAccumulator acc;
    ReadingCaptions::Clock::time_point start = ReadingCaptions::Clock::now();
    ReadingCaptions captions{start};
    std::mt19937 rng{42};
    double t = 0;
    int finals = 0;
};

void BM_Interim(benchmark::State& state) {
    parlanto::console::set_echo(false);
    Session s(state.range(1) != 0);
    s.grow(static_cast<int>(state.range(0)));
    const std::vector<std::string> words = s.utterance_words();
    std::vector<std::string> interims;
    for (std::size_t n = 1; n <= words.size(); ++n) interims.push_back(s.join(words, n));
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % interims.size();
        std::string preview = s.acc.preview_reading_at(interims[k], s.t + 3.0);
        auto caps = s.captions.update(preview, s.ctx, s.now(0.25 * static_cast<double>(k)));
        benchmark::DoNotOptimize(caps);
        benchmark::DoNotOptimize(s.captions.request());
    }
    state.counters["session_kb"] = static_cast<double>(s.acc.buffer().size()) / 1024.0;
}

void BM_Final(benchmark::State& state) {
    parlanto::console::set_echo(false);
    Session s(state.range(1) != 0);
    s.grow(static_cast<int>(state.range(0)));
    std::vector<std::string> texts;
    for (int k = 0; k < 64; ++k) texts.push_back(s.join(s.utterance_words(), 99));
    std::size_t i = 0;
    for (auto _ : state) s.final_result(texts[i++ % texts.size()]);
    state.counters["session_kb"] = static_cast<double>(s.acc.buffer().size()) / 1024.0;
}

}  // namespace

// Args: minutes of session before measuring, CJK (1) or English (0).
BENCHMARK(BM_Interim)->ArgsProduct({{1, 60, 240}, {0, 1}})->Unit(benchmark::kMicrosecond);
// 1000 finals are 50 more minutes of speech on top of the starting session.
BENCHMARK(BM_Final)->ArgsProduct({{1, 60, 240}, {0, 1}})->Iterations(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
