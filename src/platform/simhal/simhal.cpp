/*
 * Runs a simulated audio system: it opens and closes worlds, tracks their devices, processes and
 * faults, and delivers change notifications. State sits in World::Impl under mu; changes are
 * queued by notify and delivered by the notifier thread, which in a shared world also watches the
 * directory and the other processes for changes. Time moves by a clock thread or, in manual mode,
 * by advance. The API functions reach their world through current(), which opens one on first use
 * unless install has supplied it.
 */
#include "platform/simhal/simhal.h"

#include <pthread.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/simhal/simhal_internal.h"
#include "platform/simhal/world_dir.h"
#include "support/dirs.h"
#include "support/files.h"
#include "support/ids.h"

namespace parlanto::platform::simhal {

// Takes the bytes from the highest down: 0x6E616D65 becomes 'name' with its quotes. Bytes outside
// printable ASCII become '?'.
std::string fourcc_text(std::uint32_t code) {
    std::string s = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char((code >> shift) & 0xFF);
        s += (c >= 0x20 && c <= 0x7E) ? c : '?';
    }
    return s + "'";
}

// Describes packed interleaved float, one frame per packet: two channels give 8 bytes per frame
// and per packet.
StreamFormat float_format(double rate, std::uint32_t channels) {
    StreamFormat f;
    f.sample_rate = rate;
    f.format_id = kFormatLinearPCM;
    f.format_flags = kFormatFlagIsFloat | kFormatFlagIsPacked;
    f.bytes_per_packet = 4 * channels;
    f.frames_per_packet = 1;
    f.bytes_per_frame = 4 * channels;
    f.channels_per_frame = channels;
    f.bits_per_channel = 32;
    return f;
}

const char* sample_format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Reached just for a value that is none of the enumerators.
    return "?";
}

std::optional<SampleFormat> parse_sample_format(std::string_view name) {
    // Runs sample_format_name in reverse, so names are case-sensitive and "f32" is not found. A
    // new format has to be added to this list as well.
    for (auto f : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
                   SampleFormat::U16, SampleFormat::U32, SampleFormat::U64, SampleFormat::F32, SampleFormat::F64}) {
        if (name == sample_format_name(f)) return f;
    }
    return std::nullopt;
}

std::size_t sample_format_bytes(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        // Covers the 64-bit formats I64, U64 and F64; a new format of another size needs its own
        // case.
        default: return 8;
    }
}

namespace {

// The order matters: World::open takes the first entry as the default output and the second as the
// default input.
std::vector<DeviceDesc> builtin_devices() {
    DeviceDesc speakers{"BuiltInSpeakerDevice", "MacBook Pro Speakers", kTransportBuiltIn, 48000, 2, std::nullopt};
    DeviceDesc mic{"BuiltInMicrophoneDevice", "MacBook Pro Microphone", kTransportBuiltIn, 48000, 0, InputDesc{}};
    mic.input->configs = {{1, 44100, 96000, SampleFormat::F32}};
    mic.input->default_config = InputStreamConfig{1, 48000, SampleFormat::F32};
    mic.input->source.kind = InputSource::Kind::Tone;
    mic.input->source.frequency = 220.0;
    mic.input->source.amplitude = 0.1;
    return {speakers, mic};
}

}  // namespace

