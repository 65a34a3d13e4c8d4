/*
 * Creates and destroys process taps and aggregate devices in the current world, and keeps the mute
 * counters in the tapped processes' rings in step with them. Each public call first goes through
 * w.pre, which can end it early with its own status, and then changes the tables under w.mu. A tap
 * must exist before an aggregate can name it by uid; the aggregate then stores the tap's object
 * id. update_mutes works out from both tables which taps should mute, and apply_mute turns a
 * change into one count per ring.
 */
#include <algorithm>

#include <fmt/format.h>

#include "platform/simhal/simhal_internal.h"
#include "support/ids.h"

namespace parlanto::platform::simhal {

// ---------------------------------------------------------------------------
// Taps and aggregates.

OSStatus create_process_tap(const TapDescription& description, ObjectID* out_tap) {
    auto world = current();
    auto& w = world->impl();
    if (!out_tap) return kParamErr;
    if (OSStatus s = w.pre(kSystemObject, op::kCreateTap); s != kNoErr) return s;
    if (description.processes.empty()) return kParamErr;
    // refresh takes w.mu itself, so it has to run before the lock below. Forcing it skips the rate
    // limit, so a process registered a moment ago can already be tapped.
    w.refresh(true);
    std::lock_guard lock(w.mu);
    World::Impl::Tap tap;
    // All processes are resolved before anything is stored, so one bad id returns with no tap left
    // behind. An id can still be known after its process is gone, hence the second look in local
    // and remote.
    for (ObjectID p : description.processes) {
        auto it = w.pid_of_object.find(p);
        if (it == w.pid_of_object.end() || (!w.local.count(it->second) && !w.remote.count(it->second)))
            return kBadObject;
        tap.pids.push_back(it->second);
    }
    tap.desc = description;
    if (tap.desc.uuid.empty()) tap.desc.uuid = support::uuid_v4();
    tap.uid = tap.desc.uuid;
    ObjectID id = w.next_id++;
    w.taps.emplace(id, std::move(tap));
    // Runs after the tap is in the table: a Muted tap takes effect at once, while a
    // MutedWhenTapped one waits for a running aggregate.
    w.update_mutes();
    w.notify(kSystemObject, {sel::kTapList});
    *out_tap = id;
    return kNoErr;
}

OSStatus destroy_process_tap(ObjectID tap) {
    auto world = current();
    auto& w = world->impl();
    if (OSStatus s = w.pre(tap, op::kDestroyTap); s != kNoErr) return s;
    std::lock_guard lock(w.mu);
    auto it = w.taps.find(tap);
    if (it == w.taps.end()) return kBadObject;
    // The counts must be given back while the entry still exists, because its pids and
    // mute_applied tell which rings to decrement.
    w.apply_mute(it->second, false);
    w.taps.erase(it);
    for (auto& [id, a] : w.aggregates) {
        std::erase(a.tap_ids, tap);
        w.write_public_aggregate(id, a);
    }
    w.notify(kSystemObject, {sel::kTapList});
    return kNoErr;
}

OSStatus create_aggregate_device(const AggregateDescription& description, ObjectID* out_device) {
    auto world = current();
    auto& w = world->impl();
    if (!out_device) return kParamErr;
    if (OSStatus s = w.pre(kSystemObject, op::kCreateAggregate); s != kNoErr) return s;
    if (description.uid.empty()) return kParamErr;
    w.refresh(true);
    std::lock_guard lock(w.mu);
    // A uid counts as taken only if its id still resolves through view; a leftover id is simply
    // replaced below.
    if (auto it = w.device_ids.find(description.uid); it != w.device_ids.end() && w.view(it->second)) {
        return kIllegalOperation;
    }
    World::Impl::Aggregate a;
    a.desc = description;
    for (const auto& t : description.taps) {
        auto tap = std::find_if(w.taps.begin(), w.taps.end(), [&](const auto& kv) { return kv.second.uid == t.uid; });
        if (tap == w.taps.end()) return kBadObject;
        a.tap_ids.push_back(tap->first);
    }
    ObjectID id = w.next_id++;
    w.device_ids[description.uid] = id;
    auto [it, ok] = w.aggregates.emplace(id, std::move(a));
    w.write_public_aggregate(id, it->second);
    w.update_mutes();
    w.notify(kSystemObject, {sel::kDevices});
    *out_device = id;
    return kNoErr;
}

OSStatus destroy_aggregate_device(ObjectID device) {
    auto world = current();
    auto& w = world->impl();
    if (OSStatus s = w.pre(device, op::kDestroyAggregate); s != kNoErr) return s;
    std::lock_guard lock(w.mu);
    auto it = w.aggregates.find(device);
    if (it == w.aggregates.end()) {
        // A public aggregate left behind by another (gone or running) process.
        if (const auto* ra = w.remote_agg(device); ra && w.shared()) {
            std::error_code ec;
            fs::remove(w.dir() / "aggregates" / (hex_of(ra->uid) + ".json"), ec);
            // Copied first, because erasing the entry may free the string ra points to.
            std::string uid = ra->uid;
            w.remote_aggs.erase(uid);
            w.device_ids.erase(uid);
            w.notify(kSystemObject, {sel::kDevices});
            return kNoErr;
        }
        return kBadObject;
    }
    if (!it->second.desc.is_private && w.shared()) {
        std::error_code ec;
        fs::remove(w.dir() / "aggregates" / (hex_of(it->second.desc.uid) + ".json"), ec);
    }
    w.device_ids.erase(it->second.desc.uid);
    w.aggregates.erase(it);
    // With the aggregate gone, a MutedWhenTapped tap that no other running aggregate holds is
    // unmuted here.
    w.update_mutes();
    w.notify(kSystemObject, {sel::kDevices});
    return kNoErr;
}

// Mutes a tap applies to the processes it taps.

void World::Impl::apply_mute(Tap& t, bool on) {
    // Makes repeated calls harmless, so a tap adds at most one count per listed process. Counts
    // from different taps add up: with two muting taps on a process, removing one leaves 1 and it
    // stays muted.
    if (t.mute_applied == on) return;
    for (pid_t p : t.pids) {
        if (StreamRing* r = ring_of(p)) {
            if (on) {
                r->header().mute_count.fetch_add(1, std::memory_order_acq_rel);
            } else {
                auto& c = r->header().mute_count;
                std::uint32_t v = c.load();
                // Other processes change this counter through the shared mapping, so the decrement
                // retries with the reloaded v and stops at zero instead of wrapping to 4294967295.
                while (v > 0 && !c.compare_exchange_weak(v, v - 1)) {}
            }
        }
    }
    t.mute_applied = on;
}

bool World::Impl::aggregate_running_over(ObjectID tap) const {
    for (const auto& [id, a] : aggregates) {
        if (std::find(a.tap_ids.begin(), a.tap_ids.end(), tap) == a.tap_ids.end()) continue;
        for (const auto& p : a.procs) {
            if (p->running) return true;
        }
    }
    return false;
}

void World::Impl::update_mutes() {
    for (auto& [id, t] : taps) {
        bool want = t.desc.mute == MuteBehavior::Muted ||
                    (t.desc.mute == MuteBehavior::MutedWhenTapped && aggregate_running_over(id));
        apply_mute(t, want);
    }
}

}  // namespace parlanto::platform::simhal
