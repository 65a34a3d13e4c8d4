/*
 * Speaks a reviewed message: the trimmed text is synthesised, its duration measured and its
 * playback started on the blocking pool, after which a speak segment is emitted. Between these
 * steps the shared realtime state is asked whether the request was cancelled. A cancel found once
 * playback has started also stops that playback. The two stop functions at the end pass straight
 * on to the audio layer.
 */
#include "realtime/push_to_talk/push_to_talk_send.h"

#include <fmt/format.h>

#include "audio/device_playback.h"
#include "audio/playback_commands.h"
#include "audio/voices.h"
#include "commands/person_texts.h"
#include "infra/tts.h"
#include "infra/tts_command.h"
#include "realtime/core/realtime_state.h"
#include "realtime/speak/speak_segment.h"
#include "realtime/push_to_talk/push_to_talk.h"
#include "support/console.h"
#include "support/json_strict.h"
#include "text/unicode.h"

namespace parlanto::realtime {

namespace {

// Takes the id out of the send-cancelled set; true when it was there.
bool take_send_cancel(SharedRealtimeState& shared, const std::optional<std::uint64_t>& id) {
    // One lock covers both the test and the removal, so a cancel is used up by exactly one check
    // and none can slip in between the two.
    std::lock_guard lock(shared.mu);
    if (!is_speak_voice_send_cancelled(shared.state, id)) return false;
    clear_speak_voice_send_cancelled(shared.state, id);
    return true;
}

}  // namespace

// The request id, the original text and the send mode may be missing. send_speak_voice fills in
// the last two when it emits the segment.
Result<SpeakVoiceSendConfig> parse_speak_voice_send_config(const nlohmann::json& v) {
    static const std::vector<std::string> kFields{"request_id",  "original_text", "translated_text", "send_mode",
                                                  "target_lang", "voice_gender",  "voice_speed",     "monitor_speaker"};
    SpeakVoiceSendConfig out;
    json::RecordReader r(v, "SpeakVoiceSendConfig", kFields, json::Unknown::Ignore);
    r.optional("request_id", out.request_id, json::as_u64);
    r.optional("original_text", out.original_text, json::as_string);
    r.required("translated_text", out.translated_text, json::as_string);
    r.optional("send_mode", out.send_mode, json::as_string);
    r.required("target_lang", out.target_lang, json::as_string);
    r.required("voice_gender", out.voice_gender, json::as_string);
    r.required("voice_speed", out.voice_speed, json::as_string);
    r.required("monitor_speaker", out.monitor_speaker, json::as_bool);
    if (auto st = r.finish(); !st) return err(st.error());
    return out;
}

nlohmann::ordered_json SpeakVoiceSendResult::to_json() const {
    nlohmann::ordered_json j;
    j["playbackId"] = playback_id;
    j["durationSec"] = duration_sec;
    return j;
}

runtime::Task<Result<SpeakVoiceSendResult>> send_speak_voice(RealtimeHost host, SpeakVoiceSendConfig config) {
    const std::string text(text::trim(config.translated_text));
    // Blank text is refused before the state is touched, so a pending cancel for this id is not
    // used up by such a call.
    if (text.empty()) co_return err(kSendTextEmptyText);
    console::out("[speak-voice:cmd] send request={}: target={}, gender={}, speed={}, monitor={}",
                 debug_request_id(config.request_id), config.target_lang, config.voice_gender, config.voice_speed,
                 config.monitor_speaker);
    const auto id = config.request_id;
    auto shared = host.realtime();
    if (!shared) co_return err(std::string(kStateMissingText));

    // A cancel is looked for before synthesis,
    if (take_send_cancel(*shared, id)) co_return err(kSpeakVoiceCancelledText);

    infra::tts::TtsRequest request;
    request.text = text;
    request.target_lang = config.target_lang;
    // The voice comes from the selection stored for the target language, while gender and speed
    // come from the request.
    request.voice_id = audio::voices::selected(config.target_lang);
    request.gender = config.voice_gender;
    request.speed = config.voice_speed;
    request.language = config.target_lang;
    auto tts = host.state<infra::tts::TTSProvider>();
    if (!tts) co_return err("speech synthesis is not available");
    auto synthesizing = tts->synthesize(request);
    auto synthesized = co_await std::move(synthesizing);
    if (!synthesized) co_return err(std::move(synthesized.error()));
    std::string wav = std::move(synthesized->wav_base64);

    // again after synthesis, before any playback,
    if (take_send_cancel(*shared, id)) co_return err(kSpeakVoiceCancelledText);

    // Must be measured before the audio is moved into the lambda below; afterwards `wav` no longer
    // holds it.
    const double duration = infra::tts::wav_base64_duration_sec(wav);

    // The playback start decodes and hands over every sample: blocking pool.
    platform::shell::App* a = &host.app();
    const bool monitor = config.monitor_speaker;
    // The lambda runs on another thread, so it owns the audio and a copy of the flag instead of
    // referring to this frame.
    auto start = [a, wav = std::move(wav), monitor] {
        return audio::start_dual_playback_with_owner(*a, wav, std::nullopt, 0, monitor,
                                                     audio::PlaybackOwner::SpeakVoice);
    };
    // Two kinds of failure are kept apart: an exception from the task becomes PLAYBACK_FAILED with
    // its text, while an error returned by the playback start is passed on unchanged.
    std::optional<Result<std::uint64_t>> started;
    std::optional<std::string> task_failure;
    try {
        started = co_await runtime::run_blocking(std::move(start));
    } catch (const std::exception& e) {
        task_failure = e.what();
    }
    // Comes before `started` is read, because after an exception that optional is empty and must
    // not be dereferenced.
    if (task_failure) co_return err(commands::person_error("PLAYBACK_FAILED", *task_failure));
    if (!*started) co_return err(std::move(started->error()));
    // The first star opens the optional, the second the Result inside it.
    const std::uint64_t playback_id = **started;

    // and while the playback runs: a cancel stops it if it is still ours.
    if (take_send_cancel(*shared, id)) {
        // Stops by id, so a newer playback that has taken over in the meantime keeps running.
        auto stop = [a, playback_id] { (void)audio::stop_playback_if_current(*a, playback_id); };
        try {
            co_await runtime::run_blocking(std::move(stop));
        } catch (const std::exception&) {
            // Its result is not part of the answer.
        }
        co_return err(kSpeakVoiceCancelledText);
    }

    // Emitted only after the last cancel check, so a cancelled send leaves no segment. The config
    // carries no source language, hence "unknown".
    emit_speak_segment(host.outlets(), config.original_text.value_or(""), text, config.send_mode.value_or("confirm"),
                       "unknown", config.target_lang);
    co_return SpeakVoiceSendResult{playback_id, duration};
}

Result<bool> stop_speak_voice_playback(RealtimeHost host) { return audio::stop_playback(host.app()); }

// The id is the one that send_speak_voice returned in its result.
Result<bool> stop_speak_voice_playback_if_current(RealtimeHost host, std::uint64_t playback_id) {
    return audio::stop_playback_if_current(host.app(), playback_id);
}

}  // namespace parlanto::realtime