bool pid_alive(pid_t pid) {
    // kill gives zero and negative pids a special meaning, such as a whole process group, so they
    // are ruled out first.
    if (pid <= 0) return false;
    // Signal 0 sends nothing and tests existence. EPERM means that the process exists but may not
    // be signalled by us.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// ---------------------------------------------------------------------------
// The world's bookkeeping: identifiers, faults, notifications, lookups, processes.

ObjectID World::Impl::id_for_device(const std::string& uid) {
    auto it = device_ids.find(uid);
    if (it != device_ids.end()) return it->second;
    // Devices and processes draw from the same counter, so their ids cannot collide. The entry
    // stays when a device is removed, and the same uid gets its old id back.
    ObjectID id = next_id++;
    device_ids[uid] = id;
    return id;
}

ObjectID World::Impl::id_for_process(pid_t pid) {
    auto it = process_ids.find(pid);
    if (it != process_ids.end()) return it->second;
    ObjectID id = next_id++;
    process_ids[pid] = id;
    // Keeps the reverse map in step, since property calls find the process by its object id.
    pid_of_object[id] = pid;
    return id;
}

// Applies an injected fault before an operation runs. A Fail fault returns its status, a Hang
// delays the caller and then lets it go on, and no fault gives kNoErr. Callers must not hold mu.
OSStatus World::Impl::pre(ObjectID object, std::uint32_t selector) {
    Fault f;
    std::uint64_t cleared = 0;
    {
        std::lock_guard lock(mu);
        auto it = faults.find({object, selector});
        // A fault set for this exact selector wins over a wildcard fault on the same object.
        if (it == faults.end()) it = faults.find({object, kWildcard});
        if (it == faults.end()) return kNoErr;
        f = it->second;
        // A fault with remaining = 2 fires twice and is then erased; one with 0 is not counted
        // down and stays until it is replaced or cleared.
        if (it->second.remaining > 0 && --it->second.remaining == 0) faults.erase(it);
        std::lock_guard hang_lock(hang_mu);
        // Read while mu is still held. clear_faults raises the counter under mu, so a clear that
        // lands between here and the wait is noticed.
        cleared = faults_cleared;
    }
    if (f.kind == Fault::Kind::Hang) {
        std::unique_lock lock(hang_mu);
        // Ends after the hang time or as soon as clear_faults changes the counter. mu is free
        // meanwhile, so other calls and the clock go on.
        hang_cv.wait_for(lock, f.hang, [&] { return faults_cleared != cleared; });
        return kNoErr;
    }
    if (f.kind == Fault::Kind::Fail) return f.status;
    return kNoErr;
}

void World::Impl::notify(ObjectID object, PropertyAddress address) {
    {
        // The queue has its own lock, so notify can be called with mu held, as ensure_local and
        // drop_local do.
        std::lock_guard lock(note_mu);
        pending.emplace_back(object, address);
    }
    wake_notifier();
}

void World::Impl::wake_notifier() const {
    // Without an eventfd there is nothing to write to; the notifier loop then looks at the queue
    // every 100 ms.
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    // Retries after a signal only. If the counter is full the write fails, but the descriptor is
    // then readable anyway and the loop wakes.
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {}
}

void World::Impl::dispatch(ObjectID object, const PropertyAddress& address) {
    // Held during the callbacks, so that remove_property_listener can wait for a call in progress
    // to finish.
    std::lock_guard d(dispatch_mu);
    std::vector<Listener> matching;
    {
        std::lock_guard lock(mu);
        for (const auto& l : listeners) {
            // The selector must match exactly, while a listener may use the wildcard for scope and
            // element.
            if (l.object != object || l.address.selector != address.selector) continue;
            if (l.address.scope != kWildcard && l.address.scope != address.scope) continue;
            if (l.address.element != kWildcard && l.address.element != address.element) continue;
            // Copied so that the callbacks run without mu and can call back into the property
            // functions.
            matching.push_back(l);
        }
    }
    for (const auto& l : matching) {
        // A listener removed by an earlier one in this batch is skipped.
        bool still = false;
        {
            std::lock_guard lock(mu);
            for (const auto& x : listeners) {
                if (x.object == l.object && x.address == l.address && x.proc == l.proc && x.client == l.client)
                    still = true;
            }
        }
        if (still) l.proc(object, 1, &address, l.client);
    }
}

namespace {

// Returns a descriptor that poll reports as readable once the process exits, or -1. Where the
// system call is not available the caller falls back to polling.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether a read of a shared world's directory events names a file the world
// reads: config.json at the top, anything in processes/ and aggregates/ (the
// directory lock and the stream rings are not read).
bool names_world_file(int top_wd, const char* buf, ssize_t n) {
    for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // An overflow means events were lost and IN_IGNORED that a watch is gone. Neither names a
        // file, so both count as a change.
        if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED)) return true;
        // Events from the two subdirectories count whatever their name; in the top directory the
        // name must be config.json.
        if (e->wd != top_wd || (e->len > 0 && std::strcmp(e->name, "config.json") == 0)) return true;
        // Records vary in length: a fixed header followed by len bytes of padded name.
        at += ssize_t(sizeof(inotify_event) + e->len);
    }
    return false;
}

}  // namespace

World::Impl::~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (watch_fd >= 0) ::close(watch_fd);
}

void World::Impl::open_notifier_fds() {
    // Private worlds need this too, since it wakes the loop for queued notifications and for
    // shutdown.
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!shared()) return;
    watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd < 0) return;
    // Covers files that are created, removed, renamed in or out, or closed after writing.
    constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE;
    // The empty entry is the world directory itself and must stay first, because notifier_loop
    // takes watch descriptor 1 to be the top directory.
    for (const char* sub : {"", "processes", "aggregates"}) {
        // If one directory cannot be watched, all watching is given up, and the loop polls every
        // 100 ms rather than miss changes in that directory.
        if (::inotify_add_watch(watch_fd, (dir() / sub).c_str(), kChanges | IN_ONLYDIR) < 0) {
            ::close(watch_fd);
            watch_fd = -1;
            return;
        }
    }
}

