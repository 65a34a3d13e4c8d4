#pragma once
// The recognition task of a pipeline and the listen failure path.
//
// asr_task runs one streaming recognition session over the pipeline's
// recognition-audio queue and reports how it ended. The listen direction runs
// it inside listen_asr_task, which ends the listen session whatever the
// reason; listen_capture_failure_task does the same for a failed capture.
// fail_listen_session tells the UI once per session, and only while the
// session is still the application's current listen session (the realtime
// record of the outlets).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture.h"
#include "infra/asr/asr.h"
#include "realtime/core/events.h"
#include "realtime/core/outlets.h"
#include "realtime/core/pipeline_role.h"
#include "realtime/core/processing_gate.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "support/result.h"

namespace parlanto::realtime {

using infra::asr::ASRProvider;

// Four handles of one listen pipeline, handed to its failure paths.
struct SessionHandles {
    audio::StopFlag capture_stop;
    ListenProcessingGate processing_gate;
    runtime::Watch<bool> stop_tx;
    runtime::Watch<bool> processing_stop_tx;
};

// One recognition session; nothing or the session's error text. For the
// speak role an error is also emitted as "realtime-error".
runtime::Task<Status> asr_task(std::shared_ptr<ASRProvider> provider, PipelineRole role, std::string language,
                               std::vector<std::string> keyterms, EventSink events, infra::asr::AudioReceiver audio,
                               infra::asr::ResultSender results, infra::asr::StopReceiver stop);

// The listen recognition task: asr_task, then the end of the listen session
// (stage "asr") with the error or panic text as message.
runtime::Task<void> listen_asr_task(std::shared_ptr<ASRProvider> provider, std::string language,
                                    std::vector<std::string> keyterms, PipelineOutlets outlets, SessionHandles handles,
                                    infra::asr::AudioReceiver audio, infra::asr::ResultSender results,
                                    infra::asr::StopReceiver processing_stop);

// Waits for the capture thread's failure report (then ends the session with
// stage "capture"), the report channel closing, or the stop signal.
runtime::Task<void> listen_capture_failure_task(PipelineOutlets outlets, SessionHandles handles,
                                                runtime::OneShotReceiver<Error> failure,
                                                runtime::WatchReceiver<bool> stop);

// Ends a failed listen session: gate invalidated, capture and processing
// stopped, and (once per session, current session only) "realtime-error"
// when there is a message, then "realtime-stopped".
void fail_listen_session(const PipelineOutlets& outlets, const SessionHandles& handles, std::string_view stage,
                         const std::optional<Error>& message);

}  // namespace parlanto::realtime
