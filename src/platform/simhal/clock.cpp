/*
 * Produces one clock period of sound for each local process and mixes those periods for readers.
 * produce renders a process into the shared block buffer and writes it to that process's ring;
 * mix_pids and mix_aggregate later add up rings at a given frame position. The *_ready functions
 * tell a reader whether the rings it needs already cover a period, so they belong before the
 * mixing calls. Buffers are interleaved stereo at the base rate, P() frames long for a rendered
 * period.
 */
#include <algorithm>

#include "platform/simhal/simhal_internal.h"

namespace parlanto::platform::simhal {

// ---------------------------------------------------------------------------
// The clock's tick: the mixer that renders every process of this world into
// its stream ring and mixes what taps and aggregates hear.

std::uint64_t monotonic_ns() {
    // Widened to 64 bits before multiplying: 2 s and 5 ns give 2,000,000,005. The monotonic clock
    // does not jump when the wall clock is set.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

// Has to run before produce, which fills `block` up to 2 * P() without checking its size. Buffers
// only grow, so their size can exceed the current period; use P() for the length.
void World::Impl::ensure_scratch() {
    std::size_t need = std::size_t(P()) * 2;
    if (block.size() < need) block.resize(need);
    if (mix.size() < need) mix.resize(need);
    if (planes.size() < need) planes.resize(need);
}

// Adds to `out` instead of overwriting it, so the caller clears the buffer first.
void World::Impl::render_source(LocalProc& p, std::uint64_t tick, float* out) {
    const std::uint32_t n = P();
    if (!p.playing) return;
    if (p.source.kind == InputSource::Kind::Tone) {
        const double w = 2.0 * M_PI * p.source.frequency / base();
        // The phase comes from the absolute frame number, not from a stored phase, so the sine
        // runs on without a click from one tick to the next.
        const std::int64_t f0 = frames_at(base(), tick);
        for (std::uint32_t i = 0; i < n; ++i) {
            float v = float(p.source.amplitude * std::sin(w * double(f0 + i)));
            out[2 * i] += v;
            out[2 * i + 1] += v;
        }
    } else if (p.source.kind == InputSource::Kind::Wav && p.wav && p.wav->channels > 0) {
        const auto& w = *p.wav;
        const std::uint64_t total = w.samples.size() / w.channels;
        for (std::uint32_t i = 0; i < n; ++i) {
            // Picks the file frame at or before the wanted time, without interpolation. A 24000 Hz
            // file at a 48000 Hz base maps output frames 0, 1, 2, 3 to file frames 0, 0, 1, 1.
            std::uint64_t src = (p.position + i) * w.sample_rate / base();
            if (src >= total) {
                if (!p.source.loop || total == 0) break;
                src %= total;
            }
            const float* fr = &w.samples[src * w.channels];
            out[2 * i] += fr[0];
            // A mono file has min(1, 0) = 0 here, so both sides get its single channel.
            out[2 * i + 1] += fr[std::min<std::uint32_t>(1, w.channels - 1)];
        }
        p.position += n;
    }
}

void World::Impl::produce(std::uint64_t tick) {
    const std::uint32_t n = P();
    const std::int64_t at = frames_at(base(), tick);
    const pid_t me = self_pid;
    for (auto& [pid, p] : local) {
        std::fill(block.begin(), block.begin() + 2 * n, 0.0f);
        bool running = p.playing && p.source.kind != InputSource::Kind::Silence;
        render_source(p, tick, block.data());
        if (pid == me) {
            // Output units belong to this process, so they are added only to its own block, on top
            // of the source rendered above.
            for (OutputUnitImpl* u : units) {
                if (!u->running || !u->proc || !u->format) continue;
                if (!device_exists(u->device) || io_faults.count(u->device)) continue;
                running = true;
                const std::uint32_t ch = u->format->channels_per_frame;
                const std::uint32_t frames = frames_in_tick(u->format->sample_rate, tick);
                if (u->scratch.size() < std::size_t(frames) * ch) continue;  // sized at start
                std::fill(u->scratch.begin(), u->scratch.begin() + std::size_t(frames) * ch, 0.0f);
                AudioBufferList io;
                io.count = 1;
                io.buffers[0] = {ch, frames * ch * 4, u->scratch.data()};
                TimeStamp ts{double(frames_at(u->format->sample_rate, tick)), host_time(tick)};
                std::uint32_t flags = 0;
                // The callback is called even when this tick holds no frames for the unit's rate;
                // a failed or empty result adds nothing, though the process still counts as
                // running.
                if (u->proc(u->ref_con, &flags, &ts, 0, frames, &io) != kNoErr || frames == 0) continue;
                for (std::uint32_t i = 0; i < n; ++i) {
                    // Stretches the unit's frames over the block: with 441 frames and n = 480, i =
                    // 479 gives 440, the last valid frame.
                    std::uint32_t s = std::uint32_t(std::uint64_t(i) * frames / n);
                    const float* fr = &u->scratch[std::size_t(s) * ch];
                    block[2 * i] += fr[0];
                    block[2 * i + 1] += fr[ch > 1 ? 1 : 0];
                }
            }
        }
        p.ring->header().running_output.store(running ? 1 : 0, std::memory_order_relaxed);
        p.ring->write(at, block.data(), n);
    }
}

void World::Impl::mix_pids(const std::vector<pid_t>& pids, std::int64_t at, std::uint32_t frames, float* out) const {
    std::fill(out, out + std::size_t(frames) * 2, 0.0f);
    for (pid_t p : pids) {
        if (StreamRing* r = ring_of(p)) r->mix_into(at, frames, StreamRing::Which::Rendered, out);
    }
}

bool World::Impl::device_exists(ObjectID id) const {
    return config_device(id) != nullptr || aggregates.count(id) > 0 || remote_agg(id) != nullptr;
}

void World::Impl::mix_aggregate(ObjectID id, std::int64_t at, std::uint32_t frames, float* out) const {
    std::fill(out, out + std::size_t(frames) * 2, 0.0f);
    auto it = aggregates.find(id);
    if (it == aggregates.end()) return;
    const auto& tap_ids = it->second.tap_ids;
    // A process heard through several taps is mixed once, or it would sound louder. With taps {10,
    // 20} and {20, 30}, 20 is added for the first and skipped for the second. Repeats within one
    // tap are skipped as well, and a tap that no longer exists counts for nothing.
    for (std::size_t ti = 0; ti < tap_ids.size(); ++ti) {
        auto tap = taps.find(tap_ids[ti]);
        if (tap == taps.end()) continue;
        const auto& pids = tap->second.pids;
        for (std::size_t pi = 0; pi < pids.size(); ++pi) {
            bool seen = std::find(pids.begin(), pids.begin() + pi, pids[pi]) != pids.begin() + pi;
            for (std::size_t tj = 0; tj < ti && !seen; ++tj) {
                auto other = taps.find(tap_ids[tj]);
                if (other != taps.end()) {
                    const auto& op = other->second.pids;
                    seen = std::find(op.begin(), op.end(), pids[pi]) != op.end();
                }
            }
            if (seen) continue;
            if (StreamRing* r = ring_of(pids[pi])) r->mix_into(at, frames, StreamRing::Which::Rendered, out);
        }
    }
}

// Ready means the writer has passed the end of period rt, or there is nothing worth waiting for:
// no ring, a negative write_end, or a writer more than kMaxLatePeriods behind. That last case
// keeps one stalled process from holding up its readers for good.
bool World::Impl::ring_ready(const StreamRing* r, std::uint64_t rt, std::uint64_t now) const {
    if (!r) return true;
    const std::int64_t end = r->header().write_end.load(std::memory_order_acquire);
    if (end < 0 || end >= frames_at(base(), rt + 1)) return true;
    // The test before the subtraction keeps the unsigned tick from wrapping below zero early on.
    return end < frames_at(base(), now > kMaxLatePeriods ? now - kMaxLatePeriods : 0);
}

bool World::Impl::pids_ready(const std::vector<pid_t>& pids, std::uint64_t rt, std::uint64_t now) const {
    // One late process holds back the whole mix; an empty list is ready at once.
    for (pid_t p : pids) {
        if (!ring_ready(ring_of(p), rt, now)) return false;
    }
    return true;
}

bool World::Impl::aggregate_ready(ObjectID id, std::uint64_t rt, std::uint64_t now) const {
    auto it = aggregates.find(id);
    if (it == aggregates.end()) return true;
    for (ObjectID t : it->second.tap_ids) {
        auto tap = taps.find(t);
        if (tap != taps.end() && !pids_ready(tap->second.pids, rt, now)) return false;
    }
    return true;
}

}  // namespace parlanto::platform::simhal