// Delivers queued notifications, then sleeps in poll until there is a wake-up, a directory event
// or a process exit. After a change it refreshes the world and brings the set of watched processes
// up to date. It runs on its own thread until stopping is set.
void World::Impl::notifier_loop() {
    // The top directory's watch is the first one added.
    constexpr int kTopWatch = 1;
    // Other processes of the world (remote processes, owners of public
    // aggregates) and their pidfds. An exited process whose pid still answers
    // (a zombie not yet reaped) is looked at again every 100 ms until it goes.
    std::map<pid_t, int> pidfds;
    std::set<pid_t> exited;
    bool unwatched = false;
    std::vector<pollfd> fds;
    auto close_pidfds = [&] {
        for (auto& [pid, fd] : pidfds) ::close(fd);
        pidfds.clear();
    };
    // Brings the pidfds in line with the processes the world knows now. The pids are copied under
    // mu, and the system calls are made after it is released.
    auto follow_processes = [&] {
        std::set<pid_t> now;
        {
            std::lock_guard lock(mu);
            for (const auto& [pid, r] : remote) now.insert(pid);
            for (const auto& [uid, a] : remote_aggs) now.insert(a.owner);
        }
        for (auto it = pidfds.begin(); it != pidfds.end();) {
            // The pidfd of an exited process stays readable, so keeping it would make poll return
            // at once on each pass.
            if (!now.count(it->first) || exited.count(it->first)) {
                ::close(it->second);
                it = pidfds.erase(it);
            } else {
                ++it;
            }
        }
        // Forgets a pid once the world has dropped it, so that a later process with the same pid
        // is watched afresh.
        std::erase_if(exited, [&](pid_t p) { return !now.count(p); });
        // A pid still listed in exited has no pidfd to wait on, which puts the loop into its
        // polling mode.
        unwatched = !exited.empty();
        for (pid_t p : now) {
            if (pidfds.count(p) || exited.count(p)) continue;
            const int fd = open_pidfd(p);
            if (fd >= 0) {
                pidfds[p] = fd;
            } else {
                exited.insert(p);  // gone already (ESRCH) or not watchable: look again
                unwatched = true;
            }
        }
    };
    if (shared()) follow_processes();
    for (;;) {
        {
            std::unique_lock lock(note_mu);
            while (!pending.empty()) {
                auto [o, a] = pending.front();
                pending.pop_front();
                // Unlocked around the callbacks, because a callback may cause another notify,
                // which needs note_mu.
                lock.unlock();
                dispatch(o, a);
                lock.lock();
            }
            // Checked after the queue is empty, so notifications already queued at shutdown are
            // still delivered.
            if (stopping) break;
        }
        fds.clear();
        if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
        const std::size_t watch_at = fds.size();
        if (watch_fd >= 0) fds.push_back({watch_fd, POLLIN, 0});
        const std::size_t pids_at = fds.size();
        for (const auto& [pid, fd] : pidfds) fds.push_back({fd, POLLIN, 0});
        // Uses a 100 ms timeout if there is no wake descriptor, or if a shared world lacks its
        // directory watch or a pidfd for some process. Otherwise it sleeps until an event.
        const bool polling = wake_fd < 0 || (shared() && (watch_fd < 0 || unwatched));
        const int n = ::poll(fds.data(), nfds_t(fds.size()), polling ? 100 : -1);
        if (n < 0) {
            // A signal is retried at once; other errors pause for 10 ms so the loop does not spin.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // When it exists, the wake descriptor is the first entry. Reading it resets the counter;
        // left unread, it would make the next poll return at once.
        if (wake_fd >= 0 && fds[0].revents) {
            std::uint64_t count = 0;
            (void)!::read(wake_fd, &count, sizeof count);
        }
        // A private world has no directory or other processes to follow.
        if (!shared()) continue;
        bool changed = n == 0;  // a timeout: look again
        if (watch_fd >= 0 && fds[watch_at].revents) {
            // Set for any directory event, even one that names_world_file goes on to ignore.
            files_dirty.store(true);
            alignas(inotify_event) char buf[4096];
            // Reads until the non-blocking descriptor is empty, even after a relevant event has
            // been found, so old events do not wake the next poll.
            for (ssize_t got; (got = ::read(watch_fd, buf, sizeof buf)) > 0;) {
                if (names_world_file(kTopWatch, buf, got)) changed = true;
            }
        }
        // pidfds has not changed since fds was filled, so walking the map again meets the entries
        // in the same order.
        std::size_t i = pids_at;
        for (const auto& [pid, fd] : pidfds) {
            if (fds[i++].revents) {
                exited.insert(pid);
                changed = true;
            }
        }
        if (changed) {
            // Must come before follow_processes, which works from the process and aggregate maps
            // that the refresh updates.
            refresh(true);
            follow_processes();
        }
    }
    close_pidfds();
}

// Goes through the present devices, so the id of a removed device gives nullptr although
// device_ids still knows it. The pointer refers into devices and needs mu held while it is used.
const DeviceDesc* World::Impl::config_device(ObjectID id) const {
    for (const auto& d : devices) {
        auto it = device_ids.find(d.uid);
        if (it != device_ids.end() && it->second == id) return &d;
    }
    return nullptr;
}

const World::Impl::PublicAgg* World::Impl::remote_agg(ObjectID id) const {
    for (const auto& [uid, a] : remote_aggs) {
        auto it = device_ids.find(uid);
        if (it != device_ids.end() && it->second == id) return &a;
    }
    return nullptr;
}

// A linear search in the reverse direction. It also answers for removed devices, and gives an
// empty string for an unknown id.
std::string World::Impl::uid_of(ObjectID id) const {
    for (const auto& [uid, x] : device_ids) {
        if (x == id) return uid;
    }
    return {};
}

// Gives one common description for three kinds of device: configured ones, this world's own
// aggregates, and public aggregates of other processes. An id that belongs to none of them, such
// as a tap or a removed device, gives nullopt.
std::optional<World::Impl::DeviceView> World::Impl::view(ObjectID id) const {
    if (const DeviceDesc* d = config_device(id)) {
        DeviceView v{id, d->uid, d->name, d->transport, d->nominal_rate, d->output_channels, 0, false, d, {}};
        if (d->input) {
            std::uint32_t ch = 0;
            // The input channel count is the largest among the configurations and the default:
            // choices of 1 and 2 channels report 2.
            for (const auto& c : d->input->configs) ch = std::max<std::uint32_t>(ch, c.channels);
            if (d->input->default_config) ch = std::max<std::uint32_t>(ch, d->input->default_config->channels);
            v.in_channels = ch;
        }
        return v;
    }
    if (auto it = aggregates.find(id); it != aggregates.end()) {
        // Aggregates capture and do not play, hence no output channels and two input channels at
        // the base rate.
        return DeviceView{
            id,      it->second.desc.uid,  it->second.desc.name, kTransportAggregate, double(base()), 0, 2, true,
            nullptr, pids_of_aggregate(id)};
    }
    if (const PublicAgg* a = remote_agg(id)) {
        return DeviceView{id, a->uid, a->name, kTransportAggregate, double(base()), 0, 2, true, nullptr, a->pids};
    }
    return std::nullopt;
}

std::vector<ObjectID> World::Impl::device_list() const {
    std::vector<ObjectID> out;
    // at() throws for a uid without an id, so a device must go through id_for_device before it can
    // be listed.
    for (const auto& d : devices) out.push_back(device_ids.at(d.uid));
    for (const auto& [uid, a] : remote_aggs) out.push_back(device_ids.at(uid));
    for (const auto& [id, a] : aggregates) out.push_back(id);
    return out;
}

std::vector<pid_t> World::Impl::pids_of_aggregate(ObjectID id) const {
    std::vector<pid_t> out;
    auto it = aggregates.find(id);
    if (it == aggregates.end()) return out;
    // Collects the pids of the taps without repeats, in the order met: taps on {10, 11} and {11,
    // 12} give 10, 11, 12. Taps that no longer exist are skipped.
    for (ObjectID t : it->second.tap_ids) {
        auto tap = taps.find(t);
        if (tap == taps.end()) continue;
        for (pid_t p : tap->second.pids) {
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        }
    }
    return out;
}

ObjectID World::Impl::find_device_by(const std::string& uid_or_name) const {
    // All uids are tried before the first name, so a device whose name equals another's uid cannot
    // hide it. Zero means not found.
    for (const auto& d : devices) {
        if (d.uid == uid_or_name) return device_ids.at(d.uid);
    }
    for (const auto& d : devices) {
        if (d.name == uid_or_name) return device_ids.at(d.uid);
    }
    return 0;
}

StreamRing* World::Impl::ring_of(pid_t pid) const {
    // A process in both maps is served by its local ring; all_pids likewise lists it once.
    if (auto it = local.find(pid); it != local.end()) return it->second.ring.get();
    if (auto it = remote.find(pid); it != remote.end()) return it->second.ring.get();
    return nullptr;
}

std::vector<pid_t> World::Impl::all_pids() const {
    std::vector<pid_t> out;
    for (const auto& [pid, p] : local) out.push_back(pid);
    for (const auto& [pid, p] : remote) {
        if (!local.count(pid)) out.push_back(pid);
    }
    return out;
}

bool World::Impl::process_running_output(pid_t pid) const {
    StreamRing* r = ring_of(pid);
    // A process without a ring counts as not playing.
    return r && r->header().running_output.load(std::memory_order_relaxed) != 0;
}

// Returns this world's entry for a pid, creating its ring and announcing the new process if there
// is none. The pointer is good until drop_local removes the entry. Call it with mu held.
Result<World::Impl::LocalProc*> World::Impl::ensure_local(pid_t pid, const std::string& bundle,
                                                          const std::string& app_bundle, const std::string& name) {
    auto it = local.find(pid);
    // An existing entry is returned unchanged and the other arguments are ignored; add_process
    // therefore writes its fields again afterwards.
    if (it != local.end()) return &it->second;
    LocalProc p;
    p.pid = pid;
    p.bundle_id = bundle;
    p.app_bundle_id = app_bundle;
    p.name = name;
    p.playing = false;
    fs::path path;
    // Only a live pid in a shared world gets a ring file; otherwise the path stays empty.
    if (shared() && pid_alive(pid)) path = dir() / "streams" / fmt::format("{}.ring", pid);
    auto ring = StreamRing::create(path, base(), 2, base() * 8);
    if (!ring) return err(ring.error());
    p.ring = std::move(*ring);
    // The process is ours from now on, so any copy read from the shared directory is dropped. This
    // comes after the ring is created, so a failure leaves it in place.
    remote.erase(pid);
    auto [ins, ok] = local.emplace(pid, std::move(p));
    clock_cv.notify_all();
    id_for_process(pid);
    if (shared() && pid_alive(pid)) write_registry(ins->second);
    notify(kSystemObject, {sel::kProcessObjectList});
    return &ins->second;
}

void World::Impl::drop_local(pid_t pid) {
    auto it = local.find(pid);
    if (it == local.end()) return;
    // The same test that ensure_local uses before it writes files. Errors, such as a file already
    // gone, are ignored through ec.
    if (shared() && pid_alive(pid)) {
        std::error_code ec;
        fs::remove(dir() / "processes" / fmt::format("{}.json", pid), ec);
        fs::remove(dir() / "streams" / fmt::format("{}.ring", pid), ec);
    }
    // Taps keep their pids; a vanished process simply adds nothing.
    for (auto& [id, t] : taps) {
        if (t.mute_applied && std::find(t.pids.begin(), t.pids.end(), pid) != t.pids.end()) {
            // The ring goes away with the process: nothing to undo.
        }
    }
    local.erase(it);
    notify(kSystemObject, {sel::kProcessObjectList});
}

// ---------------------------------------------------------------------------
// World.

World::World(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Opens a world on a directory shared with other processes, or a private one in memory if no
// directory is set. The state is complete before the notifier and clock threads start.
Result<std::shared_ptr<World>> World::open(WorldOptions options) {
    if (options.period_frames == 0 || options.base_rate == 0) return err("SimHAL period and rate must be positive");
    auto impl = std::make_unique<Impl>();
    impl->opt = std::move(options);
    Impl& w = *impl;
    if (w.shared()) {
        // The empty entry creates the world directory itself, which has to exist before its
        // subdirectories.
        for (const char* sub : {"", "processes", "streams", "aggregates"}) {
            if (auto s = support::ensure_private_dir(w.dir() / sub); !s) return err(s.error());
        }
        // Held while the config is loaded or first written, so of two processes opening a new
        // directory at once, one creates the config and the other loads it.
        Impl::DirLock dl(w.dir());
        if (fs::exists(w.dir() / "config.json")) {
            if (auto s = w.load_config_locked(); !s) return err(s.error());
            auto text = support::read_file(w.dir() / "config.json", 4 << 20);
            json j = json::parse(*text, nullptr, false);
            // Values in the file win over the caller's options, because processes that share a
            // world must agree on period and rate.
            w.opt.period_frames = j.value("period_frames", w.opt.period_frames);
            w.opt.base_rate = j.value("base_rate", w.opt.base_rate);
            const json speed = j.value("clock_speed", json(1u));
            // A missing speed means 1. Zero, negative, fractional and non-numeric values are
            // refused, as is anything above the maximum.
            if (!speed.is_number_unsigned() || speed.get<std::uint64_t>() == 0 ||
                speed.get<std::uint64_t>() > Impl::kMaxClockSpeed)
                return err("SimHAL world config has a clock speed outside 1 to 1000");
            w.clock_speed = speed.get<std::uint32_t>();
            if (w.opt.period_frames == 0 || w.opt.base_rate == 0)
                return err("SimHAL world config has a zero period or rate");
        } else {
            if (w.opt.default_devices) {
                w.devices = builtin_devices();
                w.default_output = w.devices[0].uid;
                w.default_input = w.devices[1].uid;
            }
            for (const auto& d : w.devices) w.id_for_device(d.uid);
            if (auto s = w.save_config_locked(); !s) return err(s.error());
        }
    } else if (w.opt.default_devices) {
        w.devices = builtin_devices();
        w.default_output = w.devices[0].uid;
        w.default_input = w.devices[1].uid;
        for (const auto& d : w.devices) w.id_for_device(d.uid);
    }
    w.ensure_scratch();
    w.open_notifier_fds();
    std::shared_ptr<World> world(new World(std::move(impl)));
    Impl& wi = world->impl();
    wi.self = world;
    // Loads the state once on this thread, so the caller does not get a world that is still empty.
    wi.refresh(true);
    // Capturing the Impl by reference works because the World owns it and the destructor joins
    // both threads before it goes.
    wi.notifier = std::thread([&wi] {
        ::pthread_setname_np(::pthread_self(), "hal-notify");
        wi.notifier_loop();
    });
    // A manual world has no clock thread; its periods run inside advance.
    if (wi.opt.clock == ClockMode::RealTime) {
        wi.clock_thread = std::thread([&wi] {
            ::pthread_setname_np(::pthread_self(), "hal-clock");
            wi.clock_loop();
        });
    }
    return world;
}

// Stops the clock first and the notifier second, so no tick queues a notification after the
// notifier has ended. Shared files and mutes are cleaned up once both threads are gone.
World::~World() {
    Impl& w = *impl_;
    w.clock_stop.store(true, std::memory_order_release);
    {
        std::lock_guard lock(w.mu);  // an idle clock sees the stop after its check or is woken
        w.clock_cv.notify_all();
    }
    if (w.clock_thread.joinable()) w.clock_thread.join();
    {
        std::lock_guard lock(w.note_mu);
        // Set under note_mu, where the loop reads it. The wake-up after it gets the loop out of an
        // endless poll.
        w.stopping = true;
    }
    w.wake_notifier();
    if (w.notifier.joinable()) w.notifier.join();
    std::lock_guard lock(w.mu);
    // Lifts the mutes while the rings are still there; drop_local below discards the local ones.
    for (auto& [id, t] : w.taps) w.apply_mute(t, false);
    if (w.shared()) {
        std::error_code ec;
        for (const auto& [id, a] : w.aggregates) {
            // Private aggregates are left out, as there is no published file to remove for them.
            if (!a.desc.is_private) fs::remove(w.dir() / "aggregates" / (hex_of(a.desc.uid) + ".json"), ec);
        }
    }
    // The pids are copied first because drop_local erases from the map being walked.
    std::vector<pid_t> pids;
    for (const auto& [pid, p] : w.local) pids.push_back(pid);
    for (pid_t p : pids) w.drop_local(p);
}

const WorldOptions& World::options() const { return impl_->opt; }

Status World::add_device(const DeviceDesc& desc) {
    if (desc.uid.empty()) return err("a device needs a uid");
    return impl_->mutate_config([&]() -> Status {
        for (const auto& d : impl_->devices) {
            if (d.uid == desc.uid) return err("a device with uid " + desc.uid + " exists");
        }
        impl_->devices.push_back(desc);
        impl_->id_for_device(desc.uid);
        // A uid that is added again no longer counts as removed.
        impl_->removed_uids.erase(desc.uid);
        return {};
    });
}

Status World::remove_device(const std::string& uid) {
    return impl_->mutate_config([&]() -> Status {
        auto& ds = impl_->devices;
        auto it = std::find_if(ds.begin(), ds.end(), [&](const DeviceDesc& d) { return d.uid == uid; });
        if (it == ds.end()) return err("no device with uid " + uid);
        ds.erase(it);
        // A default that pointed at this device becomes empty, which the property calls report as
        // device 0. No other device is chosen in its place.
        if (impl_->default_output == uid) impl_->default_output.clear();
        if (impl_->default_input == uid) impl_->default_input.clear();
        impl_->removed_uids.insert(uid);
        return {};
    });
}

Status World::set_default_output(const std::string& uid_or_name) {
    return impl_->mutate_config([&]() -> Status {
        ObjectID id = impl_->find_device_by(uid_or_name);
        // Names are accepted as well, but it is the uid that gets stored.
        const DeviceDesc* d = id ? impl_->config_device(id) : nullptr;
        if (!d || d->output_channels == 0) return err("no output device " + uid_or_name);
        impl_->default_output = d->uid;
        return {};
    });
}

Status World::set_default_input(const std::string& uid_or_name) {
    return impl_->mutate_config([&]() -> Status {
        ObjectID id = impl_->find_device_by(uid_or_name);
        const DeviceDesc* d = id ? impl_->config_device(id) : nullptr;
        if (!d || !d->input) return err("no input device " + uid_or_name);
        impl_->default_input = d->uid;
        return {};
    });
}

std::vector<DeviceDesc> World::device_specs() const {
    impl_->refresh(false);
    std::lock_guard lock(impl_->mu);
    return impl_->devices;
}

ObjectID World::device_id(const std::string& uid) const {
    impl_->refresh(false);
    std::lock_guard lock(impl_->mu);
    auto it = impl_->device_ids.find(uid);
    if (it == impl_->device_ids.end()) return 0;
    // An id alone is not enough, since removed devices keep theirs; view tells whether the device
    // is there now.
    return impl_->view(it->second) ? it->second : 0;
}

ObjectID World::process_object(pid_t pid) const {
    impl_->refresh(false);
    std::lock_guard lock(impl_->mu);
    if (!impl_->local.count(pid) && !impl_->remote.count(pid)) return 0;
    auto it = impl_->process_ids.find(pid);
    return it == impl_->process_ids.end() ? 0 : it->second;
}

void World::set_self_identity(std::string bundle_id, std::string name) {
    std::lock_guard lock(impl_->mu);
    impl_->opt.self_bundle_id = std::move(bundle_id);
    impl_->opt.self_name = std::move(name);
    // If this process is already listed, its entry and registry file are updated as well;
    // otherwise the new identity is used when output_unit_start creates the entry.
    if (auto it = impl_->local.find(::getpid()); it != impl_->local.end()) {
        it->second.bundle_id = impl_->opt.self_bundle_id;
        it->second.app_bundle_id = impl_->opt.self_bundle_id;
        it->second.name = impl_->opt.self_name;
        impl_->write_registry(it->second);
    }
}

// Adds a simulated process that plays a given source, and returns a handle whose destruction ends
// it. Without a pid it takes a made-up one, counting up from 3000001 across the worlds in this
// process.
Result<std::unique_ptr<SimProcess>> World::add_process(const ProcessDesc& desc) {
    static std::atomic<pid_t> fake_pid{3'000'001};
    pid_t pid = desc.pid ? desc.pid : fake_pid.fetch_add(1);
    std::shared_ptr<const WavData> wav;
    if (desc.source.kind == InputSource::Kind::Wav) {
        // The file is read before mu is taken, so a slow disk does not hold up the clock.
        auto w = read_wav(desc.source.path);
        if (!w) return err(w.error());
        wav = std::make_shared<WavData>(std::move(*w));
    }
    std::lock_guard lock(impl_->mu);
    // An entry that is not simulated, such as the one output_unit_start makes for this process,
    // may be taken over; a second simulation of the same pid is refused.
    if (impl_->local.count(pid) && impl_->local[pid].sim)
        return err(fmt::format("process {} is already simulated", pid));
    auto p = impl_->ensure_local(pid, desc.bundle_id, desc.app_bundle_id, desc.name);
    if (!p) return err(p.error());
    auto& lp = **p;
    // Written again because ensure_local may have returned an existing entry with another
    // identity.
    lp.bundle_id = desc.bundle_id;
    lp.app_bundle_id = desc.app_bundle_id;
    lp.name = desc.name;
    lp.output_device = desc.output_device;
    lp.source = desc.source;
    lp.wav = std::move(wav);
    lp.playing = true;
    lp.sim = true;
    lp.ring->set_device(desc.output_device);
    impl_->write_registry(lp);
    auto handle = std::unique_ptr<SimProcess>(new SimProcess(impl_->self, pid));
    return handle;
}

SimProcess::~SimProcess() {
    // The handle does not keep its world alive, so it may outlive it; there is then nothing left
    // to remove.
    if (auto w = world_.lock()) {
        std::lock_guard lock(w->impl().mu);
        auto it = w->impl().local.find(pid_);
        if (it == w->impl().local.end()) return;
        it->second.sim = false;
        it->second.source = {};
        // This process's own entry stays while the world still has output units, because they play
        // through the same ring.
        if (pid_ != ::getpid() || w->impl().units.empty()) w->impl().drop_local(pid_);
    }
}

ObjectID SimProcess::object() const {
    if (auto w = world_.lock()) return w->process_object(pid_);
    return 0;
}

void SimProcess::set_playing(bool on) {
    if (auto w = world_.lock()) {
        std::lock_guard lock(w->impl().mu);
        if (auto it = w->impl().local.find(pid_); it != w->impl().local.end()) it->second.playing = on;
    }
}

void World::advance(std::uint64_t periods) {
    // Has no effect in real-time mode, where the clock thread runs the ticks.
    if (impl_->opt.clock != ClockMode::Manual) return;
    for (std::uint64_t i = 0; i < periods; ++i) {
        // Locked anew for each period, so other threads can get in between two periods of a long
        // advance.
        std::lock_guard lock(impl_->mu);
        impl_->run_tick(impl_->next_tick);
        ++impl_->next_tick;
    }
}

std::uint64_t World::period_index() const {
    std::lock_guard lock(impl_->mu);
    return impl_->current_tick();
}

std::chrono::nanoseconds World::period() const { return std::chrono::nanoseconds(impl_->period_ns()); }

std::size_t World::open_input_streams() const {
    std::lock_guard lock(impl_->mu);
    return impl_->streams.size();
}

std::uint64_t World::lost_periods() const {
    std::lock_guard lock(impl_->mu);
    return impl_->skipped_ticks;
}

// Mixes what the processes have played to one device into interleaved stereo: 480 frames give 960
// floats, with silence where nothing was played.
std::vector<float> World::played(const std::string& device_uid, std::size_t frames) const {
    impl_->refresh(false);
    std::lock_guard lock(impl_->mu);
    auto& w = *impl_;
    std::uint64_t k = w.current_tick();
    // A manual world ends the window at the current tick. In real time it ends one tick earlier:
    // at k = 10 it uses tick 9, and at 0 it stays at 0.
    std::int64_t end =
        w.opt.clock == ClockMode::Manual ? w.frames_at(w.base(), k) : w.frames_at(w.base(), k >= 1 ? k - 1 : 0);
    std::int64_t start = end - std::int64_t(frames);
    std::vector<float> out(frames * 2, 0.0f);
    auto routed = [&](const StreamRing* r) {
        std::string d = r->device();
        // A process without a chosen device follows the default output as it is now.
        if (d.empty()) d = w.default_output;
        return d == device_uid;
    };
    for (pid_t p : w.all_pids()) {
        StreamRing* r = w.ring_of(p);
        if (r && routed(r)) {
            // Chunked so a long dump does not need a second buffer.
            r->mix_into(start, std::uint32_t(frames), StreamRing::Which::Audible, out.data());
        }
    }
    return out;
}

void World::inject_fault(ObjectID object, std::uint32_t selector, Fault fault) {
    std::lock_guard lock(impl_->mu);
    // These two are kept per object and ignore the selector. Starts and ticks look at them
    // directly, while pre does not.
    if (fault.kind == Fault::Kind::Disconnect || fault.kind == Fault::Kind::EmptyBuffers) {
        impl_->io_faults[object] = fault.kind;
        return;
    }
    // Replaces an earlier fault for the same object and selector, including its remaining count.
    impl_->faults[{object, selector}] = fault;
}

void World::clear_faults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
    impl_->io_faults.clear();
    {
        // Raised under both locks, taken in the same order as in pre, so that a caller about to
        // hang cannot miss the change.
        std::lock_guard hang_lock(impl_->hang_mu);
        ++impl_->faults_cleared;
    }
    impl_->hang_cv.notify_all();
}

void World::set_non_interleaved(ObjectID device, bool on) {
    std::lock_guard lock(impl_->mu);
    // Takes effect from the next tick; an id that is not one of this world's aggregates is
    // ignored.
    if (auto it = impl_->aggregates.find(device); it != impl_->aggregates.end()) it->second.non_interleaved = on;
}

void World::set_tap_format(ObjectID tap, const StreamFormat& format) {
    std::lock_guard lock(impl_->mu);
    // Changes the format that the tap reports through kTapFormat.
    if (auto it = impl_->taps.find(tap); it != impl_->taps.end()) it->second.format_override = format;
}

// ---------------------------------------------------------------------------
// The current world.

namespace {
std::mutex g_current_mu;
std::shared_ptr<World> g_current;
}  // namespace

// Picks the directory for the shared world. One named in the environment is used as given;
// otherwise it is a subdirectory of the runtime directory, and both of those must pass the
// ownership check.
Result<fs::path> default_world_dir(const support::EnvFn& env) {
    if (auto d = support::non_blank(env, kWorldEnv)) return fs::path(*d);
    const fs::path runtime = support::default_runtime_dir(env);
    if (auto s = support::ensure_owned_private_dir(runtime); !s) return err(s.error());
    fs::path dir = runtime / "simhal-world";
    if (auto s = support::ensure_owned_private_dir(dir); !s) return err(s.error());
    return dir;
}

std::shared_ptr<World> current() {
    // Held while the world is opened, so that two threads making the first call end up with the
    // same world.
    std::lock_guard lock(g_current_mu);
    if (!g_current) {
        WorldOptions o;
        o.clock = ClockMode::RealTime;
        // A placeholder error, so that a failure to find the directory also leads into the
        // fallback below.
        Result<std::shared_ptr<World>> w = err("");
        auto dir = default_world_dir(support::process_env());
        if (dir) {
            o.dir = *dir;
            w = World::open(o);
        }
        if (!w) {
            fmt::print(stderr, "[simhal] shared world unavailable, using a private one: {}\n",
                       dir ? w.error() : dir.error());
            // Without a directory the world lives in this process alone: sound still works, but
            // other processes do not appear in it.
            o.dir.reset();
            w = World::open(o);
        }
        g_current = *w;
    }
    return g_current;
}

void install(std::shared_ptr<World> world) {
    // Declared outside the locked block so that the old world is destroyed after the lock is
    // released. Its destructor joins the notifier, and a listener running there may call
    // current(), which needs the same lock.
    std::shared_ptr<World> old;
    {
        std::lock_guard lock(g_current_mu);
        old = std::move(g_current);
        g_current = std::move(world);
    }
}

// ---------------------------------------------------------------------------
// Running applications.

std::optional<RunningApplication> running_application(pid_t pid) {
    auto world = current();
    auto& w = world->impl();
    w.refresh(false);
    std::lock_guard lock(w.mu);
    if (auto it = w.local.find(pid); it != w.local.end()) {
        // A process with neither an application id nor a name is not an application, which gives
        // the same answer as an unknown pid.
        if (it->second.app_bundle_id.empty() && it->second.name.empty()) return std::nullopt;
        return RunningApplication{it->second.app_bundle_id, it->second.name};
    }
    if (auto it = w.remote.find(pid); it != w.remote.end()) {
        if (it->second.app_bundle_id.empty() && it->second.name.empty()) return std::nullopt;
        return RunningApplication{it->second.app_bundle_id, it->second.name};
    }
    return std::nullopt;
}

}  // namespace parlanto::platform::simhal
