/*
 * Connects the UI's push-to-talk command names to the functions that carry them out. Binding
 * registers a parser for each config record, then one handler per command. A handler reads its
 * typed arguments from the Call, runs the operation, and either passes its error on or turns the
 * value into JSON. Commands with nothing to report answer null.
 */
#include "realtime/push_to_talk/push_to_talk_commands.h"

#include "realtime/push_to_talk/push_to_talk.h"
#include "realtime/push_to_talk/push_to_talk_draft.h"
#include "realtime/push_to_talk/push_to_talk_send.h"

namespace parlanto::realtime {

namespace {

using commands::Call;
using commands::Json;
using commands::OrderedJson;

// The optional request record: absent or null is no config.
std::optional<SpeakVoiceRequestConfig> request_config(const Call& c) {
    // The record is copied into the optional, so the operation that receives it holds its own
    // value and not a pointer obtained from the Call.
    const auto* config = c.opt_record<SpeakVoiceRequestConfig>("config");
    return config ? std::optional(*config) : std::nullopt;
}

// Both parameters are taken by value so that they live in the coroutine frame across the
// suspension below. References could dangle once the calling lambda has returned.
runtime::Task<Result<OrderedJson>> start_capture_command(Call c, PipelineSettings settings) {
    auto starting =
        start_speak_voice_capture(c.app(), c.record<SpeakVoiceCaptureConfig>("config"), std::move(settings));
    auto started = co_await std::move(starting);
    if (!started) co_return err(std::move(started.error()));
    co_return OrderedJson(nullptr);
}

}  // namespace

// The start handler keeps its own copy of `settings`, so the source stays usable after this
// function returns.
void bind_speak_voice_commands(commands::Dispatcher& d, PipelineSettingsSource settings) {
    d.register_record<SpeakVoiceCaptureConfig>("SpeakVoiceCaptureConfig", parse_speak_voice_capture_config);
    d.register_record<SpeakVoiceRequestConfig>("SpeakVoiceRequestConfig", parse_speak_voice_request_config);
    d.register_record<SpeakVoiceTranslationConfig>("SpeakVoiceTranslationConfig", parse_speak_voice_translation_config);
    d.register_record<SpeakVoiceSendConfig>("SpeakVoiceSendConfig", parse_speak_voice_send_config);

    d.bind_async("start_speak_voice_capture", [settings](Call c) -> runtime::Task<Result<OrderedJson>> {
        // This lambda is a plain function that returns a task, not a coroutine. It calls
        // settings() at once, while its capture is surely alive, and hands over only values. A
        // co_await in here would tie the capture to the lifetime of the lambda object.
        return start_capture_command(std::move(c), settings());
    });
    d.bind_async("finish_speak_voice_capture", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        // Without a config the finish runs with no request id and with transcription only switched
        // off.
        auto finishing = finish_speak_voice_capture(c.app(), request_config(c));
        auto draft = co_await std::move(finishing);
        if (!draft) co_return err(std::move(draft.error()));
        co_return draft->to_json();
    });
    d.bind_async("preview_speak_voice_translation", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        auto previewing = preview_speak_voice_translation(c.app(), c.record<SpeakVoiceTranslationConfig>("config"));
        auto draft = co_await std::move(previewing);
        if (!draft) co_return err(std::move(draft.error()));
        co_return draft->to_json();
    });
    d.bind_async("cancel_speak_voice_capture", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        // The capture and the send have separate cancel commands, although both take the same kind
        // of request record.
        auto cancelling = cancel_speak_voice_capture(c.app(), request_config(c));
        auto done = co_await std::move(cancelling);
        if (!done) co_return err(std::move(done.error()));
        co_return OrderedJson(nullptr);
    });
    d.bind_async("cancel_speak_voice_send", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        auto cancelling = cancel_speak_voice_send(c.app(), request_config(c));
        auto done = co_await std::move(cancelling);
        if (!done) co_return err(std::move(done.error()));
        co_return OrderedJson(nullptr);
    });
    d.bind_async("send_speak_voice", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        auto sending = send_speak_voice(c.app(), c.record<SpeakVoiceSendConfig>("config"));
        auto sent = co_await std::move(sending);
        if (!sent) co_return err(std::move(sent.error()));
        co_return sent->to_json();
    });
    // The speak output may wait for its session lock: both stops answer from
    // the blocking pool.
    d.bind_sync_blocking("stop_speak_voice_playback", [](Call& c) -> Result<OrderedJson> {
        // The bool becomes the JSON answer itself: false means that nothing was stopped and is not
        // an error.
        auto stopped = stop_speak_voice_playback(c.app());
        if (!stopped) return err(std::move(stopped.error()));
        return OrderedJson(*stopped);
    });
    d.bind_sync_blocking("stop_speak_voice_playback_if_current", [](Call& c) -> Result<OrderedJson> {
        // Unlike the configs above, the id is read as a direct argument of the command and not out
        // of a record.
        auto stopped = stop_speak_voice_playback_if_current(c.app(), c.u64("playbackId"));
        if (!stopped) return err(std::move(stopped.error()));
        return OrderedJson(*stopped);
    });
}

}  // namespace parlanto::realtime
