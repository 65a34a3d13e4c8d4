#pragma once
// The wire between the application and its renderer helper: two Unix stream
// sockets. The control channel carries JSON lines (commands one way, events
// the other); the audio channel carries one authentication line each way and
// then binary PCM frames from the application to the helper.
//
// Control lines are compact JSON objects with "type" first, fields in their
// declared order, optional fields written as null, at most 8192 bytes before
// the line feed. Readers take keys in any order, skip unknown keys and refuse
// duplicates, unknown types and ill-typed or out-of-range values.
//
// PCM frames (little-endian throughout, samples are f32):
//   "VRAUDIO1" id:u64 rate:u32 channels:u32 count:u64 samples   whole playback
//   "VRAUDIO2" id:u64 rate:u32 channels:u32 count:u64 seq:u64 final:u8 samples
// count is the number of float values, at most 100,000,000 and 65,536.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace parlanto::audio_platform::macos::renderer {

inline constexpr std::size_t kMaxControlLine = 8192;
inline constexpr std::uint64_t kMaxWholeSamples = 100'000'000;
inline constexpr std::uint64_t kMaxChunkSamples = 65'536;
// The lowest source rate a frame may have, whole or streamed (synthesised
// speech is 8 to 192 kHz): it bounds how far a frame can grow when
// converted to the output rate.
inline constexpr std::uint32_t kMinSourceRate = 8000;
inline constexpr std::size_t kWholeHeaderBytes = 32;
inline constexpr std::size_t kChunkHeaderBytes = 41;
inline constexpr std::size_t kMaxGapsListed = 32;
inline constexpr std::string_view kWholeMagic = "VRAUDIO1";
inline constexpr std::string_view kChunkMagic = "VRAUDIO2";

struct BufferGap {
    std::uint64_t start_sample = 0;
    std::uint64_t end_sample = 0;  // exclusive
    bool resumed_with_audio = false;
    bool operator==(const BufferGap&) const = default;
};

struct CallbackStats {
    bool enabled = false;
    std::uint64_t callbacks = 0;
    std::uint64_t samples = 0;
    std::uint64_t first_ns = 0;
    std::uint64_t last_ns = 0;
    std::uint64_t max_gap_ns = 0;
    std::uint64_t lock_misses = 0;
    std::uint64_t lock_zero_samples = 0;
    std::uint64_t first_lock_miss_ns = 0;
    std::uint64_t last_lock_miss_ns = 0;
    std::uint64_t dropped_events = 0;
    bool operator==(const CallbackStats&) const = default;
};

// The statistics as they travel in events, fields in declared order.
nlohmann::ordered_json callback_stats_json(const CallbackStats& s);

// ---- commands (application to helper; "authenticate" both ways) ----------

namespace command {
struct Authenticate {
    std::string token;
    bool operator==(const Authenticate&) const = default;
};
struct Pause {
    std::uint64_t playback_id = 0;
    bool operator==(const Pause&) const = default;
};
struct Resume {
    std::uint64_t playback_id = 0;
    bool operator==(const Resume&) const = default;
};
struct Stop {
    std::uint64_t playback_id = 0;
    bool operator==(const Stop&) const = default;
};
struct SetOutputDevice {
    std::optional<std::string> device;
    bool operator==(const SetOutputDevice&) const = default;
};
struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
}  // namespace command

using RendererCommand = std::variant<command::Authenticate, command::Pause, command::Resume, command::Stop,
                                     command::SetOutputDevice, command::Heartbeat, command::Shutdown>;

// ---- events (helper to application) --------------------------------------

