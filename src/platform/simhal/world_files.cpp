/*
 * Keeps a world shared between processes in step through JSON files in its directory. Device
 * settings travel through config.json, and mutate_config wraps an edit as load, change and save
 * under the directory lock. write_registry and write_public_aggregate publish what this process
 * owns, one file per item, and refresh reads what other processes published and removes files
 * whose owner has died. config_text holds the text last loaded or saved, which lets refresh tell a
 * foreign edit from its own. Saving, publishing and refreshing do nothing in a world that is not
 * shared.
 */
#include <poll.h>

#include <fmt/format.h>

#include "platform/simhal/simhal_internal.h"
#include "support/files.h"

namespace parlanto::platform::simhal {

// ---------------------------------------------------------------------------
// Persistence of a shared world: config.json, the process registry, public
// aggregates.

namespace {

// Emits the most significant byte first, so 0x626C746E becomes "bltn".
std::string transport_text(std::uint32_t t) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += char((t >> shift) & 0xFF);
    return s;
}

// Inverse of transport_text; text that is not exactly four bytes long gives 0. Each char goes
// through uint8_t first, so that a byte of 0x80 or more does not spread its sign into the higher
// bytes.
std::uint32_t transport_code(const std::string& s) {
    if (s.size() != 4) return 0;
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// Writes only the fields that belong to the kind, so settings of other kinds are lost on a reload.
// source_from_json must know the same kind names.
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

// A missing or unknown kind leaves the source as default-constructed. A field of the wrong JSON
// type throws, which load_config_locked turns into an error while it reads the devices.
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
    // Without an input the key is left out, and device_from_json reads its absence as a device
    // that has none.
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
            in["default_config"] = {
                {"format", sample_format_name(c.format)}, {"channels", c.channels}, {"rate", c.sample_rate}};
        }
        in["source"] = source_to_json(d.input->source);
        j["input"] = in;
    }
    return j;
}

DeviceDesc device_from_json(const json& j) {
    DeviceDesc d;
    // The one required key: at throws when it is missing, and the whole load then fails. Other
    // keys fall back to defaults.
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
            // An unknown sample format drops just this config and keeps the device; an unknown one
            // in default_config likewise leaves the default unset.
            if (!f) continue;
            desc.configs.push_back(
                {c.value("channels", std::uint16_t(1)), c.value("min_rate", 48000u), c.value("max_rate", 48000u), *f});
        }
        if (in.contains("default_config") && in["default_config"].is_object()) {
            const auto& c = in["default_config"];
            if (auto f = parse_sample_format(c.value("format", "F32"))) {
                desc.default_config =
                    InputStreamConfig{c.value("channels", std::uint16_t(1)), c.value("rate", 48000u), *f};
            }
        }
        if (in.contains("source")) desc.source = source_from_json(in["source"]);
        d.input = std::move(desc);
    }
    return d;
}

}  // namespace

// Makes a file name from any uid, even one containing a slash: "a/b" becomes "612f62". The
// unsigned char keeps bytes above 0x7F at two digits.
std::string hex_of(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
}

// Only the devices and the two defaults are taken back by load_config_locked; period_frames,
// base_rate and clock_speed are written but not applied on a reload.
json World::Impl::config_json() const {
    json j{{"version", 1},
           {"period_frames", P()},
           {"base_rate", base()},
           {"clock_speed", clock_speed},
           {"default_output", default_output},
           {"default_input", default_input}};
    j["devices"] = json::array();
    for (const auto& d : devices) j["devices"].push_back(device_to_json(d));
    return j;
}

Status World::Impl::load_config_locked() {
    auto text = support::read_file(dir() / "config.json", 4 << 20);
    if (!text) return err(text.error());
    // Parsing runs with exceptions off, so bad JSON shows up as a discarded value, not as a throw.
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return err("SimHAL world config.json is not valid JSON");
    // Collected in a local list first, so one bad device entry leaves the current devices
    // untouched.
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
    // Set only after a successful load, so refresh tries a broken file again instead of taking it
    // as already seen.
    config_text = std::move(*text);
    return {};
}

Status World::Impl::save_config_locked() {
    if (!shared()) return {};
    std::string text = config_json().dump(2) + "\n";
    auto s = support::write_atomic(dir() / "config.json", text, 0600);
    // Remembering our own text keeps the next refresh from loading this write as if another
    // process had made it.
    if (s) config_text = std::move(text);
    return s;
}

