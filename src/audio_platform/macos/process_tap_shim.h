#pragma once
// The process-tap shim: the small procedural layer over the audio HAL that
// enumerates process objects and output devices, creates private and public
// process taps with their aggregate devices, switches a tap's mute behaviour
// and tears everything down again. The rest of the audio platform only sees
// fixed-size records, integers and NUL-terminated strings.
//
// Every failure is an OSStatus plus a message copied into a caller-supplied
// buffer (cut to fit, always NUL-terminated; nothing is written when the
// buffer is null or its size 0). A failed creation unwinds every step done so
// far, so it never leaves a tap or an aggregate behind. Diagnostic lines go to
// standard error; the I/O procedure writes at most four of them per tap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/simhal/simhal.h"

namespace parlanto::audio_platform::macos {

namespace hal = platform::simhal;
using hal::ObjectID;
using hal::OSStatus;

// One audio process object (780 bytes, no padding).
struct vp_audio_process {
    std::uint32_t object_id;
    std::int32_t pid;
    std::uint32_t running_output;
    char core_bundle[256];
    char app_bundle[256];
    char name[256];
};
static_assert(sizeof(vp_audio_process) == 780);
static_assert(alignof(vp_audio_process) == 4);

// One output device (288 bytes).
struct vp_audio_output_device {
    std::uint32_t device_id;
    std::uint32_t transport_type;
    double nominal_sample_rate;
    std::uint32_t output_channels;
    std::uint32_t is_default;
    std::uint32_t is_virtual;
    char name[256];
    std::uint32_t padding;
};
static_assert(sizeof(vp_audio_output_device) == 288);
static_assert(alignof(vp_audio_output_device) == 8);

// Runs on the HAL's real-time I/O thread: interleaved 32-bit float samples,
// samples = frames × channels.
using vp_pcm_callback = void (*)(const float* data, std::size_t samples, std::uint32_t sample_rate,
                                 std::uint32_t channels, void* context);

struct vp_tap_session;  // opaque; freed only by vp_stop_process_tap

inline constexpr OSStatus kStatusUnsupportedFormat = hal::kUnsupportedFormat;  // '!dat'
inline constexpr OSStatus kStatusBadObject = hal::kBadObject;                  // '!obj'
inline constexpr OSStatus kStatusUnspecified = hal::kUnspecified;              // 'what'

std::size_t vp_audio_process_size();
std::size_t vp_audio_output_device_size();
OSStatus vp_audio_process_pid(ObjectID object, std::int32_t* out_pid);

OSStatus vp_list_audio_processes(vp_audio_process** out, std::size_t* count);
void vp_free_audio_processes(vp_audio_process* records);
OSStatus vp_list_audio_output_devices(vp_audio_output_device** out, std::size_t* count);
void vp_free_audio_output_devices(vp_audio_output_device* records);

OSStatus vp_start_private_process_tap(const ObjectID* objects, std::size_t count, const char* label,
                                      vp_pcm_callback callback, void* context, std::uint32_t* out_rate,
                                      std::uint32_t* out_channels, vp_tap_session** out_session, char* error,
                                      std::size_t error_size);
OSStatus vp_create_tap(const ObjectID* objects, std::size_t count, bool is_private, long mute_behavior,
                       const std::string& unique_id, const std::string& name, vp_pcm_callback callback, void* context,
                       vp_tap_session** out_session, char* error, std::size_t error_size);
OSStatus vp_create_public_process_tap(std::int32_t pid, const char* unique_id, const char* name, int monitor,
                                      vp_tap_session** out_session, char* error, std::size_t error_size);
OSStatus vp_set_process_tap_monitor(vp_tap_session* session, int enabled, char* error, std::size_t error_size);
void vp_stop_process_tap(vp_tap_session* session);

std::string vp_status_message(std::string_view operation, OSStatus status);
void vp_set_error(char* error, std::size_t size, std::string_view message);

OSStatus vp_io_proc(ObjectID device, const hal::TimeStamp* now, const hal::AudioBufferList* input,
                    const hal::TimeStamp* input_time, hal::AudioBufferList* output, const hal::TimeStamp* output_time,
                    void* client_data);

// Read-only views of a session (diagnostics and tests).
ObjectID vp_session_tap_id(const vp_tap_session* session);
ObjectID vp_session_aggregate_id(const vp_tap_session* session);
std::uint64_t vp_session_callback_count(const vp_tap_session* session);

// Lossy UTF-8 text of a fixed-size record string, up to its first NUL.
std::string record_text(const char* field, std::size_t capacity);

// Owner of the virtual microphone's public tap and aggregate device.
class PublicTapSession {
public:
    static parlanto::Result<PublicTapSession> create(std::int32_t renderer_pid, const std::string& unique_id,
                                                     const std::string& name, bool monitor);
    PublicTapSession(PublicTapSession&& other) noexcept : session_(other.session_) { other.session_ = nullptr; }
    PublicTapSession& operator=(PublicTapSession&& other) noexcept;
    PublicTapSession(const PublicTapSession&) = delete;
    PublicTapSession& operator=(const PublicTapSession&) = delete;
    ~PublicTapSession();

    parlanto::Status set_monitor_enabled(bool enabled);
    vp_tap_session* raw() const { return session_; }

private:
    explicit PublicTapSession(vp_tap_session* s) : session_(s) {}
    void stop();
    vp_tap_session* session_ = nullptr;
};

}  // namespace parlanto::audio_platform::macos
