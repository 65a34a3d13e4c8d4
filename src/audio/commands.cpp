/*
 * Binds the audio command names to the functions that answer them and turns their results into
 * JSON for the dispatcher. bind_audio_commands is the entry and calls one bind function per group;
 * the bound lambdas read named arguments from the Call, run the audio function and pass its error
 * on unchanged. Work that may wait is bound to the blocking pool or written as a coroutine, and
 * the WAV commands share id_answer to report the id of the new playback.
 */
#include "audio/commands.h"

#include "commands/dispatcher.h"
#include "audio/audio_cache.h"
#include "audio/device_lists.h"
#include "audio/device_playback.h"
#include "audio/host.h"
#include "audio/input_level.h"
#include "audio/playback_commands.h"
#include "audio/voices.h"

namespace parlanto::audio {

using commands::Call;
using Json = commands::OrderedJson;

namespace {

// Moves the value of a successful result into JSON and carries an error over as it is, so that a
// command body can be a single expression. T must be something Json can be constructed from.
template <class T>
Result<Json> to_json(Result<T> r) {
    if (!r) return err(r.error());
    return Json(std::move(*r));
}

// Takes the task by value, so that this coroutine's frame owns it until the await has ended.
runtime::Task<Result<Json>> id_answer(runtime::Task<Result<std::uint64_t>> task) {
    auto r = co_await std::move(task);
    if (!r) co_return err(r.error());
    co_return Json(*r);
}

void bind_playback_controls(commands::Dispatcher& d) {
    // Each tells the speak output, which may wait for its session lock while
    // a start-up holds it: they answer from the blocking pool.
    d.bind_sync_blocking("stop_playback", [](Call& c) { return to_json(stop_playback(c.app())); });
    d.bind_sync_blocking("pause_playback", [](Call& c) { return to_json(pause_playback(c.app())); });
    d.bind_sync_blocking("resume_playback", [](Call& c) { return to_json(resume_playback(c.app())); });
    d.bind_sync_blocking("stop_local_monitor_playback",
                         [](Call& c) { return to_json(stop_local_monitor_playback(c.app())); });
    // The explicit std::string makes the answer a JSON string holding the state's text, not a
    // nested object.
    d.bind_sync("get_playback_state",
                [](Call& c) -> Result<Json> { return std::string(playback_state_json(get_playback_state(c.app()))); });
}

void bind_audio_cache(commands::Dispatcher& d) {
    d.bind_sync("save_audio_file",
                [](Call& c) { return to_json(save_audio_file(c.text("wavBase64"), c.text("key"))); });
    d.bind_sync("audio_file_exists", [](Call& c) { return to_json(audio_file_exists(c.text("path"))); });
    // Success carries no value, so the command answers JSON null.
    d.bind_sync("delete_audio_file", [](Call& c) -> Result<Json> {
        if (auto st = delete_audio_file(c.text("path")); !st) return err(st.error());
        return nullptr;
    });
    d.bind_sync("read_cached_audio", [](Call& c) { return to_json(read_cached_audio(c.text("path"))); });
}

void bind_wav_playback(commands::Dispatcher& d) {
    // The Call is a by-value parameter and so lives in the coroutine frame across the await. The
    // lambda captures nothing, which keeps the running coroutine independent of the bound function
    // object.
    d.bind_async("play_wav_dual", [](Call c) -> runtime::Task<Result<Json>> {
        auto task =
            play_wav_dual(c.app(), c.text("wavBase64"), c.opt_text("virtualDevice"), c.boolean("playToSpeaker"));
        co_return co_await id_answer(std::move(task));
    });
    d.bind_async("play_wav_dual_with_delay", [](Call c) -> runtime::Task<Result<Json>> {
        auto task = play_wav_dual_with_delay(c.app(), c.text("wavBase64"), c.opt_text("virtualDevice"),
                                             c.u64("delayMs"), c.boolean("playToSpeaker"));
        co_return co_await id_answer(std::move(task));
    });
    d.bind_async("play_wav_dual_from_path", [](Call c) -> runtime::Task<Result<Json>> {
        auto task =
            play_wav_dual_from_path(c.app(), c.text("path"), c.opt_text("virtualDevice"), c.boolean("playToSpeaker"));
        co_return co_await id_answer(std::move(task));
    });
    d.bind_async("play_wav_to_device", [](Call c) -> runtime::Task<Result<Json>> {
        auto task = play_wav_to_device(c.app(), c.text("wavBase64"), c.opt_text("deviceName"));
        co_return co_await id_answer(std::move(task));
    });
}

runtime::Task<Result<Json>> input_level_answer(Call c, std::uint32_t max_rate) {
    auto task = input_level::sample_input_level(
        c.app(), c.u64("requestId"), c.record<input_level::LevelSource>("source"), c.opt_text("device"), max_rate);
    auto r = co_await std::move(task);
    if (!r) co_return err(r.error());
    co_return r->to_json();
}

void bind_input_level(commands::Dispatcher& d, std::function<std::uint32_t()> capture_max_rate) {
    // Gives the dispatcher the parser for the type that sample_input_level reads from its "source"
    // argument.
    d.register_record<input_level::LevelSource>("LevelSource", input_level::parse_level_source);
    // The ceiling is read as the command arrives; the body is a coroutine of
    // its own, so that it holds nothing of the bound function.
    d.bind_async("sample_input_level", [capture_max_rate = std::move(capture_max_rate)](Call c) {
        return input_level_answer(std::move(c), capture_max_rate());
    });
    // Answers null in every case that returns, since no result of the cancel call is looked at;
    // starting a prepared check, below, can be refused.
    d.bind_sync("cancel_input_level", [](Call& c) -> Result<Json> {
        input_level::cancel_input_level(c.u64("requestId"));
        return nullptr;
    });
    d.bind_sync("start_prepared_input_level", [](Call& c) -> Result<Json> {
        if (auto st = input_level::start_prepared_input_level(c.u64("requestId")); !st) return err(st.error());
        return nullptr;
    });
}

void bind_voices_and_devices(commands::Dispatcher& d) {
    d.bind_sync("set_voice_selection", [](Call& c) -> Result<Json> {
        voices::set_voice_selection(c.opt_text("userId"), c.text_map("voices"), c.opt_text("gender"));
        return nullptr;
    });
    // A listing that times out arrives here as a successful empty list, so the caller gets [] and
    // sees an error only when the enumeration itself failed.
    d.bind_async("list_input_devices", [](Call c) -> runtime::Task<Result<Json>> {
        auto r = co_await enum_device_list(audio_host(c.app()), "input");
        if (!r) co_return err(r.error());
        co_return device_list_json(*r);
    });
    d.bind_async("list_output_devices", [](Call c) -> runtime::Task<Result<Json>> {
        auto r = co_await enum_device_list(audio_host(c.app()), "output");
        if (!r) co_return err(r.error());
        co_return device_list_json(*r);
    });
    // The runtime reference is taken once, while binding, so the runtime must outlive this
    // command. The handler blocks its own thread while the listing runs on the pool.
    d.bind_sync("get_default_output_device", [&rt = d.runtime()](Call& c) -> Result<Json> {
        auto name = get_default_output_device(audio_host(c.app()), rt.blocking_pool());
        if (!name) return err(name.error());
        return Json(*name);
    });
}

}  // namespace

// The settings come by value so that the rate function can be moved into its command. It must not
// be empty: calling an empty std::function throws, and that would show only when a level check
// arrives.
void bind_audio_commands(commands::Dispatcher& d, AudioCommandSettings settings) {
    bind_playback_controls(d);
    bind_audio_cache(d);
    bind_wav_playback(d);
    bind_input_level(d, std::move(settings.capture_max_rate));
    bind_voices_and_devices(d);
}

}  // namespace parlanto::audio