// Applies one edit to the configuration. change runs with mu held, and in a shared world with the
// directory lock held too; if it fails, nothing is saved and no notification goes out.
Status World::Impl::mutate_config(const std::function<Status()>& change) {
    std::lock_guard lock(mu);
    // Taken before the reload, so the notifications below also cover default changes by other
    // processes that the reload brings in.
    std::string old_out = default_output, old_in = default_input;
    std::size_t old_count = devices.size();
    Status s;
    if (shared()) {
        DirLock dl(dir());
        // The file is reloaded under the directory lock, so the edit builds on the latest state
        // from other processes and does not overwrite it. Without a file yet, the state in memory
        // is the starting point.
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

// Announces a process to the others, whose refresh turns the file into an entry in remote. The pid
// names the file, and a failed write is ignored.
void World::Impl::write_registry(const LocalProc& p) {
    if (!shared()) return;
    json j{{"pid", p.pid}, {"bundle_id", p.bundle_id}, {"app_bundle_id", p.app_bundle_id}, {"name", p.name}};
    (void)support::write_atomic(dir() / "processes" / fmt::format("{}.json", p.pid), j.dump() + "\n", 0600);
}

// The file name must match the one destroy_aggregate_device builds from the uid, or the file would
// stay behind. The owner pid lets refresh skip this process's own aggregates and drop those of
// dead ones.
void World::Impl::write_public_aggregate(ObjectID id, const Aggregate& a) {
    if (!shared() || a.desc.is_private) return;
    json j{{"uid", a.desc.uid}, {"name", a.desc.name}, {"owner", ::getpid()}, {"pids", pids_of_aggregate(id)}};
    (void)support::write_atomic(dir() / "aggregates" / (hex_of(a.desc.uid) + ".json"), j.dump() + "\n", 0600);
}

void World::Impl::refresh(bool force) {
    if (!shared()) return;
    std::uint64_t now = monotonic_ns();
    std::lock_guard lock(mu);
    if (!force) {
        if (watch_fd >= 0) {
            // Watched: read only what changed. An event the notifier has not
            // taken yet is still queued; one it took set files_dirty first.
            pollfd p{watch_fd, POLLIN, 0};
            // A zero timeout makes poll a mere peek: it does not wait, and it leaves the event
            // queued for the notifier.
            if (!files_dirty.load() && ::poll(&p, 1, 0) <= 0) return;
        } else if (now - last_refresh_ns < 50'000'000ull) {
            return;
        }
    }
    // Cleared before the files are read, so a change that arrives during the scan sets it again
    // and the next call rescans.
    files_dirty.store(false);
    last_refresh_ns = now;
    std::error_code ec;
    auto text = support::read_file(dir() / "config.json", 4 << 20);
    if (text && *text != config_text) {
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
    // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
    for (const auto& e : fs::directory_iterator(dir() / "processes", ec)) {
        if (e.path().extension() != ".json") continue;
        auto text = support::read_file(e.path(), 64 << 10);
        if (!text) continue;
        json j = json::parse(*text, nullptr, false);
        if (!j.is_object()) continue;
        pid_t pid = j.value("pid", 0);
        if (pid <= 0 || local.count(pid)) continue;
        // A dead process cannot tidy up after itself, so whoever notices removes its registry file
        // and ring. Its pid is not added to seen, so the sweep below also drops its remote entry.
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
        // An open ring is kept across scans; one that could not be opened is tried again next
        // time.
        if (!r.ring) {
            auto ring = StreamRing::open(dir() / "streams" / fmt::format("{}.ring", pid));
            if (ring) r.ring = std::move(*ring);
        }
        id_for_process(pid);
    }
    // Forgets processes whose file has gone. erase returns the next iterator, so only the other
    // branch advances.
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
        // The key is still intact here: std::move is only a cast, and the assignment that empties
        // a runs after the index expression.
        aggs[a.uid] = std::move(a);
    }
    if (aggs.size() != remote_aggs.size()) notify(kSystemObject, {sel::kDevices});
    remote_aggs = std::move(aggs);
}

}  // namespace parlanto::platform::simhal
