#pragma once
// The listen translation stage: what a listen launch hands to it once
// processing starts (the final-translation dispatcher and worker and the
// caption task), and what it hands back.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/asr/asr.h"
#include "infra/llm.h"
#include "realtime/core/outlets.h"
#include "realtime/core/frame_forwarding.h"
#include "realtime/core/pipeline.h"
#include "realtime/core/pipeline_role.h"
#include "realtime/core/processing_gate.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace parlanto::realtime {

struct ListenTranslationInputs {
    PipelineOutlets outlets;
    PipelineRole role = PipelineRole::Listen;
    std::string source_lang;
    std::shared_ptr<infra::LLMProvider> llm;
    runtime::Receiver<infra::asr::AsrResult> results;
    runtime::Watch<bool> stop_tx;  // subscribe for the stop signal
    SharedTargetLang target_lang;
    SharedContextPack context_pack_prompt;
    ListenProcessingGate gate;
    VadSpeech vad_speech;
};

struct ListenTranslationStage {
    std::shared_ptr<SharedReadingCaptions> reading_captions;
    std::vector<runtime::TaskHandle> tasks;  // in spawn order: worker, caption task
};

using ListenTranslationStarter = std::function<ListenTranslationStage(ListenTranslationInputs)>;

}  // namespace parlanto::realtime
