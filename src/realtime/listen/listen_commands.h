#pragma once
// The commands that drive the listen direction: start, stop, pause and resume
// the listen pipeline, live changes of its target language and context pack,
// the pipeline status, the microphone list, and hand-recorded transcript
// segments.
//
// Every step that touches RealtimeState runs under its one mutex, which is
// never held across an await: a start releases it while the pipeline
// launches and settles against its start token (compared by identity)
// afterwards. Transcript files are closed after the lock is released.
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "commands/person_texts.h"
#include "realtime/core/pipeline_settings.h"
#include "realtime/core/realtime_state.h"
#include "realtime/core/records.h"
#include "realtime/core/shell_outlets.h"
#include "transcript/session.h"

namespace parlanto::realtime {

inline const Error kListenAsrKeyMissingText = commands::person_error("LISTEN_ASR_KEY_MISSING");
inline const Error kListenStartCancelledText =
    commands::capture_error(ErrorKind::Cancelled, commands::person_error("LISTEN_START_REPLACED"));
inline const Error kListenNotRunningText = commands::person_error("LISTEN_NOT_RUNNING");
inline const Error kListenCaptureStoppedText =
    commands::capture_error(ErrorKind::Stopped, commands::person_error("LISTEN_RESTART_NEEDED"));
inline const Error kListenNoProcessingText = commands::person_error("LISTEN_SESSION_NOT_RUNNING");
inline constexpr std::string_view kDeviceEnumTimeoutText = "AUDIO_DEVICE_ENUM_TIMEOUT";

// Ends the stored listen pipeline (`shared.mu` held by the caller; takes the
// transcript lock): a launching
// start is cancelled, unfinished captions are saved as unconfirmed segments,
// and "realtime-stopped" is emitted unless the session had already failed.
// Hands back the open transcript session for the caller to close.
std::optional<transcript::TranscriptSession> stop_listen_pipeline_inner(SharedRealtimeState& shared,
                                                                        const RealtimeHost& host,
                                                                        std::string_view reason);

// The bodies of the commands of the same names.
runtime::Task<Status> start_listen_pipeline(RealtimeHost host, ListenConfig config, PipelineSettings settings);
// The same from the config as sent (its reading errors answered as they are).
runtime::Task<Status> start_listen_pipeline(RealtimeHost host, nlohmann::json config, PipelineSettings settings);
void stop_listen_pipeline(RealtimeHost host);
void pause_listen_processing_inner(RealtimeHost host);
Status resume_listen_processing(RealtimeHost host);
Result<PipelineStatus> get_pipeline_status(RealtimeHost host);
void record_transcript_segment(RealtimeHost host, std::string_view original, std::string_view translated,
                               std::string_view direction, const std::optional<std::string>& mode,
                               const std::optional<std::string>& source_lang,
                               const std::optional<std::string>& target_lang);

// `settings` is asked at each start.
void bind_listen_commands(commands::Dispatcher& dispatcher, PipelineSettingsSource settings);

}  // namespace parlanto::realtime
