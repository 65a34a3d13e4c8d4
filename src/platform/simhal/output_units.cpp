/*
 * Lets this process play audio through a simulated output device. A unit is created, given a
 * device, a format and a render callback, and then started; start refuses a unit that lacks any of
 * the three. Calls after creation go to the world stored in the unit rather than to current(), so
 * a unit stays with its world when another is installed.
 */
#include "platform/simhal/simhal_internal.h"

namespace parlanto::platform::simhal {

// ---------------------------------------------------------------------------
// Output units.

OSStatus output_unit_new(AudioUnit* out_unit) {
    auto world = current();
    if (!out_unit) return kParamErr;
    if (OSStatus s = world->impl().pre(kSystemObject, op::kUnitNew); s != kNoErr) return s;
    auto* u = new OutputUnitImpl();
    u->world = world;
    std::lock_guard lock(world->impl().mu);
    world->impl().units.insert(u);
    *out_unit = u;
    return kNoErr;
}

OSStatus output_unit_set_device(AudioUnit unit, ObjectID device) {
    if (!unit) return kParamErr;
    auto& w = unit->world->impl();
    if (OSStatus s = w.pre(device, op::kUnitSetDevice); s != kNoErr) return s;
    std::lock_guard lock(w.mu);
    auto dv = w.view(device);
    // Aggregates report zero output channels in view, so they are refused here along with
    // input-only devices.
    if (!dv || dv->out_channels == 0) return kBadObject;
    unit->device = device;
    return kNoErr;
}

OSStatus output_unit_set_format(AudioUnit unit, const StreamFormat& f) {
    if (!unit) return kParamErr;
    auto& w = unit->world->impl();
    if (OSStatus s = w.pre(unit->device, op::kUnitSetFormat); s != kNoErr) return s;
    // Accepts interleaved 32-bit float in mono or stereo; a stereo format must have 8 bytes per
    // frame.
    if (f.format_id != kFormatLinearPCM || !(f.format_flags & kFormatFlagIsFloat) ||
        (f.format_flags & kFormatFlagIsNonInterleaved) || f.bits_per_channel != 32 || f.channels_per_frame < 1 ||
        f.channels_per_frame > 2 || f.sample_rate < 1000 || f.sample_rate > 768000 ||
        f.bytes_per_frame != 4 * f.channels_per_frame) {
        return kAudioUnitFormatNotSupported;
    }
    std::lock_guard lock(w.mu);
    // The scratch buffer is sized from the format at start, so the format must not change while
    // the unit runs.
    if (unit->running) return kIllegalOperation;
    unit->format = f;
    return kNoErr;
}

OSStatus output_unit_set_render_callback(AudioUnit unit, RenderProc proc, void* ref_con) {
    if (!unit) return kParamErr;
    auto& w = unit->world->impl();
    if (OSStatus s = w.pre(unit->device, op::kUnitSetRender); s != kNoErr) return s;
    std::lock_guard lock(w.mu);
    unit->proc = proc;
    unit->ref_con = ref_con;
    return kNoErr;
}

OSStatus output_unit_initialize(AudioUnit unit) {
    if (!unit) return kParamErr;
    std::lock_guard lock(unit->world->impl().mu);
    if (!unit->device || !unit->format) return kAudioUnitUninitialized;
    unit->initialized = true;
    return kNoErr;
}

OSStatus output_unit_start(AudioUnit unit) {
    if (!unit) return kParamErr;
    auto& w = unit->world->impl();
    if (OSStatus s = w.pre(unit->device, op::kUnitStart); s != kNoErr) return s;
    std::lock_guard lock(w.mu);
    if (!unit->device || !unit->format || !unit->proc) return kAudioUnitUninitialized;
    if (w.io_faults.count(unit->device) && w.io_faults[unit->device] == Fault::Kind::Disconnect)
        return kDeviceUnavailable;
    // Playback belongs to a process, so this one needs a local entry with a ring. An entry that
    // already exists is reused.
    auto self = w.ensure_local(::getpid(), w.opt.self_bundle_id, w.opt.self_bundle_id, w.opt.self_name);
    if (!self) return kMemFullErr;
    // Allocated here for the largest period at the unit's own rate: a maximum of 513 frames in
    // stereo takes 1026 floats.
    unit->scratch.assign(std::size_t(w.max_frames(unit->format->sample_rate)) * unit->format->channels_per_frame, 0.0f);
    // Starting also initializes, so a prior output_unit_initialize call is optional.
    unit->initialized = true;
    unit->running = true;
    (*self)->ring->set_device(w.uid_of(unit->device));
    return kNoErr;
}

OSStatus output_unit_stop(AudioUnit unit) {
    if (!unit) return kParamErr;
    auto& w = unit->world->impl();
    if (OSStatus s = w.pre(unit->device, op::kUnitStop); s != kNoErr) return s;
    std::lock_guard lock(w.mu);  // waits for a render in progress
    unit->running = false;
    return kNoErr;
}

OSStatus output_unit_dispose(AudioUnit unit) {
    if (!unit) return kParamErr;
    // This copy keeps the world and its mutex alive after the unit, which holds a reference too,
    // is deleted.
    auto world = unit->world;
    {
        std::lock_guard lock(world->impl().mu);
        // Unregistered under mu before the delete, so code that walks units under that lock cannot
        // meet a freed one.
        world->impl().units.erase(unit);
    }
    delete unit;
    return kNoErr;
}

}  // namespace parlanto::platform::simhal
