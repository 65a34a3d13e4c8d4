#pragma once
// Meeting applications: which CoreAudio process objects belong to a supported
// meeting application, how an application's processes (main, helpers, module
// hosts) are grouped into one source, the catalog shown to the user, and the
// resolution of a source selector when a capture starts. Every call
// enumerates the process objects afresh; nothing is cached.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace parlanto::audio_platform::macos {

struct CanonicalApp {
    std::string_view bundle;
    std::string_view display_name;
};

struct DetectedAudioProcess {
    std::string bundle;
    std::string name;
    std::uint32_t object_id = 0;
    std::int32_t pid = 0;
    bool running_output = false;
};

struct ProcessAudioSource {
    std::string id;  // "bundle:" + canonical bundle
    std::string name;
    std::string bundle_id;
    std::vector<std::uint32_t> tap_objects;  // primary first; empty for a placeholder
    std::string raw_bundle;
    std::int32_t pid = 0;
    std::uint32_t primary_object = 0;
    bool available = false;
    bool running_output = false;
    bool operator==(const ProcessAudioSource&) const = default;
};

struct ListenSourceInfo {
    std::string id;
    std::string name;
    std::string bundle_id;
    std::int32_t pid = 0;
    bool available = false;
    bool running_output = false;
    std::optional<std::string> meeting_speaker_device_name;

    static ListenSourceInfo from(const ProcessAudioSource& source);
    nlohmann::ordered_json to_json() const;
};

// Limits the dump of unmatched objects to once per stretch of empty results.
extern std::atomic<bool> EMPTY_SOURCE_DIAGNOSTICS_LOGGED;

std::optional<CanonicalApp> canonical_process_bundle(std::string_view bundle);
bool is_related_process_for_diagnostics(std::string_view bundle, std::string_view name);
Result<std::vector<ProcessAudioSource>> detect_process_audio_sources(bool verbose);
Result<std::vector<ProcessAudioSource>> list_process_audio_sources();
Result<ProcessAudioSource> resolve_process_source(const std::optional<std::string>& selector);

// Bracketed, comma-separated list ("[12,13]").
std::string format_object_list(const std::vector<std::uint32_t>& ids);

}  // namespace parlanto::audio_platform::macos
