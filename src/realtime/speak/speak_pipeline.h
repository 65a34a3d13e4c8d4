#pragma once
// The live speak direction: its start and stop commands, the speak stage the
// pipeline launch starts (forwarder, recognition, sentence and synthesis
// tasks), the speak forwarder and the recognition wrapper.
//
// The speak forwarder carries every microphone frame to recognition (it
// never skips silence), reports a voice level on every third frame and keeps
// `SpeakAudioActivity` for the sentence task's boundary wait. A start never
// runs beside another speak pipeline or a push-to-talk recording: the
// microphone has one owner.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "audio/capture.h"
#include "commands/person_texts.h"
#include "infra/asr/asr.h"
#include "realtime/core/outlets.h"
#include "realtime/core/forward_timing.h"
#include "realtime/core/frame_forwarding.h"
#include "realtime/core/pipeline_settings.h"
#include "realtime/core/voice_gate.h"
#include "realtime/core/pipeline.h"
#include "realtime/core/records.h"
#include "realtime/core/shell_outlets.h"
#include "realtime/speak/speech_experiment.h"
#include "realtime/speak/speak_sentences.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "support/result.h"

namespace parlanto::realtime {

inline const Error kSpeakAlreadyRunningText = commands::person_error("SPEAK_ALREADY_RUNNING");
inline const Error kSpeakVoiceRecordingText = commands::person_error("VOICE_RECORDING_IN_PROGRESS");
inline const Error kSpeakAsrKeyMissingText = commands::person_error("SPEAK_ASR_KEY_MISSING");
inline const Error kSpeakTtsMissingText = commands::person_error("SPEAK_TTS_MISSING");
inline constexpr std::chrono::milliseconds kSpeakStopDeadline{3500};

// ---- the speak stage ----

// What a speak launch hands to the speak stage after the capture is up: the
// forwarder, recognition, sentence and synthesis tasks, and the check that a
// synthesis client is present.
struct SpeakStageInputs {
    PipelineOutlets outlets;
    std::shared_ptr<infra::asr::ASRProvider> asr;
    std::shared_ptr<infra::LLMProvider> llm;
    std::shared_ptr<infra::tts::TTSProvider> tts;  // may be null
    audio::FrameReceiver frames;
    std::optional<audio::CaptureObservation> observation;  // always set by launch
    runtime::Watch<bool> stop_tx;
    audio::StopFlag capture_stop;
    std::uint32_t capture_rate = 0;
    std::uint16_t capture_channels = 0;
    std::string source_lang;
    std::string target_lang;
    std::optional<std::string> voice_gender;
    std::optional<std::string> voice_speed;
    std::optional<std::string> context_pack_prompt;  // unsanitised
    std::vector<std::string> asr_keyterms;
    std::optional<bool> monitor_speaker;
    PipelineSettings settings;
    std::shared_ptr<SpeechExperiment> speech_experiment{};  // may be null
};

struct SpeakStage {
    std::vector<runtime::TaskHandle> tasks;       // in spawn order
    std::optional<std::size_t> recognition_task;  // index into tasks: left to finish its close on drop
};

// Answers the stage or an error text (the launch then fails with it after
// setting `capture_stop`).
using SpeakStageStarter = std::function<Result<SpeakStage>(SpeakStageInputs)>;

// ---- the speak forwarder ----

enum class SpeakForwardOutcome { Empty, Sent, Dropped, Closed };

struct SpeakForwardStep {
    SpeakForwardOutcome outcome = SpeakForwardOutcome::Empty;
    std::optional<float> level;  // "speak-voice-level" to emit
    bool speech = false;
};

// The per-frame work of the speak forwarder with its counters; the task
// drives it. Owned by one task; `now` is the forwarding instant.
class SpeakForwarder {
public:
    SpeakForwarder(VoiceGateSettings settings, std::uint32_t capture_rate, std::uint32_t asr_rate,
                   std::string session_id, SharedSpeakAudioActivity activity);

    SpeakForwardStep process(const audio::CapturedFrame& frame, SpeakInstant now, const AsrAudioSender& out);

    // {"dropped_frames","sent_frames","session_id","stage":"asr_send"}.
    nlohmann::json asr_send_json() const;
    const CaptureForwardTiming& timing() const { return timing_; }
    std::uint64_t frame_count() const { return frame_count_; }
    std::uint64_t sent_frames() const { return sent_frames_; }
    std::uint64_t dropped_frames() const { return dropped_frames_; }
    std::uint64_t consecutive_drops() const { return consecutive_drops_; }
    bool in_speech() const { return gate_.in_speech(); }

private:
    std::uint32_t capture_rate_;
    std::uint32_t asr_rate_;
    std::string session_id_;
    SharedSpeakAudioActivity activity_;
    CaptureForwardTiming timing_;
    ResampleCarry carry_;
    VoiceGate gate_;
    std::uint64_t frame_count_ = 0;
    std::uint64_t sent_frames_ = 0;
    std::uint64_t dropped_frames_ = 0;
    std::uint64_t consecutive_drops_ = 0;
};

runtime::Task<void> speak_live_forward_task(VoiceGateSettings settings, runtime::WatchReceiver<bool> stop,
                                            EventSink events, audio::FrameReceiver frames, AsrAudioSender asr_tx,
                                            SharedSpeakAudioActivity activity, audio::CaptureObservation observation,
                                            std::uint32_t capture_rate, std::uint32_t asr_rate);

// The speak recognition task with its end report: "realtime-speak-interrupted"
// unless a stop was asked for.
runtime::Task<void> speak_asr_task(EventSink events, std::shared_ptr<infra::asr::ASRProvider> asr,
                                   std::string source_lang, std::vector<std::string> keyterms,
                                   infra::asr::AudioReceiver audio, infra::asr::ResultSender results,
                                   runtime::WatchReceiver<bool> stop);

// The speak stage of a launch (tasks in order: forwarder, recognition,
// sentence task, synthesis task).
Result<SpeakStage> start_speak_stage(SpeakStageInputs inputs);

// Launches a speak pipeline (`args.role` Speak; `args.start_direction` is set
// here): after the shared capture start, `stage` starts the speak tasks. A
// speak pipeline does not watch for capture failures after start.
runtime::Task<Result<RealtimePipeline>> launch_speak_pipeline(LaunchArgs args,
                                                              SpeakStageStarter stage = start_speak_stage);

// ---- the commands ----

runtime::Task<Status> start_speak_pipeline(RealtimeHost host, SpeakConfig config, PipelineSettings settings,
                                           SpeakStageStarter stage = start_speak_stage);
// The same from the config as sent (its reading errors answered as they are).
runtime::Task<Status> start_speak_pipeline(RealtimeHost host, nlohmann::json config, PipelineSettings settings,
                                           SpeakStageStarter stage = start_speak_stage);
// Stops the stored speak pipeline: its tasks get until `deadline` to end,
// then the rest are aborted. Emits "realtime-stopped" in every case.
runtime::Task<void> stop_speak_pipeline(RealtimeHost host, std::chrono::milliseconds deadline = kSpeakStopDeadline);

// `settings` is asked at each start.
void bind_speak_commands(commands::Dispatcher& dispatcher, PipelineSettingsSource settings);

}  // namespace parlanto::realtime
