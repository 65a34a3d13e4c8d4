/*
 * Answers property reads and writes for the system object, processes, taps and devices, and keeps
 * the list of property listeners. A read passes the fault check in pre, refreshes the world's view
 * of its files, then locks mu and tries the object kinds in that order. Writes cover the default
 * devices and a tap's description. The typed getters at the end wrap get_property and turn a value
 * of the wrong type into an error.
 */
#include <algorithm>

#include "platform/simhal/simhal_internal.h"

namespace parlanto::platform::simhal {

// ---------------------------------------------------------------------------
// Properties.

bool has_property(ObjectID object, const PropertyAddress& address) {
    PropertyValue v;
    // A string satisfies the UID lookup. The PID lookup wants a number and answers
    // kBadPropertySize, which still counts as having the property.
    PropertyValue q = std::string();
    OSStatus s = get_property(object, address, v, &q);
    // Other errors mean the property exists but could not be read. The probe is a real read, so it
    // also uses up one shot of a counted fault.
    return s != kUnknownProperty && s != kBadObject;
}

OSStatus get_property(ObjectID object, const PropertyAddress& a, PropertyValue& out, const PropertyValue* qualifier) {
    auto world = current();
    auto& w = world->impl();
    // Must come before the lock below: pre takes mu itself, and a Hang fault sleeps here without
    // blocking the clock or other callers.
    if (OSStatus s = w.pre(object, a.selector); s != kNoErr) return s;
    w.refresh(false);
    std::lock_guard lock(w.mu);
    const std::uint32_t s = a.selector;
    if (object == kSystemObject) {
        switch (s) {
            case sel::kClass: out = kClassSystem; return kNoErr;
            case sel::kName: out = std::string("SimHAL"); return kNoErr;
            case sel::kProcessObjectList: {
                std::vector<ObjectID> ids;
                // A process gets its object id the first time it is listed and keeps that id
                // afterwards.
                for (pid_t p : w.all_pids()) ids.push_back(w.id_for_process(p));
                out = ids;
                return kNoErr;
            }
            case sel::kDevices: out = w.device_list(); return kNoErr;
            case sel::kTapList: {
                std::vector<ObjectID> ids;
                for (const auto& [id, t] : w.taps) ids.push_back(id);
                out = ids;
                return kNoErr;
            }
            case sel::kDefaultOutputDevice:
                // Zero with kNoErr means that there is no default device.
                out = w.default_output.empty() ? 0u : w.find_device_by(w.default_output);
                return kNoErr;
            case sel::kDefaultInputDevice:
                out = w.default_input.empty() ? 0u : w.find_device_by(w.default_input);
                return kNoErr;
            case sel::kTranslateUIDToDevice: {
                if (!qualifier || !std::holds_alternative<std::string>(*qualifier)) return kBadPropertySize;
                const auto& uid = std::get<std::string>(*qualifier);
                auto it = w.device_ids.find(uid);
                // device_ids still holds the uid of a removed device, so view decides whether it
                // is present. An unknown or removed uid gives 0, not an error.
                out = (it != w.device_ids.end() && w.view(it->second)) ? it->second : 0u;
                return kNoErr;
            }
            case sel::kTranslatePIDToProcess: {
                if (!qualifier || !std::holds_alternative<std::uint32_t>(*qualifier)) return kBadPropertySize;
                pid_t pid = pid_t(std::get<std::uint32_t>(*qualifier));
                bool known = w.local.count(pid) || w.remote.count(pid);
                // An unknown pid gives 0 and is not assigned an object id.
                out = known ? w.id_for_process(pid) : 0u;
                return kNoErr;
            }
            default: return kUnknownProperty;
        }
    }
    if (auto it = w.pid_of_object.find(object); it != w.pid_of_object.end()) {
        pid_t pid = it->second;
        const bool is_local = w.local.count(pid) > 0;
        // The object id outlives its process, so a pid found in neither map means that the process
        // has gone.
        if (!is_local && !w.remote.count(pid)) return kBadObject;
        switch (s) {
            case sel::kClass: out = kClassProcess; return kNoErr;
            case sel::kProcessPID: out = std::uint32_t(pid); return kNoErr;
            case sel::kProcessBundleID:
                out = is_local ? w.local.at(pid).bundle_id : w.remote.at(pid).bundle_id;
                return kNoErr;
            case sel::kProcessIsRunningOutput: out = std::uint32_t(w.process_running_output(pid)); return kNoErr;
            // A local process counts as running even when its pid is made up and no system process
            // has it.
            case sel::kProcessIsRunning: out = std::uint32_t(is_local || pid_alive(pid)); return kNoErr;
            default: return kUnknownProperty;
        }
    }
    if (auto it = w.taps.find(object); it != w.taps.end()) {
        switch (s) {
            case sel::kClass: out = kClassTap; return kNoErr;
            case sel::kName: out = it->second.desc.name; return kNoErr;
            case sel::kTapUID: out = it->second.uid; return kNoErr;
            // The default is stereo float at the world's base rate, unless set_tap_format has
            // stored another format.
            case sel::kTapFormat: out = it->second.format_override.value_or(float_format(w.base(), 2)); return kNoErr;
            case sel::kTapDescription: out = it->second.desc; return kNoErr;
            default: return kUnknownProperty;
        }
    }
    auto dv = w.view(object);
    if (!dv) return kBadObject;
    switch (s) {
        case sel::kClass: out = dv->aggregate ? kClassAggregate : kClassDevice; return kNoErr;
        case sel::kName: out = dv->name; return kNoErr;
        case sel::kDeviceUID: out = dv->uid; return kNoErr;
        case sel::kTransportType: out = dv->transport; return kNoErr;
        case sel::kNominalSampleRate: out = dv->rate; return kNoErr;
        case sel::kStreamConfiguration: {
            std::vector<ObjectID> chans;
            // The list carries channel counts, not object ids. Speakers with two output channels
            // give {2} in the output scope and an empty list in the input scope.
            std::uint32_t n = a.scope == kScopeInput ? dv->in_channels : a.scope == kScopeOutput ? dv->out_channels : 0;
            if (a.scope != kScopeInput && a.scope != kScopeOutput) return kUnknownProperty;
            if (n) chans.push_back(n);
            out = chans;
            return kNoErr;
        }
        case sel::kBufferFrameSize: out = std::uint32_t(w.max_frames(dv->rate) - 1); return kNoErr;
        // Either kind of I/O fault, Disconnect or EmptyBuffers, makes this 0.
        case sel::kDeviceIsAlive: out = std::uint32_t(w.io_faults.count(object) ? 0 : 1); return kNoErr;
        case sel::kDeviceIsRunning: {
            // A device runs if a callback on it is running or if a started output unit of this
            // world points at it.
            bool running = false;
            if (auto ag = w.aggregates.find(object); ag != w.aggregates.end()) {
                for (const auto& p : ag->second.procs) running = running || p->running;
            }
            for (auto* u : w.units) running = running || (u->device == object && u->running);
            out = std::uint32_t(running);
            return kNoErr;
        }
        default: return kUnknownProperty;
    }
}

OSStatus set_property(ObjectID object, const PropertyAddress& a, const PropertyValue& value) {
    auto world = current();
    auto& w = world->impl();
    if (OSStatus s = w.pre(object, a.selector); s != kNoErr) return s;
    if (object == kSystemObject &&
        (a.selector == sel::kDefaultOutputDevice || a.selector == sel::kDefaultInputDevice)) {
        if (!std::holds_alternative<std::uint32_t>(value)) return kBadPropertySize;
        std::string uid;
        {
            // The lock covers just the checks. The setters below find the device again by uid
            // inside mutate_config, after this scope has released mu.
            std::lock_guard lock(w.mu);
            const DeviceDesc* d = w.config_device(std::get<std::uint32_t>(value));
            if (!d) return kBadObject;
            // A default output needs output channels and a default input needs an input
            // description; a device of the wrong direction gives kIllegalOperation.
            if (a.selector == sel::kDefaultOutputDevice ? d->output_channels == 0 : !d->input) return kIllegalOperation;
            uid = d->uid;
        }
        auto st =
            a.selector == sel::kDefaultOutputDevice ? world->set_default_output(uid) : world->set_default_input(uid);
        return st ? kNoErr : kUnspecified;
    }
    std::lock_guard lock(w.mu);
    if (auto it = w.taps.find(object); it != w.taps.end()) {
        if (a.selector != sel::kTapDescription) return w.view(object) ? kIllegalOperation : kUnknownProperty;
        if (!std::holds_alternative<TapDescription>(value)) return kBadPropertySize;
        const auto& d = std::get<TapDescription>(value);
        auto& tap = it->second;
        // The process list and privacy of a tap are fixed at creation.
        tap.desc.mute = d.mute;
        tap.desc.name = d.name;
        // Applies a changed mute mode at once instead of at the next start or stop.
        w.update_mutes();
        // This just queues the change; listeners run later on the notifier thread, so it can be
        // called with mu held.
        w.notify(object, {sel::kTapDescription});
        return kNoErr;
    }
    // The object exists but the property cannot be written, as opposed to an id that means
    // nothing.
    if (w.view(object) || w.pid_of_object.count(object) || object == kSystemObject) return kIllegalOperation;
    return kBadObject;
}

// Reads a property without a qualifier and checks the type it holds: get_u32 on a name, which is a
// string, gives kBadPropertySize. The translate selectors need a qualifier and so fail the same
// way here.
template <class T>
static Reply<T> typed(ObjectID object, PropertyAddress address) {
    PropertyValue v;
    Reply<T> r;
    r.status = get_property(object, address, v);
    if (r.status != kNoErr) return r;
    if (auto* p = std::get_if<T>(&v)) {
        r.value = std::move(*p);
    } else {
        r.status = kBadPropertySize;
    }
    return r;
}

Reply<std::uint32_t> get_u32(ObjectID o, PropertyAddress a) { return typed<std::uint32_t>(o, a); }
Reply<double> get_f64(ObjectID o, PropertyAddress a) { return typed<double>(o, a); }
Reply<std::string> get_string(ObjectID o, PropertyAddress a) { return typed<std::string>(o, a); }
Reply<std::vector<ObjectID>> get_ids(ObjectID o, PropertyAddress a) { return typed<std::vector<ObjectID>>(o, a); }
Reply<StreamFormat> get_format(ObjectID o, PropertyAddress a) { return typed<StreamFormat>(o, a); }

OSStatus add_property_listener(ObjectID object, const PropertyAddress& address, PropertyListenerProc proc,
                               void* client_data) {
    auto world = current();
    auto& w = world->impl();
    if (!proc) return kParamErr;
    if (OSStatus s = w.pre(object, op::kAddListener); s != kNoErr) return s;
    std::lock_guard lock(w.mu);
    if (object != kSystemObject && !w.view(object) && !w.taps.count(object) && !w.pid_of_object.count(object)) {
        return kBadObject;
    }
    // Duplicates are kept: registering the same listener twice gives two entries, and a removal
    // takes out one of them.
    w.listeners.push_back({object, address, proc, client_data});
    return kNoErr;
}

OSStatus remove_property_listener(ObjectID object, const PropertyAddress& address, PropertyListenerProc proc,
                                  void* client_data) {
    auto world = current();
    auto& w = world->impl();
    if (OSStatus s = w.pre(object, op::kRemoveListener); s != kNoErr) return s;
    {
        // mu must be released before the wait below. dispatch locks dispatch_mu first and mu
        // second, so waiting for it with mu held could deadlock.
        std::lock_guard lock(w.mu);
        auto it = std::find_if(w.listeners.begin(), w.listeners.end(), [&](const World::Impl::Listener& l) {
            return l.object == object && l.address == address && l.proc == proc && l.client == client_data;
        });
        if (it == w.listeners.end()) return kUnspecified;
        w.listeners.erase(it);
    }
    // Wait for a call in progress on the notification thread (unless that is us).
    std::lock_guard d(w.dispatch_mu);
    return kNoErr;
}

}  // namespace parlanto::platform::simhal
