/*
 * Wraps the HAL's process taps, aggregate devices and object lists in C-style calls that return an
 * OSStatus and write their message into a caller's buffer. Creating a tap builds a chain of tap,
 * aggregate device and, if a PCM callback is given, an I/O procedure; a failure undoes the links
 * already made, and stopping takes them down in reverse. During capture the I/O procedure turns
 * each cycle into interleaved floats and passes them to the callback. Private taps capture, while
 * public ones have no callback and expose one renderer process under a fixed id. PublicTapSession
 * owns such a public session.
 */
#include "audio_platform/macos/process_tap_shim.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/person_texts.h"
#include "support/console.h"
#include "support/ids.h"
#include "support/utf8.h"

namespace parlanto::audio_platform::macos {

namespace sel = hal::sel;

// State of one tap, allocated by vp_create_tap and released by vp_stop_process_tap. Its address is
// the I/O procedure's client data, so it must outlive that procedure. A zero id or null procedure
// means that link doesn't exist, and teardown skips it.
struct vp_tap_session {
    ObjectID tap_id = 0;
    ObjectID aggregate_id = 0;
    hal::IOProcID io_proc_id = nullptr;
    char label[128] = {};
    // Kept after creation because switching the monitor sends the whole description again with a
    // different mute value.
    hal::TapDescription description;
    // Null for public taps, which therefore get no I/O procedure.
    vp_pcm_callback callback = nullptr;
    void* context = nullptr;
    hal::StreamFormat format;
    // Comes from calloc or realloc, so it must be released with free rather than delete.
    float* interleave_buffer = nullptr;
    std::size_t interleave_capacity = 0;
    std::uint64_t callback_count = 0;
    std::uint64_t signal_callbacks = 0;
    std::uint8_t signal_logged = 0;
};

namespace {

constexpr std::size_t kPrefill = 4096;  // frames of scratch made ready at creation
// Peak amplitude above which a cycle counts as carrying signal; against a full scale of 1.0 this
// is -80 dB. It affects the diagnostics alone, not which samples are delivered.
constexpr float kSignalThreshold = 1e-4f;

// Cuts at a byte count and always terminates, so capacity must be at least 1. A cut may split a
// UTF-8 sequence, which record_text copes with by decoding lossily.
void copy_field(char* dst, std::size_t capacity, std::string_view s) {
    const std::size_t n = std::min(s.size(), capacity - 1);
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

std::string join_ids(const ObjectID* ids, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out;
}

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return s;
}

// Releases memory only. The tap, aggregate and I/O procedure must already be gone, because the
// procedure holds this pointer.
void free_session(vp_tap_session* s) {
    if (!s) return;
    std::free(s->interleave_buffer);
    delete s;
}

}  // namespace

// Lets a caller compare its own struct size with the shim's before stepping through a returned
// array.
std::size_t vp_audio_process_size() { return sizeof(vp_audio_process); }
std::size_t vp_audio_output_device_size() { return sizeof(vp_audio_output_device); }

OSStatus vp_audio_process_pid(ObjectID object, std::int32_t* out_pid) {
    if (!out_pid) return hal::kParamErr;
    auto r = hal::get_u32(object, {sel::kProcessPID});
    // On failure *out_pid keeps its old value, so callers must check the status first.
    if (r.ok()) *out_pid = std::int32_t(r.value);
    return r.status;
}

// The search is bounded by the field's capacity, so a field filled to its last byte without a
// terminator is still read within its limits.
std::string record_text(const char* field, std::size_t capacity) {
    const void* nul = std::memchr(field, 0, capacity);
    const std::size_t n = nul ? std::size_t(static_cast<const char*>(nul) - field) : capacity;
    return support::utf8_lossy(std::string_view(field, n));
}

// Many Core Audio statuses are four ASCII characters packed into an integer, high byte first.
// 2003329396 is 0x77686174 and prints with 'what' added; -50 is 0xFFFFFFCE, whose bytes aren't
// printable, so the number stands alone.
std::string vp_status_message(std::string_view operation, OSStatus status) {
    const auto v = std::uint32_t(status);
    char chars[5] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v), 0};
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
        const auto b = std::uint8_t(chars[i]);
        if (b < 0x20 || b > 0x7E) printable = false;
    }
    if (printable) return fmt::format("{} failed: OSStatus {} ('{}')", operation, status, chars);
    return fmt::format("{} failed: OSStatus {}", operation, status);
}

