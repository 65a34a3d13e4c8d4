/*
 * Plays converted samples from the HAL callback and reports what happened to each playback.
 * start_output installs a callback that runs render, which fills the buffer from the active
 * playback: either a vector of samples or a ring that Ingress::append feeds from another thread.
 * The playback state is guarded by one mutex, which the callback only tries to take. Events leave
 * through a queue with two inlets, one under a mutex for ordinary threads and one of fixed-size
 * records for code holding the playback state, and take merges them by sequence number.
 */
#include "audio_platform/macos/renderer_playback.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/measurement_clock.h"
#include "platform/simhal/simhal.h"
#include "support/console.h"

namespace parlanto::audio_platform::macos::renderer {

namespace latency = diagnostics::latency;

std::uint64_t monotonic_ns() { return latency::host_monotonic_ns(); }

// The JSON dump adds quotes and escapes, giving Some("Speakers") for a name and None for none.
// Invalid UTF-8 is replaced, as the default handler would throw.
std::string debug_name(const std::optional<std::string>& name) {
    if (!name) return "None";
    return fmt::format("Some({})",
                       nlohmann::json(*name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- events ------------------------------------------------------------------

RendererEvent FixedEvent::to_event() const {
    // BufferStats leaves the switch to be built below. Its gaps go into a growing vector, which is
    // why this conversion is left to the thread that takes events and not done in the callback.
    switch (kind) {
        case Kind::Started: return event::Started{playback_id, native_at_unix_ms, native_monotonic_ns, callback_stats};
        case Kind::Completed: return event::Completed{playback_id};
        case Kind::Interrupted: return event::Interrupted{playback_id};
        case Kind::BufferStats: break;
    }
    event::BufferStats b;
    b.playback_id = playback_id;
    b.underruns = underruns;
    b.missing_samples = missing_samples;
    b.min_samples = min_samples;
    b.sample_rate = sample_rate;
    b.channels = channels;
    b.gaps.assign(gaps.begin(), gaps.begin() + std::min(gap_count, gaps.size()));
    b.gaps_truncated = gaps_truncated;
    b.last_append_sample = last_append_sample;
    b.finish_sample = finish_sample;
    b.append_backpressure_ms = append_backpressure_ms;
    b.append_backpressure_retries = append_backpressure_retries;
    b.callback_stats = callback_stats;
    return b;
}

// A capacity of 0 is raised to 1, as send would otherwise wait for room that can never appear.
// locked_ is built from capacity_, so capacity_ must be declared before it.
EventQueue::EventQueue(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      efd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      locked_(capacity_) {
    (void)locked_.wake_fd();  // every push signals it
}

EventQueue::~EventQueue() {
    if (efd_ >= 0) ::close(efd_);
}

namespace {
void signal(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
}
void drain(int fd) {
    std::uint64_t v;
    [[maybe_unused]] auto r = ::read(fd, &v, sizeof v);
}
}  // namespace

bool EventQueue::send(RendererEvent e) {
    {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return closed_ || events_.size() < capacity_; });
        if (closed_) return false;
        // The number is drawn while mu_ is held, so events_ is always in ascending order and take
        // needs to look only at its front.
        events_.emplace_back(seq_.fetch_add(1), std::move(e));
    }
    signal(efd_);
    return true;
}

bool EventQueue::try_send(RendererEvent e) {
    {
        std::lock_guard lock(mu_);
        if (closed_ || events_.size() >= capacity_) return false;
        events_.emplace_back(seq_.fetch_add(1), std::move(e));
    }
    signal(efd_);
    return true;
}

// Leaves mu_ alone, so the audio callback never waits for a thread in send or take. When the push
// fails the event is lost and its number stays unused, which does no harm because take only
// compares numbers.
bool EventQueue::try_send_locked(const FixedEvent& e) noexcept {
    Stamped s{seq_.fetch_add(1), e};
    return locked_.try_push(std::move(s)) == runtime::PushResult::Ok;
}

// Wakes both sides: senders waiting for room return false, and a taker in poll looks again. Events
// already in events_ are still handed out, since take tests closed_ after finding nothing to
// return.
void EventQueue::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    room_.notify_all();
    locked_.close();
    signal(efd_);
}

std::optional<RendererEvent> EventQueue::next() { return take(std::nullopt); }

std::optional<RendererEvent> EventQueue::next_for(std::chrono::milliseconds timeout) {
    return take(std::chrono::steady_clock::now() + timeout);
}

// Pops at most one fixed-size event ahead into locked_head_ and returns whichever of it and the
// front of events_ has the lower number. With 5 in locked_head_ and 7 at the front, 5 goes out
// first. locked_head_ outlives the call, so an event held back is not lost. It is used without
// mu_, so only one thread at a time may take events.
std::optional<RendererEvent> EventQueue::take(std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        if (!locked_head_) {
            if (auto v = locked_.try_pop()) locked_head_ = std::move(*v);
        }
        {
            std::unique_lock lock(mu_);
            if (!events_.empty() && (!locked_head_ || events_.front().first < locked_head_->seq)) {
                RendererEvent e = std::move(events_.front().second);
                events_.pop_front();
                lock.unlock();
                room_.notify_one();
                return e;
            }
            if (locked_head_) {
                lock.unlock();
                RendererEvent e = locked_head_->event.to_event();
                locked_head_.reset();
                return e;
            }
            if (closed_) return std::nullopt;
        }
        int timeout_ms = -1;
        if (deadline) {
            // Rounded up so that 0.4 ms left becomes a 1 ms wait and not a busy loop of zero
            // timeouts. The check comes after the queues were tried, so an expired deadline still
            // yields an event that is ready.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            timeout_ms = int(std::min<std::int64_t>(left.count(), 1 << 30));
        }
        pollfd fds[2] = {{efd_, POLLIN, 0}, {locked_.wake_fd(), POLLIN, 0}};
        ::poll(fds, 2, timeout_ms);
        // Draining comes before the queues are looked at again. A push that signalled earlier is
        // found on the next round, and one that signals later leaves the descriptor readable;
        // draining after the look could lose a wake-up.
        drain(efd_);
        drain(locked_.wake_fd());
    }
}

// ---- the stream queue ------------------------------------------------------------

namespace pcm_queue {

Halves make(std::size_t capacity) {
    auto shared = std::make_shared<Shared>(capacity);
    return Halves{Ingress(shared), PcmQueue(shared)};
}

std::size_t Ingress::prefill(std::span<const float> samples) {
    return shared_->ring.push(samples.data(), samples.size());
}

// Writes one chunk in sequence, sleeping 10 ms whenever the ring is full, until everything fits or
// the queue closes. A closed queue counts as success, so chunks of an ended stream are dropped
// quietly. A finished stream or a number other than the expected one is an error: after chunk 1
// only chunk 2 is accepted. Must not be called with the playback state locked, or the callback
// could not make room.
Status Ingress::append(std::uint64_t sequence, bool final, std::span<const float> samples,
                       std::size_t already_written) {
    Shared& s = *shared_;
    if (s.closed.load(std::memory_order_acquire)) return {};
    if (s.finished.load(std::memory_order_acquire) || sequence != next_sequence_)
        return err("renderer stream sequence mismatch");
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t retries = 0;
    std::size_t at = 0;
    while (at < samples.size()) {
        if (s.closed.load(std::memory_order_acquire)) return {};
        at += s.ring.push(samples.data() + at, samples.size() - at);
        if (at < samples.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ++retries;
        }
    }
    // An empty chunk moves the sequence on without touching last_append_sample; chunk 0 that
    // prefill took whole arrives with no samples left but still counts as an append.
    if (!samples.empty() || already_written > 0) {
        ++next_sequence_;
        s.last_append_sample.store(s.played.load(std::memory_order_acquire), std::memory_order_release);
    } else {
        next_sequence_ = sequence + 1;
    }
    s.append_backpressure_ms.fetch_add(latency::whole_millis(std::chrono::steady_clock::now() - started));
    s.append_backpressure_retries.fetch_add(retries);
    if (final) {
        s.finish_sample.store(s.played.load(std::memory_order_acquire), std::memory_order_release);
        // Set last: the callback reads finished with acquire, so once it sees true, the final
        // samples and finish_sample are visible too.
        s.finished.store(true, std::memory_order_release);
    }
    return {};
}

}  // namespace pcm_queue

// ---- conversion -------------------------------------------------------------------

Result<std::vector<float>> StreamResampler::convert(std::span<const float> samples) {
    if (source_channels == 0 || samples.size() % source_channels != 0) return err("invalid streaming PCM samples");
    for (float v : samples)
        if (!std::isfinite(v)) return err("invalid streaming PCM samples");
    std::vector<float> out;
    const std::size_t frames = samples.size() / source_channels;
    if (source_rate > 0) out.reserve((std::size_t(frames * double(target_rate) / source_rate) + 2) * target_channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = &samples[f * source_channels];
        // phase gains target_rate per input frame and pays source_rate per output frame. From
        // 24000 to 48000 each frame is written twice; from 48000 to 24000 the first leaves 24000
        // and writes nothing, the second reaches 48000 and is written once. The remainder stays in
        // phase, so chunk borders cause no drift.
        phase += target_rate;
        while (source_rate > 0 && phase >= source_rate) {
            phase -= source_rate;
            // Target channels beyond the source repeat its last channel, so mono fills both sides
            // of stereo; surplus source channels are dropped.
            for (std::size_t j = 0; j < target_channels; ++j) out.push_back(frame[std::min(j, source_channels - 1)]);
        }
    }
    return out;
}

// Picks the nearest earlier source frame for each output frame, without interpolation. From 24000
// to 48000, 480 frames become 960 and output frame 3 reads source frame 1. Zero rates, zero
// channels or empty input give an empty result, and a trailing partial frame is ignored.
std::vector<float> convert_whole(std::span<const float> samples, std::uint32_t source_rate,
                                 std::uint32_t source_channels, std::uint32_t target_rate,
                                 std::uint16_t target_channels) {
    std::vector<float> out;
    if (target_channels == 0 || source_rate == 0 || samples.empty() || source_channels == 0) return out;
    const std::size_t frames = samples.size() / source_channels;
    if (frames == 0) return out;
    const auto out_frames = std::size_t(std::llround(double(target_rate) * double(frames) / double(source_rate)));
    out.resize(out_frames * target_channels);
    for (std::size_t i = 0; i < out_frames; ++i) {
        const auto src = std::min<std::size_t>(
            frames - 1, std::size_t(std::floor(double(source_rate) * double(i) / double(target_rate))));
        for (std::size_t j = 0; j < target_channels; ++j)
            out[i * target_channels + j] =
                samples[src * source_channels + std::min<std::size_t>(j, source_channels - 1)];
    }
    return out;
}

// ---- the render path -----------------------------------------------------------------

void report_buffer(const ActiveAudio& a, const CallbackObservation& observation, EventQueue& events) noexcept {
    FixedEvent e;
    e.kind = FixedEvent::Kind::BufferStats;
    e.playback_id = a.playback_id;
    e.underruns = a.underruns;
    e.missing_samples = a.missing_samples;
    e.min_samples = a.min_samples;
    e.sample_rate = a.sample_rate;
    e.channels = a.channels;
    e.gaps = a.gaps;
    e.gap_count = a.gap_count;
    e.gaps_truncated = a.gaps_truncated;
    if (a.queue) {
        const auto& s = a.queue->shared();
        auto last = s.last_append_sample.load(std::memory_order_acquire);
        auto fin = s.finish_sample.load(std::memory_order_acquire);
        if (last != pcm_queue::kAbsent) e.last_append_sample = last;
        if (fin != pcm_queue::kAbsent) e.finish_sample = fin;
        e.append_backpressure_ms = s.append_backpressure_ms.load(std::memory_order_relaxed);
        e.append_backpressure_retries = s.append_backpressure_retries.load(std::memory_order_relaxed);
    }
    e.callback_stats = observation.snapshot();
    (void)events.try_send_locked(e);
}

// Runs with the playback state locked. n counts samples over all channels, and the whole buffer is
// always written. While paused or idle it writes silence without moving position or counting
// underruns.
void fill_output(RendererState& st, float* buf, std::size_t n, EventQueue& events) noexcept {
    if (st.paused || !st.active) {
        std::fill(buf, buf + n, 0.0f);
        return;
    }
    ActiveAudio& a = *st.active;
    pcm_queue::Shared* q = a.queue ? &a.queue->shared() : nullptr;
    if (q) a.source_finished = q->finished.load(std::memory_order_acquire);
    // The low-water mark is taken before anything is popped, and only while more data is due; a
    // finished source running down to zero is no shortage.
    if (a.started && !a.source_finished) {
        const std::uint64_t buffered = q ? q->ring.read_available() : a.pending.size() - a.pending_at;
        a.min_samples = a.min_samples ? std::min(*a.min_samples, buffered) : buffered;
    }
    bool complete = false;
    std::size_t i = 0;
    while (i < n) {
        std::size_t got = 0;
        if (q) {
            got = q->ring.pop(buf + i, n - i);
            // The writer may have pushed its last samples between the empty pop and this load, so
            // the ring is tried once more before the stream is treated as ended.
            if (got == 0 && !a.source_finished && q->finished.load(std::memory_order_acquire)) {
                a.source_finished = true;
                got = q->ring.pop(buf + i, n - i);
            }
        } else {
            got = std::min(n - i, a.pending.size() - a.pending_at);
            if (got) std::memcpy(buf + i, a.pending.data() + a.pending_at, got * sizeof(float));
            a.pending_at += got;
        }
        if (got > 0) {
            if (!a.started) {
                a.started = true;
                FixedEvent e;
                e.kind = FixedEvent::Kind::Started;
                e.playback_id = a.playback_id;
                e.native_at_unix_ms = latency::unix_millis_now();
                e.native_monotonic_ns = monotonic_ns();
                e.callback_stats = st.callback_observation->snapshot();
                (void)events.try_send_locked(e);
            }
            // Once a gap was left out of the array, the last entry is no longer the current gap
            // and must not be altered.
            if (a.in_underrun && a.gaps_truncated == 0 && a.gap_count > 0)
                a.gaps[a.gap_count - 1].resumed_with_audio = true;
            a.in_underrun = false;
            a.position += got;
            i += got;
            continue;
        }
        // One silent sample is written per round, so audio that arrives during the callback is
        // picked up at once.
        buf[i++] = 0.0f;
        if (a.source_finished) {
            complete = true;
            if (a.started) ++a.position;
        } else if (a.started) {
            // A gap: the buffer ran dry after the first sample.
            if (!a.in_underrun) {
                // A run of missing samples counts as one underrun. Going dry at position 480 for
                // three samples gives one underrun, three missing samples and a gap from 480 to
                // 483, end excluded.
                ++a.underruns;
                a.in_underrun = true;
                if (a.gap_count == a.gaps.size())
                    ++a.gaps_truncated;
                else
                    a.gaps[a.gap_count++] = BufferGap{a.position, a.position, false};
            }
            ++a.missing_samples;
            if (a.gaps_truncated == 0) a.gaps[a.gap_count - 1].end_sample = a.position + 1;
            a.min_samples = 0;
            ++a.position;
        }
    }
    if (q) q->played.store(a.position, std::memory_order_release);
    if (complete) {
        const std::uint64_t id = a.playback_id;
        // The statistics go out before Completed, just as end_interrupted sends them before
        // Interrupted. A playback that had no samples at all completes without a Started event.
        report_buffer(a, *st.callback_observation, events);
        if (a.queue) a.queue->close();
        // Both start functions reach end_interrupted, which empties retired, before they set
        // active, so this move has nothing old to free. The moved-from optional still holds a
        // value, hence the reset; a must not be used after it.
        st.retired = std::move(st.active);  // freed outside the audio thread
        st.active.reset();
        FixedEvent e;
        e.kind = FixedEvent::Kind::Completed;
        e.playback_id = id;
        (void)events.try_send_locked(e);
    }
}

// The callback must not block, so a held lock costs one buffer of silence. Position stays put,
// which delays the audio but loses none of it.
void render(SharedState& shared, float* buf, std::size_t n, EventQueue& events) noexcept {
    if (shared.mu.try_lock()) {
        fill_output(shared.state, buf, n, events);
        shared.mu.unlock();
    } else {
        std::fill(buf, buf + n, 0.0f);
    }
}

// The caller holds the state lock. The finished playback kept in retired is freed here even when
// nothing is active; in that case no event is sent.
void end_interrupted(RendererState& st, EventQueue& events) {
    st.retired.reset();
    if (!st.active) return;
    const std::uint64_t id = st.active->playback_id;
    report_buffer(*st.active, *st.callback_observation, events);
    st.active.reset();
    FixedEvent e;
    e.kind = FixedEvent::Kind::Interrupted;
    e.playback_id = id;
    (void)events.try_send_locked(e);
}

// The highest possible id makes start_stream turn down every later stream. Both playbacks are
// moved into locals declared outside the lock's scope, so their buffers are freed after it is
// released. No Interrupted event is sent.
void clear_state_for_shutdown(SharedState& shared) {
    std::optional<ActiveAudio> gone;
    std::optional<ActiveAudio> retired;
    {
        std::lock_guard lock(shared.mu);
        shared.state.last_playback_id = ~std::uint64_t(0);
        gone = std::move(shared.state.active);
        shared.state.active.reset();
        retired = std::move(shared.state.retired);
        shared.state.retired.reset();
    }
}

// ---- the default-output listener ---------------------------------------------------

namespace {
constexpr platform::simhal::PropertyAddress kDefaultOutputAddress{
    platform::simhal::sel::kDefaultOutputDevice, platform::simhal::kScopeGlobal, platform::simhal::kElementMain};
}  // namespace

platform::simhal::OSStatus default_output_listener_shim(platform::simhal::ObjectID, std::uint32_t,
                                                        const platform::simhal::PropertyAddress*, void* context) {
    if (context) (*static_cast<std::function<void()>*>(context))();
    return 0;
}

Result<std::unique_ptr<DefaultOutputDeviceListener>> DefaultOutputDeviceListener::create(
    std::function<void()> callback) {
    // The HAL gets a raw pointer, so the function lives on the heap. It is deleted here if
    // registration fails; otherwise the listener owns it and frees it once removal succeeds.
    auto* context = new std::function<void()>(std::move(callback));
    auto s = platform::simhal::add_property_listener(platform::simhal::kSystemObject, kDefaultOutputAddress,
                                                     &default_output_listener_shim, context);
    if (s != 0) {
        delete context;
        return err(fmt::format("register default output listener failed: OSStatus {}", s));
    }
    return std::unique_ptr<DefaultOutputDeviceListener>(new DefaultOutputDeviceListener(context));
}

DefaultOutputDeviceListener::~DefaultOutputDeviceListener() {
    if (removed_) return;
    auto s = platform::simhal::remove_property_listener(platform::simhal::kSystemObject, kDefaultOutputAddress,
                                                        &default_output_listener_shim, context_);
    if (s == 0) {
        removed_ = true;
        delete context_;
        return;
    }
    // The HAL may still call it: the context stays alive until the process ends.
    console::error("[audio:hal] {}", fmt::format("remove default output listener failed: OSStatus {}", s));
}

// ---- the HAL output -------------------------------------------------------------------

Result<StartedOutput> start_output(const std::shared_ptr<SharedState>& state, const std::shared_ptr<EventQueue>& events,
                                   const std::optional<std::string>& requested) {
    (void)monotonic_ns();  // reads the timebase once, before the render path needs it
    auto devices = core_audio::list_output_devices();
    if (!devices) return err(devices.error());
    std::string available = "[";
    for (std::size_t i = 0; i < devices->size(); ++i) {
        const auto& d = (*devices)[i];
        available += fmt::format("{}\"{}(id={},transport={},rate={},channels={},default={},virtual={})\"",
                                 i ? ", " : "", d.name, d.device_id, audio::transport_type_label(d.transport_type),
                                 d.nominal_sample_rate, d.output_channels, d.is_default, d.is_virtual);
    }
    available += "]";
    auto candidates = audio::output_device_candidates(requested, *devices);
    if (candidates.empty()) return err("renderer has no CoreAudio output device");
    std::vector<std::string> failures;
    // Candidates are tried in order and the first that starts wins. A failure is noted and the
    // next is tried; the final error lists every one.
    for (const auto& c : candidates) {
        const auto& d = c.device;
        const auto transport = audio::transport_type_label(d.transport_type);
        console::out(
            "[renderer:output] trying requested={} selected={} id={} reason={} transport={} virtual={} "
            "available={}",
            debug_name(requested), d.name, d.device_id, c.reason, transport, d.is_virtual, available);
        std::shared_ptr<CallbackObservation> observation;
        {
            std::lock_guard lock(state->mu);
            observation = state->state.callback_observation;
        }
        // The shared pointers are captured by value, so the state, queue and observation live as
        // long as the callback does.
        audio::RenderCallback fn = [state, events, observation](std::uint32_t, std::span<float> buffer) {
            render(*state, buffer.data(), buffer.size(), *events);
        };
        auto started = core_audio::start_output_audio_unit(d, std::move(fn));
        if (started) {
            console::out(
                "[renderer:output] HAL stream started device={} id={} reason={} transport={} virtual={} "
                "rate={}Hz channels={}",
                d.name, d.device_id, c.reason, transport, d.is_virtual, started->sample_rate(), started->channels());
            // Read before the unit is moved into the result, as started must not be asked
            // afterwards.
            const auto rate = started->sample_rate();
            const auto channels = started->channels();
            return StartedOutput{std::move(*started), d.name, d.device_id, rate, channels};
        }
        console::error("[renderer:output] HAL stream failed device={} id={} reason={}: {}", d.name, d.device_id,
                       c.reason, started.error());
        failures.push_back(fmt::format("{}: {}", d.name, started.error()));
    }
    return err(fmt::format("renderer could not start any CoreAudio output: {}", fmt::join(failures, "; ")));
}

}  // namespace parlanto::audio_platform::macos::renderer
