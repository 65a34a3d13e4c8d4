#pragma once
// The recognition interface and the records that cross it. The pipelines hand
// a session a queue of 16 kHz mono frames and a queue for results; the only
// implementation streams to the Parlanto service (asr_remote.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/audio_timeline.h"
#include "diagnostics/latency.h"
#include "infra/config.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "support/result.h"

namespace parlanto::infra::asr {

inline constexpr std::uint32_t kAsrSampleRate = 16000;

using AsrFrameSource = diagnostics::latency::AsrFrameSource;
using AsrDelivery = diagnostics::latency::AsrDelivery;
using LatencyTrace = diagnostics::latency::LatencyTrace;

// Per-session settings, built by the caller for each session.
struct AsrConfig {
    std::string source_language;
    std::string model;  // blank: not sent
    std::vector<std::string> keyterms;
    bool punctuate = true;
    bool interim_results = true;
};

// One block of mono samples at 16 kHz, nominally -1.0..1.0.
struct AsrAudioFrame {
    std::vector<float> samples;
    std::optional<AsrFrameSource> source;
};

struct AsrWordTiming {
    std::string word;
    std::optional<std::string> punctuated_word;
    std::optional<double> start_secs;
    std::optional<double> end_secs;
    double confidence = 0.0;
};

// One interim or final result. Times are seconds of the session's audio.
struct AsrResult {
    std::string text;
    bool is_final = false;
    bool speech_final = false;
    double confidence = 0.0;
    double word_confidence = 0.0;
    std::optional<double> audio_start_secs;
    std::optional<double> audio_duration_secs;
    std::optional<double> utterance_end_secs;
    std::vector<AsrWordTiming> words;
    std::vector<std::string> detected_languages;
    std::optional<AsrDelivery> delivery;  // set just before it is queued
    std::optional<LatencyTrace> trace;    // final or speech-final results with text
};

using AudioReceiver = runtime::Receiver<AsrAudioFrame>;
using ResultSender = runtime::Sender<AsrResult>;
using StopReceiver = runtime::WatchReceiver<bool>;

enum class AsrRole : std::uint8_t { Listen = 0, Speak = 1 };
const char* role_name(AsrRole role);

class ASRProvider {
public:
    virtual ~ASRProvider() = default;
    // One session: consumes `audio`, feeds `results` until stop, the end of
    // the audio, the service's end or an error (the error text).
    virtual runtime::Task<Status> recognize_stream(AsrConfig config, AudioReceiver audio, ResultSender results,
                                                   StopReceiver stop) = 0;
    // True when the provider cannot recognise at all.
    virtual bool is_empty_api_key() const = 0;
};

// The recognition part of the service settings.
struct AsrProviderSettings {
    std::optional<std::string> server_url;
    std::uint64_t timeout_ms = 5000;
    bool presence_enabled = false;
    RemoteProviderMode mode = RemoteProviderMode::Remote;
};

}  // namespace parlanto::infra::asr