void vp_set_error(char* error, std::size_t size, std::string_view message) {
    if (!error || size == 0) return;
    // Invalid UTF-8 is replaced as a whole, so the buffer receives valid text in either case.
    std::string_view text = support::valid_utf8(message) ? message : std::string_view("Unknown Core Audio error");
    std::size_t n = std::min(text.size(), size - 1);
    // Never end in the middle of a UTF-8 sequence.
    while (n > 0 && n < text.size() && (std::uint8_t(text[n]) & 0xC0) == 0x80) --n;
    // With size 4 and the bytes a, b, C3, A9, c, n starts at 3. Byte 3 is a continuation, so n
    // drops to 2, where C3 begins the sequence, and the result is "ab". A text that fits entirely
    // has n equal to its length and isn't shortened.
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

// Returns a compact array that the caller releases with vp_free_audio_processes. An empty system
// list, or one in which nothing qualifies, succeeds with a null array and a count of 0.
OSStatus vp_list_audio_processes(vp_audio_process** out, std::size_t* count) {
    if (!out || !count) return hal::kParamErr;
    *out = nullptr;
    *count = 0;
    auto list = hal::get_ids(hal::kSystemObject, {sel::kProcessObjectList});
    if (!list.ok()) return list.status;
    if (list.value.empty()) return hal::kNoErr;
    // Sized for every listed object, as the number that qualifies isn't known yet; calloc also
    // zeroes the unused parts of the records.
    auto* records = static_cast<vp_audio_process*>(std::calloc(list.value.size(), sizeof(vp_audio_process)));
    if (!records) return hal::kMemFullErr;
    std::size_t filled = 0;
    for (ObjectID object : list.value) {
        auto pid = hal::get_u32(object, {sel::kProcessPID});
        // An object whose pid can't be read or isn't positive can't be tied to a process.
        if (!pid.ok() || std::int32_t(pid.value) <= 0) continue;
        auto core = hal::get_string(object, {sel::kProcessBundleID});
        std::string core_bundle = core.ok() ? core.value : std::string();
        std::string app_bundle, app_name;
        if (auto app = hal::running_application(pid_t(pid.value))) {
            app_bundle = app->bundle_id;
            app_name = app->localized_name;
        }
        // At least one bundle id is needed, from the HAL or from the running application; a
        // process with neither is left out even if it has a name.
        if (core_bundle.empty() && app_bundle.empty()) continue;
        // The localized application name is preferred, then the HAL's bundle id, then the
        // application's, so the name can't be empty here.
        std::string name = !app_name.empty() ? app_name : (!core_bundle.empty() ? core_bundle : app_bundle);
        auto running = hal::get_u32(object, {sel::kProcessIsRunningOutput});
        // filled advances only past the filters, which keeps the records contiguous.
        vp_audio_process& r = records[filled++];
        r.object_id = object;
        r.pid = std::int32_t(pid.value);
        r.running_output = running.ok() ? running.value : 0;
        copy_field(r.core_bundle, sizeof r.core_bundle, core_bundle);
        copy_field(r.app_bundle, sizeof r.app_bundle, app_bundle);
        copy_field(r.name, sizeof r.name, name);
    }
    if (filled == 0) {
        std::free(records);
        return hal::kNoErr;
    }
    *out = records;
    *count = filled;
    return hal::kNoErr;
}

void vp_free_audio_processes(vp_audio_process* records) { std::free(records); }

// Follows the same ownership and empty-list rules as the process listing, with
// vp_free_audio_output_devices as the release call.
OSStatus vp_list_audio_output_devices(vp_audio_output_device** out, std::size_t* count) {
    if (!out || !count) return hal::kParamErr;
    *out = nullptr;
    *count = 0;
    auto list = hal::get_ids(hal::kSystemObject, {sel::kDevices});
    if (!list.ok()) return list.status;
    if (list.value.empty()) return hal::kNoErr;
    auto def = hal::get_u32(hal::kSystemObject, {sel::kDefaultOutputDevice});
    // If the default can't be read this stays 0, and no device is flagged, but the listing still
    // succeeds.
    const ObjectID default_output = def.ok() ? def.value : 0;
    auto* records =
        static_cast<vp_audio_output_device*>(std::calloc(list.value.size(), sizeof(vp_audio_output_device)));
    if (!records) return hal::kMemFullErr;
    std::size_t filled = 0;
    for (ObjectID device : list.value) {
        auto layout = hal::get_ids(device, {sel::kStreamConfiguration, hal::kScopeOutput});
        // A device whose output layout can't be read is skipped instead of failing the whole list.
        if (!layout.ok()) continue;
        // Sums the entries of the output layout in 64 bits so the total can't wrap before it is
        // clamped to the 32-bit field. Devices without output channels, such as plain microphones,
        // end with 0 and are left out.
        std::uint64_t channels = 0;
        for (auto c : layout.value) channels += c;
        if (channels == 0) continue;
        auto name = hal::get_string(device, {sel::kName});
        auto transport = hal::get_u32(device, {sel::kTransportType});
        auto rate = hal::get_f64(device, {sel::kNominalSampleRate});
        vp_audio_output_device& r = records[filled++];
        r.device_id = device;
        // A failed read is stored as 0, which is_virtual_output takes as its cue to judge by name.
        r.transport_type = transport.ok() ? transport.value : 0;
        r.nominal_sample_rate = rate.ok() ? rate.value : 0.0;
        r.output_channels = std::uint32_t(std::min<std::uint64_t>(channels, UINT32_MAX));
        r.is_default = (default_output != 0 && device == default_output) ? 1 : 0;
        // Aggregates count as virtual along with devices of the virtual transport type.
        r.is_virtual = (r.transport_type == hal::kTransportAutoAggregate ||
                        r.transport_type == hal::kTransportAggregate || r.transport_type == hal::kTransportVirtual)
                           ? 1
                           : 0;
        copy_field(r.name, sizeof r.name, name.ok() ? name.value : std::string("Unknown"));
    }
    if (filled == 0) {
        std::free(records);
        return hal::kNoErr;
    }
    *out = records;
    *count = filled;
    return hal::kNoErr;
}

void vp_free_audio_output_devices(vp_audio_output_device* records) { std::free(records); }

// Builds the chain in numbered steps. On failure it returns the status of the step that failed,
// with everything made so far undone and *out_session untouched. On success the caller owns the
// session and must pass it to vp_stop_process_tap.
OSStatus vp_create_tap(const ObjectID* objects, std::size_t count, bool is_private, long mute_behavior,
                       const std::string& unique_id, const std::string& name, vp_pcm_callback callback, void* context,
                       vp_tap_session** out_session, char* error, std::size_t error_size) {
    if (!objects || count == 0) {
        vp_set_error(error, error_size, "Process Tap requires at least one audio process object");
        return hal::kParamErr;
    }
    if (!out_session) return hal::kParamErr;
    const std::string ids = join_ids(objects, count);
    console::error(
        "[process-tap:bridge:create] begin process_objects=[{}] count={} private={} monitor_behavior={} uid={}", ids,
        count, int(is_private), mute_behavior, unique_id);

    // The nothrow form turns an allocation failure into a status, in keeping with the error style
    // of these functions.
    auto* session = new (std::nothrow) vp_tap_session{};
    if (!session) {
        vp_set_error(error, error_size, "Process Tap session allocation failed");
        return hal::kMemFullErr;
    }
    copy_field(session->label, sizeof session->label, support::valid_utf8(name) ? name : std::string("unlabeled"));
    // Set long before the device starts, because the I/O procedure reads both fields from its
    // first cycle.
    session->callback = callback;
    session->context = context;

    session->description.name = name + " Tap";
    session->description.uuid = upper(support::uuid_v4());
    // Copies the ids, so the caller's array need not outlive this call.
    session->description.processes.assign(objects, objects + count);
    session->description.is_private = is_private;
    session->description.mute = static_cast<hal::MuteBehavior>(mute_behavior);
    session->description.mixdown_stereo = true;

    // 1. the process tap
    if (OSStatus s = hal::create_process_tap(session->description, &session->tap_id); s != hal::kNoErr) {
        console::error("[process-tap:bridge:create] process tap failed process_objects=[{}] status={}", ids, s);
        vp_set_error(error, error_size, vp_status_message("AudioHardwareCreateProcessTap", s));
        free_session(session);
        return s;
    }
    const ObjectID tap = session->tap_id;
    console::error("[process-tap:bridge:create] process tap ready tap_id={} process_objects=[{}]", tap, ids);

    // Undoes step 1 and passes the status through, so a failing step can log, set its message and
    // return in one line. It frees the session, which must not be used afterwards.
    auto fail_tap = [&](OSStatus status) {
        hal::destroy_process_tap(tap);
        free_session(session);
        return status;
    };

    // 2. its UID
    hal::PropertyValue uid_value;
    OSStatus uid_status = hal::get_property(tap, {sel::kTapUID}, uid_value);
    const std::string* tap_uid = std::get_if<std::string>(&uid_value);
    // The aggregate refers to the tap by this UID, so a value of another type or an empty string
    // is as fatal as a failed read.
    if (uid_status != hal::kNoErr || !tap_uid || tap_uid->empty()) {
        console::error("[process-tap:bridge:create] read tap UID failed tap_id={} status={}", tap, uid_status);
        vp_set_error(error, error_size, vp_status_message("Read tap UID", uid_status));
        // A read that succeeded without a usable UID has no error status of its own, so an
        // unspecified one is returned in place of success.
        return fail_tap(uid_status != hal::kNoErr ? uid_status : kStatusUnspecified);
    }
    const std::string tap_uid_text = *tap_uid;
    console::error("[process-tap:bridge:create] tap UID ready tap_id={} tap_uid={}", tap, tap_uid_text);

    // 3. public taps replace an aggregate left over with the same unique id
    if (!is_private) {
        hal::PropertyValue found;
        // The lookup takes the UID to translate as its qualifier and answers with a device id,
        // where 0 means there is no such device.
        const hal::PropertyValue qualifier{unique_id};
        OSStatus s = hal::get_property(hal::kSystemObject, {sel::kTranslateUIDToDevice}, found, &qualifier);
        const auto* stale = std::get_if<std::uint32_t>(&found);
        if (s != hal::kNoErr || !stale || *stale == 0) {
            console::error("[process-tap:bridge:create] no stale aggregate uid={}", unique_id);
        } else {
            OSStatus d = hal::destroy_aggregate_device(*stale);
            console::error("[process-tap:bridge:create] stale aggregate found aggregate_id={} destroy_status={}",
                           *stale, d);
            // The new aggregate would use the same UID, so creation doesn't go on while the old
            // one can't be removed.
            if (d != hal::kNoErr) {
                vp_set_error(error, error_size, vp_status_message("Destroy stale aggregate device", d));
                return fail_tap(d);
            }
        }
    }

    // 4. the aggregate device over the tap
    hal::AggregateDescription aggregate;
    aggregate.uid = unique_id;
    aggregate.name = name;
    aggregate.is_private = is_private;
    aggregate.stacked = false;
    aggregate.taps = {{tap_uid_text, true}};
    aggregate.tap_auto_start = true;
    if (OSStatus s = hal::create_aggregate_device(aggregate, &session->aggregate_id); s != hal::kNoErr) {
        console::error("[process-tap:bridge:create] aggregate create failed tap_id={} status={}", tap, s);
        vp_set_error(error, error_size, vp_status_message("AudioHardwareCreateAggregateDevice", s));
        return fail_tap(s);
    }
    const ObjectID agg = session->aggregate_id;
    console::error("[process-tap:bridge:create] aggregate ready aggregate_id={} tap_id={} private={}", agg, tap,
                   int(is_private));

    // Continues the undo chain: the aggregate goes before the tap it refers to.
    auto fail_aggregate = [&](OSStatus status) {
        hal::destroy_aggregate_device(agg);
        return fail_tap(status);
    };

    // 5. the tap's format: interleaved-or-not 32-bit float linear PCM only
    auto format = hal::get_format(tap, {sel::kTapFormat});
    const hal::StreamFormat& f = format.value;
    // These checks protect later arithmetic: vp_io_proc divides by the channel count and treats
    // samples as 4-byte floats, and the rate is converted to an integer, which needs a finite
    // value.
    const bool accepted = format.ok() && f.format_id == hal::kFormatLinearPCM &&
                          (f.format_flags & hal::kFormatFlagIsFloat) && f.bits_per_channel == 32 &&
                          f.channels_per_frame > 0 && f.sample_rate >= 1.0 && std::isfinite(f.sample_rate);
    if (!accepted) {
        console::error(
            "[process-tap:bridge:create] unsupported format tap_id={} status={} format={} flags={} bits={} rate={:.0f} "
            "channels={}",
            tap, format.status, f.format_id, f.format_flags, f.bits_per_channel, f.sample_rate, f.channels_per_frame);
        // A readable but unsuitable format and a failed read get different messages and statuses.
        if (format.ok()) {
            vp_set_error(error, error_size, "Process Tap returned an unsupported PCM format");
            return fail_aggregate(kStatusUnsupportedFormat);
        }
        vp_set_error(error, error_size, vp_status_message("Read tap format", format.status));
        return fail_aggregate(format.status);
    }
    // Must be stored before the I/O procedure starts, since that procedure takes its channel count
    // from here.
    session->format = f;
    console::error("[process-tap:bridge:create] format tap_id={} rate={:.0f} channels={} flags={}", tap, f.sample_rate,
                   f.channels_per_frame, f.format_flags);

    // 6. the I/O procedure of capture taps
    if (callback) {
        // Scratch for non-interleaved input, made here so the I/O thread
        // rarely has to grow it.
        const std::size_t prefill = kPrefill * f.channels_per_frame;
        session->interleave_buffer = static_cast<float*>(std::calloc(prefill, sizeof(float)));
        // If the allocation failed the capacity stays 0, and the first non-interleaved cycle
        // allocates through realloc, which accepts a null pointer.
        if (session->interleave_buffer) session->interleave_capacity = prefill;
        OSStatus s = hal::create_io_proc_id(agg, vp_io_proc, session, &session->io_proc_id);
        // Cycles may begin as soon as this succeeds, so nothing the I/O procedure reads may be set
        // after it.
        if (s == hal::kNoErr) s = hal::device_start(agg, session->io_proc_id);
        if (s != hal::kNoErr) {
            console::error("[process-tap:bridge:create] aggregate IO start failed aggregate_id={} status={}", agg, s);
            vp_set_error(error, error_size, vp_status_message("Start aggregate input", s));
            // The id is set if creating the procedure worked but starting the device didn't; it
            // has to go before the aggregate it is registered on.
            if (session->io_proc_id) hal::destroy_io_proc_id(agg, session->io_proc_id);
            return fail_aggregate(s);
        }
        console::error("[process-tap:bridge:create] aggregate IO started aggregate_id={} io_proc={}", agg,
                       static_cast<const void*>(session->io_proc_id));
    }

    *out_session = session;
    console::error("[process-tap:bridge:create] complete tap_id={} aggregate_id={}", tap, agg);
    return hal::kNoErr;
}

OSStatus vp_start_private_process_tap(const ObjectID* objects, std::size_t count, const char* label,
                                      vp_pcm_callback callback, void* context, std::uint32_t* out_rate,
                                      std::uint32_t* out_channels, vp_tap_session** out_session, char* error,
                                      std::size_t error_size) {
    if (!out_rate || !out_channels || !out_session) {
        vp_set_error(error, error_size, "Process Tap output argument missing");
        return hal::kParamErr;
    }
    // The process id and a fresh UUID make each private aggregate's UID distinct, so several
    // captures can exist side by side and there is no old one to replace.
    const std::string unique_id =
        fmt::format("com.parlanto.desktop.listen.{}.{}", ::getpid(), upper(support::uuid_v4()));
    const std::string name = label ? std::string(label) : std::string("Parlanto Meeting Capture");
    vp_tap_session* session = nullptr;
    OSStatus s =
        vp_create_tap(objects, count, true, 0, unique_id, name, callback, context, &session, error, error_size);
    // The rate and channel outputs are written only on success.
    if (s != hal::kNoErr) return s;
    *out_rate = std::uint32_t(session->format.sample_rate);
    *out_channels = session->format.channels_per_frame;
    *out_session = session;
    return hal::kNoErr;
}

// Waits for the renderer to show up in the HAL's process list, then taps that one process. It
// blocks the calling thread while waiting.
OSStatus vp_create_public_process_tap(std::int32_t pid, const char* unique_id, const char* name, int monitor,
                                      vp_tap_session** out_session, char* error, std::size_t error_size) {
    if (!unique_id || !name || !out_session) {
        vp_set_error(error, error_size, "Process Tap argument missing");
        return hal::kParamErr;
    }
    console::error("[process-tap:bridge:public] waiting for renderer pid={} in CoreAudio process list", pid);
    // With 50 ms after each miss, the sleeps add up to 40 * 50 ms = 2 seconds before giving up.
    constexpr int kAttempts = 40;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto list = hal::get_ids(hal::kSystemObject, {sel::kProcessObjectList});
        // A failed list read counts as a miss and is retried like an absent process.
        if (list.ok()) {
            for (ObjectID object : list.value) {
                auto p = hal::get_u32(object, {sel::kProcessPID});
                if (!p.ok() || std::int32_t(p.value) != pid) continue;
                console::error("[process-tap:bridge:public] matched renderer pid={} process_object={}", pid, object);
                // An entry with object id 0 can't be tapped; the break leaves this pass, and the
                // next attempt reads the list afresh.
                if (object == 0) break;
                console::error("[process-tap:bridge:public] renderer found pid={} process_object={}", pid, object);
                // The null callback means no I/O procedure is made. A failure here is returned at
                // once, as retries cover only the wait for the process.
                return vp_create_tap(&object, 1, false, monitor == 1 ? 0 : 1, unique_id, name, nullptr, nullptr,
                                     out_session, error, error_size);
            }
        }
        // Logs attempts 1, 10, 20, 30 and 40 to keep the wait from flooding the console.
        if (attempt == 1 || attempt % 10 == 0) {
            console::error("[process-tap:bridge:public] renderer not visible pid={} attempt={}/{}", pid, attempt,
                           kAttempts);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    console::error("[process-tap:bridge:public] renderer missing pid={} after {} attempts", pid, kAttempts);
    vp_set_error(error, error_size, "Renderer did not appear in the Core Audio process list");
    return kStatusBadObject;
}

// Switches local playback of the tapped process on a live tap, without rebuilding the tap or its
// aggregate.
OSStatus vp_set_process_tap_monitor(vp_tap_session* session, int enabled, char* error, std::size_t error_size) {
    if (!session || session->tap_id == 0) {
        vp_set_error(error, error_size, "Process Tap session is not active");
        return kStatusBadObject;
    }
    session->description.mute = enabled ? hal::MuteBehavior::Unmuted : hal::MuteBehavior::Muted;
    OSStatus s = hal::set_property(session->tap_id, {sel::kTapDescription}, hal::PropertyValue{session->description});
    if (s != hal::kNoErr) vp_set_error(error, error_size, vp_status_message("Update tap mute behavior", s));
    console::error("[process-tap:bridge:monitor] tap_id={} enabled={} status={}", session->tap_id, enabled ? 1 : 0, s);
    return s;
}

// Takes the chain down in reverse: I/O procedure, aggregate, tap, memory. Failed steps are logged
// and the rest still runs, so the session pointer is invalid afterwards whatever the statuses
// were. Null is accepted.
void vp_stop_process_tap(vp_tap_session* session) {
    if (!session) return;
    console::error("[process-tap:bridge:destroy] begin tap_id={} aggregate_id={} io_proc={}", session->tap_id,
                   session->aggregate_id, static_cast<const void*>(session->io_proc_id));
    if (session->io_proc_id && session->aggregate_id) {
        // Stopping comes first so that the I/O procedure is no longer using the session when it is
        // freed below.
        OSStatus stop = hal::device_stop(session->aggregate_id, session->io_proc_id);
        OSStatus destroy = hal::destroy_io_proc_id(session->aggregate_id, session->io_proc_id);
        session->io_proc_id = nullptr;
        console::error(
            "[process-tap:bridge:destroy] aggregate IO stopped aggregate_id={} stop_status={} destroy_status={}",
            session->aggregate_id, stop, destroy);
    }
    if (session->aggregate_id) {
        OSStatus s = hal::destroy_aggregate_device(session->aggregate_id);
        console::error("[process-tap:bridge:destroy] aggregate destroyed aggregate_id={} status={}",
                       session->aggregate_id, s);
    }
    if (session->tap_id) {
        OSStatus s = hal::destroy_process_tap(session->tap_id);
        console::error("[process-tap:bridge:destroy] tap destroyed tap_id={} status={}", session->tap_id, s);
    }
    free_session(session);
    console::error("[process-tap:bridge:destroy] complete");
}

// Runs on the HAL's I/O thread once per cycle. It brings the input into one interleaved block,
// updates the signal statistics and hands the block to the callback, which must copy what it wants
// to keep.
OSStatus vp_io_proc(ObjectID, const hal::TimeStamp*, const hal::AudioBufferList* input, const hal::TimeStamp*,
                    hal::AudioBufferList*, const hal::TimeStamp*, void* client_data) {
    auto* s = static_cast<vp_tap_session*>(client_data);
    if (!s || !input || !s->callback) return hal::kNoErr;
    const std::uint32_t channels = s->format.channels_per_frame;
    if (channels == 0 || input->count == 0) return hal::kNoErr;
    // The count is capped at the size the buffer list can hold, so indexing stays inside it.
    const std::uint32_t buffers = std::min<std::uint32_t>(input->count, hal::kMaxBuffers);

    const float* data = nullptr;
    std::size_t samples = 0;
    bool stats = false;
    if (buffers == 1) {
        const auto& b = input->buffers[0];
        // Integer division drops an incomplete last frame: in stereo, 4100 bytes give 512 frames
        // and 1024 samples. This path passes the HAL's buffer on without copying.
        const std::size_t frames = b.byte_size / (std::size_t(channels) * 4);
        samples = frames * channels;
        data = static_cast<const float*>(b.data);
        stats = b.byte_size >= channels * 4 && b.data != nullptr;
        // A missing buffer is passed on as null with 0 samples, which receive_pcm ignores.
        if (!data) samples = 0;
    } else {
        // The first buffer sets the frame count for all. Two buffers of 2048 bytes give 512
        // frames, so stereo needs 1024 samples of scratch.
        const std::size_t frames = input->buffers[0].byte_size / 4;
        samples = frames * channels;
        if (s->interleave_capacity < samples) {
            // Needed when a cycle exceeds the scratch made at creation. The result goes to a
            // separate pointer because a failed realloc leaves the old buffer allocated, and the
            // session still owns it.
            auto* grown = static_cast<float*>(std::realloc(s->interleave_buffer, samples * sizeof(float)));
            if (!grown) return hal::kMemFullErr;
            s->interleave_buffer = grown;
            s->interleave_capacity = samples;
        }
        float* out = s->interleave_buffer;
        for (std::size_t i = 0; i < frames; ++i) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                // With fewer buffers than channels, the extra channels repeat the last buffer: for
                // 4 channels in 2 buffers, channels 2 and 3 both read buffer 1.
                const auto& b = input->buffers[std::min(c, buffers - 1)];
                const auto* src = static_cast<const float*>(b.data);
                // Each buffer is checked against its own size, so a null one or one shorter than
                // the first yields silence instead of a read past its end.
                out[i * channels + c] = (src && (i + 1) * 4 <= b.byte_size) ? src[i] : 0.0f;
            }
        }
        data = out;
        stats = frames > 0;
    }

    // Cycles without a full frame are left out of the counters and the log, but are still passed
    // to the callback.
    if (stats) {
        ++s->callback_count;
        float peak = 0;
        double squares = 0;
        for (std::size_t i = 0; i < samples; ++i) {
            const float a = std::fabs(data[i]);
            peak = std::max(peak, a);
            squares += double(data[i]) * double(data[i]);
        }
        const double rms = samples ? std::sqrt(squares / double(samples)) : 0.0;
        bool first_signal = false;
        if (peak > kSignalThreshold) {
            ++s->signal_callbacks;
            // True until a cycle with signal has been logged, so the log shows when sound first
            // arrived even if many silent cycles came before.
            first_signal = !s->signal_logged;
        }
        // callback_count was already raised, so this covers cycles 1 to 3 plus the first one with
        // signal, at most four lines per session.
        if (s->callback_count < 4 || first_signal) {
            // Bounded diagnostics straight to the descriptor: no allocation, no lock.
            char line[512];
            int n = std::snprintf(line, sizeof line,
                                  "[process-tap:bridge:pcm] label=%s callback=%llu signal_callbacks=%llu buffers=%u "
                                  "first_bytes=%u samples=%zu rms=%.8f peak=%.8f\n",
                                  s->label, static_cast<unsigned long long>(s->callback_count),
                                  static_cast<unsigned long long>(s->signal_callbacks), input->count,
                                  input->buffers[0].byte_size, samples, rms, double(peak));
            if (n > 0) {
                // snprintf returns the length the full line would have had, so it is capped to
                // what the array really holds, without the terminator.
                ssize_t ignored = ::write(2, line, std::min<std::size_t>(std::size_t(n), sizeof line - 1));
                (void)ignored;
            }
            if (first_signal) s->signal_logged = 1;
        }
    }
    s->callback(data, samples, std::uint32_t(s->format.sample_rate), channels, s->context);
    return hal::kNoErr;
}

