/*
 * Delivers simulated device input to stream callbacks and answers the queries made before a stream
 * is opened. build_input_stream checks the configuration, prepares an InputStreamImpl and
 * registers it with the world; play then only sets a flag. On each tick consume serves the
 * aggregates and pumps the registered streams, and a stream that is ready fills a float buffer,
 * encodes it to its sample format and calls on_data_. Stream state is shared between the caller
 * and the tick, so it is touched under the world's lock.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/simhal/simhal_internal.h"

namespace parlanto::platform::simhal {

// ---------------------------------------------------------------------------
// Input streams.

class InputStreamImpl final : public InputStream {
public:
    InputStreamImpl(std::shared_ptr<World> world, ObjectID device, InputStreamConfig cfg, InputDataFn on_data,
                    StreamErrorFn on_error)
        : world_(std::move(world)),
          device_(device),
          cfg_(cfg),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    // The world holds a raw pointer to this stream, so it has to be removed under the lock before
    // the members go. The guard ends with this body, before world_ is released, so the mutex
    // outlives its own unlocking.
    ~InputStreamImpl() override {
        auto& w = world_->impl();
        std::lock_guard lock(w.mu);
        w.streams.erase(this);
    }

    Status play() override {
        auto& w = world_->impl();
        if (OSStatus s = w.pre(device_, op::kPlayInput); s != kNoErr) {
            return err(fmt::format("the device could not start (OSStatus {})", s));
        }
        std::lock_guard lock(w.mu);
        // Read under the lock because serve sets disconnected_ on the tick. Nothing clears that
        // flag, so a stream that lost its device cannot be restarted and a new one has to be
        // built.
        if (disconnected_ || !w.view(device_)) return err("the requested device is no longer available");
        playing_ = true;
        return {};
    }
    Status pause() override {
        auto& w = world_->impl();
        std::lock_guard lock(w.mu);
        playing_ = false;
        return {};
    }
    std::uint32_t max_frames_per_callback() const override { return max_frames_; }

    // Called by the tick with the world locked: serves the periods up to
    // `now` whose sources are written, in order.
    void pump(World::Impl& w, std::uint64_t now) {
        if (!playing_ || disconnected_) {
            // Forgetting the position makes a resumed stream begin at the current tick instead of
            // replaying the periods it missed.
            next_tick_ = World::Impl::kNoTick;
            return;
        }
        // A manual clock serves exactly the current tick on each pump. Otherwise the stream
        // catches up: with next_tick_ at 7 and now at 9 it serves 7, 8 and 9, stopping at the
        // first one whose sources are not ready and trying that one again on the next pump.
        if (w.opt.clock == ClockMode::Manual || next_tick_ == World::Impl::kNoTick) next_tick_ = now;
        while (next_tick_ <= now && playing_ && !disconnected_ && ready(w, w.read_tick(next_tick_), now)) {
            serve(w, next_tick_++);
        }
    }

    // Only sources read from process rings can be late. Tones, files and silence are made on the
    // spot in serve, so they are ready at once, as is everything under a manual clock.
    bool ready(const World::Impl& w, std::uint64_t rt, std::uint64_t now) const {
        if (w.opt.clock == ClockMode::Manual) return true;
        if (w.aggregates.count(device_)) return w.aggregate_ready(device_, rt, now);
        const DeviceDesc* desc = w.config_device(device_);
        if (desc) {
            if (desc->input && desc->input->source.kind == InputSource::Kind::Processes)
                return w.pids_ready(desc->input->source.pids, rt, now);
            return true;
        }
        if (const World::Impl::PublicAgg* ra = w.remote_agg(device_)) return w.pids_ready(ra->pids, rt, now);
        return true;
    }

    // Produces one period and hands it over while the world is locked, so a slow callback holds up
    // whatever else needs the lock. The data points into raw_, which the next period overwrites; a
    // receiver that needs it longer has to copy it.
    void serve(World::Impl& w, std::uint64_t tick) {
        if (!playing_ || disconnected_) return;
        const DeviceDesc* desc = w.config_device(device_);
        const bool local_agg = w.aggregates.count(device_) > 0;
        const World::Impl::PublicAgg* remote_agg = (desc || local_agg) ? nullptr : w.remote_agg(device_);
        auto fault = w.io_faults.find(device_);
        if ((!desc && !local_agg && !remote_agg) ||
            (fault != w.io_faults.end() && fault->second == Fault::Kind::Disconnect)) {
            // Set before the callback, so the loss is reported once and pump stops serving the
            // stream.
            disconnected_ = true;
            if (on_error_)
                on_error_("The requested device is no longer available. For example, it has been unplugged.");
            return;
        }
        const std::uint32_t ch = cfg_.channels;
        std::uint32_t frames = w.frames_in_tick(cfg_.sample_rate, tick);
        // fbuf_ and raw_ were sized for max_frames_, so more frames would write past their ends.
        if (frames > max_frames_) frames = max_frames_;
        // This fault still calls back, but with a count of zero, and returns before position_
        // moves, so a tone or file later carries on where it was.
        if (fault != w.io_faults.end() && fault->second == Fault::Kind::EmptyBuffers) {
            InputData d{raw_.data(), 0, cfg_.format};
            on_data_(d);
            return;
        }
        float* f = fbuf_.data();
        // Silence is the starting point: a device without a source, or a file that ends partway
        // through the period, leaves the rest at zero.
        std::fill(f, f + std::size_t(frames) * ch, 0.0f);
        const InputSource* src = (desc && desc->input) ? &desc->input->source : nullptr;
        const std::uint32_t n = w.P();
        // Process audio is read some periods late to give its writers time. With a delay of 2,
        // tick 5 reads period 3, and tick 1 is held at 0 instead of wrapping.
        const std::uint64_t rt = tick >= w.delay_periods() ? tick - w.delay_periods() : 0;
        // Fits the n stereo frames in w.mix to this stream's frame count by repeating or dropping
        // frames. With n = 480 and frames = 160, output frames 0, 1, 2 take mix frames 0, 3, 6. A
        // mono stream gets the left side only; channels past the second repeat the right.
        auto hold_mix = [&] {
            for (std::uint32_t i = 0; i < frames; ++i) {
                std::uint32_t s = std::uint32_t(std::uint64_t(i) * n / std::max<std::uint32_t>(frames, 1));
                for (std::uint32_t c = 0; c < ch; ++c) f[i * ch + c] = w.mix[2 * s + std::min<std::uint32_t>(c, 1)];
            }
        };
        if (local_agg) {
            w.mix_aggregate(device_, w.frames_at(w.base(), rt), n, w.mix.data());
            hold_mix();
        } else if (remote_agg) {
            w.mix_pids(remote_agg->pids, w.frames_at(w.base(), rt), n, w.mix.data());
            hold_mix();
        } else if (src && src->kind == InputSource::Kind::Tone) {
            const double wv = 2.0 * M_PI * src->frequency / cfg_.sample_rate;
            for (std::uint32_t i = 0; i < frames; ++i) {
                // position_ counts frames already delivered at the stream's own rate, which keeps
                // the phase continuous between periods.
                float v = float(src->amplitude * std::sin(wv * double(position_ + i)));
                for (std::uint32_t c = 0; c < ch; ++c) f[i * ch + c] = v;
            }
        } else if (src && src->kind == InputSource::Kind::Wav && wav_ && wav_->channels > 0) {
            const auto& wv = *wav_;
            const std::uint64_t total = wv.samples.size() / wv.channels;
            for (std::uint32_t i = 0; i < frames; ++i) {
                // A 48000 Hz file on a 16000 Hz stream steps three file frames at a time: 0, 3, 6.
                std::uint64_t s = (position_ + i) * wv.sample_rate / cfg_.sample_rate;
                if (s >= total) {
                    if (!src->loop || total == 0) break;
                    s %= total;
                }
                for (std::uint32_t c = 0; c < ch; ++c) {
                    // Stream channels beyond those in the file repeat the file's last channel.
                    f[i * ch + c] = wv.samples[s * wv.channels + std::min<std::uint32_t>(c, wv.channels - 1)];
                }
            }
        } else if (src && src->kind == InputSource::Kind::Processes) {
            w.mix_pids(src->pids, w.frames_at(w.base(), rt), n, w.mix.data());
            hold_mix();
        }
        position_ += frames;
        const std::size_t count = std::size_t(frames) * ch;
        encode(f, count);
        InputData d{raw_.data(), count, cfg_.format};
        on_data_(d);
    }

    // Has to run before the stream is registered, since serve writes into these buffers without
    // growing them. For 480 frames of 2-channel I16, fbuf_ holds 960 floats and raw_ 1920 bytes.
    Status prepare(World::Impl& w, std::shared_ptr<const WavData> wav) {
        wav_ = std::move(wav);
        max_frames_ = w.max_frames(cfg_.sample_rate);
        fbuf_.assign(std::size_t(max_frames_) * cfg_.channels, 0.0f);
        raw_.assign(std::size_t(max_frames_) * cfg_.channels * sample_format_bytes(cfg_.format), 0);
        return {};
    }

private:
    // Converts n samples, counted over all channels, from fbuf_ into raw_. Integer formats turn
    // NaN and infinities into 0 and clamp to -1..1; F32 and F64 pass values through unclamped.
    void encode(const float* f, std::size_t n) {
        auto clampf = [](float v) { return std::clamp(std::isfinite(v) ? v : 0.0f, -1.0f, 1.0f); };
        switch (cfg_.format) {
            case SampleFormat::F32: std::memcpy(raw_.data(), f, n * 4); break;
            case SampleFormat::F64: {
                auto* d = reinterpret_cast<double*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i) d[i] = f[i];
                break;
            }
            // Full scale is 32768, one more than the type holds, hence the min: 1.0 becomes 32767,
            // -1.0 becomes -32768 and 0.5 becomes 16384.
            case SampleFormat::I16: {
                auto* d = reinterpret_cast<std::int16_t*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i)
                    d[i] = std::int16_t(std::lrint(std::min(clampf(f[i]) * 32768.0f, 32767.0f)));
                break;
            }
            // Same scaling as I16, moved up by 32768 so that silence sits mid-range: -1.0 gives 0,
            // 0.0 gives 32768 and 1.0 gives 65535.
            case SampleFormat::U16: {
                auto* d = reinterpret_cast<std::uint16_t*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i) {
                    d[i] = std::uint16_t(std::lrint(std::min(clampf(f[i]) * 32768.0f, 32767.0f)) + 32768);
                }
                break;
            }
            // Worked out in double because float cannot hold 2147483647; it would round up to
            // 2147483648 and overflow the type at full scale.
            case SampleFormat::I32: {
                auto* d = reinterpret_cast<std::int32_t*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i)
                    d[i] = std::int32_t(std::llrint(std::min(double(clampf(f[i])) * 2147483648.0, 2147483647.0)));
                break;
            }
            case SampleFormat::I8: {
                auto* d = reinterpret_cast<std::int8_t*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i)
                    d[i] = std::int8_t(std::lrint(std::min(clampf(f[i]) * 128.0f, 127.0f)));
                break;
            }
            // Silence is 128 here, not 0: -1.0 gives 0 and 1.0 gives 255.
            case SampleFormat::U8: {
                auto* d = reinterpret_cast<std::uint8_t*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i)
                    d[i] = std::uint8_t(std::lrint(std::min(clampf(f[i]) * 128.0f, 127.0f)) + 128);
                break;
            }
            default: std::memset(raw_.data(), 0, n * sample_format_bytes(cfg_.format)); break;
        }
    }

    // Shared ownership keeps the world alive for as long as a stream may need its lock.
    std::shared_ptr<World> world_;
    ObjectID device_;
    InputStreamConfig cfg_;
    InputDataFn on_data_;
    StreamErrorFn on_error_;
    std::shared_ptr<const WavData> wav_;
    bool playing_ = false;
    bool disconnected_ = false;
    // Frames delivered so far at the stream's rate; pausing does not reset it.
    std::uint64_t position_ = 0;
    // The next period to serve, or kNoTick while there is no place to continue from.
    std::uint64_t next_tick_ = World::Impl::kNoTick;
    std::uint32_t max_frames_ = 0;
    std::vector<float> fbuf_;
    std::vector<std::uint8_t> raw_;
};

// Follows the same catch-up rule for aggregates as pump does for streams. An aggregate with no
// running callback loses its place, so a later start begins at the current tick. Under a manual
// clock each call serves one period, as next_tick is set to now and then moves past it.
void World::Impl::consume(std::uint64_t now) {
    for (auto& [id, a] : aggregates) {
        bool any = false;
        for (const auto& p : a.procs) any = any || p->running;
        if (!any) {
            a.next_tick = kNoTick;
            continue;
        }
        if (opt.clock == ClockMode::Manual || a.next_tick == kNoTick) a.next_tick = now;
        while (a.next_tick <= now &&
               (opt.clock == ClockMode::Manual || aggregate_ready(id, read_tick(a.next_tick), now))) {
            serve_aggregate(id, a, a.next_tick++);
        }
    }
    for (InputStreamImpl* s : streams) s->pump(*this, now);
}

// ---------------------------------------------------------------------------
// Audio I/O layer.

Result<std::vector<ObjectID>> host_devices() {
    auto r = get_ids(kSystemObject, {sel::kDevices});
    if (!r.ok()) return err(fmt::format("CoreAudio device list unavailable (OSStatus {})", r.status));
    return r.value;
}

bool device_has_input(ObjectID device) {
    auto r = get_ids(device, {sel::kStreamConfiguration, kScopeInput});
    // A failed query, an empty reply and a leading zero all count as no input, so
    // host_input_devices leaves such a device out instead of failing.
    return r.ok() && !r.value.empty() && r.value[0] > 0;
}

Result<std::vector<ObjectID>> host_input_devices() {
    auto all = host_devices();
    if (!all) return all;
    std::vector<ObjectID> out;
    for (ObjectID d : *all) {
        if (device_has_input(d)) out.push_back(d);
    }
    return out;
}

std::optional<ObjectID> default_input_device() {
    auto r = get_u32(kSystemObject, {sel::kDefaultInputDevice});
    // An ID of 0 means that no default device is set.
    if (!r.ok() || r.value == 0) return std::nullopt;
    return r.value;
}

Result<std::string> device_name(ObjectID device) {
    auto r = get_string(device, {sel::kName});
    if (!r.ok()) return err(fmt::format("device name unavailable (OSStatus {})", r.status));
    return r.value;
}

Result<std::vector<SupportedInputRange>> supported_input_configs(ObjectID device) {
    auto world = current();
    auto& w = world->impl();
    if (OSStatus s = w.pre(device, op::kInputConfigs); s != kNoErr) {
        return err(fmt::format("supported input configurations unavailable (OSStatus {})", s));
    }
    std::lock_guard lock(w.mu);
    auto dv = w.view(device);
    if (!dv) return err("The requested device is no longer available. For example, it has been unplugged.");
    // An aggregate offers a single choice, stereo F32 at the base rate, so both ends of the range
    // are the same. build_input_stream accepts exactly this one.
    if (dv->aggregate) return std::vector<SupportedInputRange>{{2, w.base(), w.base(), SampleFormat::F32}};
    // A device without input gives an empty list here, while default_input_config reports an error
    // for it.
    if (!dv->desc->input) return std::vector<SupportedInputRange>{};
    return dv->desc->input->configs;
}

Result<InputStreamConfig> default_input_config(ObjectID device) {
    auto world = current();
    auto& w = world->impl();
    if (OSStatus s = w.pre(device, op::kDefaultInputConfig); s != kNoErr) {
        return err(fmt::format("default input configuration unavailable (OSStatus {})", s));
    }
    std::lock_guard lock(w.mu);
    auto dv = w.view(device);
    if (!dv) return err("The requested device is no longer available. For example, it has been unplugged.");
    if (dv->aggregate) return InputStreamConfig{2, w.base(), SampleFormat::F32};
    if (!dv->desc->input || !dv->desc->input->default_config)
        return err("the device has no default input configuration");
    return *dv->desc->input->default_config;
}

Result<std::unique_ptr<InputStream>> build_input_stream(ObjectID device, const InputStreamConfig& config,
                                                        InputDataFn on_data, StreamErrorFn on_error) {
    auto world = current();
    auto& w = world->impl();
    if (!on_data) return err("no data callback");
    if (OSStatus s = w.pre(device, op::kBuildInput); s != kNoErr) {
        return err(fmt::format("the device could not open an input stream (OSStatus {})", s));
    }
    std::shared_ptr<const WavData> wav;
    // Copied out under the lock so that the file can be read after the lock is released, without
    // stalling the tick.
    InputSource source;
    {
        std::lock_guard lock(w.mu);
        auto dv = w.view(device);
        if (!dv) return err("The requested device is no longer available. For example, it has been unplugged.");
        if (dv->in_channels == 0) return err("the device has no input");
        bool supported = false;
        if (dv->aggregate) {
            supported = config == InputStreamConfig{2, w.base(), SampleFormat::F32};
        } else {
            for (const auto& r : dv->desc->input->configs) {
                // Both ends of the rate range count: 8000 to 48000 accepts 8000 and 48000
                // themselves. The default configuration is accepted below even if no range covers
                // it.
                if (r.channels == config.channels && r.format == config.format && config.sample_rate >= r.min_rate &&
                    config.sample_rate <= r.max_rate) {
                    supported = true;
                }
            }
            if (dv->desc->input->default_config && *dv->desc->input->default_config == config) supported = true;
            source = dv->desc->input->source;
        }
        // Zero channels or a zero rate are refused even if the device lists them, because serve
        // divides by the rate.
        if (!supported || config.channels == 0 || config.sample_rate == 0) {
            return err(fmt::format("the stream configuration {} Hz, {} channels, {} is not supported by the device",
                                   config.sample_rate, config.channels, sample_format_name(config.format)));
        }
    }
    if (source.kind == InputSource::Kind::Wav) {
        auto data = read_wav(source.path);
        if (!data) return err(data.error());
        wav = std::make_shared<WavData>(std::move(*data));
    }
    // Declared before the lock so that, if prepare fails, the lock is released first; the stream's
    // destructor takes the same lock. The device may vanish between the two locked sections, which
    // play or serve then reports.
    auto stream = std::make_unique<InputStreamImpl>(world, device, config, std::move(on_data), std::move(on_error));
    std::lock_guard lock(w.mu);
    if (auto s = stream->prepare(w, std::move(wav)); !s) return err(s.error());
    // From here the tick can see the stream, but it stays silent until play is called.
    w.streams.insert(stream.get());
    w.clock_cv.notify_all();
    return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace parlanto::platform::simhal
