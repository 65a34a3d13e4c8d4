#pragma once
// The listen direction's launch: after the shared capture start, the listen
// forwarder, the recognition task and the capture-failure watch; with
// processing, the listen translation stage reads the recognition results.
#include "realtime/core/pipeline.h"
#include "realtime/listen/caption_task.h"
#include "realtime/listen/listen_stage.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::realtime {

// Launches a listen pipeline (`args.role` Listen; `args.start_direction` is
// set here). `translation` starts the stage after recognition.
runtime::Task<Result<RealtimePipeline>> launch_listen_pipeline(
    LaunchArgs args, ListenTranslationStarter translation = start_listen_translation_stage);

}  // namespace parlanto::realtime
