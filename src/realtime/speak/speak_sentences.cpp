/*
 * Turns recognition results into sentences and hands them to the batch translation. One coroutine
 * loop takes results first, runs a periodic tick when none is waiting, and drains the accumulator
 * when the queue ends. The collection functions judge by end times which finals are stale,
 * repeated or complete, and they start the boundary wait by setting pending_since; the tick later
 * weighs that mark against the voice activity and flushes. The accumulator belongs to the task
 * alone, while the voice activity is shared and read under its mutex, which is released before
 * anything is awaited.
 */
#include "realtime/speak/speak_sentences.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/console.h"
#include "text/asr_normalize.h"
#include "text/context_pack.h"
#include "text/unicode.h"

namespace parlanto::realtime {

namespace {

using infra::asr::AsrResult;
using namespace std::chrono_literals;

// Tolerance in seconds when two end times are compared: with 2.000 committed, a final ending at
// 2.0005 counts as the same end.
constexpr double kEndSlack = 0.001;
// Compared with the sample counters of the voice activity, so these lengths are audio received at
// 16 kHz and not time elapsed.
constexpr std::uint64_t kOneSecond = 16000;
constexpr std::uint64_t kTwoSeconds = 32000;

bool finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

// An end time that counts as known: finite and not negative.
std::optional<double> known(std::optional<double> v) {
    // NaN compares false with everything, so a NaN stored as the committed end would stop the
    // stale check from matching.
    if (v && std::isfinite(*v) && *v >= 0.0) return v;
    return std::nullopt;
}

// Text that is only whitespace is dropped here, so a drain can return fewer sentences than the
// accumulator gave out.
void push_trimmed(std::vector<std::string>& out, std::string_view s) {
    auto t = text::trim(s);
    if (!t.empty()) out.emplace_back(t);
}

// True when the utterance end covers the latest final: with that final ending at 3.20, a mark at
// 3.20 completes the text and a mark at 3.00 does not, as later speech is already held. Without a
// known final end it is false.
bool utterance_end_completes(const SpeakAccumulator& acc, const AsrResult& r) {
    return finite(r.utterance_end_secs) && acc.last_final_end_secs &&
           *acc.last_final_end_secs <= *r.utterance_end_secs + kEndSlack;
}

// Older than the latest final: its end lies more than 1 ms before it.
bool older_than_latest(const SpeakAccumulator& acc, const std::optional<double>& end) {
    // An unknown end on either side counts as not older, so a speech-final without times still
    // drains.
    return end && acc.last_final_end_secs && *end + kEndSlack < *acc.last_final_end_secs;
}

}  // namespace

bool speak_instant_fresh(const std::optional<SpeakInstant>& at, SpeakInstant now) {
    // An instant that was not recorded is not fresh, so neither confirmed silence nor the boundary
    // time-out can flush before a first frame was seen.
    if (!at) return false;
    if (now <= *at) return true;
    return now - *at <= 250ms;
}

void SpeakAccumulator::reset() {
    accumulator.reset();
    last_final_end_secs.reset();
    committed_end_secs.reset();
    pending_since.reset();
}

// Whitespace alone counts as nothing pending, although pending_text() would still return it
// untrimmed.
bool SpeakAccumulator::has_pending_text() const { return !text::trim(accumulator.unemitted_text()).empty(); }

std::string SpeakAccumulator::pending_text() const { return std::string(accumulator.unemitted_text()); }

std::optional<double> speak_result_end_secs(const AsrResult& r) {
    // Only the last word is consulted. If it has no end time the audio span decides, so a start of
    // 1.5 and a duration of 2.0 give 3.5 even when earlier words have ends.
    if (!r.words.empty() && r.words.back().end_secs) return r.words.back().end_secs;
    if (r.audio_start_secs && r.audio_duration_secs) return *r.audio_start_secs + *r.audio_duration_secs;
    return std::nullopt;
}

// Empties the text, finished or not, and ends the boundary wait. The latest final's end becomes
// the committed end even if no text comes out, which makes a second copy of that final stale in
// collect_speak_final_sentences.
std::vector<std::string> drain_speak_accumulator(SpeakAccumulator& acc) {
    acc.pending_since.reset();
    if (acc.last_final_end_secs) {
        acc.committed_end_secs = acc.last_final_end_secs;
        acc.last_final_end_secs.reset();
    }
    std::vector<std::string> out;
    while (auto s = acc.accumulator.try_emit_next()) push_trimmed(out, *s);
    // The unfinished rest is taken after the complete sentences, which keeps the spoken order.
    if (auto rest = acc.accumulator.flush()) push_trimmed(out, *rest);
    return out;
}

// The drain comes before the empty check, so the wait mark and the end times move on even when
// there is nothing to translate.
runtime::Task<void> flush_to_tts(std::string_view reason, SpeakAccumulator& acc, const SpeakBatchContext& ctx) {
    auto sentences = drain_speak_accumulator(acc);
    if (sentences.empty()) co_return;
    console::out("[realtime:Speak] flush {}: {} sentence(s)", reason, sentences.size());
    co_await translate_and_queue_sentences(ctx, std::move(sentences), acc.pending_trace);
}

// Returns the sentences this result finishes, in spoken order. An utterance end only drains or
// does nothing; its own text is not fed. Any other result passes the stale check, the gap check,
// the feeding, the speech-final drain and the commit, and each step relies on end times left by
// the one before.
std::vector<std::string> collect_speak_final_sentences(SpeakAccumulator& acc, const AsrResult& r) {
    // An utterance end drains the accumulator when it completes the text.
    if (r.utterance_end_secs) {
        if (utterance_end_completes(acc, r)) return drain_speak_accumulator(acc);
        return {};
    }
    // A final that ends no later than the committed text is stale and changes nothing.
    const auto end = known(speak_result_end_secs(r));
    // With 4.0 committed, a final ending at 4.0 is dropped together with its speech-final flag,
    // while one ending at 4.2 goes on. A final with an unknown end cannot be judged stale.
    if (end && acc.committed_end_secs && *end <= *acc.committed_end_secs + kEndSlack) return {};
    // A new utterance after a gap starts from empty text.
    if (!acc.has_pending_text()) {
        // The latest uncommitted end is preferred to the committed one. With a reference of 4.0,
        // audio starting at 4.5 resets the text accumulator and audio starting at 4.0 does not;
        // both end times are kept for the checks below.
        const auto reference = acc.last_final_end_secs ? acc.last_final_end_secs : acc.committed_end_secs;
        if (reference && r.audio_start_secs && *r.audio_start_secs > *reference + kEndSlack) acc.accumulator.reset();
    }
    std::vector<std::string> raw;
    // The final's text is fed, and every complete sentence taken out.
    const std::string_view trimmed = text::trim(r.text);
    if (!trimmed.empty()) {
        const auto& flushed = acc.accumulator.late_flush_text();
        // A repeat has the same text as the late flush and does not end later than the latest
        // final. It is still fed below, but it must not cancel a wait that is already running.
        const bool repeat = flushed && *flushed == trimmed &&
                            (!end || !acc.last_final_end_secs || *end <= *acc.last_final_end_secs + kEndSlack);
        // New text ends the wait of the earlier boundary; only another end-of-speech mark in
        // collect_speak_policy_sentences starts one again.
        if (!repeat) acc.pending_since.reset();
        // The end only moves forward: with 5.0 stored, a late final ending at 4.6 leaves 5.0, and
        // older_than_latest then keeps its speech-final flag from draining newer text.
        if (end) acc.last_final_end_secs = acc.last_final_end_secs ? std::max(*acc.last_final_end_secs, *end) : *end;
        if (auto s = acc.accumulator.feed(trimmed)) raw.push_back(std::move(*s));
        while (auto s = acc.accumulator.try_emit_next()) raw.push_back(std::move(*s));
    }
    // Speech-final drains, unless the final is older than the latest.
    if (r.speech_final && !older_than_latest(acc, end)) {
        for (auto& s : drain_speak_accumulator(acc)) raw.push_back(std::move(s));
    }
    // Sentences out and nothing pending: what was heard so far is committed.
    if (!raw.empty() && !acc.has_pending_text() && acc.last_final_end_secs) {
        // Reached when a final completed its sentence without a drain; after a drain
        // last_final_end_secs is already empty. Committing here makes a resend of that final
        // stale.
        acc.committed_end_secs = acc.last_final_end_secs;
        acc.last_final_end_secs.reset();
    }
    std::vector<std::string> out;
    for (const auto& s : raw) push_trimmed(out, s);
    return out;
}

// Puts off the drain at an end-of-speech mark while the user is still making sound. Without the
// policy, without such a mark, or in quiet, it is the plain collection.
std::vector<std::string> collect_speak_policy_sentences(bool policy, SpeakAccumulator& acc, const AsrResult& r,
                                                        const SpeakAudioActivityState& activity, bool interim_active,
                                                        SpeakInstant now) {
    if (!policy || (!r.speech_final && !r.utterance_end_secs)) return collect_speak_final_sentences(acc, r);
    // An open interim is enough by itself; otherwise both the last frame and the last voice must
    // be recent.
    const bool talking = interim_active || (activity.last_frame_at && activity.last_voice_at &&
                                            speak_instant_fresh(activity.last_frame_at, now) &&
                                            speak_instant_fresh(activity.last_voice_at, now));
    if (!talking) return collect_speak_final_sentences(acc, r);
    if (r.utterance_end_secs) {
        // The first mark sets the clock and later marks leave it alone, so repeated marks cannot
        // prolong the wait.
        if (utterance_end_completes(acc, r) && !acc.pending_since) acc.pending_since = now;
        return {};
    }
    // Clearing the flag on a copy lets complete sentences out as usual but leaves the unfinished
    // rest in the accumulator.
    AsrResult partial = r;
    partial.speech_final = false;
    auto sentences = collect_speak_final_sentences(acc, partial);
    const auto end = known(speak_result_end_secs(r));
    // Checked after feeding, when the latest end already includes this final, so only a final that
    // arrived out of order fails to start a wait.
    if (!older_than_latest(acc, end) && acc.has_pending_text() && !acc.pending_since) acc.pending_since = now;
    return sentences;
}

// Nothing is flushed in the first second. From 1 s on, 16000 silent samples suffice; from 2 s on,
// 32000 observed samples suffice even without silence. Waiting 1.5 s with 8000 silent samples
// gives false, and at 2 s with 40000 observed it gives true. Both ways need a fresh frame, so a
// microphone that stops delivering does not cause a flush.
bool should_flush_speak_boundary_wait(const SpeakAccumulator& acc, const SpeakAudioActivityState& activity,
                                      bool interim_active, SpeakInstant now) {
    if (interim_active || !acc.has_pending_text() || !acc.pending_since) return false;
    const auto waited = now - *acc.pending_since;
    if (waited < 1s) return false;
    const bool frames_fresh = speak_instant_fresh(activity.last_frame_at, now);
    if (activity.silent_samples >= kOneSecond && frames_fresh) return true;
    if (waited < 2s) return false;
    return activity.observed_samples >= kTwoSeconds && frames_fresh;
}

// ---------------------------------------------------------------------------
// the task

namespace {

// Holds the state of one run: the accumulator, the last interim and the review hold. Its
// coroutines run one after another, so only the voice activity needs a lock.
class SpeakSentenceTask {
public:
    explicit SpeakSentenceTask(SpeakSentenceInputs& in)
        : in_(in), ctx_{in.outlets,      in.llm,
                        in.speak_tx,     text::realtime::build_system_prompt_for_pipeline_with_context(in.context_pack),
                        in.source_lang,  in.target_lang,
                        in.context_pack, in.speech_experiment} {}

