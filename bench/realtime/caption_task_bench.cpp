// Latency of the listen caption task as a session grows.
//
// The real caption task runs on the runtime with a running shell whose
// backend timestamps every event it delivers to the window (the shared
// recording backend of the test support). The bench plays
// a session of speech as recognition results (per sentence three growing
// interims and one speech-final final; one sentence every 4 s of audio) and,
// after each final, completes the committed captions as the final-translation
// side does. Each result waits for its event, so the figures are per result:
//
//   result -> drafts    result handed to the result queue until
//                        "realtime-caption-drafts" reaches the window
//   final -> pending    final handed to the result queue until its
//                        "realtime-segment-pending" reaches the window
//                        (sentence cut, commit, enqueue and the event)
//
// Both include the queue hand-over and the shell's event post to its loop.
// Figures are reported for minute 1 and minute 120 of the session; they
// should match (nothing may grow with the session). Usage:
//   caption_task_bench [minutes=120] [sessions=10]
// Minute-1 and last-minute samples are pooled over the sessions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "realtime/core/shell_outlets.h"
#include "realtime/listen/caption_task.h"
#include "support/console.h"
#include "support/shell_recorder.h"

using namespace parlanto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Answers every translation at once (provisional translations run beside
// the caption task as they do in a session).
class InstantLlm : public infra::LLMProvider {
public:
    boost::asio::awaitable<Result<std::string>> complete(std::string, std::string) override {
        co_return std::string("1. x");
    }
    boost::asio::awaitable<Result<std::string>> translate_text(infra::LlmTranslationRequest) override {
        co_return std::string("x");
    }
    boost::asio::awaitable<Result<std::string>> complete_with_options(std::string, std::string,
                                                                      infra::LlmCompletionOptions) override {
        co_return std::string("x");
    }
    boost::asio::awaitable<Result<std::string>> translate_speak_safe(infra::LlmTranslationRequest) override {
        co_return std::string("{}");
    }
    boost::asio::awaitable<Result<std::string>> generate_recap(infra::LlmRecapRequest) override {
        co_return std::string("{}");
    }
    bool routes_translation_remotely() const override { return true; }
};

const char* kWords[] = {"we",     "need",    "to", "deploy",  "the",  "cluster", "before", "Friday", "because", "the",
                        "client", "expects", "a",  "working", "demo", "and",     "the",    "limits", "are",     "open"};

std::string sentence_words(std::size_t k, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (!s.empty()) s += ' ';
        s += kWords[(k * 7 + i) % std::size(kWords)];
    }
    return s;
}

struct Figures {
    std::vector<double> drafts_us, pending_us;
};

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 120;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    console::set_echo(false);

    test::RecordedApp host;

    runtime::Runtime rt({.io_threads = 2, .blocking_threads = 2});
    const std::size_t per_minute = 15;  // one sentence every 4 s
    const std::size_t sentences = static_cast<std::size_t>(minutes) * per_minute;
    Figures first, last;
    const auto started = Clock::now();
    for (int run = 0; run < runs; ++run) {
        auto [tx, rx] = runtime::make_channel<infra::asr::AsrResult>(64);
        runtime::Watch<bool> stop(false);
        realtime::ListenProcessingGate gate(true);
        auto dispatcher = realtime::ListenFinalTranslationDispatcher::create();
        realtime::TranslateTaskInputs in{
            .outlets = realtime::RealtimeHost(host.app).outlets(),
            .role = realtime::PipelineRole::Listen,
            .source_lang = "en",
            .llm = std::make_shared<InstantLlm>(),
            .results = std::move(rx),
            .stop = stop.subscribe(),
            .target_lang = std::make_shared<realtime::SharedValue<std::string>>("ja"),
            .gate = gate,
            .vad_speech = std::make_shared<std::atomic<bool>>(false),
            .context_pack = std::make_shared<realtime::SharedValue<std::optional<std::string>>>(
                std::string("- source=Kubernetes Pod; fixed=Kubernetes Pod\n- source=cluster; fixed=cluster")),
            .stats = std::make_shared<realtime::ListenTranslationStats>(1),
            .dispatcher = dispatcher,
            .timing = {}};
        auto task = rt.spawn_abortable(realtime::translate_task(std::move(in)), "translate_task");
        // Sends one result and waits for the first `event` delivered after it.
        auto timed = [&](infra::asr::AsrResult r, std::string_view event) -> double {
            const std::size_t before = host.named(event).size();
            const auto sent = Clock::now();
            tx.blocking_send(std::move(r));
            if (!host.wait_for(event, before + 1, 30s)) {
                std::fprintf(stderr, "no %.*s within 30 s\n", int(event.size()), event.data());
                std::exit(1);
            }
            std::size_t seen = 0;
            for (const auto& e : host.events())
                if (e.name == event && seen++ == before)
                    return std::chrono::duration<double, std::micro>(e.at - sent).count();
            return 0;
        };

        for (std::size_t k = 0; k < sentences; ++k) {
            const double t0 = static_cast<double>(k) * 4.0;
            Figures* f = k < per_minute ? &first : (k >= sentences - per_minute ? &last : nullptr);
            for (std::size_t i = 1; i <= 3; ++i) {
                infra::asr::AsrResult r;
                r.text = sentence_words(k, i * 3);
                r.audio_start_secs = t0;
                r.audio_duration_secs = 0.8 * static_cast<double>(i);
                r.word_confidence = 0.9;
                const double us = timed(std::move(r), "realtime-caption-drafts");
                if (f) f->drafts_us.push_back(us);
            }
            infra::asr::AsrResult fin;
            fin.text = sentence_words(k, 10) + ".";
            fin.is_final = true;
            fin.speech_final = true;
            fin.audio_start_secs = t0;
            fin.audio_duration_secs = 3.0;
            fin.word_confidence = 0.9;
            const double us = timed(std::move(fin), "realtime-segment-pending");
            if (f) f->pending_us.push_back(us);
            // The final-translation side publishes what was committed.
            for (auto& job : dispatcher.drain_pending()) {
                std::lock_guard l(dispatcher.reading_captions->mu);
                for (const auto& c : job.captions) dispatcher.reading_captions->captions.complete(c);
            }
            host.clear();
        }
        stop.send(true);
        task.join(3000ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();

    std::printf(
        "caption_task_bench: %d sessions of %d simulated minutes (%zu sentences, %zu results each), %.1f s wall\n",
        runs, minutes, sentences, sentences * 4, wall);
    const std::string p50 = "min" + std::to_string(minutes) + " p50", p99 = "min" + std::to_string(minutes) + " p99";
    std::printf("%-22s %10s %10s %10s %10s\n", "figure (us)", "min1 p50", "min1 p99", p50.c_str(), p99.c_str());
    auto row = [&](const char* name, const std::vector<double>& a, const std::vector<double>& b) {
        std::printf("%-22s %10.0f %10.0f %10.0f %10.0f\n", name, pct(a, 0.5), pct(a, 0.99), pct(b, 0.5), pct(b, 0.99));
    };
    row("result -> drafts", first.drafts_us, last.drafts_us);
    row("final -> pending", first.pending_us, last.pending_us);
    std::printf("(last columns: minute %d; aim p99 <= 2000 us, flat with session length)\n", minutes);

    rt.shutdown();
    return 0;
}
