#pragma once
// Streamed speech synthesis and streamed speech translation: the NDJSON
// decoder of the service's PCM streams, the WAV fallback, and the pieces of
// the streamed request that can be used on their own (bodies, the
// delivery-observation start).
//
// Event order of one stream: ["translation"], "start", "audio" seq 0, 1, ...,
// "done"; "error" may come at any point. Audio is little-endian f32 mono PCM
// in standard Base64, 1 to 4096 samples per event.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/remote_timing.h"
#include "infra/llm_records.h"
#include "infra/tts.h"
#include "infra/tts_delivery.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::infra::tts::streaming {

inline constexpr std::size_t kMaxLineBytes = 65536;
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 192000;
inline constexpr std::size_t kMaxChunkBytes = 16384;  // 4096 samples
inline constexpr std::size_t kWavChunkFrames = 4096;
inline constexpr std::uint16_t kMaxWavChannels = 8;
inline constexpr std::string_view kSpeechProtocolVersion = "2026-09-14.phase1";

using diagnostics::latency::RemoteTiming;

struct TranslationEvent {
    std::string text;  // untrimmed
};
struct StartEvent {
    std::uint32_t sample_rate = 0;
};
struct AudioEvent {
    std::uint64_t seq = 0;
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::optional<RemoteTiming> timing;
};
struct DoneEvent {
    std::uint64_t chunks = 0;
    std::optional<RemoteTiming> timing;
};
using Decoded = std::variant<TranslationEvent, StartEvent, AudioEvent, DoneEvent>;

// One decoder per stream; checks every event against the stream so far.
class Decoder {
public:
    Decoder(std::string request_id, bool speech, bool glossary_sent)
        : request_id_(std::move(request_id)), speech_(speech), glossary_sent_(glossary_sent) {}

    // Decodes one line (without its line feed). An "error" event comes back
    // as the error "{code}: {message}"; every other failure as its check's
    // text. Advances the decoder's state.
    Result<Decoded> event(std::string_view line);

    const std::string& request_id() const { return request_id_; }
    bool speech() const { return speech_; }
    bool started() const { return started_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint64_t next_seq() const { return next_seq_; }
    bool translation_received() const { return translation_received_; }

private:
    std::string request_id_;
    bool speech_ = false;
    bool glossary_sent_ = false;
    bool started_ = false;
    std::uint32_t sample_rate_ = 0;
    std::uint64_t next_seq_ = 0;
    bool translation_received_ = false;
};

// Decodes little-endian f32 samples from Base64 into `out` (cleared first).
// Errors are the decoder's texts.
Status decode_pcm_base64(std::string_view text, std::vector<float>& out);

// Cuts a decoded WAV into blocks of 4096 frames and sends them in order.
// Fails with "invalid TTS WAV format" for a rate outside 8000..192000 Hz,
// 0 or more than 8 channels, or a non-finite sample, and with
// "TTS playback stream closed" when the receiver is gone.
runtime::Task<Status> send_wav(std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                               PcmSender pcm);

// The delivery observation of a streamed synthesis request, if the setting
// names it; reports go to the application log.
std::shared_ptr<tts_delivery::Delivery> observation(std::string_view request_id);

// The body of a streamed speech translation (keys sorted when written).
Result<nlohmann::json> speech_body(const LlmTranslationRequest& translation, const TtsRequest& request,
                                   std::string_view request_id);
// The body of a streamed synthesis: the value form of RemoteTtsRequest with
// "voiceId" and "requestId" set again.
nlohmann::json synthesis_body(const TtsRequest& request, std::string_view request_id);

}  // namespace parlanto::infra::tts::streaming
