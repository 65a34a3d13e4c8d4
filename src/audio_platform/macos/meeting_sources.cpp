/*
 * Turns the raw list of audio processes into one source per supported application.
 * detect_process_audio_sources does the work: it checks the record layout, picks a bundle for each
 * record, maps it to an owning application, then sorts and merges the processes of one
 * application. The catalog call adds placeholders for well-known applications that were not
 * detected, while the resolve call accepts detected sources only. The one piece of shared state is
 * the atomic flag that limits the dump of unmatched objects.
 */
#include "audio_platform/macos/meeting_sources.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "audio_platform/macos/process_tap_shim.h"
#include "commands/person_texts.h"
#include "support/console.h"

namespace parlanto::audio_platform::macos {

std::atomic<bool> EMPTY_SOURCE_DIAGNOSTICS_LOGGED{false};

namespace {

// row_matches switches on the index into this table, so adding, removing or moving a row means
// changing its cases as well.
constexpr CanonicalApp kCanonical[] = {
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams2", "Microsoft Teams"},
    {"com.microsoft.teams", "Microsoft Teams (Classic)"},
    {"com.google.Chrome", "Google Chrome"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
    {"com.apple.Safari", "Safari"},
};

// The applications listed even when they are not detected. Teams (Classic) is not among them, so
// it shows up only while one of its processes is found.
constexpr CanonicalApp kCatalog[] = {
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams2", "Microsoft Teams"},
    {"com.google.Chrome", "Google Chrome"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
    {"com.apple.Safari", "Safari"},
};

// This process carries a WebKit bundle rather than Safari's, so owner_of also compares its name
// before assigning it to Safari.
constexpr std::string_view kWebKitGpuBundle = "com.apple.WebKit.GPU";
constexpr std::string_view kSafariGpuName = "Safari Graphics and Media";
constexpr CanonicalApp kSafari{"com.apple.Safari", "Safari"};

// Suffixes are compared from the dot on, so "com.microsoft.teams2" does not match the classic
// Teams row. Zoom accepts any dotted suffix, Teams only its helper and module host, Chrome and
// Edge a helper and whatever is nested below it, and Safari just the exact bundle.
bool row_matches(std::size_t row, std::string_view s) {
    const std::string b(kCanonical[row].bundle);
    switch (row) {
        case 0: return s == b || s.starts_with(b + ".");
        case 1:
        case 2: return s == b || s == b + ".helper" || s == b + ".modulehost";
        case 3:
        case 4: return s == b || s == b + ".helper" || s.starts_with(b + ".helper.");
        default: return s == b;
    }
}

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The canonical application of a detected process: a table row, or Safari
// for its WebKit GPU process.
std::optional<CanonicalApp> owner_of(const DetectedAudioProcess& p) {
    if (auto c = canonical_process_bundle(p.bundle)) return c;
    if (p.bundle == kWebKitGpuBundle && p.name == kSafariGpuName) return kSafari;
    return std::nullopt;
}

// Rank within one application, lower preferred: main process, module host, plain helper, then the
// rest, such as a nested helper or Safari's WebKit process.
int role(const ProcessAudioSource& s) {
    if (s.raw_bundle == s.bundle_id) return 0;
    if (s.raw_bundle.ends_with(".modulehost")) return 1;
    if (s.raw_bundle.ends_with(".helper")) return 2;
    return 3;
}

const char* tf(bool b) { return b ? "true" : "false"; }

// Frees the record array on every return path. The array must stay alive until the unmatched dump
// near the end of detection, which reads the records again.
struct RecordsGuard {
    vp_audio_process* p = nullptr;
    ~RecordsGuard() { vp_free_audio_processes(p); }
};

}  // namespace

std::string format_object_list(const std::vector<std::uint32_t>& ids) {
    return fmt::format("[{}]", fmt::join(ids, ","));
}

// Returns the first matching row, or nothing for an unsupported bundle. The views in the result
// point at string literals and stay valid after the call.
std::optional<CanonicalApp> canonical_process_bundle(std::string_view bundle) {
    for (std::size_t row = 0; row < std::size(kCanonical); ++row) {
        if (row_matches(row, bundle)) return kCanonical[row];
    }
    return std::nullopt;
}

// Affects logging only: a match here never makes a process a source. Substrings are searched
// without regard to ASCII case, while the four exact bundles at the end are case-sensitive.
bool is_related_process_for_diagnostics(std::string_view bundle, std::string_view name) {
    const std::string b = lower_ascii(bundle);
    if (b.find("teams") != std::string::npos || b.find("webkit") != std::string::npos ||
        b.find("safari") != std::string::npos)
        return true;
    if (lower_ascii(name).find("microsoft teams") != std::string::npos) return true;
    return bundle == "com.microsoft.vcxpc" || bundle == "com.microsoft.scpie.macrenderer" ||
           bundle == "com.microsoft.edgemac.framework" || bundle == "com.microsoft.webview2";
}

ListenSourceInfo ListenSourceInfo::from(const ProcessAudioSource& s) {
    return {s.id, s.name, s.bundle_id, s.pid, s.available, s.running_output, std::nullopt};
}

nlohmann::ordered_json ListenSourceInfo::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["name"] = name;
    j["bundleId"] = bundle_id;
    j["pid"] = pid;
    j["available"] = available;
    j["runningOutput"] = running_output;
    // Unlike the other keys, this one is left out when there is no value, which is the case for
    // records built by from().
    if (meeting_speaker_device_name) j["meetingSpeakerDeviceName"] = *meeting_speaker_device_name;
    return j;
}

Result<std::vector<ProcessAudioSource>> detect_process_audio_sources(bool verbose) {
    // Compared before any record is read: with a different struct size, indexing the array would
    // step to the wrong addresses.
    const std::size_t reported = vp_audio_process_size();
    if (reported != sizeof(vp_audio_process)) {
        console::error("[process-tap:abi] layout mismatch expected={} shim={}", sizeof(vp_audio_process), reported);
        return err(commands::person_error("PROCESS_TAP_LAYOUT_MISMATCH", sizeof(vp_audio_process), reported));
    }
    if (verbose) console::out("[process-tap:list] enumerating CoreAudio audio processes");
    RecordsGuard records;
    std::size_t count = 0;
    if (OSStatus s = vp_list_audio_processes(&records.p, &count); s != 0) {
        console::error("[process-tap:list] enumeration failed: OSStatus {}", s);
        return err(commands::person_error("PROCESS_LIST_FAILED", s));
    }
    if (verbose) console::out("[process-tap:list] CoreAudio returned {} audio process objects", count);
    // An empty enumeration is a success with no sources, and it leaves the diagnostics flag as it
    // was.
    if (count == 0 || !records.p) {
        if (verbose) console::out("[process-tap:list] no audio process objects available");
        return std::vector<ProcessAudioSource>{};
    }

    const pid_t self = ::getpid();
    std::vector<ProcessAudioSource> sources;
    for (std::size_t i = 0; i < count; ++i) {
        const vp_audio_process& r = records.p[i];
        // Object id 0 or a pid below 1 cannot name a usable process; the record is logged and
        // skipped, and the others still count.
        if (r.object_id == 0 || r.pid < 1) {
            console::error("[process-tap:list] rejecting invalid CoreAudio object object={} pid={} running_output={}",
                           r.object_id, r.pid, tf(r.running_output != 0));
            continue;
        }
        const std::string core = record_text(r.core_bundle, sizeof r.core_bundle);
        const std::string app = record_text(r.app_bundle, sizeof r.app_bundle);
        // A bundle that maps to a supported application wins, the core one first. If neither does,
        // the core bundle is kept when it is not empty, so that the diagnostics have something to
        // show.
        std::string selected;
        if (canonical_process_bundle(core))
            selected = core;
        else if (canonical_process_bundle(app))
            selected = app;
        else if (!core.empty())
            selected = core;
        else
            selected = app;
        // The name is trimmed because owner_of compares it exactly and the name choice below tests
        // it for emptiness.
        DetectedAudioProcess p{selected, trim(record_text(r.name, sizeof r.name)), r.object_id, r.pid,
                               r.running_output != 0};
        auto owner = owner_of(p);
        // Logged before the filter, so a verbose run also shows candidates that are then dropped
        // for being this process.
        if (verbose) {
            if (owner) {
                console::out(
                    "[process-tap:list] candidate core_bundle={} app_bundle={} selected_bundle={} canonical_bundle={} "
                    "pid={} object={} running_output={} name={}",
                    core, app, selected, owner->bundle, p.pid, p.object_id, tf(p.running_output), p.name);
            } else if (is_related_process_for_diagnostics(selected, p.name) ||
                       is_related_process_for_diagnostics(app, p.name)) {
                console::out(
                    "[process-tap:list] ignored related audio process core_bundle={} app_bundle={} selected_bundle={} "
                    "pid={} object={} running_output={} name={}",
                    core, app, selected, p.pid, p.object_id, tf(p.running_output), p.name);
            }
        }
        // Our own output (the speak direction's renderer and playback) is
        // never offered as meeting audio.
        if (!owner || p.pid == self) continue;
        ProcessAudioSource s;
        s.id = fmt::format("bundle:{}", owner->bundle);
        s.bundle_id = std::string(owner->bundle);
        // Only the main process may supply its own name; a helper's name is replaced by the
        // display name from the table.
        s.name = (p.bundle == owner->bundle && !p.name.empty()) ? p.name : std::string(owner->display_name);
        s.tap_objects = {p.object_id};
        s.raw_bundle = p.bundle;
        s.pid = p.pid;
        s.primary_object = p.object_id;
        s.available = true;
        s.running_output = p.running_output;
        sources.push_back(std::move(s));
    }

    // Puts the processes of one application side by side with the best representative first. If
    // com.microsoft.teams2 is idle and com.microsoft.teams2.modulehost is playing, the module host
    // comes first, because output is compared before role. Pid and object id settle the remaining
    // ties, so the choice does not depend on enumeration order.
    std::stable_sort(sources.begin(), sources.end(), [](const ProcessAudioSource& a, const ProcessAudioSource& b) {
        if (a.bundle_id != b.bundle_id) return a.bundle_id < b.bundle_id;
        if (a.running_output != b.running_output) return a.running_output;
        if (role(a) != role(b)) return role(a) < role(b);
        if (a.pid != b.pid) return a.pid < b.pid;
        return a.primary_object < b.primary_object;
    });
    std::vector<ProcessAudioSource> grouped;
    for (auto& s : sources) {
        // The first entry of a run becomes the source and later ones add only their object id. As
        // playing processes sort first, the source's running_output is true whenever any of its
        // processes is playing.
        if (!grouped.empty() && grouped.back().bundle_id == s.bundle_id) {
            auto& objs = grouped.back().tap_objects;
            if (std::find(objs.begin(), objs.end(), s.primary_object) == objs.end()) objs.push_back(s.primary_object);
            continue;
        }
        grouped.push_back(std::move(s));
    }
    // Grouping needed bundle order; callers get name order, and the first entry is what automatic
    // selection takes.
    std::stable_sort(grouped.begin(), grouped.end(), [](const ProcessAudioSource& a, const ProcessAudioSource& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.pid < b.pid;
    });

    if (grouped.empty()) {
        // exchange sets the flag and returns its old value in one step, so of several concurrent
        // calls only one writes the dump.
        if (!EMPTY_SOURCE_DIAGNOSTICS_LOGGED.exchange(true)) {
            console::error("[process-tap:list] no supported source matched; logging CoreAudio objects once");
            for (std::size_t i = 0; i < count; ++i) {
                const vp_audio_process& r = records.p[i];
                console::error(
                    "[process-tap:list:unmatched] object={} pid={} running_output={} core_bundle={} app_bundle={} "
                    "name={}",
                    r.object_id, r.pid, tf(r.running_output != 0), record_text(r.core_bundle, sizeof r.core_bundle),
                    record_text(r.app_bundle, sizeof r.app_bundle), record_text(r.name, sizeof r.name));
            }
        }
    } else {
        // A match re-arms the dump for the next time nothing is found.
        EMPTY_SOURCE_DIAGNOSTICS_LOGGED.store(false);
    }

    if (verbose) {
        for (const auto& s : grouped) {
            console::out(
                "[process-tap:list] selected name={} selector={} raw_bundle={} pid={} primary_object={} tap_objects={} "
                "running_output={}",
                s.name, s.id, s.raw_bundle, s.pid, s.primary_object, format_object_list(s.tap_objects),
                tf(s.running_output));
        }
        console::out("[process-tap:list] returning {} canonical application sources", grouped.size());
    }
    return grouped;
}

Result<std::vector<ProcessAudioSource>> list_process_audio_sources() {
    auto detected = detect_process_audio_sources(false);
    if (!detected) return err(detected.error());
    std::map<std::string, ProcessAudioSource> by_bundle;
    // Bundles are already unique after grouping, so emplace drops nothing.
    for (auto& s : *detected) by_bundle.emplace(s.bundle_id, std::move(s));
    std::vector<ProcessAudioSource> catalog;
    for (const auto& row : kCatalog) {
        auto it = by_bundle.find(std::string(row.bundle));
        if (it != by_bundle.end()) {
            catalog.push_back(std::move(it->second));
            // Erased so that the loop over the leftovers does not add the same application twice.
            by_bundle.erase(it);
            continue;
        }
        // Placeholder: available stays false, pid stays 0 and there are no tap objects, but the id
        // has the same form as that of a detected source.
        ProcessAudioSource p;
        p.id = fmt::format("bundle:{}", row.bundle);
        p.name = std::string(row.display_name);
        p.bundle_id = std::string(row.bundle);
        catalog.push_back(std::move(p));
    }
    // What is left was detected but has no catalog row, such as Teams (Classic).
    for (auto& [bundle, s] : by_bundle) catalog.push_back(std::move(s));
    // Placeholders and detected sources are mixed by name, so the position says nothing about
    // availability.
    std::stable_sort(catalog.begin(), catalog.end(), [](const ProcessAudioSource& a, const ProcessAudioSource& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.bundle_id < b.bundle_id;
    });
    return catalog;
}

Result<ProcessAudioSource> resolve_process_source(const std::optional<std::string>& selector) {
    console::out("[process-tap:resolve] resolving selector={}", selector ? *selector : std::string("<auto>"));
    auto detected = detect_process_audio_sources(true);
    if (!detected) return err(detected.error());
    // Unlike the catalog call, which would still list placeholders, resolving with nothing
    // detected is an error.
    if (detected->empty()) {
        console::error("[process-tap:resolve] no supported audio sources found");
        return err(commands::person_error("NO_MEETING_SOURCE"));
    }
    // Without a selector the first source by name is taken, whether or not it is playing.
    if (!selector) {
        const auto& s = detected->front();
        console::out("[process-tap:resolve] auto-selected selector={} raw_bundle={} pid={} object={}", s.id,
                     s.raw_bundle, s.pid, s.primary_object);
        return s;
    }
    const std::string& sel = *selector;
    // Accepts both forms: "bundle:us.zoom.xos" and "us.zoom.xos" both give us.zoom.xos. The view
    // points into the selector, which outlives it.
    const std::string_view bare =
        (sel.size() > 6 && sel.starts_with("bundle:")) ? std::string_view(sel).substr(7) : std::string_view(sel);
    for (const auto& s : *detected) {
        if (s.id == sel || s.bundle_id == bare) {
            console::out(
                "[process-tap:resolve] selected selector={} raw_bundle={} pid={} primary_object={} tap_objects={} "
                "running_output={}",
                sel, s.raw_bundle, s.pid, s.primary_object, format_object_list(s.tap_objects), tf(s.running_output));
            return s;
        }
    }
    // The ids that could have been chosen go to the log; the error carries only the selector. A
    // placeholder's id from the catalog ends here while its application is not detected.
    std::vector<std::string> ids;
    for (const auto& s : *detected) ids.push_back(s.id);
    console::error("[process-tap:resolve] selector not found selector={} available=[{}]", sel, fmt::join(ids, ","));
    return err(commands::person_error("MEETING_SOURCE_NOT_PLAYING", sel));
}

}  // namespace parlanto::audio_platform::macos
