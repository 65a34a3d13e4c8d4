/*
 * Lists input devices and captures from one of them into a frame queue. start() picks the device,
 * then a stream configuration, then builds the callback state, the stream and the sample pool
 * before it plays the stream. From then on on_block runs for each input block: it converts the
 * samples into a pooled buffer and forwards a numbered frame. The callback uses the state through
 * a raw pointer, so the session owns both and destroys the stream first.
 */
#include "audio_platform/macos/microphone.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "commands/person_texts.h"
#include "support/console.h"

namespace parlanto::audio_platform::macos {

namespace hal = platform::simhal;

using audio::CaptureConfig;
using audio::CaptureDevice;
using audio::CapturedFrame;
using audio::CaptureHandle;
using audio::CaptureObservation;
using audio::CaptureSession;
using audio::DroppedFrameCounter;
using audio::ForwardOutcome;
using audio::FrameSender;
using audio::Instant;
using audio::SamplePool;
using audio::StartedCapture;
using audio::StopFlag;
namespace capture = audio::capture;

namespace {
// Zero means unusable. The formats ranked above zero are exactly those build_input has a callback
// for, so the two switches must change together.
int format_rank(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32: return 3;
        case SampleFormat::I16: return 2;
        case SampleFormat::U16: return 1;
        default: return 0;
    }
}
}  // namespace

// Picks the highest rate not above the ceiling, then the better format. With a ceiling of 48000,
// an I16 range reaching 48000 beats an F32 range that stops at 44100.
std::optional<InputStreamConfig> select_input_config(const Result<std::vector<SupportedInputRange>>& ranges,
                                                     const Result<InputStreamConfig>& default_config,
                                                     std::uint32_t ceiling) {
    std::optional<InputStreamConfig> best;
    std::tuple<std::uint32_t, int> best_key{};
    if (ranges) {
        for (const auto& r : *ranges) {
            const int rank = format_rank(r.format);
            if (rank == 0) continue;
            const std::uint32_t rate = std::min(ceiling, r.max_rate);
            // The whole range lies above the ceiling: with 48000 allowed and a minimum of 96000
            // there is nothing to choose.
            if (rate < r.min_rate) continue;
            std::tuple<std::uint32_t, int> key{rate, rank};
            // On an equal key the later range replaces the earlier one, so the order of the ranges
            // decides between channel counts.
            if (!best || key >= best_key) {
                best = InputStreamConfig{r.channels, rate, r.format};
                best_key = key;
            }
        }
    }
    if (best) return best;
    // Reached when the ranges could not be read or none qualified. The default is taken as it is,
    // so its rate may be above the ceiling.
    if (default_config && format_rank(default_config->format) > 0) return *default_config;
    return std::nullopt;
}

Result<std::vector<std::string>> list_input_device_names() {
    auto devices = hal::host_input_devices();
    if (!devices) return err(devices.error());
    std::vector<std::string> names;
    for (hal::ObjectID d : *devices) {
        auto name = hal::device_name(d);
        // A device whose name cannot be read keeps its place under a substitute name instead of
        // failing the whole list.
        names.push_back(name ? *name : std::string(audio::kUnknownDeviceName));
    }
    return names;
}

// ---------------------------------------------------------------------------
// Microphone capture.

namespace {

// Everything the callback touches. It is allocated once and stays at the same address when its
// owner is moved, because the stream's callback keeps a raw pointer to it.
struct CallbackState {
    CallbackState(FrameSender s, StopFlag st, CaptureObservation obs, std::uint16_t ch, bool m)
        : sender(std::move(s)), stop(std::move(st)), observation(std::move(obs)), channels(ch), mono(m) {}

