/*
 * Takes PCM frames from the audio channel and hands them to the audio callback through the shared
 * playback state. After the token check, handle sends whole frames and first chunks through the
 * output check, whose result sets the format to convert to. Both start functions convert before
 * taking the state lock, then end whatever was active and install a new ActiveAudio. Later chunks
 * go to the ring of the current stream without that lock. A frame that cannot be played becomes an
 * error event and reading goes on.
 */
#include "audio_platform/macos/renderer_audio.h"

#include <fmt/format.h>

#include "support/console.h"

namespace parlanto::audio_platform::macos::renderer {

void AudioReader::error(std::optional<std::uint64_t> id, std::string message) {
    (void)events_->try_send(event::Error{id, std::move(message)});
}

bool AudioReader::authenticate(int fd, const std::string& expected_token) {
    console::out("[renderer:audio] waiting for parent authentication");
    bool ok = false;
    // ok stays false unless the line is read, parses, is an authenticate command and carries the
    // expected token, so each way to fail ends in the same error event.
    if (auto line = read_line(fd)) {
        if (auto cmd = parse_command(*line)) {
            if (auto* a = std::get_if<command::Authenticate>(&*cmd)) ok = token_equal(a->token, expected_token);
        }
    }
    if (!ok) {
        console::error("[renderer:audio] parent authentication failed");
        error(std::nullopt, "renderer audio authentication failed");
        return false;
    }
    console::out("[renderer:audio] parent authenticated");
    return true;
}

Result<OutputFormat> AudioReader::check_output(std::uint64_t id) {
    std::optional<std::string> requested;
    std::string name;
    std::uint32_t device_id = 0, rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t changes = 0, observed = 0;
    {
        std::lock_guard lock(output_->mu);
        auto& rt = output_->runtime;
        requested = rt.requested_output;
        name = rt.device_name;
        device_id = rt.device_id;
        rate = rt.sample_rate;
        channels = rt.channels;
        // The counter is read before the devices are listed, and this value is recorded as
        // observed after a refresh. A change that arrives while the new output is starting leaves
        // the counter ahead, so the next playback refreshes again.
        changes = rt.default_output_changes->load(std::memory_order_acquire);
        observed = rt.observed_default_output_changes;
    }
    auto devices = core_audio::list_output_devices();
    if (!devices) return err(fmt::format("check renderer output for playback={} failed: {}", id, devices.error()));
    auto candidates = audio::output_device_candidates(requested, *devices);
    if (candidates.empty())
        return err(
            fmt::format("check renderer output for playback={} failed: renderer has no CoreAudio output device", id));
    // start_output walks the same candidate list from the front, so the first entry is the output
    // to expect. If it had to fall back to a later one, the recorded device differs from this
    // entry and the next playback tries again.
    const auto& first = candidates.front().device;
    const OutputFormat want{audio::output_rate_for(first), audio::output_channels_for(first)};
    const char* reason = nullptr;
    if (changes != observed) {
        reason = "default-output-changed";
    } else if (want.sample_rate == rate && want.channels == channels && first.device_id == device_id &&
               first.name == name) {
        console::out("[renderer:output] keeping HAL output playback={} device={} id={} rate={}Hz channels={}", id, name,
                     device_id, rate, channels);
        return OutputFormat{rate, channels};
    } else {
        reason = "selected-output-changed";
    }
    console::out(
        "[renderer:output] refreshing HAL output playback={} reason={} requested={} previous={} id={} "
        "{}Hz/{}ch selected={} id={} {}Hz/{}ch",
        id, reason, debug_name(requested), name, device_id, rate, channels, first.name, first.device_id,
        want.sample_rate, want.channels);
    // The new unit starts before the old one is given up and without output_->mu held; on failure
    // the recorded output stays as it was.
    auto started = start_output(state_, events_, requested);
    if (!started) return err(fmt::format("refresh renderer output for playback={} failed: {}", id, started.error()));
    std::optional<core_audio::OutputAudioUnit> old;
    {
        std::lock_guard lock(output_->mu);
        auto& rt = output_->runtime;
        old = std::move(rt.audio_unit);
        rt.audio_unit.emplace(std::move(started->unit));
        rt.device_name = started->device_name;
        rt.device_id = started->device_id;
        rt.sample_rate = started->sample_rate;
        rt.channels = started->channels;
        rt.observed_default_output_changes = changes;
    }
    // The old unit is destroyed after the lock is released, so other users of output_->mu do not
    // wait for that.
    old.reset();
    return OutputFormat{started->sample_rate, started->channels};
}

void AudioReader::handle(PcmFrame& f) {
    // Later chunks skip the output check: chunk 0 fixed the target format, and the resampler and
    // ring are already built for it.
    if (f.streamed && f.sequence > 0) {
        continue_stream(f);
        return;
    }
    auto format = check_output(f.playback_id);
    if (!format) {
        console::error("[renderer:output] {}", format.error());
        error(f.playback_id, format.error());
        return;
    }
    if (f.streamed)
        start_stream(f, *format);
    else
        start_whole(f, *format);
}

void AudioReader::start_whole(PcmFrame& f, OutputFormat format) {
    // The application refuses such a frame before sending it; converting one
    // would ask for many times its size.
    if (f.source_rate < kMinSourceRate) {
        error(f.playback_id, "invalid PCM format");
        return;
    }
    auto converted = convert_whole(f.samples, f.source_rate, f.source_channels, format.sample_rate, format.channels);
    console::out("[renderer:audio] frame playback={} source={}Hz/{}ch samples={} target={}Hz/{}ch converted_samples={}",
                 f.playback_id, f.source_rate, f.source_channels, f.samples.size(), format.sample_rate, format.channels,
                 converted.size());
    ActiveAudio a;
    a.pending = std::move(converted);
    a.playback_id = f.playback_id;
    a.sample_rate = format.sample_rate;
    a.channels = format.channels;
    // There is no queue to report the end, so fill_output relies on this flag: when pending runs
    // out it completes the playback instead of counting an underrun.
    a.source_finished = true;
    std::optional<std::uint64_t> replaced;
    {
        std::lock_guard lock(state_->mu);
        auto& st = state_->state;
        // The id is taken before end_interrupted clears active. Printing waits until the lock is
        // released, since render plays silence whenever it finds the lock taken.
        if (st.active) replaced = st.active->playback_id;
        end_interrupted(st, *events_);
        st.paused = false;
        st.last_playback_id = f.playback_id;
        st.active = std::move(a);
    }
    if (replaced)
        console::out("[renderer:audio] interrupting previous playback={} for playback={}", *replaced, f.playback_id);
}

void AudioReader::start_stream(PcmFrame& f, OutputFormat format) {
    if (format.channels == 0 || f.source_rate < kMinSourceRate || format.sample_rate == 0 || f.source_channels == 0) {
        error(f.playback_id, "invalid streaming PCM format");
        return;
    }
    StreamResampler resampler{f.source_channels, format.channels, 0, f.source_rate, format.sample_rate};
    auto converted = resampler.convert(f.samples);
    if (!converted) {
        error(f.playback_id, converted.error());
        return;
    }
    auto halves = pcm_queue::make(kStreamRingSamples);
    // The ring is filled before the callback can see it, so the first callback finds audio.
    // written may be less than the converted count; append takes the remainder below.
    const std::size_t written = halves.ingress.prefill(*converted);
    {
        std::unique_lock lock(state_->mu);
        auto& st = state_->state;
        if (f.playback_id <= st.last_playback_id) {
            lock.unlock();
            return;  // stopped or superseded already: the queue closes as it goes
        }
        end_interrupted(st, *events_);
        st.last_playback_id = f.playback_id;
        st.paused = false;
        ActiveAudio a;
        a.playback_id = f.playback_id;
        a.queue.emplace(std::move(halves.queue));
        a.sample_rate = format.sample_rate;
        a.channels = format.channels;
        st.active = std::move(a);
    }
    // The rest of chunk 0 always goes through append, so the stream's
    // sequence moves on even when the ring held everything.
    std::span<const float> rest(converted->data() + written, converted->size() - written);
    // This must follow the release of the lock with active set: append sleeps while the ring is
    // full, and the callback that makes room needs that lock.
    if (auto st = halves.ingress.append(0, f.final, rest, written); !st) error(f.playback_id, st.error());
    // The resampler is copied after converting chunk 0, so its phase carries on into chunk 1.
    stream_.emplace(
        StreamContext{std::move(halves.ingress), resampler, f.playback_id, f.source_rate, f.source_channels});
}

void AudioReader::continue_stream(PcmFrame& f) {
    if (!stream_) return;
    if (f.playback_id != stream_->playback_id || f.source_rate != stream_->source_rate ||
        f.source_channels != stream_->source_channels) {
        error(f.playback_id, "stream PCM format changed");
        return;
    }
    auto converted = stream_->resampler.convert(f.samples);
    if (!converted) {
        error(f.playback_id, converted.error());
        return;
    }
    if (auto st = stream_->ingress.append(f.sequence, f.final, *converted); !st) error(f.playback_id, st.error());
}

void audio_reader(int fd, std::string expected_token, std::shared_ptr<SharedState> state,
                  std::shared_ptr<SharedOutput> output, std::shared_ptr<EventQueue> events) {
    AudioReader reader(std::move(state), std::move(output), std::move(events));
    if (!reader.authenticate(fd, expected_token)) return;
    PcmFrame frame;
    while (read_frame(fd, frame)) reader.handle(frame);
    console::out("[renderer:audio] reader exiting");
}

}  // namespace parlanto::audio_platform::macos::renderer
