#pragma once
// The renderer helper's audio reader: the only reader of the audio channel.
// It authenticates the application there, then turns "VRAUDIO1" frames into
// one-shot playbacks and runs of "VRAUDIO2" chunks into streams, checking
// before each new playback that the output still is the one to use.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio_platform/macos/renderer_playback.h"
#include "audio_platform/macos/renderer_protocol.h"

namespace parlanto::audio_platform::macos::renderer {

// Runs until the channel fails or a frame is malformed.
void audio_reader(int fd, std::string expected_token, std::shared_ptr<SharedState> state,
                  std::shared_ptr<SharedOutput> output, std::shared_ptr<EventQueue> events);

// What the reader keeps between frames.
class AudioReader {
public:
    AudioReader(std::shared_ptr<SharedState> state, std::shared_ptr<SharedOutput> output,
                std::shared_ptr<EventQueue> events)
        : state_(std::move(state)), output_(std::move(output)), events_(std::move(events)) {}

    // Reads the application's "authenticate" line; false (after the error
    // event) when it is missing, malformed or carries another token.
    bool authenticate(int fd, const std::string& expected_token);
    // Handles one frame.
    void handle(PcmFrame& frame);
    // The output check before a new playback; the output's format.
    Result<OutputFormat> check_output(std::uint64_t playback_id);

private:
    struct StreamContext {
        pcm_queue::Ingress ingress;
        StreamResampler resampler;
        std::uint64_t playback_id;
        std::uint32_t source_rate;
        std::uint32_t source_channels;
    };
    void error(std::optional<std::uint64_t> id, std::string message);
    void start_whole(PcmFrame& frame, OutputFormat format);
    void start_stream(PcmFrame& frame, OutputFormat format);
    void continue_stream(PcmFrame& frame);

    std::shared_ptr<SharedState> state_;
    std::shared_ptr<SharedOutput> output_;
    std::shared_ptr<EventQueue> events_;
    std::optional<StreamContext> stream_;
};

}  // namespace parlanto::audio_platform::macos::renderer
