#pragma once
// Push-to-talk recording: the start command, the session's four workers and
// the one stop routine, and the two cancel commands with their request-id
// sets.
//
// A recording is one SpeakVoiceSession: a capture thread holding the
// microphone (it polls the capture-stop flag every 50 ms), a forwarder that
// brings every captured frame to 16 kHz mono for recognition (no voice gate:
// silence is sent too), the speak recognition task and a collector keeping
// every non-blank result. The session lives in the push-to-talk slot of
// RealtimeState; finish and cancel take it out under the state lock and end
// it outside the lock with stop_speak_voice_session, the only way a session
// ends.
//
// The UI names a message by its request id. A cancel leaves the id in a
// cancelled set; start, finish and send look for it at fixed checkpoints and
// give up with kSpeakVoiceCancelledText when they find it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "commands/person_texts.h"
#include "infra/asr/asr.h"
#include "realtime/core/shell_outlets.h"
#include "realtime/core/frame_forwarding.h"
#include "realtime/core/pipeline_settings.h"
#include "realtime/core/voice_gate.h"
#include "realtime/core/realtime_state.h"
#include "realtime/core/push_to_talk_session.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::realtime {

inline const Error kSpeakVoiceCancelledText = commands::person_error("VOICE_ACTION_CANCELLED");
inline const Error kSpeakPipelineRunningText = commands::person_error("LIVE_SPEAK_RUNNING");
inline const Error kSpeakVoiceRecordingText = commands::person_error("VOICE_RECORDING_ALREADY_ACTIVE");
inline const Error kSpeakAsrKeyMissingText = commands::person_error("SPEAK_ASR_KEY_MISSING");

// The argument "config" of start_speak_voice_capture: an object (unknown keys
// ignored) or an array of three to seven values in this order.
struct SpeakVoiceCaptureConfig {
    std::optional<std::uint64_t> request_id;
    std::string source_lang;
    std::string target_lang;
    std::optional<std::string> capture_device;
    std::optional<std::string> send_mode;
    std::optional<std::string> context_pack_prompt;
    std::vector<std::string> asr_keyterms;
};

// The optional argument "config" of finish and both cancels: an object or
// [request_id, transcribe_only]; a null "transcribe_only" is refused.
struct SpeakVoiceRequestConfig {
    std::optional<std::uint64_t> request_id;
    bool transcribe_only = false;
};

Result<SpeakVoiceCaptureConfig> parse_speak_voice_capture_config(const nlohmann::json& v);
// (An absent or null request config is no config: the dispatcher leaves it out.)
Result<SpeakVoiceRequestConfig> parse_speak_voice_request_config(const nlohmann::json& v);

// "Some(7)" or "None".
std::string debug_request_id(const std::optional<std::uint64_t>& id);

// ---- the recording ----

// The start command: null once the session is stored, or the failure text.
runtime::Task<Status> start_speak_voice_capture(RealtimeHost host, SpeakVoiceCaptureConfig config,
                                                PipelineSettings settings);
// The same from the config as sent (its reading errors answered as they are).
runtime::Task<Status> start_speak_voice_capture(RealtimeHost host, nlohmann::json config, PipelineSettings settings);

// Ends every worker of the session and answers the collected results. Each
// task gets 2 s when finishing, 150 ms otherwise, before it is aborted.
runtime::Task<std::vector<infra::asr::AsrResult>> stop_speak_voice_session(SpeakVoiceSession session, bool finishing);

// The forwarder of a recording: every non-empty 16 kHz block goes to
// recognition without waiting; "speak-voice-level" on every third frame.
runtime::Task<void> speak_voice_forward_task(audio::FrameReceiver frames, AsrAudioSender asr_tx,
                                             runtime::WatchReceiver<bool> stop, EventSink events,
                                             audio::CaptureObservation observation, std::uint32_t capture_rate,
                                             std::uint32_t asr_rate);

// ---- cancellation ----

// Call with the state locked.
void clear_speak_voice_capture_cancelled(RealtimeState& state, const std::optional<std::uint64_t>& request_id);
bool is_speak_voice_send_cancelled(const RealtimeState& state, const std::optional<std::uint64_t>& request_id);
void clear_speak_voice_send_cancelled(RealtimeState& state, const std::optional<std::uint64_t>& request_id);

// The two cancel commands; both answer null.
runtime::Task<Status> cancel_speak_voice_capture(RealtimeHost host, std::optional<SpeakVoiceRequestConfig> config);
runtime::Task<Status> cancel_speak_voice_send(RealtimeHost host, std::optional<SpeakVoiceRequestConfig> config);

}  // namespace parlanto::realtime