    FrameSender sender;
    StopFlag stop;
    DroppedFrameCounter dropped{"capture"};
    CaptureObservation observation;
    std::uint16_t channels;
    bool mono;
    std::uint64_t last_sequence = 0;
    std::uint64_t total = 0;
    std::unique_ptr<SamplePool> pool;  // made before the stream plays
};

// The input callback for one sample type. Real-time: no lock, no allocation.
template <class T>
void on_block(CallbackState& st, const hal::InputData& data) noexcept {
    // Taken first, so that the arrival time does not include the conversion.
    const Instant arrival = std::chrono::steady_clock::now();
    if (st.stop->load(std::memory_order_acquire)) return;
    std::span<const T> in(static_cast<const T*>(data.data), data.data ? data.samples : 0);
    // Counts output values: 1024 interleaved stereo samples become 512 when mixed to mono and stay
    // 1024 otherwise.
    const std::size_t values = (st.mono && st.channels > 1) ? in.size() / st.channels : in.size();
    CapturedFrame frame;
    frame.arrival = arrival;
    // Sequence and offset advance before a buffer is acquired, so a block lost for want of one
    // leaves a visible gap in both.
    frame.sequence = ++st.last_sequence;
    frame.sample_offset = st.total;
    st.total += values;
    auto lease = st.pool->acquire(values);
    if (!lease.data) {
        // Every block is still held downstream: the frame is lost like one
        // refused by a full queue.
        st.dropped.add();
        st.observation.record(arrival, values, ForwardOutcome::DroppedFull, std::chrono::steady_clock::now());
        return;
    }
    capture::convert_input_samples_into(in, st.channels, st.mono, lease.data);
    // The conversion above wrote through lease.data, so the buffer is handed over only once it is
    // filled.
    frame.samples = std::move(lease.samples);
    capture::forward_capture_frame(st.sender, std::move(frame), *st.stop, st.dropped, st.observation);
}

class MicrophoneSession final : public CaptureSession {
public:
    MicrophoneSession(std::unique_ptr<CallbackState> state) : state_(std::move(state)) {}
    ~MicrophoneSession() override {
        stream_.reset();  // no callback runs after this
        state_.reset();   // closes the queue, reports dropped frames
    }
    std::unique_ptr<CallbackState> state_;
    std::unique_ptr<hal::InputStream> stream_;
};

// The per-sample-type stream builder.
Result<std::unique_ptr<hal::InputStream>> build_input(hal::ObjectID device, const InputStreamConfig& config,
                                                      CallbackState* state) {
    // The sample type is fixed here, once per stream, so the callback does not have to look at the
    // format for each block.
    hal::InputDataFn on_data;
    switch (config.format) {
        case SampleFormat::F32: on_data = [state](const hal::InputData& d) { on_block<float>(*state, d); }; break;
        case SampleFormat::I16:
            on_data = [state](const hal::InputData& d) { on_block<std::int16_t>(*state, d); };
            break;
        case SampleFormat::U16:
            on_data = [state](const hal::InputData& d) { on_block<std::uint16_t>(*state, d); };
            break;
        default: return err(std::string("unsupported sample format ") + hal::sample_format_name(config.format));
    }
    return hal::build_input_stream(device, config, std::move(on_data),
                                   [](const std::string& e) { console::error("[capture] stream error: {}", e); });
}
}  // namespace

