#pragma once
// Which audio backend the UI has chosen for each direction. The native side
// keeps the pair for the run and gives it back; nothing else consults it.
#include <shared_mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace parlanto::audio {

enum class ListenAudioBackend { ProcessTap, ApplicationLoopback };
enum class SpeakAudioBackend { ProcessTapAggregate, UsbMicrophone };

struct AudioBackendConfig {
    ListenAudioBackend listen = ListenAudioBackend::ProcessTap;
    SpeakAudioBackend speak = SpeakAudioBackend::ProcessTapAggregate;
    nlohmann::ordered_json to_json() const;
};

// One listen backend by its JSON name ("processTap", "applicationLoopback").
Result<ListenAudioBackend> parse_listen_audio_backend(const nlohmann::json& v);

// The object form {"listen", "speak"} or the array form [listen, speak].
Result<AudioBackendConfig> parse_audio_backend_config(const nlohmann::json& v);

class AudioBackendState {
public:
    AudioBackendConfig get() const;

private:
    friend void set_audio_backend_config(AudioBackendState&, ListenAudioBackend, SpeakAudioBackend);
    mutable std::shared_mutex mu_;
    AudioBackendConfig config_;
};

// Logs "[audio-backend] update listen={}->{} speak={}->{}", then stores both.
void set_audio_backend_config(AudioBackendState& state, ListenAudioBackend listen, SpeakAudioBackend speak);

}  // namespace parlanto::audio
