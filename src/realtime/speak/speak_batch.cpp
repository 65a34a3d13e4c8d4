/*
 * Takes the sentences of live speech to the queue that feeds speech output. Each sentence gets its
 * own latency trace. If the speech experiment is enabled, the source sentences are queued with a
 * translation request attached; otherwise they are translated first, emitted as segments and then
 * queued. Both ways go through enqueue_speak_text, which gives the item back when the queue is
 * closed, and both then stop quietly. Translation errors are logged and sent as an event, not
 * returned to the caller.
 */
#include "realtime/speak/speak_batch.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "realtime/core/realtime_error.h"
#include "realtime/speak/speak_segment.h"
#include "realtime/speak/speech_experiment.h"
#include "support/console.h"
#include "text/constrained_translate.h"
#include "text/unicode.h"

namespace parlanto::realtime {

namespace latency = diagnostics::latency;
using latency::LatencyTrace;

std::vector<LatencyTrace> speak_sentence_traces(std::size_t n, const std::optional<LatencyTrace>& base) {
    // All sentences of one call share this anchor, so their timings refer to the same start.
    // Without a base an unanchored trace takes its place.
    const LatencyTrace anchor = base ? *base : LatencyTrace::unanchored("speak_flush");
    std::vector<LatencyTrace> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(LatencyTrace::sentence(anchor));
    return out;
}

namespace {

// The sentence queue has one producer: room seen here stays free until the
// item is in, so "tts_queued" precedes the hand-over. Only a full queue makes
// this wait, and then the mark follows the hand-over.
// What the "tts_enqueue" measurement sees: success once the item is queued.
struct PutOutcome {
    std::optional<TracedSpeakText> back;  // the item, when the queue is closed
    bool has_value() const { return !back; }
};

runtime::Task<PutOutcome> put_item(TracedSpeakText item, const SpeakTextSender& tx) {
    if (tx.receiver_closed() || tx.is_closed()) co_return PutOutcome{std::move(item)};
    if (tx.size() < tx.capacity()) {
        // Copied because the item, with its own trace, may be moved into the queue before the
        // trace is used for the last time.
        const LatencyTrace trace = item.trace;
        trace.mark("tts_queued");
        const auto sent = tx.try_send(std::move(item));  // a refused item is left as it was
        if (sent == runtime::SendResult::Ok) co_return PutOutcome{};
        // Any other refusal, such as a full queue, falls through to the waiting send below with
        // the item still intact.
        if (sent == runtime::SendResult::Closed) co_return PutOutcome{std::move(item)};
    }
    // The waiting send consumes the item and reports a closed queue only afterwards, so a copy is
    // kept to give back.
    TracedSpeakText kept = item;
    const LatencyTrace trace = item.trace;
    if (co_await tx.send(std::move(item)) == runtime::SendResult::Closed) co_return PutOutcome{std::move(kept)};
    trace.mark("tts_queued");
    co_return PutOutcome{};
}

}  // namespace

runtime::Task<std::optional<TracedSpeakText>> enqueue_speak_text(TracedSpeakText item, const SpeakTextSender& tx) {
    const std::size_t bound = tx.capacity();
    const std::size_t used = tx.size();
    // The comparison guards the unsigned subtraction: with a bound of 8 and 3 used it reports 5
    // free, and if the count ever exceeded the bound it reports 0 instead of wrapping round.
    item.trace.queue_state("tts_enqueue_requested", used < bound ? bound - used : 0, bound);
    const LatencyTrace trace = item.trace;
    auto outcome = co_await latency::measure(latency::TaskTraces(trace), "tts_enqueue", put_item(std::move(item), tx));
    // Empty means the item was queued; otherwise it holds the item that a closed queue refused.
    co_return std::move(outcome.back);
}

// `ctx` is a reference and is used after every wait, so the caller must keep it alive until the
// task has ended.
runtime::Task<Status> translate_speak_batch(const SpeakBatchContext& ctx, std::vector<std::string> sentences,
                                            std::vector<LatencyTrace> traces) {
    const std::size_t n = sentences.size();
    // A remote model gets one sentence per call, so the first can be spoken before the second is
    // translated; otherwise all go in one call. Five sentences make five calls remotely and one
    // call locally.
    const std::size_t chunk = (ctx.llm->routes_translation_remotely() || n < 2) ? 1 : n;
    for (std::size_t begin = 0; begin < n; begin += chunk) {
        const std::size_t end = std::min(n, begin + chunk);
        std::vector<std::string> part(sentences.begin() + begin, sentences.begin() + end);
        std::vector<LatencyTrace> part_traces;
        for (std::size_t i = begin; i < end && i < traces.size(); ++i) part_traces.push_back(traces[i]);
        text::TranslationSetup setup{ctx.llm,
                                     ctx.system_prompt,
                                     ctx.source_lang,
                                     ctx.target_lang,
                                     ctx.context_pack,
                                     infra::LlmRole::Speak,
                                     infra::TranslationKind::SpeakSend};
        latency::TaskTraces chunk_traces(part_traces);
        auto translated = co_await latency::measure(
            chunk_traces, "llm_batch", text::batch_translate_inner_for_remote(std::move(setup), part, chunk_traces));
        // Ends the batch at the first failed chunk. Sentences of earlier chunks are already queued
        // and stay there.
        if (!translated) co_return err(std::move(translated.error()));
        // Bounded by the chunk as well as by the answer, so surplus translations are ignored and
        // never paired with a sentence of the next chunk.
        for (std::size_t i = 0; i < translated->size() && begin + i < end; ++i) {
            const std::string trimmed(text::trim((*translated)[i]));
            if (trimmed.empty()) continue;
            // Turns the position in the chunk into one in the whole batch: with begin 2 and i 0
            // this is sentence 2.
            const std::size_t at = begin + i;
            emit_speak_segment(ctx.outlets, sentences[at], trimmed, "live", ctx.source_lang, ctx.target_lang);
            const LatencyTrace trace = at < traces.size() ? traces[at] : LatencyTrace::unanchored("speak_flush");
            TracedSpeakText item{trimmed, trace, std::nullopt};
            // A closed queue ends the batch as a success, so the caller reports no translation
            // error for it.
            if (auto back = co_await enqueue_speak_text(std::move(item), ctx.speak_tx)) co_return Status{};
        }
    }
    co_return Status{};
}

// True means that the sentences were taken over here and must not be translated again by the
// caller.
runtime::Task<bool> queue_speech_experiment(const SpeakBatchContext& ctx, const std::vector<std::string>& sentences,
                                            const std::vector<LatencyTrace>& traces) {
    const auto& experiment = ctx.speech_experiment;
    if (!experiment || !experiment->enabled.load(std::memory_order_acquire)) co_return false;
    const std::size_t n = std::min(sentences.size(), traces.size());
    for (std::size_t i = 0; i < n; ++i) {
        traces[i].mark("speech_experiment_queued");
        infra::LlmTranslationRequest request;
        request.role = infra::LlmRole::Speak;
        request.kind = infra::TranslationKind::SpeakSend;
        request.source_language = ctx.source_lang;
        request.target_language = ctx.target_lang;
        request.input_text = sentences[i];
        request.context_pack_prompt = ctx.context_pack;
        // Carries the source sentence with an unsent request. Nothing is translated and no segment
        // is emitted at this point.
        TracedSpeakText item{sentences[i], traces[i],
                             SpeechTranslationItem{std::move(request), experiment->timeout_ms}};
        // Leaving the loop still answers true, so a closed queue does not send the caller on to
        // the normal translation.
        if (auto back = co_await enqueue_speak_text(std::move(item), ctx.speak_tx)) break;
    }
    co_return true;
}

void report_speak_translation_error(const EventSink& events, const Error& error) {
    console::error("[realtime:Speak] LLM error: {}", error);
    emit_realtime_error(events, "speak", "llm", error);
}

runtime::Task<void> translate_and_queue_sentences(const SpeakBatchContext& ctx, std::vector<std::string> sentences,
                                                  const std::optional<LatencyTrace>& base) {
    // The traces are made before the sentences are moved below. The experiment sees both only by
    // const reference, so they are intact if it declines.
    auto traces = speak_sentence_traces(sentences.size(), base);
    if (co_await queue_speech_experiment(ctx, sentences, traces)) co_return;
    auto done = co_await translate_speak_batch(ctx, std::move(sentences), std::move(traces));
    if (!done) report_speak_translation_error(ctx.outlets.events, done.error());
}

}  // namespace parlanto::realtime