Result<StartedCapture> MicrophoneCapture::start(CaptureConfig config, FrameSender frames, StopFlag stop) {
    // Every early return drops `frames`, so the consumer sees a closed queue.
    if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
    auto devices = hal::host_input_devices();
    if (!devices) return err(commands::person_error("INPUT_DEVICE_LIST_FAILED", devices.error()));

    hal::ObjectID device = 0;
    std::optional<std::string> name;
    // With no device named, the system default is used, but not if it is the application's own
    // virtual microphone. A default device whose name cannot be read is accepted and logged under
    // the substitute name.
    if (!config.device) {
        auto def = hal::default_input_device();
        if (!def) return err(commands::person_error("NO_DEFAULT_INPUT"));
        device = *def;
        if (auto n = hal::device_name(device)) {
            if (capture::is_app_virtual_microphone_name(*n)) {
                return err(commands::person_error("DEFAULT_MIC_IS_VIRTUAL"));
            }
            name = *n;
        }
    } else {
        if (capture::is_app_virtual_microphone_name(*config.device)) {
            return err(commands::person_error("SPEAK_INPUT_IS_VIRTUAL_MIC"));
        }
        // Names need not be unique; the first device with an equal name is taken. A device id of 0
        // after the loop means that none matched.
        for (hal::ObjectID d : *devices) {
            auto n = hal::device_name(d);
            if (n && *n == *config.device) {
                device = d;
                name = *n;
                break;
            }
        }
        if (!device) return err(commands::person_error("INPUT_DEVICE_NOT_FOUND", *config.device));
    }
    const std::string label = name.value_or(audio::kUnknownDeviceName);

    auto chosen =
        select_input_config(hal::supported_input_configs(device), hal::default_input_config(device), max_rate_);
    if (!chosen) return err(commands::person_error("INPUT_CONFIG_UNAVAILABLE", label));
    console::out("[capture] device={}, rate={}, channels={}, format={}", label, chosen->sample_rate, chosen->channels,
                 hal::sample_format_name(chosen->format));

    // One block per frame that can be in the queue, plus a few in the hands of
    // the consumer; each holds the largest block the device delivers.
    const std::size_t capacity = frames.capacity();
    auto state = std::make_unique<CallbackState>(std::move(frames), std::move(stop), config.observation,
                                                 chosen->channels, config.mono);
    auto stream = build_input(device, *chosen, state.get());
    // On failure the state is destroyed on return, and the sender with it.
    if (!stream) return err(commands::person_error("INPUT_STREAM_FAILED", stream.error()));
    // The block size is known only once the stream exists, so the pool is made after it, but
    // before play() because the callback uses the pool unchecked. With 512 frames and two channels
    // a block holds 1024 values, which is more than mono output needs.
    const std::size_t block = std::size_t((*stream)->max_frames_per_callback()) * chosen->channels;
    state->pool = std::make_unique<SamplePool>(capacity + 8, block);

    // Moving both into the session before playing means that a failed play() is also cleaned up in
    // the session's order, stream before state.
    auto session = std::make_unique<MicrophoneSession>(std::move(state));
    session->stream_ = std::move(*stream);
    if (auto played = session->stream_->play(); !played) {
        return err(commands::person_error("CAPTURE_STREAM_START_FAILED", label, played.error()));
    }
    console::out("[capture] stream started: {}", label);
    StartedCapture out;
    out.sample_rate = chosen->sample_rate;
    // Must agree with the conversion in on_block, which gives one value per frame when mono is
    // requested.
    out.channels = config.mono ? 1 : chosen->channels;
    out.handle = CaptureHandle(std::move(session));
    return out;
}

std::vector<CaptureDevice> MicrophoneCapture::list_devices() {
    std::vector<CaptureDevice> out;
    auto ids = hal::get_ids(hal::kSystemObject, {hal::sel::kDevices});
    // A failed enumeration is logged and gives an empty list, since this signature has no room for
    // an error.
    if (!ids.ok()) {
        console::error("[capture] enumerate CoreAudio devices failed: OSStatus {}", ids.status);
        return out;
    }
    for (hal::ObjectID id : ids.value) {
        auto name = hal::get_string(id, {hal::sel::kName});
        if (!name.ok() || capture::is_app_virtual_microphone_name(name.value)) continue;
        auto streams = hal::get_ids(id, {hal::sel::kStreamConfiguration, hal::kScopeInput});
        // Devices whose input-side stream configuration is unreadable or empty, such as pure
        // outputs, are left out.
        if (!streams.ok() || streams.value.empty()) continue;
        out.push_back({"input:" + name.value, name.value});
    }
    std::erase_if(out, [](const CaptureDevice& d) { return capture::is_app_virtual_microphone_name(d.name); });
    return out;
}

}  // namespace parlanto::audio_platform::macos
