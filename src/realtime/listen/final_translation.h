#pragma once
// The hand-over of complete listen sentences to their final translation.
//
// enqueue_listen_final_translation commits the sentences to the reading
// captions, announces them ("realtime-segment-pending") and queues one job.
// One worker per listen pipeline drains the queue, drops jobs whose
// processing session ended, publishes captions without a request when the
// meeting already speaks the target language, and translates the rest: one
// request per sentence on the service route, one request for the whole
// backlog otherwise. Each translated caption goes out through
// emit_listen_caption; a failed request fails the captions still open.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/latency.h"
#include "infra/llm.h"
#include "realtime/core/outlets.h"
#include "realtime/core/pipeline.h"
#include "realtime/core/processing_gate.h"
#include "realtime/listen/provisional.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "text/reading_captions.h"

namespace parlanto::realtime {

using diagnostics::latency::LatencyTrace;

struct ListenFinalTranslationJob {
    std::vector<text::Caption> captions;
    std::vector<std::string> sentences;  // the captions' original texts
    std::vector<std::string> detected_languages;
    std::vector<LatencyTrace> traces;  // one per sentence
    EmitGate gate;
};

// Copies share the reading captions, the queue and the notification.
class ListenFinalTranslationDispatcher {
public:
    // Empty reading captions, an empty queue, no stored notification.
    static ListenFinalTranslationDispatcher create();

    // Appends a job; answers the queue length after it.
    std::size_t push(ListenFinalTranslationJob job) const;
    // Every queued job in arrival order; the queue is left empty.
    std::vector<ListenFinalTranslationJob> drain_pending() const;
    // Wake-one; a notification nobody waits for is kept for the next wait.
    void notify() const;
    // Waits for a notification (taken by take_notification()).
    runtime::Task<void> notified() const;
    // notified() as an asynchronous operation (for runtime::race).
    template <class Token>
    auto async_notified(Token&& token) const {
        return notify_.async_wait_ready(std::forward<Token>(token));
    }
    void take_notification() const;

    std::shared_ptr<SharedReadingCaptions> reading_captions;

private:
    struct Queue {
        std::mutex mu;
        std::vector<ListenFinalTranslationJob> pending;
    };
    std::shared_ptr<Queue> queue_;
    runtime::Channel<char> notify_{1};
};

// Commits `sentences`, emits one "realtime-segment-pending" per committed
// caption while the gate is open, and queues the job. Waits for nothing.
void enqueue_listen_final_translation(std::vector<std::string> sentences, const PipelineOutlets& outlets,
                                      const ListenFinalTranslationDispatcher& dispatcher, std::string_view open_text,
                                      EmitGate gate, std::optional<std::vector<std::string>> detected_languages,
                                      const std::optional<LatencyTrace>& anchor_trace);

struct FinalTranslationContext {
    PipelineOutlets outlets;
    PipelineRole role = PipelineRole::Listen;
    std::shared_ptr<infra::LLMProvider> llm;
    SharedTargetLang target_lang;
    std::string source_lang;
    SharedContextPack context_pack;
    SharedTranslationStats stats;
    // The pipeline's own reading captions, which a published or failed
    // caption leaves.
    std::shared_ptr<SharedReadingCaptions> reading_captions;
};

// One processing run over `jobs`.
runtime::Task<void> process_listen_translation_jobs(std::vector<ListenFinalTranslationJob> jobs,
                                                    FinalTranslationContext ctx);

// Runs until the stop signal changes (or its sender goes away), then
// processes what is still queued once more and ends.
runtime::Task<void> listen_final_translation_worker(FinalTranslationContext ctx,
                                                    ListenFinalTranslationDispatcher dispatcher,
                                                    runtime::WatchReceiver<bool> stop);

// The text a failed batch entry reports when the answer had no line for it.
inline constexpr std::string_view kMissingBatchTranslationText = "translation missing from batch answer";

}  // namespace parlanto::realtime
