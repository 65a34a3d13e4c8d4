#pragma once
// Sending a reviewed push-to-talk message: the whole text is synthesised in
// one request, measured, and played into the virtual microphone as one
// playback owned by SpeakVoice; the message is then recorded as a speak
// segment. A cancel of the same request id overtakes the send before
// synthesis, after synthesis and after the playback has started.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/person_texts.h"
#include "realtime/core/shell_outlets.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::realtime {

inline const Error kSendTextEmptyText = commands::person_error("SEND_TEXT_EMPTY");

// The argument "config" of send_speak_voice: an object or an array of the
// eight values.
struct SpeakVoiceSendConfig {
    std::optional<std::uint64_t> request_id;
    std::optional<std::string> original_text;
    std::string translated_text;
    std::optional<std::string> send_mode;
    std::string target_lang;
    std::string voice_gender;
    std::string voice_speed;
    bool monitor_speaker = false;
};

Result<SpeakVoiceSendConfig> parse_speak_voice_send_config(const nlohmann::json& v);

struct SpeakVoiceSendResult {
    std::uint64_t playback_id = 0;
    double duration_sec = 0.0;

    // {"playbackId":N,"durationSec":D}
    nlohmann::ordered_json to_json() const;
};

runtime::Task<Result<SpeakVoiceSendResult>> send_speak_voice(RealtimeHost host, SpeakVoiceSendConfig config);

// The two playback stops of the UI: whatever plays, or only the given
// playback while it is the current one. Both answer whether one was stopped.
Result<bool> stop_speak_voice_playback(RealtimeHost host);
Result<bool> stop_speak_voice_playback_if_current(RealtimeHost host, std::uint64_t playback_id);

}  // namespace parlanto::realtime