// These accessors accept null and answer 0, the same value as for an id that was never created.
ObjectID vp_session_tap_id(const vp_tap_session* session) { return session ? session->tap_id : 0; }
ObjectID vp_session_aggregate_id(const vp_tap_session* session) { return session ? session->aggregate_id : 0; }
std::uint64_t vp_session_callback_count(const vp_tap_session* session) { return session ? session->callback_count : 0; }

// ---------------------------------------------------------------------------

Result<PublicTapSession> PublicTapSession::create(std::int32_t renderer_pid, const std::string& unique_id,
                                                  const std::string& name, bool monitor) {
    console::out("[process-tap:public] creating renderer_pid={} uid={} name={} monitor={}", renderer_pid,
                 support::utf8_lossy(unique_id), support::utf8_lossy(name), monitor);
    // Starts zeroed, so it reads as an empty string if the shim fails without writing a message.
    char error[512] = {};
    vp_tap_session* session = nullptr;
    OSStatus s = vp_create_public_process_tap(renderer_pid, unique_id.c_str(), name.c_str(), monitor ? 1 : 0, &session,
                                              error, sizeof error);
    if (s != hal::kNoErr || !session) {
        if (session) vp_stop_process_tap(session);
        Error text = record_text(error, sizeof error);
        console::error("[process-tap:public] create failed renderer_pid={} status={} error={}", renderer_pid, s, text);
        // The console line above shows the shim's own text, even if empty; the fallback is for the
        // caller.
        if (text.empty()) text = commands::person_error("VIRTUAL_MIC_CREATE_FAILED", s);
        return err(text);
    }
    console::out("[process-tap:public] ready renderer_pid={} monitor={}", renderer_pid, monitor);
    return PublicTapSession(session);
}