    runtime::Task<void> run() {
        console::out("[realtime:Speak] translate_task started, {}→{}", in_.source_lang, in_.target_lang);
        acc_.reset();
        last_result_at_ = now();
        // The tick runs on the steady clock; the conditions read the task's.
        auto next_tick = std::chrono::steady_clock::now();
        for (;;) {
            // Checked first in each round: once nobody takes sentences, held text is dropped
            // without being translated.
            if (in_.speak_tx.receiver_closed()) co_return;
            // Waiting results are worked off before a tick may run, so silence is not judged while
            // newer text is still queued.
            if (auto r = in_.results.try_receive()) {
                co_await on_result(std::move(*r));
                continue;
            }
            if (in_.results.is_drained()) {
                co_await flush_to_tts("close", acc_, ctx_);
                console::out("[realtime:Speak] translate_task stopped");
                co_return;
            }
            if (std::chrono::steady_clock::now() >= next_tick) {
                co_await on_tick();
                // Counted from the end of the tick, so a slow flush is not followed by a burst of
                // overdue ticks.
                next_tick = std::chrono::steady_clock::now() + in_.timing.tick;
                continue;
            }
            // Raced as plain operations: the one that loses ends with an
            // error code, so a tick or a result costs no unwinding.
            boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, in_.timing.tick);
            // Either wake-up only restarts the loop, which checks everything again; the timer also
            // bounds how long a closed sentence receiver goes unnoticed.
            co_await runtime::race(in_.results.async_wait_ready(boost::asio::deferred),
                                   tick.async_wait(boost::asio::deferred));
        }
    }

private:
    SpeakInstant now() const { return in_.timing.now ? in_.timing.now() : std::chrono::steady_clock::now(); }

