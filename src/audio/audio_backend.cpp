/*
 * Holds the chosen listen and speak audio backends and converts them from and to JSON. Parsing
 * matches each string against its enum's two names and reports any other value as an error. The
 * shared state is read as a copy under a shared lock and replaced as a pair under an exclusive
 * one, so readers never see half an update.
 */
#include "audio/audio_backend.h"

#include <mutex>

#include <fmt/format.h>

#include "support/console.h"
#include "support/json_strict.h"

namespace parlanto::audio {

namespace {

std::string_view json_name(ListenAudioBackend b) {
    // Whatever is not the first value takes the second name, so a third enumerator would need its
    // own case here and in log_name.
    return b == ListenAudioBackend::ProcessTap ? "processTap" : "applicationLoopback";
}
std::string_view json_name(SpeakAudioBackend b) {
    return b == SpeakAudioBackend::ProcessTapAggregate ? "processTapAggregate" : "usbMicrophone";
}
std::string_view log_name(ListenAudioBackend b) {
    return b == ListenAudioBackend::ProcessTap ? "ProcessTap" : "ApplicationLoopback";
}
std::string_view log_name(SpeakAudioBackend b) {
    return b == SpeakAudioBackend::ProcessTapAggregate ? "ProcessTapAggregate" : "UsbMicrophone";
}

// A unit variant by its JSON name, with the reader's own error texts.
template <class E>
Result<E> variant(const nlohmann::json& v, std::string_view enum_name, E a, E b) {
    // Must come before get_ref, which throws on a value of another type.
    if (!v.is_string()) return err(fmt::format("invalid type: {}, expected enum {}", json::describe(v), enum_name));
    const auto& s = v.get_ref<const std::string&>();
    if (s == json_name(a)) return a;
    if (s == json_name(b)) return b;
    return err(fmt::format("unknown variant `{}`, expected `{}` or `{}`", s, json_name(a), json_name(b)));
}

}  // namespace

nlohmann::ordered_json AudioBackendConfig::to_json() const {
    return {{"listen", json_name(listen)}, {"speak", json_name(speak)}};
}

Result<ListenAudioBackend> parse_listen_audio_backend(const nlohmann::json& v) {
    return variant(v, "ListenAudioBackend", ListenAudioBackend::ProcessTap, ListenAudioBackend::ApplicationLoopback);
}

Result<AudioBackendConfig> parse_audio_backend_config(const nlohmann::json& v) {
    AudioBackendConfig out;
    json::RecordReader r(v, "AudioBackendConfig", {"listen", "speak"}, json::Unknown::Ignore);
    r.required("listen", out.listen, parse_listen_audio_backend);
    r.required("speak", out.speak, [](const nlohmann::json& x) {
        return variant(x, "SpeakAudioBackend", SpeakAudioBackend::ProcessTapAggregate,
                       SpeakAudioBackend::UsbMicrophone);
    });
    // The reader's errors are collected here, so out is returned only when both fields were read.
    if (auto st = r.finish(); !st) return err(st.error());
    return out;
}

AudioBackendConfig AudioBackendState::get() const {
    std::shared_lock lock(mu_);
    return config_;
}

void set_audio_backend_config(AudioBackendState& state, ListenAudioBackend listen, SpeakAudioBackend speak) {
    // get() takes and releases the lock itself, so it must run before the exclusive lock below;
    // the mutex is not recursive.
    const AudioBackendConfig old = state.get();
    console::out("[audio-backend] update listen={}->{} speak={}->{}", log_name(old.listen), log_name(listen),
                 log_name(old.speak), log_name(speak));
    std::unique_lock lock(state.mu_);
    state.config_ = AudioBackendConfig{listen, speak};
}

}  // namespace parlanto::audio
