/*
 * Registers client callbacks on aggregate devices and hands the running ones a period of mixed
 * audio on a clock tick. A handle made by create_io_proc_id lives in its aggregate's procs list;
 * device_start and device_stop flip its running flag, and serve_aggregate calls those that have it
 * set. The list and flags are guarded by the world's mu, which serve_aggregate does not take
 * itself but expects the tick to hold. The entry points that consult pre do so before locking,
 * because pre takes mu itself and can sleep on a Hang fault.
 */
#include "platform/simhal/simhal_internal.h"

namespace parlanto::platform::simhal {

// ---------------------------------------------------------------------------
// I/O procedures on aggregate devices.

OSStatus create_io_proc_id(ObjectID device, IOProc proc, void* client_data, IOProcID* out_id) {
    auto world = current();
    auto& w = world->impl();
    if (!proc || !out_id) return kParamErr;
    if (OSStatus s = w.pre(device, op::kCreateIOProc); s != kNoErr) return s;
    std::lock_guard lock(w.mu);
    auto it = w.aggregates.find(device);
    // A device that exists but is not an aggregate of this world gives kUnsupportedOperation; an
    // id that resolves to nothing gives kBadObject.
    if (it == w.aggregates.end()) return w.view(device) ? kUnsupportedOperation : kBadObject;
    auto h = std::make_unique<IOProcHandle>();
    h->device = device;
    h->proc = proc;
    h->client = client_data;
    *out_id = h.get();
    // Moving the unique_ptr leaves the handle at its address, so the id given to the caller stays
    // valid until destroy_io_proc_id erases it.
    it->second.procs.push_back(std::move(h));
    return kNoErr;
}

OSStatus destroy_io_proc_id(ObjectID device, IOProcID id) {
    auto world = current();
    auto& w = world->impl();
    std::lock_guard lock(w.mu);
    auto it = w.aggregates.find(device);
    if (it == w.aggregates.end()) return kBadObject;
    auto& procs = it->second.procs;
    auto p = std::find_if(procs.begin(), procs.end(), [&](const auto& h) { return h.get() == id; });
    if (p == procs.end()) return kParamErr;
    procs.erase(p);
    w.update_mutes();
    return kNoErr;
}

OSStatus device_start(ObjectID device, IOProcID id) {
    auto world = current();
    auto& w = world->impl();
    if (OSStatus s = w.pre(device, op::kDeviceStart); s != kNoErr) return s;
    std::lock_guard lock(w.mu);
    auto it = w.aggregates.find(device);
    if (it == w.aggregates.end()) return kBadObject;
    // Disconnect alone refuses a start; EmptyBuffers lets it through and shows up later as
    // zero-length input.
    if (w.io_faults.count(device) && w.io_faults[device] == Fault::Kind::Disconnect) return kDeviceUnavailable;
    bool found = false;
    for (auto& p : it->second.procs) {
        // A null id selects every callback on the device. With none registered, found stays false
        // and the start fails.
        if (!id || p.get() == id) {
            p->running = true;
            found = true;
        }
    }
    if (!found) return kParamErr;
    w.clock_cv.notify_all();
    w.update_mutes();
    return kNoErr;
}

OSStatus device_stop(ObjectID device, IOProcID id) {
    auto world = current();
    auto& w = world->impl();
    if (OSStatus s = w.pre(device, op::kDeviceStop); s != kNoErr) return s;
    std::lock_guard lock(w.mu);  // waits for a tick in progress
    auto it = w.aggregates.find(device);
    if (it == w.aggregates.end()) return kBadObject;
    for (auto& p : it->second.procs) {
        if (!id || p.get() == id) p->running = false;
    }
    w.update_mutes();
    return kNoErr;
}

void World::Impl::serve_aggregate(ObjectID id, Aggregate& a, std::uint64_t tick) {
    const std::uint32_t n = P();
    const std::uint64_t rt = read_tick(tick);
    const std::int64_t at = frames_at(base(), rt);
    {
        auto fault = io_faults.find(id);
        if (fault != io_faults.end() && fault->second == Fault::Kind::Disconnect) return;
        mix_aggregate(id, at, n, mix.data());
        AudioBufferList in;
        if (fault != io_faults.end() && fault->second == Fault::Kind::EmptyBuffers) {
            in.count = 1;
            // Two channels and zero bytes, with a non-null data pointer: clients must go by the
            // byte size.
            in.buffers[0] = {2, 0, mix.data()};
        } else if (a.non_interleaved) {
            for (std::uint32_t i = 0; i < n; ++i) {
                // With n = 512, planes[0..511] gets the left samples and planes[512..1023] the
                // right.
                planes[i] = mix[2 * i];
                planes[n + i] = mix[2 * i + 1];
            }
            in.count = 2;
            in.buffers[0] = {1, n * 4, planes.data()};
            in.buffers[1] = {1, n * 4, planes.data() + n};
        } else {
            in.count = 1;
            // Two 4-byte floats per frame make 8 bytes, so 512 frames are 4096 bytes.
            in.buffers[0] = {2, n * 8, mix.data()};
        }
        AudioBufferList out;
        TimeStamp now{double(at), host_time(tick)};
        TimeStamp in_time{double(at), host_time(rt)};
        for (const auto& p : a.procs) {
            if (p->running) p->proc(id, &now, &in, &in_time, &out, &now, p->client);
        }
    }
}

}  // namespace parlanto::platform::simhal
