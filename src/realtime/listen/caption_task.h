#pragma once
// The listen pipeline's caption task: the only reader of the recognition
// results. It turns interim and final results into growing caption drafts
// ("realtime-caption-drafts"), provisional translations (provisional.h),
// spoken-language candidates and complete sentences for the final
// translation worker (final_translation.h). A final that is not speech-final
// waits for the pending timer: it fires after 3 s of quiet when the forwarder
// hears no speech, and after 10 s in any case.
//
// install_listen_translation() plugs the stage into the pipeline launch.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/latency.h"
#include "infra/asr/asr.h"
#include "infra/llm.h"
#include "realtime/core/outlets.h"
#include "realtime/listen/final_translation.h"
#include "realtime/core/frame_forwarding.h"
#include "realtime/core/pipeline.h"
#include "realtime/core/processing_gate.h"
#include "realtime/listen/listen_stage.h"
#include "realtime/listen/provisional.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "text/accumulator.h"

namespace parlanto::realtime {

// The pending timer's tick (also the idle threshold) and the clock that
// measures idle time and provisional spacing. Tests shorten the tick and run
// the clock faster, so the thresholds keep their meaning.
struct TranslateTaskTiming {
    runtime::Clock::duration idle_tick = std::chrono::seconds(3);
    std::function<runtime::Clock::time_point()> now;  // empty: the steady clock
};

struct TranslateTaskInputs {
    PipelineOutlets outlets;
    PipelineRole role = PipelineRole::Listen;
    std::string source_lang;
    std::shared_ptr<infra::LLMProvider> llm;
    runtime::Receiver<infra::asr::AsrResult> results;
    std::optional<runtime::WatchReceiver<bool>> stop;  // the pipeline's stop signal
    SharedTargetLang target_lang;
    ListenProcessingGate gate;
    VadSpeech vad_speech;
    SharedContextPack context_pack;
    SharedTranslationStats stats;
    ListenFinalTranslationDispatcher dispatcher;
    TranslateTaskTiming timing;
};

// Runs until the stop signal changes or the result queue closes; hands over
// what is left unless the processing session already ended.
runtime::Task<void> translate_task(TranslateTaskInputs inputs);

// Whether `last_text` still has to be fed to the accumulator before a
// flush (it holds a skipped final or an interim the accumulator never saw).
bool last_text_not_fed(const text::CrossUtteranceAccumulator& accumulator, std::string_view last_text,
                       std::optional<double> last_text_reading);

// Hands every sentence still in the accumulator to the final translation
// and clears the caption drafts (reason "speech_final", "timeout", "stop" or
// "close").
void flush_acc(const EmitGate& gate, std::string_view reason,
               const std::optional<diagnostics::latency::LatencyTrace>& trace,
               text::CrossUtteranceAccumulator& accumulator, const PipelineOutlets& outlets,
               const ListenFinalTranslationDispatcher& dispatcher, PipelineRole role);

// The listen translation stage for a launch: dispatcher, stats, worker and
// caption task, each under the launch's panic guard (stage "llm").
ListenTranslationStage start_listen_translation(ListenTranslationInputs inputs, TranslateTaskTiming timing = {});

// The same with the caption task's own timing: the stage every listen
// launch starts unless it is given another.
ListenTranslationStage start_listen_translation_stage(ListenTranslationInputs inputs);

}  // namespace parlanto::realtime
