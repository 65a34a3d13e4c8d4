/*
 * Runs streaming recognition for a pipeline and turns its end, or a capture failure, into the end
 * of the listen session. The two listen tasks can fail at nearly the same time, and both go
 * through fail_listen_session. There the stop signal, switched under the record's mutex, decides
 * which of them tells the UI.
 */
#include "realtime/core/recognition_task.h"

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/panic.h"
#include "realtime/core/realtime_error.h"
#include "realtime/core/pipeline.h"
#include "realtime/core/realtime_state.h"
#include "support/console.h"

namespace parlanto::realtime {

runtime::Task<Status> asr_task(std::shared_ptr<ASRProvider> provider, PipelineRole role, std::string language,
                               std::vector<std::string> keyterms, EventSink events, infra::asr::AudioReceiver audio,
                               infra::asr::ResultSender results, infra::asr::StopReceiver stop) {
    const auto name = role_name(role);
    console::out("[realtime:{}] asr_task started, lang={}", name, language);
    infra::asr::AsrConfig config;
    config.source_language = std::move(language);
    config.keyterms = std::move(keyterms);
    config.punctuate = true;
    config.interim_results = true;
    Status outcome =
        co_await provider->recognize_stream(std::move(config), std::move(audio), std::move(results), std::move(stop));
    if (!outcome) {
        console::error("[realtime:{}] asr_task error: {}", name, outcome.error());
        // Listen errors are not emitted here: listen_asr_task hands them to fail_listen_session,
        // and a second emit would report them twice.
        if (role == PipelineRole::Speak) {
            emit_realtime_error(events, "speak", "asr", outcome.error());
        }
    }
    console::out("[realtime:{}] asr_task stopped", name);
    co_return outcome;
}

runtime::Task<void> listen_asr_task(std::shared_ptr<ASRProvider> provider, std::string language,
                                    std::vector<std::string> keyterms, PipelineOutlets outlets, SessionHandles handles,
                                    infra::asr::AudioReceiver audio, infra::asr::ResultSender results,
                                    infra::asr::StopReceiver processing_stop) {
    std::optional<Error> message;
    try {
        Status outcome =
            co_await asr_task(std::move(provider), PipelineRole::Listen, std::move(language), std::move(keyterms),
                              outlets.events, std::move(audio), std::move(results), std::move(processing_stop));
        // Without an error the message stays empty, so the session still ends below but the UI
        // gets just the stopped event.
        if (!outcome) message = outcome.error();
    } catch (...) {
        auto ex = std::current_exception();
        // An abort is the task being cancelled, not a failure, so it passes through unrecorded and
        // without ending the session.
        if (is_task_abort(ex)) throw;
        diagnostics::record_panic(ex);
        message =
            fmt::format("asr_task stopped unexpectedly: {}", diagnostics::summarize_panic_message(panic_message(ex)));
    }
    fail_listen_session(outlets, handles, "asr", message);
}

runtime::Task<void> listen_capture_failure_task(PipelineOutlets outlets, SessionHandles handles,
                                                runtime::OneShotReceiver<Error> failure,
                                                runtime::WatchReceiver<bool> stop) {
    // Both are polled in a random order each time (first_of starts its
    // first operand first).
    thread_local std::minstd_rand rng{std::random_device{}()};
    auto stopped = [](runtime::WatchReceiver<bool>& rx) -> runtime::Task<void> {
        co_await rx.wait_for([](bool v) { return v; });
    };
    std::optional<Error> report;
    // The operand order decides the result index: the failure report is index 0 in this branch and
    // index 1 in the other. If the stop signal wins, report stays empty and the session is not
    // failed.
    if (rng() & 1) {
        auto r = co_await runtime::first_of(failure.receive(), stopped(stop));
        if (r.index() == 0) report = std::move(std::get<0>(r));
    } else {
        auto r = co_await runtime::first_of(stopped(stop), failure.receive());
        if (r.index() == 1) report = std::move(std::get<1>(r));
    }
    if (report) fail_listen_session(outlets, handles, "capture", report);
}

void fail_listen_session(const PipelineOutlets& outlets, const SessionHandles& handles, std::string_view stage,
                         const std::optional<Error>& message) {
    // These three steps run for every caller, even when the session is no longer current. The gate
    // goes first, so results read under the old epoch are already refused while capture and
    // recognition wind down.
    handles.processing_gate.invalidate();
    handles.capture_stop->store(true, std::memory_order_release);
    handles.processing_stop_tx.send(true);

    auto shared = outlets.realtime.lock();
    if (!shared) {
        handles.stop_tx.send(true);
        return;
    }
    // Held until the events are out, so no command can swap the current session between the check
    // and the reports. An event sink must therefore not take this mutex on the same thread.
    std::lock_guard lock(shared->mu);
    bool was_stopped = false;
    // Reads the old value and raises the signal in one step. If recognition and capture both fail,
    // the first caller sees false and goes on, the second sees true and returns. A stop signal
    // raised earlier silences the report in the same way.
    handles.stop_tx.modify([&](bool& v) {
        was_stopped = v;
        v = true;
    });
    if (was_stopped) return;

    const RealtimeState& state = shared->state;
    const auto* flag = handles.capture_stop.get();
    // The capture-stop flag's address identifies the session. Matching the latest start token also
    // covers a start whose pipeline is not in the slot yet; a superseded session matches neither
    // and ends without events.
    const bool current = state.listen_starts.active_start.get() == flag ||
                         (state.listen_pipeline && state.listen_pipeline->capture_stop.get() == flag);
    if (!current) return;
    if (message) emit_realtime_error(outlets.events, "listen", stage, *message);
    outlets.emit(PipelineStoppedEvent{"listen", std::nullopt});
}

}  // namespace parlanto::realtime
