/*
 * Builds the listen side of a pipeline. launch_listen_pipeline sets the role and a start_direction
 * callback, then hands over to the shared launch. The callback connects the tasks through queues:
 * the forwarder feeds recognition, and recognition feeds the translation stage. The tasks share
 * the stop watch, the processing gate and the speech flag, and their handles are kept in the
 * pipeline's task list.
 */
#include "realtime/listen/listen_pipeline.h"

#include "realtime/core/recognition_task.h"
#include "realtime/listen/listen_forwarder.h"
#include "support/console.h"
#include "text/context_pack.h"

namespace parlanto::realtime {

namespace {

// Needs a current runtime, which it dereferences to spawn the tasks. No step here reports a
// failure, so the status returned is success.
Status start_listen_direction(RealtimePipeline& p, LaunchArgs& args, LaunchedCapture capture,
                              const ListenTranslationStarter& translation) {
    runtime::Runtime& rt = *runtime::Runtime::current();
    const PipelineOutlets& outlets = args.outlets;
    const PipelineRole role = args.role;
    const auto& queues = args.settings.queues;
    // Both queues are made even without processing, because the forwarder needs asr_tx in either
    // case.
    auto [results_tx, results_rx] = runtime::make_channel<infra::asr::AsrResult>(queues.recognition_results);
    auto [asr_tx, asr_rx] = runtime::make_channel<infra::asr::AsrAudioFrame>(queues.recognition_audio);
    p.processing_stop_tx.emplace(false);
    auto processing_rx = p.processing_stop_tx->subscribe();
    ListenProcessingGate gate(args.start_processing);
    p.processing_gate = gate;
    VadSpeech vad_speech = std::make_shared<std::atomic<bool>>(true);

    // Only the frames are moved out of capture here; its rate, channels and observation are still
    // read, and its failure member is moved later.
    p.tasks.push_back(
        rt.spawn_abortable(forward_task(ForwardSettings::from(args.settings), std::move(capture.frames),
                                        std::move(asr_tx), gate, vad_speech, capture.observation, p.stop_tx.subscribe(),
                                        capture.rate, capture.channels, kAsrRate, role),
                           "forward_task"));
    const SessionHandles handles{p.capture_stop, gate, p.stop_tx, *p.processing_stop_tx};
    if (args.start_processing) {
        // Passes the index the next push_back will fill, so nothing may be added to the list in
        // between. With only the forwarder in it, that index is 1.
        p.keep_recognition_task(p.tasks.size());
        p.tasks.push_back(
            rt.spawn_abortable(listen_asr_task(args.asr, args.source_lang, args.asr_keyterms, outlets, handles,
                                               std::move(asr_rx), std::move(results_tx), std::move(processing_rx)),
                               "listen_asr_task"));
        // Held in shared values so that running tasks can read a later change. Both must be set
        // before the inputs below take their copies of the pointers.
        p.target_lang = std::make_shared<SharedValue<std::string>>(args.target_lang);
        p.context_pack_prompt = std::make_shared<SharedValue<std::optional<std::string>>>(
            text::realtime::sanitize_context_pack_prompt(args.context_pack_prompt));
        // An empty std::function tests false, so a launch without a stage still runs recognition.
        if (translation) {
            ListenTranslationInputs inputs{
                outlets,   role,          args.source_lang,      args.llm, std::move(results_rx),
                p.stop_tx, p.target_lang, p.context_pack_prompt, gate,     vad_speech};
            ListenTranslationStage stage = translation(std::move(inputs));
            p.reading_captions = std::move(stage.reading_captions);
            // Appended after the recognition task, so the index recorded for that task stays
            // right.
            for (auto& t : stage.tasks) p.tasks.push_back(std::move(t));
        } else {
            console::error("[realtime:{}] no listen translation stage installed; recognition results are not read",
                           role_name(role));
        }
        p.processing_tasks_started = true;
    } else {
        console::out("[realtime:Listen] start_processing=false; ASR/LLM tasks not started");
        // The receivers kept for those tasks go here (asr_rx, processing_rx
        // and results_rx leave scope at the end of this function).
    }
    console::out("[realtime:Listen] Process Tap capture uses normal system playback; passthrough disabled");
    // A listen pipeline watches for capture failures after start.
    p.tasks.push_back(rt.spawn_abortable(
        listen_capture_failure_task(outlets, handles, std::move(capture.failure), p.stop_tx.subscribe()),
        "listen_capture_failure_task"));
    return {};
}

}  // namespace

runtime::Task<Result<RealtimePipeline>> launch_listen_pipeline(LaunchArgs args, ListenTranslationStarter translation) {
    args.role = PipelineRole::Listen;
    // The lambda owns the starter, since it is called later, from inside the launch. A
    // start_direction set by the caller is replaced.
    args.start_direction = [translation = std::move(translation)](RealtimePipeline& p, LaunchArgs& a,
                                                                  LaunchedCapture capture) {
        return start_listen_direction(p, a, std::move(capture), translation);
    };
    co_return co_await RealtimePipeline::launch(std::move(args));
}

}  // namespace parlanto::realtime
