#pragma once
// The records that cross the command interface between the UI and the
// realtime pipelines: the start settings of both directions, the status
// answer and one microphone entry. The two start settings are read from an
// object (snake_case keys, unknown keys ignored) or from an array holding the
// values in key order.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_backend.h"
#include "audio/capture.h"
#include "support/result.h"

namespace parlanto::realtime {

struct ListenConfig {
    std::string source_lang;
    std::string target_lang;
    std::optional<std::string> capture_device;
    audio::ListenAudioBackend backend = audio::ListenAudioBackend::ProcessTap;  // read, not used
    std::optional<bool> start_processing;                                       // absent counts as true
    std::optional<std::string> transcript_header_lang;                          // absent counts as "en"
    std::optional<std::string> context_pack_prompt;
    std::vector<std::string> asr_keyterms;

    bool processing_on_start() const { return start_processing.value_or(true); }
    std::string header_lang() const { return transcript_header_lang.value_or("en"); }
};

struct SpeakConfig {
    std::string source_lang;
    std::string target_lang;
    std::optional<std::string> capture_device;
    std::string voice_gender;
    std::string voice_speed;
    std::optional<std::string> virtual_device;  // carried, not used
    bool monitor_speaker = false;
    std::optional<std::string> context_pack_prompt;
    std::vector<std::string> asr_keyterms;
};

// The argument reader's texts on refusal ("missing field `target_lang`",
// "invalid length 9, expected struct ListenConfig with 8 elements", ...).
Result<ListenConfig> parse_listen_config(const nlohmann::json& v);
Result<SpeakConfig> parse_speak_config(const nlohmann::json& v);

struct PipelineStatus {
    bool listen_active = false;
    bool speak_active = false;
    nlohmann::ordered_json to_json() const;
};

struct CaptureDeviceInfo {
    std::string name;
    std::string id;
    static CaptureDeviceInfo from(const audio::CaptureDevice& device) { return {device.name, device.id}; }
    nlohmann::ordered_json to_json() const;
};

}  // namespace parlanto::realtime