    void emit_text(SpeakTextKind kind, std::string_view original) {
        in_.outlets.emit(SpeakTextEvent{kind, std::string(original), in_.source_lang, in_.target_lang});
    }

    runtime::Task<void> on_result(AsrResult r) {
        if (r.delivery) r.delivery->record("dequeued", std::chrono::steady_clock::now(), r.trace);
        if (review_hold_) co_return;
        // Interims count too, so confirmed silence needs a full second without a result of any
        // kind.
        last_result_at_ = now();
        // Done before interims and finals part ways, so the shown text and the accumulated text
        // use the same terms.
        std::string normalized = text::normalize_asr_text_with_context_pack(r.text, in_.source_lang, in_.context_pack);
        if (normalized != r.text) {
            console::out("[realtime:Speak] ASR context term normalized: {:?} -> {:?}", r.text, normalized);
            r.text = std::move(normalized);
        }
        if (!r.is_final && !r.speech_final && !r.utterance_end_secs) {
            // An empty interim is still emitted but does not mark speech as active or replace the
            // interim kept for review.
            if (!text::trim(r.text).empty()) {
                interim_active_ = true;
                last_interim_ = r;
            }
            emit_text(SpeakTextKind::Interim, r.text);
            co_return;
        }
        co_await on_final(std::move(r));
    }

