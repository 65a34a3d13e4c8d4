/*
 * Runs the life cycle of the listen pipeline for the app's commands and binds them to their names.
 * The pipeline lives in the shared realtime state under its mutex; code that needs the transcript
 * state as well takes that mutex second. A start has two locked sections with the launch awaited
 * in between, and its token tells the second section whether the start still counts. A stop takes
 * the pipeline and the transcript session out of the state and saves captions that were still
 * waiting for a translation as unconfirmed. Failures to save, create or close a transcript are
 * logged and do not fail the command.
 */
#include "realtime/listen/listen_commands.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "audio/host.h"
#include "realtime/core/asr_states.h"
#include "realtime/listen/auto_save.h"
#include "realtime/listen/caption_publish.h"
#include "infra/llm_states.h"
#include "realtime/listen/listen_pipeline.h"
#include "realtime/core/records.h"
#include "realtime/speak/speak_segment.h"
#include "support/console.h"
#include "text/unicode.h"
#include "transcript/storage.h"

namespace parlanto::realtime {

namespace {

using commands::Call;
using commands::Json;
using commands::OrderedJson;

std::string debug_device(const std::optional<std::string>& device) {
    return device ? fmt::format("Some({:?})", *device) : std::string("None");
}

// Without a session there is nothing to close. A failure is logged and not returned, so it cannot
// undo or block the stop that led here.
void close_session(const std::optional<transcript::TranscriptSession>& session, std::string_view failure_line) {
    if (!session) return;
    if (auto closed = transcript::close_session(*session); !closed)
        console::error("{}{}", failure_line, closed.error());
}

// The full stop of stop and pause: the pipeline ends under the lock, the
// transcript session is closed after it.
void full_stop(RealtimeHost host, std::string_view reason, std::string_view close_failure) {
    auto shared = host.realtime();
    // Without a registered realtime record there is no pipeline to stop, and the command ends
    // quietly.
    if (!shared) return;
    std::optional<transcript::TranscriptSession> session;
    {
        std::lock_guard lock(shared->mu);
        session = stop_listen_pipeline_inner(*shared, host, reason);
    }
    close_session(session, close_failure);
}

}  // namespace

// The caller must hold shared.mu; the transcript lock is taken here, so the caller must not hold
// that one. The transcript session is returned still open, and closing it is the caller's task.
std::optional<transcript::TranscriptSession> stop_listen_pipeline_inner(SharedRealtimeState& shared,
                                                                        const RealtimeHost& host,
                                                                        std::string_view reason) {
    auto& st = shared.state;
    std::lock_guard transcript_lock(shared.transcript->mu);
    auto& saved = shared.transcript->saved;
    // Also cancels a start whose launch is still being awaited. Clearing active_start makes that
    // start's token comparison fail when it resumes, and the raised flag tells whoever holds the
    // token. This happens whether or not a pipeline exists.
    if (auto token = std::exchange(st.listen_starts.active_start, nullptr))
        token->store(true, std::memory_order_release);
    if (!st.listen_pipeline) {
        console::out("[realtime:cmd] no listen pipeline to stop for {}", reason);
    } else {
        // Moved into a local so that the shared state is already empty while the pipeline is being
        // wound down.
        std::optional<RealtimePipeline> pipeline(std::move(*st.listen_pipeline));
        st.listen_pipeline.reset();
        // Read before stop_all(), so that it tells whether the pipeline had been stopped earlier
        // and not by this call.
        const bool was_stopped = pipeline->stop_tx.borrow();
        std::vector<text::Caption> unfinished;
        if (pipeline->reading_captions) {
            std::lock_guard lock(pipeline->reading_captions->mu);
            // Taken out before the tasks are stopped: from here on these captions belong to this
            // function, which saves them below and puts them in the stop event.
            unfinished = pipeline->reading_captions->captions.finish_and_take();
        }
        pipeline->stop_all();
        // Without a transcript config the captions are not saved, but they still go out with the
        // event. One failed append does not keep the next caption from being tried.
        if (auto config = host.state<transcript::TranscriptConfig>()) {
            for (const auto& c : unfinished)
                if (auto appended = saved.append_auto_saved_unconfirmed_segment(*config, c.original); !appended)
                    console::error("[transcript] append unfinished failed: {}", appended.error());
        }
        // Destroyed before the log line and the event, so both speak of a pipeline that is gone.
        pipeline.reset();
        console::out("[realtime:cmd] listen pipeline fully stopped by {}", reason);
        // A pipeline that had already been stopped gets no stop event from here.
        if (!was_stopped) {
            host.emit(PipelineStoppedEvent{"listen", std::move(unfinished)});
        }
    }
    // The session is handed out even if no pipeline was running. The exchange leaves the state
    // without one, so a second stop finds nothing to close again.
    return std::exchange(saved.transcript_session, std::nullopt);
}

// Parses first: a config that does not parse is refused before a running pipeline is touched.
runtime::Task<Status> start_listen_pipeline(RealtimeHost host, nlohmann::json config_value, PipelineSettings settings) {
    auto parsed = parse_listen_config(config_value);
    if (!parsed) co_return err(std::move(parsed.error()));
    co_return co_await start_listen_pipeline(std::move(host), std::move(*parsed), std::move(settings));
}

// Stops what runs, registers a token, launches without holding the lock, then takes the lock again
// to install the result. During the launch another stop or start can come in, so everything
// learned under the first lock has to be checked again under the second.
runtime::Task<Status> start_listen_pipeline(RealtimeHost host, ListenConfig config, PipelineSettings settings) {
    const bool start_processing = config.processing_on_start();
    console::out("[realtime:cmd] start_listen_pipeline: {}→{}, device={}, start_processing={}", config.source_lang,
                 config.target_lang, debug_device(config.capture_device), start_processing);

    auto shared = host.realtime();
    if (!shared) co_return err(std::string(kStateMissingText));
    audio::StopFlag token;
    {
        std::lock_guard lock(shared->mu);
        auto& st = shared->state;
        if (st.listen_pipeline) {
            // A restart stops the old pipeline in full and closes its transcript session, so the
            // new pipeline does not write into the old session.
            auto session = stop_listen_pipeline_inner(*shared, host, "restart_listen_pipeline");
            close_session(session, "[transcript] close on restart failed: ");
        }
        // Has to follow the stop above, which cancels whatever start is registered and would
        // otherwise cancel this one.
        token = st.listen_starts.begin();
    }

    auto asr_state = host.state<ListenASR>();
    auto llm_state = host.state<infra::ListenLLM>();
    auto asr = asr_state ? asr_state->asr : nullptr;
    // Checked after the old pipeline was stopped, so a start without a usable key still ends the
    // one that was running.
    if (!asr || asr->is_empty_api_key()) {
        std::lock_guard lock(shared->mu);
        auto& active = shared->state.listen_starts.active_start;
        // The registration is withdrawn only if it is still this start's. If a newer start has
        // replaced the token meanwhile, clearing it would cancel that one.
        if (active == token) {
            active.reset();
            token->store(true, std::memory_order_release);
        }
        co_return err(kListenAsrKeyMissingText);
    }

    LaunchArgs args;
    args.asr = asr;
    // A missing LLM state does not end the start here; the launch receives a null provider.
    args.llm = llm_state ? llm_state->llm : nullptr;
    args.capture = audio::meeting_capture(host.app());
    args.capture_device = config.capture_device;
    args.outlets = host.outlets();
    args.source_lang = config.source_lang;
    args.target_lang = config.target_lang;
    args.context_pack_prompt = config.context_pack_prompt;
    args.asr_keyterms = config.asr_keyterms;
    args.start_token = token;
    args.role = PipelineRole::Listen;
    args.start_processing = start_processing;
    args.settings = settings;
    // No lock is held across this await, so stop and status commands can get through while the
    // launch is under way.
    auto outcome = co_await launch_listen_pipeline(std::move(args));

    std::optional<RealtimePipeline> dropped;  // destroyed after the lock is released
    {
        std::lock_guard lock(shared->mu);
        auto& st = shared->state;
        // A stop leaves active_start null and a newer start puts its own token there; either way
        // this one is out of date. If start A is awaiting its launch when start B registers, A
        // finds B's token, drops its pipeline and reports the cancellation, even if its launch had
        // failed.
        if (st.listen_starts.active_start != token) {
            if (outcome) dropped.emplace(std::move(*outcome));
            co_return err(kListenStartCancelledText);
        }
        // Cleared before the outcome is looked at, so a failed launch does not leave a start
        // registered.
        st.listen_starts.active_start.reset();
        if (!outcome) co_return err(std::move(outcome.error()));
        // The comparison above does not notice a flag raised while the token stayed registered, so
        // the flag is tested on its own.
        if (token->load(std::memory_order_acquire)) {
            dropped.emplace(std::move(*outcome));
            co_return err(kListenStartCancelledText);
        }
        const std::string header = config.header_lang();
        std::lock_guard transcript_lock(shared->transcript->mu);
        auto& saved = shared->transcript->saved;
        // A session that is already open is kept. If creating one fails, the pipeline is installed
        // all the same and runs without a session.
        if (saved.auto_save && !saved.transcript_session) {
            if (auto config_state = host.state<transcript::TranscriptConfig>()) {
                auto session =
                    transcript::create_session(config_state->dir, config.source_lang, config.target_lang, header);
                if (session) {
                    console::out("[realtime:cmd] transcript auto-save session created: {}", session->path.string());
                    saved.transcript_session = std::move(*session);
                } else {
                    console::error("[realtime:cmd] transcript session creation failed: {}", session.error());
                }
            }
        }
        // Stored even when auto-save is off, because resume_listen_processing() creates its
        // session from these values.
        saved.source_lang = config.source_lang;
        saved.target_lang = config.target_lang;
        saved.header_lang = header;
        st.listen_pipeline.reset();
        // Installed with both locks held, after the languages and the session are in place, so
        // whoever next finds the pipeline under the lock finds them set too.
        st.listen_pipeline.emplace(std::move(*outcome));
        console::out("[realtime:cmd] listen pipeline launched");
    }
    co_return Status{};
}

void stop_listen_pipeline(RealtimeHost host) {
    console::out("[realtime:cmd] stop_listen_pipeline (full stop)");
    full_stop(host, "stop_listen_pipeline", "[realtime:cmd] transcript session close failed: ");
}

// A pause ends the pipeline just as a stop does and differs in its log texts and reason. A resume
// after it therefore answers kListenNotRunningText until a new start.
void pause_listen_processing_inner(RealtimeHost host) {
    console::out("[realtime:cmd] pause_listen_processing (full stop)");
    full_stop(host, "pause_listen_processing", "[realtime:cmd] transcript session close on pause failed: ");
}

// Opens the processing gate of a pipeline that exists and still captures; it does not start one.
// The three refusals go from the general to the specific, so the caller learns the first thing
// that is in the way.
Status resume_listen_processing(RealtimeHost host) {
    console::out("[realtime:cmd] resume_listen_processing");
    auto shared = host.realtime();
    if (!shared) return err(std::string(kStateMissingText));
    std::lock_guard lock(shared->mu);
    auto& st = shared->state;
    if (!st.listen_pipeline) return err(kListenNotRunningText);
    auto& p = *st.listen_pipeline;
    if (p.capture_stop->load(std::memory_order_acquire)) return err(kListenCaptureStoppedText);
    if (p.role != PipelineRole::Listen || !p.processing_tasks_started) return err(kListenNoProcessingText);
    if (!p.capture_stop->load(std::memory_order_acquire) && p.processing_gate) {
        // Resuming twice is harmless: an active gate keeps its epoch, and the resumed event is
        // emitted only when the gate was inactive.
        if (p.processing_gate->active()) {
            console::out("[realtime:Listen] processing already active; resume ignored");
        } else {
            const std::uint64_t epoch = p.processing_gate->resume();
            console::out("[realtime:Listen] processing resumed (ASR+LLM active, epoch={})", epoch);
            host.emit(PipelineResumedEvent{"listen"});
            console::out("[realtime:cmd] listen processing resumed");
        }
    }
    // Also reached when processing was already active, so a resume can open a session for a
    // running pipeline that has auto-save on but no session yet.
    std::lock_guard transcript_lock(shared->transcript->mu);
    auto& saved = shared->transcript->saved;
    if (saved.auto_save && !saved.transcript_session) {
        if (auto config = host.state<transcript::TranscriptConfig>()) {
            // The header language is empty until a start has stored one; English is used then.
            const std::string header = saved.header_lang.empty() ? std::string("en") : saved.header_lang;
            auto session = transcript::create_session(config->dir, saved.source_lang, saved.target_lang, header);
            if (session) {
                console::out("[realtime:cmd] transcript session created on resume: {}", session->path.string());
                saved.transcript_session = std::move(*session);
            } else {
                console::error("[realtime:cmd] session creation on resume failed: {}", session.error());
            }
        }
    }
    return {};
}

Result<PipelineStatus> get_pipeline_status(RealtimeHost host) {
    auto shared = host.realtime();
    if (!shared) return err(std::string(kStateMissingText));
    PipelineStatus status;
    std::lock_guard lock(shared->mu);
    const auto& st = shared->state;
    const auto& p = st.listen_pipeline;
    // Active means processing, not merely present: a pipeline whose gate is inactive counts as not
    // active. The speak side below is judged by its presence alone.
    status.listen_active = p && p->role == PipelineRole::Listen && p->processing_tasks_started && p->processing_gate &&
                           p->processing_gate->active();
    status.speak_active = st.speak_pipeline.has_value();
    return status;
}

void record_transcript_segment(RealtimeHost host, std::string_view original_in, std::string_view translated_in,
                               std::string_view direction, const std::optional<std::string>& mode,
                               const std::optional<std::string>& source_lang,
                               const std::optional<std::string>& target_lang) {
    const std::string_view original = text::trim(original_in);
    const std::string_view translated = text::trim(translated_in);
    // One filled side is enough; a segment is skipped only when both are blank after trimming.
    if (original.empty() && translated.empty()) return;
    // The fallback replaces a language that was not given; an empty string that was given is kept.
    const std::string source = source_lang.value_or("unknown");
    const std::string target = target_lang.value_or("unknown");
    // Every other direction value is treated as a listen segment.
    if (direction == "speak") {
        emit_speak_segment(host.outlets(), original, translated, mode.value_or("type"), source, target);
        return;
    }
    // A hand-recorded segment is published only beside a registered realtime
    // record, as the caption publication always was.
    if (!host.realtime()) return;
    // The null captions and the absent caption mark a segment that belongs to no reading caption
    // of a pipeline.
    emit_listen_caption(host.outlets(), nullptr, original, translated, std::nullopt, source, target);
}

namespace {

runtime::Task<Result<Json>> start_listen_command(Call c, PipelineSettings settings) {
    auto started = co_await start_listen_pipeline(c.app(), c.record<ListenConfig>("config"), std::move(settings));
    if (!started) co_return err(std::move(started.error()));
    co_return Json(nullptr);
}

}  // namespace

// The settings source is called on each start command, so changed settings apply from the next
// start on.
void bind_listen_commands(commands::Dispatcher& d, PipelineSettingsSource settings) {
    d.bind_async("start_listen_pipeline", [settings](Call c) -> runtime::Task<Result<Json>> {
        // This lambda is no coroutine itself: it reads its capture at once and passes the call and
        // the settings by value, so they live in the frame of start_listen_command() across its
        // awaits.
        return start_listen_command(std::move(c), settings());
    });
    d.bind_async("stop_listen_pipeline", [](Call c) -> runtime::Task<Result<Json>> {
        stop_listen_pipeline(c.app());
        co_return Json(nullptr);
    });
    d.bind_async("pause_listen_processing", [](Call c) -> runtime::Task<Result<Json>> {
        pause_listen_processing_inner(c.app());
        co_return Json(nullptr);
    });
    d.bind_async("resume_listen_processing", [](Call c) -> runtime::Task<Result<Json>> {
        auto resumed = resume_listen_processing(c.app());
        if (!resumed) co_return err(std::move(resumed.error()));
        co_return Json(nullptr);
    });
    d.bind_async("update_listen_context_pack", [](Call c) -> runtime::Task<Result<Json>> {
        auto shared = RealtimeHost(c.app()).realtime();
        if (!shared) co_return err(std::string(kStateMissingText));
        std::lock_guard lock(shared->mu);
        // Without a pipeline the command succeeds and changes nothing.
        if (shared->state.listen_pipeline)
            shared->state.listen_pipeline->update_context_pack_prompt(c.opt_text("contextPackPrompt"));
        co_return Json(nullptr);
    });
    d.bind_async("update_listen_target_lang", [](Call c) -> runtime::Task<Result<Json>> {
        auto shared = RealtimeHost(c.app()).realtime();
        if (!shared) co_return err(std::string(kStateMissingText));
        const std::string target = c.text("targetLang");
        std::lock_guard lock(shared->mu);
        auto& st = shared->state;
        if (st.listen_pipeline) st.listen_pipeline->update_target_lang(target);
        // The open transcript session follows the new target language even if no pipeline is
        // running.
        std::lock_guard transcript_lock(shared->transcript->mu);
        auto& session = shared->transcript->saved.transcript_session;
        if (session) {
            // A copy, so that the argument does not refer into the very session update_lang() is
            // given to work on.
            const std::string source = session->source_lang;
            if (auto updated = transcript::update_lang(*session, source, target); !updated)
                console::error("[realtime:cmd] transcript lang update failed: {}", updated.error());
        }
        co_return Json(nullptr);
    });
    d.bind_async("get_pipeline_status", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        auto status = get_pipeline_status(c.app());
        if (!status) co_return err(std::move(status.error()));
        co_return status->to_json();
    });
    d.bind_async("list_microphone_devices", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        std::shared_ptr<audio::AudioCapture> microphone = audio::microphone_capture(c.app());
        // Owns a share of the capture object, because the blocking enumeration may still be
        // running after the timeout has ended the wait.
        auto enumerate = [microphone] { return microphone->list_devices(); };
        std::optional<std::vector<audio::CaptureDevice>> devices;
        // Two failures are told apart: an exception from the enumeration becomes an error with its
        // text, while an empty optional afterwards means that the 5 seconds ran out.
        try {
            devices =
                co_await runtime::with_timeout(std::chrono::seconds(5), runtime::run_blocking(std::move(enumerate)));
        } catch (const std::exception& e) {
            co_return err(fmt::format("device enumeration task failed: {}", e.what()));
        }
        if (!devices) co_return err(std::string(kDeviceEnumTimeoutText));
        // Created as an array explicitly, so that no devices gives an empty list and not null.
        OrderedJson out = OrderedJson::array();
        for (const auto& d : *devices) out.push_back(CaptureDeviceInfo::from(d).to_json());
        co_return out;
    });
    d.bind_sync("record_transcript_segment", [](Call& c) -> Result<OrderedJson> {
        record_transcript_segment(c.app(), c.text("original"), c.text("translated"), c.text("direction"),
                                  c.opt_text("mode"), c.opt_text("sourceLang"), c.opt_text("targetLang"));
        return OrderedJson(nullptr);
    });
    bind_auto_save_commands(d);
}

}  // namespace parlanto::realtime