namespace event {
struct Authenticated {
    bool operator==(const Authenticated&) const = default;
};
struct Ready {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint32_t device_id = 0;
    std::string device_name;
    bool operator==(const Ready&) const = default;
};
struct Started {
    std::uint64_t playback_id = 0;
    std::uint64_t native_at_unix_ms = 0;
    std::uint64_t native_monotonic_ns = 0;
    CallbackStats callback_stats;
    bool operator==(const Started&) const = default;
};
struct BufferStats {
    std::uint64_t playback_id = 0;
    std::uint64_t underruns = 0;
    std::uint64_t missing_samples = 0;
    std::optional<std::uint64_t> min_samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<BufferGap> gaps;
    std::uint64_t gaps_truncated = 0;
    std::optional<std::uint64_t> last_append_sample;
    std::optional<std::uint64_t> finish_sample;
    std::uint64_t append_backpressure_ms = 0;
    std::uint64_t append_backpressure_retries = 0;
    CallbackStats callback_stats;
    bool operator==(const BufferStats&) const = default;
};
struct Completed {
    std::uint64_t playback_id = 0;
    bool operator==(const Completed&) const = default;
};
struct Interrupted {
    std::uint64_t playback_id = 0;
    bool operator==(const Interrupted&) const = default;
};
struct Error {
    std::optional<std::uint64_t> playback_id;
    std::string message;
    bool operator==(const Error&) const = default;
};
struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
};
struct CallbackStatsReport {  // "callbackStats"
    CallbackStats stats;
    bool operator==(const CallbackStatsReport&) const = default;
};
}  // namespace event

using RendererEvent =
    std::variant<event::Authenticated, event::Ready, event::Started, event::BufferStats, event::Completed,
                 event::Interrupted, event::Error, event::Heartbeat, event::CallbackStatsReport>;

// The "type" of a message.
std::string_view type_name(const RendererCommand& c);
std::string_view type_name(const RendererEvent& e);

// One control line's JSON, without the line feed.
std::string encode_command(const RendererCommand& c);
std::string encode_event(const RendererEvent& e);
// Reads one line's JSON (the line feed already removed).
Result<RendererCommand> parse_command(std::string_view line);
Result<RendererEvent> parse_event(std::string_view line);

// Tokens are compared as bytes, length first, in constant time.
bool token_equal(std::string_view a, std::string_view b);

// ---- socket I/O -----------------------------------------------------------

// Reads exactly `size` bytes; "unexpected end of file" at end of stream.
Status read_exact(int fd, void* data, std::size_t size);
Result<std::uint32_t> read_u32(int fd);
Result<std::uint64_t> read_u64(int fd);

// One control line plus its line feed, written with one write-all.
Status write_command(int fd, const RendererCommand& c);
Status write_event(int fd, const RendererEvent& e);

// The helper's line reader: one byte per read, never past the line feed.
// "renderer control frame is too large" past 8192 bytes, "renderer socket
// closed" at end of stream, and the text must be UTF-8.
Result<std::string> read_line(int fd);
// The application's line reader: "renderer IPC frame too large" past 8192
// bytes; read errors and end of stream give the read error's text.
Result<std::string> read_ipc_line(int fd);

// Whether a whole-playback frame may go to the helper: at most
// kMaxWholeSamples values (the helper stops reading at a larger count) and a
// source rate of at least kMinSourceRate. The refusal's text otherwise.
Status check_whole_frame(std::uint32_t sample_rate, std::size_t count);
// One "VRAUDIO1" frame (header and samples may go out in several writes).
Status send_audio(int fd, std::uint64_t playback_id, std::uint32_t sample_rate, std::uint16_t channels,
                  std::span<const float> samples);
// One "VRAUDIO2" frame, assembled in one buffer and written with one write-all.
Status send_stream_audio(int fd, std::uint64_t playback_id, std::uint32_t sample_rate, std::uint16_t channels,
                         std::span<const float> samples, std::uint64_t sequence, bool final);
// The bytes of one "VRAUDIO2" frame.
void encode_stream_frame(std::vector<std::uint8_t>& out, std::uint64_t playback_id, std::uint32_t sample_rate,
                         std::uint16_t channels, std::span<const float> samples, std::uint64_t sequence, bool final);

// One frame as the helper reads it. A whole-playback frame is sequence 0
// with `final` set.
struct PcmFrame {
    bool streamed = false;
    std::uint64_t playback_id = 0;
    std::uint32_t source_rate = 0;
    std::uint32_t source_channels = 0;
    std::uint64_t sequence = 0;
    bool final = true;
    std::vector<float> samples;
};

// Reads the next frame into `frame` (its sample buffer is reused). False when
// the reader must stop: the reason has been logged. The count is checked
// before any body byte is read, and a whole-playback body is read in pieces
// of at most 1 MiB, so a header that announces more than arrives costs only
// what arrived.
bool read_frame(int fd, PcmFrame& frame);

}  // namespace parlanto::audio_platform::macos::renderer
