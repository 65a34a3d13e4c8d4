#pragma once
// The remote client configuration: pipeline tuning values (queue
// capacities, voice-activity thresholds, capture rate limit, feature
// switches). A built-in document (version 4) is compiled in; a newer copy
// published by the service is fetched in the background and cached, and
// used from the next start on. During a run the configuration never changes.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "realtime/core/pipeline_settings.h"
#include "support/result.h"

namespace parlanto::app {

struct VadConfig {
    float rms_threshold = 0.001f;
    float rms_exit_threshold = 0.0001f;
    std::uint64_t hangover_frames = 50;
};

struct ChannelConfig {
    std::uint64_t audio_tx_raw = 64;
    std::uint64_t audio_tx_asr = 4096;
    std::uint64_t result_tx = 64;
    std::uint64_t tts_tx = 8;
};

struct CaptureBounds {
    std::uint32_t max_rate = 48000;
};

struct FeatureFlags {
    bool speak_pipeline = false;
    bool debug_audio_samples = false;
    bool debug_forward_stats = false;
};

// Largest queue capacity accepted from a document.
inline constexpr std::uint64_t kMaxQueueCapacity = realtime::kMaxQueueCapacity;

struct ClientConfig {
    std::uint64_t version = 4;
    std::optional<std::string> server_ws_url;
    std::optional<std::string> remote_config_url;
    VadConfig vad;
    ChannelConfig channels;
    CaptureBounds capture;
    FeatureFlags features;

    // Reads a document: missing keys take their defaults, unknown keys are
    // ignored, duplicate keys and wrong types (null included, except for the
    // two addresses) are errors, queue capacities must be 1..65536.
    static Result<ClientConfig> parse(std::string_view text);

    // The built-in document (the defaults if it cannot be parsed).
    static ClientConfig builtin();

    // The configuration for this run: the cached copy when its version is at
    // least the built-in one, else the built-in configuration. Never fails.
    static ClientConfig load(const std::optional<std::filesystem::path>& data_dir);

    // Fetches `address`, parses the answer and caches its text. Returns the
    // parsed configuration or the error text.
    static boost::asio::awaitable<Result<ClientConfig>> fetch_and_save(std::string address,
                                                                       std::optional<std::filesystem::path> data_dir);

    // The values the realtime pipelines are launched with.
    realtime::PipelineSettings pipeline_settings() const;
};

inline constexpr const char* kBuiltinClientConfig = R"json({
  "version": 4,
  "server_ws_url": null,
  "remote_config_url": null,
  "vad": {"rms_threshold": 0.001, "rms_exit_threshold": 0.0001, "hangover_frames": 100},
  "channels": {"audio_tx_raw": 64, "audio_tx_asr": 4096, "result_tx": 64, "tts_tx": 8},
  "capture": {"max_rate": 48000},
  "features": {"speak_pipeline": false, "debug_audio_samples": false, "debug_forward_stats": false}
})json";

namespace remote_config {

// Stores the configuration in the process-wide slot when it is still empty.
void init(ClientConfig config);

// The stored configuration. Reading before init is a programming fault that
// stops the process.
const ClientConfig& get();

// True once init has run.
bool initialized();

// The pipeline settings of the stored configuration, read at each call (the
// command bindings ask at each start).
realtime::PipelineSettings pipeline_settings();

// The background task of the setup step: logs, fetches and caches. Does
// nothing when the address is blank.
boost::asio::awaitable<void> background_fetch(std::string address, std::optional<std::filesystem::path> data_dir);

}  // namespace remote_config
}  // namespace parlanto::app
