#include "platform/simhal/simhal.h"

#include <pthread.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/simhal/stream_ring.h"
#include "platform/simhal/wav.h"
#include "platform/simhal/world_dir.h"
#include "support/dirs.h"
#include "support/files.h"
#include "support/ids.h"

namespace parlanto::platform::simhal {

namespace fs = std::filesystem;
using nlohmann::json;
using detail::StreamRing;

std::string fourcc_text(std::uint32_t code) {
    std::string s = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char((code >> shift) & 0xFF);
        s += (c >= 0x20 && c <= 0x7E) ? c : '?';
    }
    return s + "'";
}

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
    return "?";
}

std::optional<SampleFormat> parse_sample_format(std::string_view name) {
    for (auto f : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
                   SampleFormat::U16, SampleFormat::U32, SampleFormat::U64, SampleFormat::F32, SampleFormat::F64}) {
        if (name == sample_format_name(f)) return f;
    }
    return std::nullopt;
}

std::size_t sample_format_bytes(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: case SampleFormat::U8: return 1;
        case SampleFormat::I16: case SampleFormat::U16: return 2;
        case SampleFormat::I32: case SampleFormat::U32: case SampleFormat::F32: return 4;
        default: return 8;
    }
}

// ---------------------------------------------------------------------------

struct IOProcHandle {
    ObjectID device = 0;
    IOProc proc = nullptr;
    void* client = nullptr;
    bool running = false;
};

struct OutputUnitImpl {
    std::shared_ptr<World> world;
    ObjectID device = 0;
    std::optional<StreamFormat> format;
    RenderProc proc = nullptr;
    void* ref_con = nullptr;
    bool initialized = false;
    bool running = false;
    std::vector<float> scratch;
};

class InputStreamImpl;