    // The end of a final for the review decision.
    static std::optional<double> review_end(const AsrResult& r) {
        // Unlike speak_result_end_secs this prefers the utterance end mark and does not look at
        // word times.
        if (r.utterance_end_secs) return r.utterance_end_secs;
        if (r.audio_start_secs && r.audio_duration_secs) return *r.audio_start_secs + *r.audio_duration_secs;
        return std::nullopt;
    }

    runtime::Task<void> on_final(AsrResult r) {
        console::out("[realtime:Speak] translate_task final: confidence={:.2f}, text_len={}", r.confidence,
                     r.text.size());
        // An end mark without text can follow an interim that no final confirmed. If the interim
        // ends at 2.8 and the mark at 3.0, the interim is covered and goes to review instead of
        // translation; an interim ending at 3.4, or an unknown end, takes the normal path.
        if (last_interim_ && text::trim(r.text).empty() && (r.utterance_end_secs || r.speech_final)) {
            const auto interim_end = speak_result_end_secs(*last_interim_);
            const auto final_end = review_end(r);
            if (finite(interim_end) && finite(final_end) && *interim_end <= *final_end + kEndSlack) {
                AsrResult interim = std::move(*last_interim_);
                last_interim_.reset();
                // The unfinished text must be read before acc_ is reset below. Trimming removes
                // the joining newline when either side is empty.
                const std::string review(text::trim(acc_.pending_text() + "\n" + interim.text));
                emit_text(SpeakTextKind::Review, review);
                review_hold_ = true;
                acc_.reset();
                co_return;
            }
        }
        // Final text replaces the interim. An empty mark leaves interim_active_ as it was, so the
        // policy below still sees the user as talking.
        if (!r.text.empty()) {
            last_interim_.reset();
            interim_active_ = false;
            acc_.pending_trace = r.trace;
        }
        std::vector<std::string> sentences;
        {
            // The state is read by reference, so the lock covers the whole decision; the
            // translation is awaited after release, as a suspended holder would block the writer.
            std::lock_guard lock(in_.activity->mu);
            sentences = collect_speak_policy_sentences(true, acc_, r, in_.activity->state, interim_active_, now());
        }
        if (r.utterance_end_secs) {
            if (acc_.pending_trace) acc_.pending_trace->mark("asr_utterance_end_received");
            console::out("[realtime:Speak] utterance_end end_secs={:.3f} committed_sentences={}", *r.utterance_end_secs,
                         sentences.size());
        }
        if (sentences.empty()) co_return;
        if (sentences.size() == 1)
            console::out("[realtime:Speak] translate_task sentence ready: {:?}", sentences.front());
        else
            console::out("[realtime:Speak] translate_task batch {} sentences ready", sentences.size());
        co_await translate_and_queue_sentences(ctx_, std::move(sentences), acc_.pending_trace);
    }

