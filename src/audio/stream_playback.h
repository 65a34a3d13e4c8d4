#pragma once
// Streamed sentence playback. The speak synthesis task plays each sentence
// through `SentencePlayback`: `append` for every synthesised PCM block, then
// `finish`, which returns once the sentence has been played. `StreamPlayback`
// registers one playback per sentence and hands each block to the speak
// output's `stream_pcm` with a running sequence number.
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/playback_manager.h"
#include "diagnostics/latency.h"
#include "infra/tts.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::platform::shell {
class App;
}
namespace parlanto::audio {

struct SpeakOutputState;

class SentencePlayback {
public:
    virtual ~SentencePlayback() = default;
    // One block of the sentence, in order.
    virtual runtime::Task<Status> append(infra::tts::TtsPcm pcm) = 0;
    // The end of the sentence; returns once it has been played.
    virtual runtime::Task<Status> finish() = 0;
};

class StreamPlayback final : public SentencePlayback {
public:
    // Registers the sentence's playback (owner SpeakPipeline). `first` is read
    // only for its rate and channel count; nothing is sent yet. Fails with
    // "previous playback is still active" while any playback is current.
    static Result<std::unique_ptr<StreamPlayback>> create(platform::shell::App& app, const infra::tts::TtsPcm& first,
                                                          bool monitor, diagnostics::latency::LatencyTrace trace);
    // Ends the playback if it is still current and stops it at the speak
    // output (detached, not waited for).
    ~StreamPlayback() override;
    StreamPlayback(const StreamPlayback&) = delete;
    StreamPlayback& operator=(const StreamPlayback&) = delete;

    runtime::Task<Status> append(infra::tts::TtsPcm pcm) override;
    runtime::Task<Status> finish() override;

    std::uint64_t playback_id() const { return playback_id_; }

private:
    StreamPlayback(platform::shell::App& app, std::shared_ptr<PlaybackManager> manager,
                   std::shared_ptr<audio::SpeakOutputState> speak,
                   runtime::OneShotReceiver<PlaybackEndReason> end_receiver, diagnostics::latency::LatencyTrace trace,
                   std::uint64_t playback_id, std::uint32_t sample_rate, std::uint16_t channels, bool monitor);
    runtime::Task<Status> hand_over(std::vector<float> samples, bool final_chunk);

    std::optional<runtime::OneShotReceiver<PlaybackEndReason>> end_receiver_;
    platform::shell::App* app_;
    std::shared_ptr<PlaybackManager> manager_;
    std::shared_ptr<audio::SpeakOutputState> speak_;
    runtime::Runtime* runtime_;  // whose blocking pool stops the output on drop
    diagnostics::latency::LatencyTrace trace_;
    std::uint64_t playback_id_;
    std::uint64_t next_sequence_ = 0;
    std::uint64_t samples_sent_ = 0;
    std::uint32_t sample_rate_;
    std::uint16_t channels_;
    bool monitor_;
};

}  // namespace parlanto::audio