namespace {

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

bool pid_alive(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string transport_text(std::uint32_t t) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += char((t >> shift) & 0xFF);
    return s;
}

std::uint32_t transport_code(const std::string& s) {
    if (s.size() != 4) return 0;
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

json source_to_json(const InputSource& s) {
    json j;
    switch (s.kind) {
        case InputSource::Kind::Silence: j["kind"] = "silence"; break;
        case InputSource::Kind::Tone:
            j["kind"] = "tone";
            j["frequency"] = s.frequency;
            j["amplitude"] = s.amplitude;
            break;
        case InputSource::Kind::Wav:
            j["kind"] = "wav";
            j["path"] = s.path;
            j["loop"] = s.loop;
            break;
        case InputSource::Kind::Processes:
            j["kind"] = "processes";
            j["pids"] = s.pids;
            break;
    }
    return j;
}

InputSource source_from_json(const json& j) {
    InputSource s;
    std::string kind = j.value("kind", "silence");
    if (kind == "tone") {
        s.kind = InputSource::Kind::Tone;
        s.frequency = j.value("frequency", 440.0);
        s.amplitude = j.value("amplitude", 0.25);
    } else if (kind == "wav") {
        s.kind = InputSource::Kind::Wav;
        s.path = j.value("path", "");
        s.loop = j.value("loop", true);
    } else if (kind == "processes") {
        s.kind = InputSource::Kind::Processes;
        s.pids = j.value("pids", std::vector<pid_t>{});
    }
    return s;
}

json device_to_json(const DeviceDesc& d) {
    json j{{"uid", d.uid},
           {"name", d.name},
           {"transport", transport_text(d.transport)},
           {"rate", d.nominal_rate},
           {"output_channels", d.output_channels}};
    if (d.input) {
        json in;
        in["configs"] = json::array();
        for (const auto& c : d.input->configs) {
            in["configs"].push_back({{"format", sample_format_name(c.format)},
                                     {"channels", c.channels},
                                     {"min_rate", c.min_rate},
                                     {"max_rate", c.max_rate}});
        }
        if (d.input->default_config) {
            const auto& c = *d.input->default_config;
            in["default_config"] = {{"format", sample_format_name(c.format)}, {"channels", c.channels}, {"rate", c.sample_rate}};
        }
        in["source"] = source_to_json(d.input->source);
        j["input"] = in;
    }
    return j;
}

DeviceDesc device_from_json(const json& j) {
    DeviceDesc d;
    d.uid = j.at("uid").get<std::string>();
    d.name = j.value("name", d.uid);
    d.transport = transport_code(j.value("transport", std::string("bltn")));
    d.nominal_rate = j.value("rate", 48000.0);
    d.output_channels = j.value("output_channels", 0u);
    if (j.contains("input") && j["input"].is_object()) {
        const auto& in = j["input"];
        InputDesc desc;
        for (const auto& c : in.value("configs", json::array())) {
            auto f = parse_sample_format(c.value("format", "F32"));
            if (!f) continue;
            desc.configs.push_back({c.value("channels", std::uint16_t(1)), c.value("min_rate", 48000u),
                                    c.value("max_rate", 48000u), *f});
        }
        if (in.contains("default_config") && in["default_config"].is_object()) {
            const auto& c = in["default_config"];
            if (auto f = parse_sample_format(c.value("format", "F32"))) {
                desc.default_config = InputStreamConfig{c.value("channels", std::uint16_t(1)), c.value("rate", 48000u), *f};
            }
        }
        if (in.contains("source")) desc.source = source_from_json(in["source"]);
        d.input = std::move(desc);
    }
    return d;
}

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

std::string hex_of(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------

struct World::Impl {
    WorldOptions opt;
    std::weak_ptr<World> self;
    mutable std::recursive_mutex mu;

    // Device configuration (shared through config.json).
    std::vector<DeviceDesc> devices;
    std::string default_output;
    std::string default_input;

    // Identifiers, never reused.
    ObjectID next_id = 100;
    std::map<std::string, ObjectID> device_ids;
    std::map<pid_t, ObjectID> process_ids;
    std::map<ObjectID, pid_t> pid_of_object;

    struct LocalProc {
        pid_t pid = 0;
        std::string bundle_id, app_bundle_id, name, output_device;
        InputSource source;
        std::shared_ptr<const WavData> wav;
        std::uint64_t position = 0;  // frames played at the base rate
        bool playing = true;
        bool sim = false;  // added by add_process
        std::unique_ptr<StreamRing> ring;
    };
    std::map<pid_t, LocalProc> local;

    struct RemoteProc {
        std::string bundle_id, app_bundle_id, name;
        std::unique_ptr<StreamRing> ring;
    };
    std::map<pid_t, RemoteProc> remote;

    struct PublicAgg {
        std::string uid, name;
        pid_t owner = 0;
        std::vector<pid_t> pids;
    };
    std::map<std::string, PublicAgg> remote_aggs;

    struct Tap {
        TapDescription desc;
        std::string uid;
        std::vector<pid_t> pids;
        bool mute_applied = false;
        std::optional<StreamFormat> format_override;
    };
    std::map<ObjectID, Tap> taps;

    struct Aggregate {
        AggregateDescription desc;
        std::vector<ObjectID> tap_ids;
        std::vector<std::unique_ptr<IOProcHandle>> procs;
        bool non_interleaved = false;
        std::uint64_t next_tick = kNoTick;  // next period its I/O procedures get (real-time clock)
    };
    std::map<ObjectID, Aggregate> aggregates;

    std::set<OutputUnitImpl*> units;
    std::set<InputStreamImpl*> streams;

    std::map<std::pair<ObjectID, std::uint32_t>, Fault> faults;
    std::map<ObjectID, Fault::Kind> io_faults;
    std::set<std::string> removed_uids;  // devices gone while streams may still refer to them

    struct Listener {
        ObjectID object;
        PropertyAddress address;
        PropertyListenerProc proc;
        void* client;
    };
    std::vector<Listener> listeners;
    std::recursive_mutex dispatch_mu;
    std::mutex note_mu;
    std::condition_variable note_cv;
    std::deque<std::pair<ObjectID, PropertyAddress>> pending;
    bool stopping = false;
    std::thread notifier;

    // Clock.
    static constexpr std::uint64_t kNoTick = ~std::uint64_t(0);
    // How late the real-time clock still delivers a period: a clock thread
    // woken late runs the periods it missed, and a consumer waits for a
    // producer in another process that has not yet written the period it
    // reads, up to this many periods (1 s at the default period); periods
    // further behind are lost, as from an overrun device buffer.
    static constexpr std::uint64_t kMaxLatePeriods = 100;
    std::uint64_t next_tick = 0;
    std::atomic<bool> clock_stop{false};
    std::condition_variable_any clock_cv;  // wakes an idle clock (with mu)
    std::thread clock_thread;
    std::uint64_t skipped_ticks = 0;

    // Scratch for one tick (allocated ahead, never inside a tick).
    std::vector<float> block;
    std::vector<float> mix;
    std::vector<float> planes;

    // Shared world bookkeeping.
    fs::file_time_type config_mtime{};
    // "clock_speed" of a shared world's config.json: the real-time clock runs
    // this many periods in the wall time of one, so audio flows N times faster
    // than real time (benchmarks of how fast the consumers keep up). Host times
    // stay wall times. Read when the world is opened; every process of the
    // world must open it after the setting was written.
    std::uint32_t clock_speed = 1;
    static constexpr std::uint64_t kMaxClockSpeed = 1000;
    std::uint64_t last_refresh_ns = 0;

    // ---- helpers -------------------------------------------------------

    std::uint32_t P() const { return opt.period_frames; }
    std::uint32_t base() const { return opt.base_rate; }
    std::uint64_t period_ns() const { return std::uint64_t(P()) * 1'000'000'000ull / base(); }
    // Wall time of one period on the real-time clock: the period, shortened
    // by the world's clock speed.
    std::uint64_t tick_ns() const { return period_ns() / clock_speed; }
    std::uint32_t delay_periods() const { return opt.clock == ClockMode::Manual ? 0 : 2; }

    std::int64_t frames_at(double rate, std::uint64_t tick) const {
        return std::int64_t((__int128)tick * P() * std::int64_t(std::llround(rate)) / base());
    }
    std::uint32_t frames_in_tick(double rate, std::uint64_t tick) const {
        return std::uint32_t(frames_at(rate, tick + 1) - frames_at(rate, tick));
    }
    std::uint32_t max_frames(double rate) const {
        return std::uint32_t(std::ceil(double(P()) * rate / base())) + 1;
    }

    ObjectID id_for_device(const std::string& uid) {
        auto it = device_ids.find(uid);
        if (it != device_ids.end()) return it->second;
        ObjectID id = next_id++;
        device_ids[uid] = id;
        return id;
    }
    ObjectID id_for_process(pid_t pid) {
        auto it = process_ids.find(pid);
        if (it != process_ids.end()) return it->second;
        ObjectID id = next_id++;
        process_ids[pid] = id;
        pid_of_object[id] = pid;
        return id;
    }

    fs::path dir() const { return opt.dir ? *opt.dir : fs::path(); }
    bool shared() const { return opt.dir.has_value(); }

    // ---- faults --------------------------------------------------------

    // Applies a Fail or Hang fault registered for (object, selector).
    OSStatus pre(ObjectID object, std::uint32_t selector) {
        Fault f;
        {
            std::lock_guard lock(mu);
            auto it = faults.find({object, selector});
            if (it == faults.end()) it = faults.find({object, kWildcard});
            if (it == faults.end()) return kNoErr;
            f = it->second;
            if (it->second.remaining > 0 && --it->second.remaining == 0) faults.erase(it);
        }
        if (f.kind == Fault::Kind::Hang) {
            std::this_thread::sleep_for(f.hang);
            return kNoErr;
        }
        if (f.kind == Fault::Kind::Fail) return f.status;
        return kNoErr;
    }

    // ---- notifications -------------------------------------------------

    void notify(ObjectID object, PropertyAddress address) {
        {
            std::lock_guard lock(note_mu);
            pending.emplace_back(object, address);
        }
        note_cv.notify_one();
    }

    void dispatch(ObjectID object, const PropertyAddress& address) {
        std::lock_guard d(dispatch_mu);
        std::vector<Listener> matching;
        {
            std::lock_guard lock(mu);
            for (const auto& l : listeners) {
                if (l.object != object || l.address.selector != address.selector) continue;
                if (l.address.scope != kWildcard && l.address.scope != address.scope) continue;
                if (l.address.element != kWildcard && l.address.element != address.element) continue;
                matching.push_back(l);
            }
        }
        for (const auto& l : matching) {
            // A listener removed by an earlier one in this batch is skipped.
            bool still = false;
            {
                std::lock_guard lock(mu);
                for (const auto& x : listeners) {
                    if (x.object == l.object && x.address == l.address && x.proc == l.proc && x.client == l.client) still = true;
                }
            }
            if (still) l.proc(object, 1, &address, l.client);
        }
    }

    void notifier_loop() {
        std::unique_lock lock(note_mu);
        while (!stopping) {
            note_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping || !pending.empty(); });
            while (!pending.empty()) {
                auto [o, a] = pending.front();
                pending.pop_front();
                lock.unlock();
                dispatch(o, a);
                lock.lock();
            }
            if (stopping) break;
            if (shared()) {
                lock.unlock();
                refresh(true);
                lock.lock();
            }
        }
    }

    // ---- shared world files ---------------------------------------------

    struct DirLock {
        int fd = -1;
        explicit DirLock(const fs::path& d) {
            fd = ::open((d / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) ::flock(fd, LOCK_EX);
        }
        ~DirLock() {
            if (fd >= 0) {
                ::flock(fd, LOCK_UN);
                ::close(fd);
            }
        }
    };

    json config_json() const {
        json j{{"version", 1}, {"period_frames", P()}, {"base_rate", base()}, {"clock_speed", clock_speed},
               {"default_output", default_output}, {"default_input", default_input}};
        j["devices"] = json::array();
        for (const auto& d : devices) j["devices"].push_back(device_to_json(d));
        return j;
    }

    Status load_config_locked() {
        auto text = support::read_file(dir() / "config.json", 4 << 20);
        if (!text) return err(text.error());
        json j = json::parse(*text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return err("SimHAL world config.json is not valid JSON");
        std::vector<DeviceDesc> devs;
        try {
            for (const auto& d : j.value("devices", json::array())) devs.push_back(device_from_json(d));
        } catch (const std::exception& e) {
            return err(std::string("SimHAL world config.json: ") + e.what());
        }
        devices = std::move(devs);
        default_output = j.value("default_output", "");
        default_input = j.value("default_input", "");
        for (const auto& d : devices) id_for_device(d.uid);
        std::error_code ec;
        config_mtime = fs::last_write_time(dir() / "config.json", ec);
        return {};
    }

    Status save_config_locked() {
        if (!shared()) return {};
        auto s = support::write_atomic(dir() / "config.json", config_json().dump(2) + "\n", 0600);
        std::error_code ec;
        config_mtime = fs::last_write_time(dir() / "config.json", ec);
        return s;
    }

    // Re-reads config.json under the directory lock, applies `change`, writes it back.
    Status mutate_config(const std::function<Status()>& change) {
        std::lock_guard lock(mu);
        std::string old_out = default_output, old_in = default_input;
        std::size_t old_count = devices.size();
        Status s;
        if (shared()) {
            DirLock dl(dir());
            if (fs::exists(dir() / "config.json")) {
                if (auto l = load_config_locked(); !l) return l;
            }
            s = change();
            if (s) s = save_config_locked();
        } else {
            s = change();
        }
        if (!s) return s;
        if (old_out != default_output) notify(kSystemObject, {sel::kDefaultOutputDevice});
        if (old_in != default_input) notify(kSystemObject, {sel::kDefaultInputDevice});
        if (old_count != devices.size()) notify(kSystemObject, {sel::kDevices});
        return {};
    }

    void write_registry(const LocalProc& p) {
        if (!shared()) return;
        json j{{"pid", p.pid}, {"bundle_id", p.bundle_id}, {"app_bundle_id", p.app_bundle_id}, {"name", p.name}};
        (void)support::write_atomic(dir() / "processes" / fmt::format("{}.json", p.pid), j.dump() + "\n", 0600);
    }

    void write_public_aggregate(ObjectID id, const Aggregate& a) {
        if (!shared() || a.desc.is_private) return;
        json j{{"uid", a.desc.uid}, {"name", a.desc.name}, {"owner", ::getpid()}, {"pids", pids_of_aggregate(id)}};
        (void)support::write_atomic(dir() / "aggregates" / (hex_of(a.desc.uid) + ".json"), j.dump() + "\n", 0600);
    }

    // Reads what other processes published (rate-limited unless forced).
    void refresh(bool force) {
        if (!shared()) return;
        std::uint64_t now = monotonic_ns();
        std::lock_guard lock(mu);
        if (!force && now - last_refresh_ns < 50'000'000ull) return;
        last_refresh_ns = now;
        std::error_code ec;
        auto mtime = fs::last_write_time(dir() / "config.json", ec);
        if (!ec && mtime != config_mtime) {
            std::string old_out = default_output, old_in = default_input;
            std::size_t old_count = devices.size();
            if (load_config_locked()) {
                if (old_out != default_output) notify(kSystemObject, {sel::kDefaultOutputDevice});
                if (old_in != default_input) notify(kSystemObject, {sel::kDefaultInputDevice});
                if (old_count != devices.size()) notify(kSystemObject, {sel::kDevices});
            }
        }
        // Processes of other programs.
        std::set<pid_t> seen;
        for (const auto& e : fs::directory_iterator(dir() / "processes", ec)) {
            if (e.path().extension() != ".json") continue;
            auto text = support::read_file(e.path(), 64 << 10);
            if (!text) continue;
            json j = json::parse(*text, nullptr, false);
            if (!j.is_object()) continue;
            pid_t pid = j.value("pid", 0);
            if (pid <= 0 || local.count(pid)) continue;
            if (!pid_alive(pid)) {
                std::error_code rm;
                fs::remove(e.path(), rm);
                fs::remove(dir() / "streams" / fmt::format("{}.ring", pid), rm);
                continue;
            }
            seen.insert(pid);
            auto& r = remote[pid];
            r.bundle_id = j.value("bundle_id", "");
            r.app_bundle_id = j.value("app_bundle_id", "");
            r.name = j.value("name", "");
            if (!r.ring) {
                auto ring = StreamRing::open(dir() / "streams" / fmt::format("{}.ring", pid));
                if (ring) r.ring = std::move(*ring);
            }
            id_for_process(pid);
        }
        for (auto it = remote.begin(); it != remote.end();) {
            if (!seen.count(it->first)) {
                it = remote.erase(it);
            } else {
                ++it;
            }
        }
        // Public aggregates of other programs.
        std::map<std::string, PublicAgg> aggs;
        for (const auto& e : fs::directory_iterator(dir() / "aggregates", ec)) {
            auto text = support::read_file(e.path(), 64 << 10);
            if (!text) continue;
            json j = json::parse(*text, nullptr, false);
            if (!j.is_object()) continue;
            PublicAgg a{j.value("uid", ""), j.value("name", ""), j.value("owner", 0),
                        j.value("pids", std::vector<pid_t>{})};
            if (a.uid.empty() || a.owner == ::getpid()) continue;
            if (!pid_alive(a.owner)) {
                std::error_code rm;
                fs::remove(e.path(), rm);
                continue;
            }
            id_for_device(a.uid);
            aggs[a.uid] = std::move(a);
        }
        if (aggs.size() != remote_aggs.size()) notify(kSystemObject, {sel::kDevices});
        remote_aggs = std::move(aggs);
    }

    // ---- lookups ---------------------------------------------------------

    const DeviceDesc* config_device(ObjectID id) const {
        for (const auto& d : devices) {
            auto it = device_ids.find(d.uid);
            if (it != device_ids.end() && it->second == id) return &d;
        }
        return nullptr;
    }
    const PublicAgg* remote_agg(ObjectID id) const {
        for (const auto& [uid, a] : remote_aggs) {
            auto it = device_ids.find(uid);
            if (it != device_ids.end() && it->second == id) return &a;
        }
        return nullptr;
    }
    std::string uid_of(ObjectID id) const {
        for (const auto& [uid, x] : device_ids) {
            if (x == id) return uid;
        }
        return {};
    }

    // A device as the rest of SimHAL sees it.
    struct DeviceView {
        ObjectID id = 0;
        std::string uid, name;
        std::uint32_t transport = 0;
        double rate = 0;
        std::uint32_t out_channels = 0;
        std::uint32_t in_channels = 0;
        bool aggregate = false;
        const DeviceDesc* desc = nullptr;
        std::vector<pid_t> agg_pids;
    };

    std::optional<DeviceView> view(ObjectID id) const {
        if (const DeviceDesc* d = config_device(id)) {
            DeviceView v{id, d->uid, d->name, d->transport, d->nominal_rate, d->output_channels, 0, false, d, {}};
            if (d->input) {
                std::uint32_t ch = 0;
                for (const auto& c : d->input->configs) ch = std::max<std::uint32_t>(ch, c.channels);
                if (d->input->default_config) ch = std::max<std::uint32_t>(ch, d->input->default_config->channels);
                v.in_channels = ch;
            }
            return v;
        }
        if (auto it = aggregates.find(id); it != aggregates.end()) {
            return DeviceView{id, it->second.desc.uid, it->second.desc.name, kTransportAggregate, double(base()), 0, 2,
                              true, nullptr, pids_of_aggregate(id)};
        }
        if (const PublicAgg* a = remote_agg(id)) {
            return DeviceView{id, a->uid, a->name, kTransportAggregate, double(base()), 0, 2, true, nullptr, a->pids};
        }
        return std::nullopt;
    }

    std::vector<ObjectID> device_list() const {
        std::vector<ObjectID> out;
        for (const auto& d : devices) out.push_back(device_ids.at(d.uid));
        for (const auto& [uid, a] : remote_aggs) out.push_back(device_ids.at(uid));
        for (const auto& [id, a] : aggregates) out.push_back(id);
        return out;
    }

    std::vector<pid_t> pids_of_aggregate(ObjectID id) const {
        std::vector<pid_t> out;
        auto it = aggregates.find(id);
        if (it == aggregates.end()) return out;
        for (ObjectID t : it->second.tap_ids) {
            auto tap = taps.find(t);
            if (tap == taps.end()) continue;
            for (pid_t p : tap->second.pids) {
                if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
            }
        }
        return out;
    }

    ObjectID find_device_by(const std::string& uid_or_name) const {
        for (const auto& d : devices) {
            if (d.uid == uid_or_name) return device_ids.at(d.uid);
        }
        for (const auto& d : devices) {
            if (d.name == uid_or_name) return device_ids.at(d.uid);
        }
        return 0;
    }

    StreamRing* ring_of(pid_t pid) const {
        if (auto it = local.find(pid); it != local.end()) return it->second.ring.get();
        if (auto it = remote.find(pid); it != remote.end()) return it->second.ring.get();
        return nullptr;
    }

    std::vector<pid_t> all_pids() const {
        std::vector<pid_t> out;
        for (const auto& [pid, p] : local) out.push_back(pid);
        for (const auto& [pid, p] : remote) {
            if (!local.count(pid)) out.push_back(pid);
        }
        return out;
    }

    bool process_running_output(pid_t pid) const {
        StreamRing* r = ring_of(pid);
        return r && r->header().running_output.load(std::memory_order_relaxed) != 0;
    }

    // ---- processes -----------------------------------------------------

    Result<LocalProc*> ensure_local(pid_t pid, const std::string& bundle, const std::string& app_bundle,
                                    const std::string& name) {
        auto it = local.find(pid);
        if (it != local.end()) return &it->second;
        LocalProc p;
        p.pid = pid;
        p.bundle_id = bundle;
        p.app_bundle_id = app_bundle;
        p.name = name;
        p.playing = false;
        fs::path path;
        if (shared() && pid_alive(pid)) path = dir() / "streams" / fmt::format("{}.ring", pid);
        auto ring = StreamRing::create(path, base(), 2, base() * 8);
        if (!ring) return err(ring.error());
        p.ring = std::move(*ring);
        remote.erase(pid);
        auto [ins, ok] = local.emplace(pid, std::move(p));
        clock_cv.notify_all();
        id_for_process(pid);
        if (shared() && pid_alive(pid)) write_registry(ins->second);
        notify(kSystemObject, {sel::kProcessObjectList});
        return &ins->second;
    }

    void drop_local(pid_t pid) {
        auto it = local.find(pid);
        if (it == local.end()) return;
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

    void apply_mute(Tap& t, bool on) {
        if (t.mute_applied == on) return;
        for (pid_t p : t.pids) {
            if (StreamRing* r = ring_of(p)) {
                if (on) {
                    r->header().mute_count.fetch_add(1, std::memory_order_acq_rel);
                } else {
                    auto& c = r->header().mute_count;
                    std::uint32_t v = c.load();
                    while (v > 0 && !c.compare_exchange_weak(v, v - 1)) {
                    }
                }
            }
        }
        t.mute_applied = on;
    }

    bool aggregate_running_over(ObjectID tap) const {
        for (const auto& [id, a] : aggregates) {
            if (std::find(a.tap_ids.begin(), a.tap_ids.end(), tap) == a.tap_ids.end()) continue;
            for (const auto& p : a.procs) {
                if (p->running) return true;
            }
        }
        return false;
    }

    void update_mutes() {
        for (auto& [id, t] : taps) {
            bool want = t.desc.mute == MuteBehavior::Muted ||
                        (t.desc.mute == MuteBehavior::MutedWhenTapped && aggregate_running_over(id));
            apply_mute(t, want);
        }
    }

    // ---- the tick ------------------------------------------------------

    void ensure_scratch() {
        std::size_t need = std::size_t(P()) * 2;
        if (block.size() < need) block.resize(need);
        if (mix.size() < need) mix.resize(need);
        if (planes.size() < need) planes.resize(need);
    }

    void render_source(LocalProc& p, std::uint64_t tick, float* out) {
        const std::uint32_t n = P();
        if (!p.playing) return;
        if (p.source.kind == InputSource::Kind::Tone) {
            const double w = 2.0 * M_PI * p.source.frequency / base();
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
                std::uint64_t src = (p.position + i) * w.sample_rate / base();
                if (src >= total) {
                    if (!p.source.loop || total == 0) break;
                    src %= total;
                }
                const float* fr = &w.samples[src * w.channels];
                out[2 * i] += fr[0];
                out[2 * i + 1] += fr[std::min<std::uint32_t>(1, w.channels - 1)];
            }
            p.position += n;
        }
    }

    void produce(std::uint64_t tick) {
        const std::uint32_t n = P();
        const std::int64_t at = frames_at(base(), tick);
        const pid_t me = ::getpid();
        for (auto& [pid, p] : local) {
            std::fill(block.begin(), block.begin() + 2 * n, 0.0f);
            bool running = p.playing && p.source.kind != InputSource::Kind::Silence;
            render_source(p, tick, block.data());
            if (pid == me) {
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
                    if (u->proc(u->ref_con, &flags, &ts, 0, frames, &io) != kNoErr || frames == 0) continue;
                    for (std::uint32_t i = 0; i < n; ++i) {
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

    std::uint64_t host_time(std::uint64_t tick) const { return tick * tick_ns(); }

    void mix_pids(const std::vector<pid_t>& pids, std::int64_t at, std::uint32_t frames, float* out) const {
        std::fill(out, out + std::size_t(frames) * 2, 0.0f);
        for (pid_t p : pids) {
            if (StreamRing* r = ring_of(p)) r->mix_into(at, frames, StreamRing::Which::Rendered, out);
        }
    }

    // Allocation-free checks for the tick.
    bool device_exists(ObjectID id) const {
        return config_device(id) != nullptr || aggregates.count(id) > 0 || remote_agg(id) != nullptr;
    }

    // Mixdown of every process tapped by a local aggregate (each process once).
    void mix_aggregate(ObjectID id, std::int64_t at, std::uint32_t frames, float* out) const {
        std::fill(out, out + std::size_t(frames) * 2, 0.0f);
        auto it = aggregates.find(id);
        if (it == aggregates.end()) return;
        const auto& tap_ids = it->second.tap_ids;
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

    // Whether period `rt` of these processes' output can be read at period
    // `now`: written, or its writer is more than kMaxLatePeriods behind (a
    // process stopped or gone adds what it has). Processes of this world
    // write each period before it is consumed; those of other processes, on
    // their own clock threads, may be late on a loaded machine.
    bool ring_ready(const StreamRing* r, std::uint64_t rt, std::uint64_t now) const {
        if (!r) return true;
        const std::int64_t end = r->header().write_end.load(std::memory_order_acquire);
        if (end < 0 || end >= frames_at(base(), rt + 1)) return true;
        return end < frames_at(base(), now > kMaxLatePeriods ? now - kMaxLatePeriods : 0);
    }
    bool pids_ready(const std::vector<pid_t>& pids, std::uint64_t rt, std::uint64_t now) const {
        for (pid_t p : pids) {
            if (!ring_ready(ring_of(p), rt, now)) return false;
        }
        return true;
    }
    bool aggregate_ready(ObjectID id, std::uint64_t rt, std::uint64_t now) const {
        auto it = aggregates.find(id);
        if (it == aggregates.end()) return true;
        for (ObjectID t : it->second.tap_ids) {
            auto tap = taps.find(t);
            if (tap != taps.end() && !pids_ready(tap->second.pids, rt, now)) return false;
        }
        return true;
    }
    std::uint64_t read_tick(std::uint64_t tick) const { return tick >= delay_periods() ? tick - delay_periods() : 0; }

    void consume(std::uint64_t tick);  // below, needs InputStreamImpl
    void serve_aggregate(ObjectID id, Aggregate& a, std::uint64_t tick);

    void run_tick(std::uint64_t tick) {
        std::lock_guard lock(mu);
        ensure_scratch();
        produce(tick);
        consume(tick);
    }

    // Whether a period has anything to do (with mu): a process of this
    // world to render, an input stream, or a running I/O procedure.
    bool clock_has_work() const {
        if (!local.empty() || !streams.empty()) return true;
        for (const auto& [id, a] : aggregates)
            for (const auto& p : a.procs)
                if (p->running) return true;
        return false;
    }

    void clock_loop() {
        const std::uint64_t pn = tick_ns();
        std::uint64_t last = 0;
        bool first = true;
        while (!clock_stop.load(std::memory_order_acquire)) {
            {
                // Nothing attached: sleep until something is, then start
                // again at the current period (nothing was due meanwhile).
                std::unique_lock lock(mu);
                if (!clock_has_work()) {
                    clock_cv.wait(lock, [&] { return clock_stop.load(std::memory_order_acquire) || clock_has_work(); });
                    first = true;
                    continue;
                }
            }
            std::uint64_t now = monotonic_ns();
            std::uint64_t k = now / pn;
            if (first || k > last) {
                // A late wake-up runs the periods it missed, late, as a
                // device delivers buffered audio; beyond kMaxLatePeriods they
                // are lost.
                std::uint64_t from = first ? k : last + 1;
                if (k - from > kMaxLatePeriods) {
                    std::lock_guard lock(mu);
                    skipped_ticks += k - from - kMaxLatePeriods;
                    from = k - kMaxLatePeriods;
                }
                for (std::uint64_t t = from; t < k; ++t) run_tick(t);
                run_tick(k);
                {
                    std::lock_guard lock(mu);
                    next_tick = k + 1;
                }
                last = k;
                first = false;
            }
            std::uint64_t next = (k + 1) * pn;
            timespec ts{time_t(next / 1'000'000'000ull), long(next % 1'000'000'000ull)};
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
    }

    std::uint64_t current_tick() const {
        if (opt.clock == ClockMode::Manual) return next_tick;
        return monotonic_ns() / tick_ns();
    }
};

// ---------------------------------------------------------------------------
// Input streams.

class InputStreamImpl final : public InputStream {
public:
    InputStreamImpl(std::shared_ptr<World> world, ObjectID device, InputStreamConfig cfg, InputDataFn on_data,
                    StreamErrorFn on_error)
        : world_(std::move(world)), device_(device), cfg_(cfg), on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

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
            next_tick_ = World::Impl::kNoTick;
            return;
        }
        if (w.opt.clock == ClockMode::Manual || next_tick_ == World::Impl::kNoTick) next_tick_ = now;
        while (next_tick_ <= now && playing_ && !disconnected_ && ready(w, w.read_tick(next_tick_), now)) {
            serve(w, next_tick_++);
        }
    }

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

    void serve(World::Impl& w, std::uint64_t tick) {
        if (!playing_ || disconnected_) return;
        const DeviceDesc* desc = w.config_device(device_);
        const bool local_agg = w.aggregates.count(device_) > 0;
        const World::Impl::PublicAgg* remote_agg = (desc || local_agg) ? nullptr : w.remote_agg(device_);
        auto fault = w.io_faults.find(device_);
        if ((!desc && !local_agg && !remote_agg) ||
            (fault != w.io_faults.end() && fault->second == Fault::Kind::Disconnect)) {
            disconnected_ = true;
            if (on_error_) on_error_("The requested device is no longer available. For example, it has been unplugged.");
            return;
        }
        const std::uint32_t ch = cfg_.channels;
        std::uint32_t frames = w.frames_in_tick(cfg_.sample_rate, tick);
        if (frames > max_frames_) frames = max_frames_;
        if (fault != w.io_faults.end() && fault->second == Fault::Kind::EmptyBuffers) {
            InputData d{raw_.data(), 0, cfg_.format};
            on_data_(d);
            return;
        }
        float* f = fbuf_.data();
        std::fill(f, f + std::size_t(frames) * ch, 0.0f);
        const InputSource* src = (desc && desc->input) ? &desc->input->source : nullptr;
        const std::uint32_t n = w.P();
        const std::uint64_t rt = tick >= w.delay_periods() ? tick - w.delay_periods() : 0;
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
                float v = float(src->amplitude * std::sin(wv * double(position_ + i)));
                for (std::uint32_t c = 0; c < ch; ++c) f[i * ch + c] = v;
            }
        } else if (src && src->kind == InputSource::Kind::Wav && wav_ && wav_->channels > 0) {
            const auto& wv = *wav_;
            const std::uint64_t total = wv.samples.size() / wv.channels;
            for (std::uint32_t i = 0; i < frames; ++i) {
                std::uint64_t s = (position_ + i) * wv.sample_rate / cfg_.sample_rate;
                if (s >= total) {
                    if (!src->loop || total == 0) break;
                    s %= total;
                }
                for (std::uint32_t c = 0; c < ch; ++c) {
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

    Status prepare(World::Impl& w, std::shared_ptr<const WavData> wav) {
        wav_ = std::move(wav);
        max_frames_ = w.max_frames(cfg_.sample_rate);
        fbuf_.assign(std::size_t(max_frames_) * cfg_.channels, 0.0f);
        raw_.assign(std::size_t(max_frames_) * cfg_.channels * sample_format_bytes(cfg_.format), 0);
        return {};
    }

private:
    void encode(const float* f, std::size_t n) {
        auto clampf = [](float v) { return std::clamp(std::isfinite(v) ? v : 0.0f, -1.0f, 1.0f); };
        switch (cfg_.format) {
            case SampleFormat::F32: std::memcpy(raw_.data(), f, n * 4); break;
            case SampleFormat::F64: {
                auto* d = reinterpret_cast<double*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i) d[i] = f[i];
                break;
            }
            case SampleFormat::I16: {
                auto* d = reinterpret_cast<std::int16_t*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i) d[i] = std::int16_t(std::lrint(std::min(clampf(f[i]) * 32768.0f, 32767.0f)));
                break;
            }
            case SampleFormat::U16: {
                auto* d = reinterpret_cast<std::uint16_t*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i) {
                    d[i] = std::uint16_t(std::lrint(std::min(clampf(f[i]) * 32768.0f, 32767.0f)) + 32768);
                }
                break;
            }
            case SampleFormat::I32: {
                auto* d = reinterpret_cast<std::int32_t*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i) d[i] = std::int32_t(std::llrint(std::min(double(clampf(f[i])) * 2147483648.0, 2147483647.0)));
                break;
            }
            case SampleFormat::I8: {
                auto* d = reinterpret_cast<std::int8_t*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i) d[i] = std::int8_t(std::lrint(std::min(clampf(f[i]) * 128.0f, 127.0f)));
                break;
            }
            case SampleFormat::U8: {
                auto* d = reinterpret_cast<std::uint8_t*>(raw_.data());
                for (std::size_t i = 0; i < n; ++i) d[i] = std::uint8_t(std::lrint(std::min(clampf(f[i]) * 128.0f, 127.0f)) + 128);
                break;
            }
            default: std::memset(raw_.data(), 0, n * sample_format_bytes(cfg_.format)); break;
        }
    }

    std::shared_ptr<World> world_;
    ObjectID device_;
    InputStreamConfig cfg_;
    InputDataFn on_data_;
    StreamErrorFn on_error_;
    std::shared_ptr<const WavData> wav_;
    bool playing_ = false;
    bool disconnected_ = false;
    std::uint64_t position_ = 0;
    std::uint64_t next_tick_ = World::Impl::kNoTick;
    std::uint32_t max_frames_ = 0;
    std::vector<float> fbuf_;
    std::vector<std::uint8_t> raw_;
};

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
            in.buffers[0] = {2, 0, mix.data()};
        } else if (a.non_interleaved) {
            for (std::uint32_t i = 0; i < n; ++i) {
                planes[i] = mix[2 * i];
                planes[n + i] = mix[2 * i + 1];
            }
            in.count = 2;
            in.buffers[0] = {1, n * 4, planes.data()};
            in.buffers[1] = {1, n * 4, planes.data() + n};
        } else {
            in.count = 1;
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

// ---------------------------------------------------------------------------
// World.

World::World(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<World>> World::open(WorldOptions options) {
    if (options.period_frames == 0 || options.base_rate == 0) return err("SimHAL period and rate must be positive");
    auto impl = std::make_unique<Impl>();
    impl->opt = std::move(options);
    Impl& w = *impl;
    if (w.shared()) {
        for (const char* sub : {"", "processes", "streams", "aggregates"}) {
            if (auto s = support::ensure_private_dir(w.dir() / sub); !s) return err(s.error());
        }
        Impl::DirLock dl(w.dir());
        if (fs::exists(w.dir() / "config.json")) {
            if (auto s = w.load_config_locked(); !s) return err(s.error());
            auto text = support::read_file(w.dir() / "config.json", 4 << 20);
            json j = json::parse(*text, nullptr, false);
            w.opt.period_frames = j.value("period_frames", w.opt.period_frames);
            w.opt.base_rate = j.value("base_rate", w.opt.base_rate);
            const json speed = j.value("clock_speed", json(1u));
            if (!speed.is_number_unsigned() || speed.get<std::uint64_t>() == 0 || speed.get<std::uint64_t>() > Impl::kMaxClockSpeed)
                return err("SimHAL world config has a clock speed outside 1 to 1000");
            w.clock_speed = speed.get<std::uint32_t>();
            if (w.opt.period_frames == 0 || w.opt.base_rate == 0) return err("SimHAL world config has a zero period or rate");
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
    std::shared_ptr<World> world(new World(std::move(impl)));
    Impl& wi = world->impl();
    wi.self = world;
    wi.refresh(true);
    wi.notifier = std::thread([&wi] {
        ::pthread_setname_np(::pthread_self(), "hal-notify");
        wi.notifier_loop();
    });
    if (wi.opt.clock == ClockMode::RealTime) {
        wi.clock_thread = std::thread([&wi] {
            ::pthread_setname_np(::pthread_self(), "hal-clock");
            wi.clock_loop();
        });
    }
    return world;
}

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
        w.stopping = true;
    }
    w.note_cv.notify_all();
    if (w.notifier.joinable()) w.notifier.join();
    std::lock_guard lock(w.mu);
    for (auto& [id, t] : w.taps) w.apply_mute(t, false);
    if (w.shared()) {
        std::error_code ec;
        for (const auto& [id, a] : w.aggregates) {
            if (!a.desc.is_private) fs::remove(w.dir() / "aggregates" / (hex_of(a.desc.uid) + ".json"), ec);
        }
    }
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
        if (impl_->default_output == uid) impl_->default_output.clear();
        if (impl_->default_input == uid) impl_->default_input.clear();
        impl_->removed_uids.insert(uid);
        return {};
    });
}

Status World::set_default_output(const std::string& uid_or_name) {
    return impl_->mutate_config([&]() -> Status {
        ObjectID id = impl_->find_device_by(uid_or_name);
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
    if (auto it = impl_->local.find(::getpid()); it != impl_->local.end()) {
        it->second.bundle_id = impl_->opt.self_bundle_id;
        it->second.app_bundle_id = impl_->opt.self_bundle_id;
        it->second.name = impl_->opt.self_name;
        impl_->write_registry(it->second);
    }
}

Result<std::unique_ptr<SimProcess>> World::add_process(const ProcessDesc& desc) {
    static std::atomic<pid_t> fake_pid{3'000'001};
    pid_t pid = desc.pid ? desc.pid : fake_pid.fetch_add(1);
    std::shared_ptr<const WavData> wav;
    if (desc.source.kind == InputSource::Kind::Wav) {
        auto w = read_wav(desc.source.path);
        if (!w) return err(w.error());
        wav = std::make_shared<WavData>(std::move(*w));
    }
    std::lock_guard lock(impl_->mu);
    if (impl_->local.count(pid) && impl_->local[pid].sim) return err(fmt::format("process {} is already simulated", pid));
    auto p = impl_->ensure_local(pid, desc.bundle_id, desc.app_bundle_id, desc.name);
    if (!p) return err(p.error());
    auto& lp = **p;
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
    if (auto w = world_.lock()) {
        std::lock_guard lock(w->impl().mu);
        auto it = w->impl().local.find(pid_);
        if (it == w->impl().local.end()) return;
        it->second.sim = false;
        it->second.source = {};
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
    if (impl_->opt.clock != ClockMode::Manual) return;
    for (std::uint64_t i = 0; i < periods; ++i) {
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

std::vector<float> World::played(const std::string& device_uid, std::size_t frames) const {
    impl_->refresh(false);
    std::lock_guard lock(impl_->mu);
    auto& w = *impl_;
    std::uint64_t k = w.current_tick();
    std::int64_t end = w.opt.clock == ClockMode::Manual ? w.frames_at(w.base(), k)
                                                        : w.frames_at(w.base(), k >= 1 ? k - 1 : 0);
    std::int64_t start = end - std::int64_t(frames);
    std::vector<float> out(frames * 2, 0.0f);
    auto routed = [&](const StreamRing* r) {
        std::string d = r->device();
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
    if (fault.kind == Fault::Kind::Disconnect || fault.kind == Fault::Kind::EmptyBuffers) {
        impl_->io_faults[object] = fault.kind;
        return;
    }
    impl_->faults[{object, selector}] = fault;
}

void World::clear_faults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
    impl_->io_faults.clear();
}

void World::set_non_interleaved(ObjectID device, bool on) {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->aggregates.find(device); it != impl_->aggregates.end()) it->second.non_interleaved = on;
}

void World::set_tap_format(ObjectID tap, const StreamFormat& format) {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->taps.find(tap); it != impl_->taps.end()) it->second.format_override = format;
}

// ---------------------------------------------------------------------------
// The current world.

namespace {
std::mutex g_current_mu;
std::shared_ptr<World> g_current;
}  // namespace

Result<fs::path> default_world_dir(const support::EnvFn& env) {
    if (auto d = support::non_blank(env, kWorldEnv)) return fs::path(*d);
    const fs::path runtime = support::default_runtime_dir(env);
    if (auto s = support::ensure_owned_private_dir(runtime); !s) return err(s.error());
    fs::path dir = runtime / "simhal-world";
    if (auto s = support::ensure_owned_private_dir(dir); !s) return err(s.error());
    return dir;
}

std::shared_ptr<World> current() {
    std::lock_guard lock(g_current_mu);
    if (!g_current) {
        WorldOptions o;
        o.clock = ClockMode::RealTime;
        Result<std::shared_ptr<World>> w = err("");
        auto dir = default_world_dir(support::process_env());
        if (dir) {
            o.dir = *dir;
            w = World::open(o);
        }
        if (!w) {
            fmt::print(stderr, "[simhal] shared world unavailable, using a private one: {}\n",
                       dir ? w.error() : dir.error());
            o.dir.reset();
            w = World::open(o);
        }
        g_current = *w;
    }
    return g_current;
}

void install(std::shared_ptr<World> world) {
    std::shared_ptr<World> old;
    {
        std::lock_guard lock(g_current_mu);
        old = std::move(g_current);
        g_current = std::move(world);
    }
}

// ---------------------------------------------------------------------------
// Properties.

bool has_property(ObjectID object, const PropertyAddress& address) {
    PropertyValue v;
    PropertyValue q = std::string();
    OSStatus s = get_property(object, address, v, &q);
    return s != kUnknownProperty && s != kBadObject;
}

OSStatus get_property(ObjectID object, const PropertyAddress& a, PropertyValue& out, const PropertyValue* qualifier) {
    auto world = current();
    auto& w = world->impl();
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
                out = w.default_output.empty() ? 0u : w.find_device_by(w.default_output);
                return kNoErr;
            case sel::kDefaultInputDevice:
                out = w.default_input.empty() ? 0u : w.find_device_by(w.default_input);
                return kNoErr;
            case sel::kTranslateUIDToDevice: {
                if (!qualifier || !std::holds_alternative<std::string>(*qualifier)) return kBadPropertySize;
                const auto& uid = std::get<std::string>(*qualifier);
                auto it = w.device_ids.find(uid);
                out = (it != w.device_ids.end() && w.view(it->second)) ? it->second : 0u;
                return kNoErr;
            }
            case sel::kTranslatePIDToProcess: {
                if (!qualifier || !std::holds_alternative<std::uint32_t>(*qualifier)) return kBadPropertySize;
                pid_t pid = pid_t(std::get<std::uint32_t>(*qualifier));
                bool known = w.local.count(pid) || w.remote.count(pid);
                out = known ? w.id_for_process(pid) : 0u;
                return kNoErr;
            }
            default: return kUnknownProperty;
        }
    }
    if (auto it = w.pid_of_object.find(object); it != w.pid_of_object.end()) {
        pid_t pid = it->second;
        const bool is_local = w.local.count(pid) > 0;
        if (!is_local && !w.remote.count(pid)) return kBadObject;
        switch (s) {
            case sel::kClass: out = kClassProcess; return kNoErr;
            case sel::kProcessPID: out = std::uint32_t(pid); return kNoErr;
            case sel::kProcessBundleID:
                out = is_local ? w.local.at(pid).bundle_id : w.remote.at(pid).bundle_id;
                return kNoErr;
            case sel::kProcessIsRunningOutput: out = std::uint32_t(w.process_running_output(pid)); return kNoErr;
            case sel::kProcessIsRunning: out = std::uint32_t(is_local || pid_alive(pid)); return kNoErr;
            default: return kUnknownProperty;
        }
    }
    if (auto it = w.taps.find(object); it != w.taps.end()) {
        switch (s) {
            case sel::kClass: out = kClassTap; return kNoErr;
            case sel::kName: out = it->second.desc.name; return kNoErr;
            case sel::kTapUID: out = it->second.uid; return kNoErr;
            case sel::kTapFormat:
                out = it->second.format_override.value_or(float_format(w.base(), 2));
                return kNoErr;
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
            std::uint32_t n = a.scope == kScopeInput ? dv->in_channels : a.scope == kScopeOutput ? dv->out_channels : 0;
            if (a.scope != kScopeInput && a.scope != kScopeOutput) return kUnknownProperty;
            if (n) chans.push_back(n);
            out = chans;
            return kNoErr;
        }
        case sel::kBufferFrameSize: out = std::uint32_t(w.max_frames(dv->rate) - 1); return kNoErr;
        case sel::kDeviceIsAlive: out = std::uint32_t(w.io_faults.count(object) ? 0 : 1); return kNoErr;
        case sel::kDeviceIsRunning: {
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
    if (object == kSystemObject && (a.selector == sel::kDefaultOutputDevice || a.selector == sel::kDefaultInputDevice)) {
        if (!std::holds_alternative<std::uint32_t>(value)) return kBadPropertySize;
        std::string uid;
        {
            std::lock_guard lock(w.mu);
            const DeviceDesc* d = w.config_device(std::get<std::uint32_t>(value));
            if (!d) return kBadObject;
            if (a.selector == sel::kDefaultOutputDevice ? d->output_channels == 0 : !d->input) return kIllegalOperation;
            uid = d->uid;
        }
        auto st = a.selector == sel::kDefaultOutputDevice ? world->set_default_output(uid) : world->set_default_input(uid);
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
        w.update_mutes();
        w.notify(object, {sel::kTapDescription});
        return kNoErr;
    }
    if (w.view(object) || w.pid_of_object.count(object) || object == kSystemObject) return kIllegalOperation;
    return kBadObject;
}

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
    w.listeners.push_back({object, address, proc, client_data});
    return kNoErr;
}

OSStatus remove_property_listener(ObjectID object, const PropertyAddress& address, PropertyListenerProc proc,
                                  void* client_data) {
    auto world = current();
    auto& w = world->impl();
    if (OSStatus s = w.pre(object, op::kRemoveListener); s != kNoErr) return s;
    {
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

// ---------------------------------------------------------------------------
// Taps and aggregates.

OSStatus create_process_tap(const TapDescription& description, ObjectID* out_tap) {
    auto world = current();
    auto& w = world->impl();
    if (!out_tap) return kParamErr;
    if (OSStatus s = w.pre(kSystemObject, op::kCreateTap); s != kNoErr) return s;
    if (description.processes.empty()) return kParamErr;
    w.refresh(true);
    std::lock_guard lock(w.mu);
    World::Impl::Tap tap;
    for (ObjectID p : description.processes) {
        auto it = w.pid_of_object.find(p);
        if (it == w.pid_of_object.end() || (!w.local.count(it->second) && !w.remote.count(it->second))) return kBadObject;
        tap.pids.push_back(it->second);
    }
    tap.desc = description;
    if (tap.desc.uuid.empty()) tap.desc.uuid = support::uuid_v4();
    tap.uid = tap.desc.uuid;
    ObjectID id = w.next_id++;
    w.taps.emplace(id, std::move(tap));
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
    w.update_mutes();
    w.notify(kSystemObject, {sel::kDevices});
    return kNoErr;
}

OSStatus create_io_proc_id(ObjectID device, IOProc proc, void* client_data, IOProcID* out_id) {
    auto world = current();
    auto& w = world->impl();
    if (!proc || !out_id) return kParamErr;
    if (OSStatus s = w.pre(device, op::kCreateIOProc); s != kNoErr) return s;
    std::lock_guard lock(w.mu);
    auto it = w.aggregates.find(device);
    if (it == w.aggregates.end()) return w.view(device) ? kUnsupportedOperation : kBadObject;
    auto h = std::make_unique<IOProcHandle>();
    h->device = device;
    h->proc = proc;
    h->client = client_data;
    *out_id = h.get();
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
    if (w.io_faults.count(device) && w.io_faults[device] == Fault::Kind::Disconnect) return kDeviceUnavailable;
    bool found = false;
    for (auto& p : it->second.procs) {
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
    if (!dv || dv->out_channels == 0) return kBadObject;
    unit->device = device;
    return kNoErr;
}

OSStatus output_unit_set_format(AudioUnit unit, const StreamFormat& f) {
    if (!unit) return kParamErr;
    auto& w = unit->world->impl();
    if (OSStatus s = w.pre(unit->device, op::kUnitSetFormat); s != kNoErr) return s;
    if (f.format_id != kFormatLinearPCM || !(f.format_flags & kFormatFlagIsFloat) ||
        (f.format_flags & kFormatFlagIsNonInterleaved) || f.bits_per_channel != 32 || f.channels_per_frame < 1 ||
        f.channels_per_frame > 2 || f.sample_rate < 1000 || f.sample_rate > 768000 ||
        f.bytes_per_frame != 4 * f.channels_per_frame) {
        return kAudioUnitFormatNotSupported;
    }
    std::lock_guard lock(w.mu);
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
    if (w.io_faults.count(unit->device) && w.io_faults[unit->device] == Fault::Kind::Disconnect) return kDeviceUnavailable;
    auto self = w.ensure_local(::getpid(), w.opt.self_bundle_id, w.opt.self_bundle_id, w.opt.self_name);
    if (!self) return kMemFullErr;
    unit->scratch.assign(std::size_t(w.max_frames(unit->format->sample_rate)) * unit->format->channels_per_frame, 0.0f);
    unit->initialized = true;
    unit->running = true;
    (*self)->ring->set_device(w.uid_of(unit->device));
    return kNoErr;
}

OSStatus output_unit_stop(AudioUnit unit) {
    if (!unit) return kParamErr;
    std::lock_guard lock(unit->world->impl().mu);  // waits for a render in progress
    unit->running = false;
    return kNoErr;
}

OSStatus output_unit_dispose(AudioUnit unit) {
    if (!unit) return kParamErr;
    auto world = unit->world;
    {
        std::lock_guard lock(world->impl().mu);
        world->impl().units.erase(unit);
    }
    delete unit;
    return kNoErr;
}

// ---------------------------------------------------------------------------
// Running applications.

std::optional<RunningApplication> running_application(pid_t pid) {
    auto world = current();
    auto& w = world->impl();
    w.refresh(false);
    std::lock_guard lock(w.mu);
    if (auto it = w.local.find(pid); it != w.local.end()) {
        if (it->second.app_bundle_id.empty() && it->second.name.empty()) return std::nullopt;
        return RunningApplication{it->second.app_bundle_id, it->second.name};
    }
    if (auto it = w.remote.find(pid); it != w.remote.end()) {
        if (it->second.app_bundle_id.empty() && it->second.name.empty()) return std::nullopt;
        return RunningApplication{it->second.app_bundle_id, it->second.name};
    }
    return std::nullopt;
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
    if (dv->aggregate) return std::vector<SupportedInputRange>{{2, w.base(), w.base(), SampleFormat::F32}};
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
    if (!dv->desc->input || !dv->desc->input->default_config) return err("the device has no default input configuration");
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
                if (r.channels == config.channels && r.format == config.format && config.sample_rate >= r.min_rate &&
                    config.sample_rate <= r.max_rate) {
                    supported = true;
                }
            }
            if (dv->desc->input->default_config && *dv->desc->input->default_config == config) supported = true;
            source = dv->desc->input->source;
        }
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
    auto stream = std::make_unique<InputStreamImpl>(world, device, config, std::move(on_data), std::move(on_error));
    std::lock_guard lock(w.mu);
    if (auto s = stream->prepare(w, std::move(wav)); !s) return err(s.error());
    w.streams.insert(stream.get());
    w.clock_cv.notify_all();
    return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace parlanto::platform::simhal