    runtime::Task<void> on_tick() {
        if (review_hold_) co_return;
        const auto t = now();
        bool confirmed = false;
        bool boundary = false;
        {
            std::lock_guard lock(in_.activity->mu);
            const auto& a = in_.activity->state;
            // Needs no end-of-speech mark: text held by a plain final also gets out after a second
            // without results and a second of silence.
            confirmed = !interim_active_ && acc_.has_pending_text() && t - last_result_at_ >= std::chrono::seconds(1) &&
                        a.silent_samples >= kOneSecond && speak_instant_fresh(a.last_frame_at, t);
            boundary = should_flush_speak_boundary_wait(acc_, a, interim_active_, t);
        }
        if (!confirmed && !boundary) co_return;
        // If both conditions hold, confirmed silence names the reason; the flush itself is the
        // same.
        const char* reason = confirmed ? "confirmed_silence" : "boundary_hold_timeout";
        if (acc_.pending_trace)
            acc_.pending_trace->mark(confirmed ? "asr_confirmed_silence" : "asr_boundary_hold_timeout");
        co_await flush_to_tts(reason, acc_, ctx_);
    }

    // Refers to the inputs in the frame of translate_task_speak, which therefore has to outlive
    // this object.
    SpeakSentenceInputs& in_;
    SpeakBatchContext ctx_;
    SpeakAccumulator acc_;
    bool interim_active_ = false;
    std::optional<AsrResult> last_interim_;
    // Not cleared once set: later results are dropped and ticks do nothing, and the flush at close
    // finds the accumulator already reset.
    bool review_hold_ = false;
    SpeakInstant last_result_at_{};
};

runtime::Task<void> sentence_loop(SpeakSentenceInputs& in) {
    SpeakSentenceTask task(in);
    co_await task.run();
}

}  // namespace

runtime::Task<void> translate_task_speak(SpeakSentenceInputs in) {
    if (in.stop.borrow()) co_return;
    // The stop signal is watched through its own receiver, while the loop works on `in` by
    // reference; both stay in this frame until the first of them ends.
    auto stop = in.stop;
    co_await runtime::first_of(stop.changed(), sentence_loop(in));
}

}  // namespace parlanto::realtime
