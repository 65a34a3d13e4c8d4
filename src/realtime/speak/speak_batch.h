#pragma once
// Speak batch translation and the synthesis queue. Each group of finished
// sentences is translated (one call per sentence on the service route, one
// call for the batch otherwise), shown as "speak-transcript-segment" (mode
// "live"), written to the transcript and queued for synthesis, each sentence
// with its own latency trace. The bounded sentence queue is the speak
// pipeline's back-pressure: a full queue holds the translation of further
// sentences.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/latency.h"
#include "infra/llm.h"
#include "realtime/core/outlets.h"
#include "realtime/speak/speech_experiment.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::realtime {

// A speech-experiment item's request for the speech service, with the
// time-out the experiment carries to the synthesis side.
struct SpeechTranslationItem {
    infra::LlmTranslationRequest request;
    std::uint64_t timeout_ms = 0;
};

// One sentence to speak.
struct TracedSpeakText {
    std::string text;
    diagnostics::latency::LatencyTrace trace;
    std::optional<SpeechTranslationItem> translation_request;
};

using SpeakTextSender = runtime::Sender<TracedSpeakText>;
using SpeakTextReceiver = runtime::Receiver<TracedSpeakText>;

// What every translation of one speak batch shares.
struct SpeakBatchContext {
    PipelineOutlets outlets;
    std::shared_ptr<infra::LLMProvider> llm;
    SpeakTextSender speak_tx;
    std::string system_prompt;
    std::string source_lang;
    std::string target_lang;
    std::optional<std::string> context_pack;
    // The speech experiment's switch as the launch found it registered.
    std::shared_ptr<SpeechExperiment> speech_experiment{};
};

// n sentence traces cut from a copy of `base`, or from an unanchored
// "speak_flush" trace when there is none.
std::vector<diagnostics::latency::LatencyTrace> speak_sentence_traces(
    std::size_t n, const std::optional<diagnostics::latency::LatencyTrace>& base);

// Waits for room and queues the item; hands the item back when the queue
// is closed.
runtime::Task<std::optional<TracedSpeakText>> enqueue_speak_text(TracedSpeakText item, const SpeakTextSender& tx);

// Translates, shows and queues the sentences; the first failing chunk's
// error text ends the batch. A closed queue ends it quietly.
runtime::Task<Status> translate_speak_batch(const SpeakBatchContext& ctx, std::vector<std::string> sentences,
                                            std::vector<diagnostics::latency::LatencyTrace> traces);

// Takes the sentences for the speech experiment when it is switched on;
// false otherwise (always in this build: the switch cannot be turned on).
runtime::Task<bool> queue_speech_experiment(const SpeakBatchContext& ctx, const std::vector<std::string>& sentences,
                                            const std::vector<diagnostics::latency::LatencyTrace>& traces);

// "[realtime:Speak] LLM error: {}" and "realtime-error" (stage "llm").
void report_speak_translation_error(const EventSink& events, const Error& error);

// The common tail of a flush and of a final that completes sentences:
// traces, the experiment's offer, then the batch.
runtime::Task<void> translate_and_queue_sentences(const SpeakBatchContext& ctx, std::vector<std::string> sentences,
                                                  const std::optional<diagnostics::latency::LatencyTrace>& base);

}  // namespace parlanto::realtime
