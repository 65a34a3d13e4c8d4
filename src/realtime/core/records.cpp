/*
 * Reads the start settings of both directions from JSON and writes the small answer records back.
 * Each parser hands RecordReader its key list, collects field errors through finish(), and then
 * checks that an array form is long enough. A settings record is answered only when both checks
 * pass.
 */
#include "realtime/core/records.h"

#include <fmt/format.h>

#include "support/json_strict.h"

namespace parlanto::realtime {

namespace {

// In the array form the leading `required` entries must all be there (null
// for an absent optional value); only the trailing defaulted ones may be
// left off.
Status check_array_length(const nlohmann::json& v, std::string_view record, std::size_t required, std::size_t fields) {
    // Objects pass untouched. The text names the full field count, not the minimum: five entries
    // for ListenConfig give "invalid length 5, expected struct ListenConfig with 8 elements".
    if (v.is_array() && v.size() < required)
        return err(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, fields));
    return {};
}

}  // namespace

Result<ListenConfig> parse_listen_config(const nlohmann::json& v) {
    // The order is part of the interface, since the array form is read by position. Moving a key
    // would put values into the wrong fields.
    static const std::vector<std::string> kFields{
        "source_lang",         "target_lang", "capture_device", "backend", "start_processing", "transcript_header_lang",
        "context_pack_prompt", "asr_keyterms"};
    ListenConfig out;
    json::RecordReader r(v, "ListenConfig", kFields, json::Unknown::Ignore);
    r.required("source_lang", out.source_lang, json::as_string);
    r.required("target_lang", out.target_lang, json::as_string);
    r.optional("capture_device", out.capture_device, json::as_string);
    r.with_default("backend", out.backend, audio::parse_listen_audio_backend);
    r.optional("start_processing", out.start_processing, json::as_bool);
    r.optional("transcript_header_lang", out.transcript_header_lang, json::as_string);
    r.optional("context_pack_prompt", out.context_pack_prompt, json::as_string);
    r.with_default("asr_keyterms", out.asr_keyterms, json::as_string_list);
    // The results of the reads above are not looked at one by one, so a refused field surfaces
    // only here.
    if (auto st = r.finish(); !st) return err(st.error());
    // Six entries reach through transcript_header_lang; context_pack_prompt and asr_keyterms may
    // be left off. A new field placed before them must raise this number.
    if (auto st = check_array_length(v, "ListenConfig", 6, kFields.size()); !st) return err(st.error());
    return out;
}

Result<SpeakConfig> parse_speak_config(const nlohmann::json& v) {
    static const std::vector<std::string> kFields{"source_lang",     "target_lang",         "capture_device",
                                                  "voice_gender",    "voice_speed",         "virtual_device",
                                                  "monitor_speaker", "context_pack_prompt", "asr_keyterms"};
    SpeakConfig out;
    json::RecordReader r(v, "SpeakConfig", kFields, json::Unknown::Ignore);
    r.required("source_lang", out.source_lang, json::as_string);
    r.required("target_lang", out.target_lang, json::as_string);
    r.optional("capture_device", out.capture_device, json::as_string);
    r.required("voice_gender", out.voice_gender, json::as_string);
    r.required("voice_speed", out.voice_speed, json::as_string);
    r.optional("virtual_device", out.virtual_device, json::as_string);
    r.required("monitor_speaker", out.monitor_speaker, json::as_bool);
    r.optional("context_pack_prompt", out.context_pack_prompt, json::as_string);
    r.with_default("asr_keyterms", out.asr_keyterms, json::as_string_list);
    if (auto st = r.finish(); !st) return err(st.error());
    // Seven entries reach through monitor_speaker, so an array must spell out an absent
    // capture_device or virtual_device as null; the last two fields may be missing.
    if (auto st = check_array_length(v, "SpeakConfig", 7, kFields.size()); !st) return err(st.error());
    return out;
}

nlohmann::ordered_json PipelineStatus::to_json() const {
    nlohmann::ordered_json j;
    j["listen_active"] = listen_active;
    j["speak_active"] = speak_active;
    return j;
}

nlohmann::ordered_json CaptureDeviceInfo::to_json() const {
    // The ordered type keeps insertion order, so name comes before id; plain nlohmann::json would
    // sort the keys and put id first.
    nlohmann::ordered_json j;
    j["name"] = name;
    j["id"] = id;
    return j;
}

}  // namespace parlanto::realtime