PublicTapSession& PublicTapSession::operator=(PublicTapSession&& other) noexcept {
    if (this != &other) {
        // Ends the tap held so far before taking over the other one; without this its session
        // would leak and its HAL objects would remain.
        stop();
        session_ = other.session_;
        other.session_ = nullptr;
    }
    return *this;
}

PublicTapSession::~PublicTapSession() { stop(); }

// Clearing the pointer makes later calls, including the destructor's, do nothing.
void PublicTapSession::stop() {
    if (!session_) return;
    console::out("[process-tap:public] destroying session");
    vp_stop_process_tap(session_);
    session_ = nullptr;
}

Status PublicTapSession::set_monitor_enabled(bool enabled) {
    console::out("[process-tap:public] setting monitor={}", enabled);
    char error[512] = {};
    // After stop the session is null, which the shim answers with an error status and message, so
    // this returns an error and doesn't crash.
    OSStatus s = vp_set_process_tap_monitor(session_, enabled ? 1 : 0, error, sizeof error);
    if (s == hal::kNoErr) {
        console::out("[process-tap:public] monitor updated enabled={}", enabled);
        return {};
    }
    Error text = record_text(error, sizeof error);
    console::error("[process-tap:public] monitor update failed enabled={} status={} error={}", enabled, s, text);
    if (text.empty()) text = commands::person_error("LOCAL_MONITOR_SWITCH_FAILED", s);
    return err(text);
}

}  // namespace parlanto::audio_platform::macos
