/*
 * Starts one direction's pipeline and takes it down again. launch builds the pipeline object,
 * spawns the bridge task and the capture thread, then waits for the ready report before the
 * direction's own start adds its tasks. Its error returns share one failure path that raises the
 * capture flag. Ending goes through release, which acts only while live_ is set and sends the stop
 * signals before it aborts tasks. The task guard turns an exception escaping a task body into an
 * error event but lets cancellation through.
 */
#include "realtime/core/pipeline.h"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/panic.h"
#include "realtime/core/realtime_error.h"
#include "support/console.h"
#include "text/context_pack.h"
#include "text/unicode.h"

namespace parlanto::realtime {

namespace {

// Copies the stop signal into the capture thread's flag.
runtime::Task<void> stop_bridge(runtime::WatchReceiver<bool> stop, audio::StopFlag capture_stop) {
    auto v = co_await stop.wait_for([](bool s) { return s; });
    if (!v) co_return;  // the sending side went away first
    capture_stop->store(true, std::memory_order_release);
    console::out("[realtime] capture stop bridge: flag set");
}

// Throws rather than returning an error; launch calls it before it builds the pipeline, so there
// is no flag or task to undo.
runtime::Runtime& current_runtime() {
    auto* rt = runtime::Runtime::current();
    if (!rt) throw std::logic_error("pipeline launch outside the runtime");
    return *rt;
}

}  // namespace

// ---------------------------------------------------------------------------
// panics

std::string panic_message(std::exception_ptr ex) {
    if (auto text = diagnostics::panic_text(ex)) return *text;
    return "unknown panic";
}

bool is_task_abort(std::exception_ptr ex) {
    if (!ex) return false;
    try {
        std::rethrow_exception(ex);
    } catch (const boost::system::system_error& e) {
        // The type alone does not decide: a system_error with another code, such as a connection
        // reset, is a real failure and gives false.
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void report_task_panic(const EventSink& events, std::string_view direction, std::string_view stage,
                       std::string_view task, std::exception_ptr ex) {
    const std::string message = panic_message(ex);
    console::error("[realtime] {}({}) panicked: {}", task, direction, message);
    emit_realtime_error(
        events, direction, stage,
        fmt::format("{} stopped unexpectedly: {}", task, diagnostics::summarize_panic_message(message)));
}

// The sink and the strings are taken by value so that they live in the coroutine's frame until the
// body ends; references or views could dangle across the co_await.
runtime::Task<void> guard_task_panic(runtime::Task<void> body, EventSink events, std::string direction,
                                     std::string stage, std::string task) {
    std::exception_ptr failure;
    try {
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Must come before the recording: an abort rethrown here reaches neither record_panic nor the
    // error event, so stopping a pipeline does not show up as a failure.
    if (is_task_abort(failure)) std::rethrow_exception(failure);
    diagnostics::record_panic(failure);
    report_task_panic(events, direction, stage, task, failure);
}

// ---------------------------------------------------------------------------
// launch

runtime::Task<Result<RealtimePipeline>> RealtimePipeline::launch(LaunchArgs args) {
    runtime::Runtime& rt = current_runtime();
    const PipelineRole role = args.role;
    const auto name = role_name(role);

    RealtimePipeline p;
    p.role = role;
    // From here on an exception leaving launch makes the destructor run the full stop; an error
    // returned through fail clears the mark again, because fail does its own release.
    p.live_ = true;
    // The listen start token doubles as the capture's stop flag.
    p.capture_stop = args.start_token ? args.start_token : std::make_shared<std::atomic<bool>>(false);
    // A failed launch releases what it made: the stop signal's sending side
    // goes, spawned tasks end on their own, the raised flag ends the capture.
    auto fail = [&p](Error text) -> Result<RealtimePipeline> {
        p.live_ = false;
        p.capture_stop->store(true, std::memory_order_release);
        return err(std::move(text));
    };

    auto [frames_tx, frames_rx] = audio::frame_queue(args.settings.queues.captured_frames);
    audio::CaptureObservation observation(name);
    audio::CaptureConfig config{args.capture_device, observation, role == PipelineRole::Speak};

    // The stop signal reaches the capture thread through its flag.
    p.tasks.push_back(rt.spawn_abortable(stop_bridge(p.stop_tx.subscribe(), p.capture_stop), "stop_bridge"));

    // The capture thread opens the source and reports ready or failed.
    auto [ready_tx, ready_rx] = runtime::make_oneshot<CaptureReady>();
    auto [failure_tx, failure_rx] = runtime::make_oneshot<Error>();
    // args.capture is moved away here, so the direction's start, which receives the same args
    // later, must not expect a capture in it.
    CaptureThreadArgs thread_args{
        std::move(args.capture), std::move(config),    std::move(frames_tx), p.capture_stop, role,
        std::move(ready_tx),     std::move(failure_tx)};
    auto thread = spawn_capture_thread(std::move(thread_args));
    if (!thread) co_return fail(fmt::format("capture thread start failed: {}", thread.error()));
    p.capture_threads.push_back(*thread);

    auto ready = co_await ready_rx.receive();
    if (!ready) co_return fail(std::string(kReadyChannelClosedText));
    if (ready->index() == 1) {
        // The source did not open: a capture failure, whatever its words, unless
        // it already says which one (a meeting application that quit).
        Error opened = std::move(std::get<1>(*ready));
        if (opened.kind().empty()) opened.set_kind(ErrorKind::CaptureFailed);
        co_return fail(std::move(opened));
    }
    const auto [rate, capture_channels] = std::get<0>(*ready);
    // The holder of the start token can raise it while the source is still opening. Without this
    // check a start cancelled in that time would still spawn the direction's tasks.
    if (p.capture_stop->load(std::memory_order_acquire)) co_return fail(kCaptureCancelledText);

    if (!args.start_direction) co_return fail(fmt::format("{} pipeline has no direction to start", name));
    LaunchedCapture capture{std::move(frames_rx), std::move(failure_rx), observation, rate, capture_channels};
    // The bridge already sits at index 0 of tasks, so the first task a direction appends has index
    // 1, which matters for keep_recognition_task. Tasks must not keep the reference to p, since p
    // is moved into the result below.
    auto started = args.start_direction(p, args, std::move(capture));
    if (!started) co_return fail(std::move(started.error()));
    co_return std::move(p);
}

// ---------------------------------------------------------------------------
// stopping

RealtimePipeline::RealtimePipeline(RealtimePipeline&& other) noexcept
    : role(other.role),
      stop_tx(std::move(other.stop_tx)),
      capture_stop(std::move(other.capture_stop)),
      processing_stop_tx(std::move(other.processing_stop_tx)),
      processing_gate(std::move(other.processing_gate)),
      reading_captions(std::move(other.reading_captions)),
      tasks(std::move(other.tasks)),
      capture_threads(std::move(other.capture_threads)),
      target_lang(std::move(other.target_lang)),
      context_pack_prompt(std::move(other.context_pack_prompt)),
      processing_tasks_started(other.processing_tasks_started),
      live_(std::exchange(other.live_, false)),
      recognition_task_(other.recognition_task_) {
    // Moving from an optional leaves it engaged with a moved-from value, so the resets are what
    // make these two read as absent in the source.
    other.processing_stop_tx.reset();
    other.processing_gate.reset();
}

RealtimePipeline& RealtimePipeline::operator=(RealtimePipeline&& other) noexcept {
    if (this == &other) return *this;
    // The pipeline being replaced is stopped before its members are overwritten; otherwise its
    // tasks and capture would lose their stop signals. The self-assignment check above keeps this
    // from stopping the very pipeline being assigned.
    release();
    role = other.role;
    stop_tx = std::move(other.stop_tx);
    capture_stop = std::move(other.capture_stop);
    processing_stop_tx = std::move(other.processing_stop_tx);
    other.processing_stop_tx.reset();
    processing_gate = std::move(other.processing_gate);
    other.processing_gate.reset();
    reading_captions = std::move(other.reading_captions);
    tasks = std::move(other.tasks);
    capture_threads = std::move(other.capture_threads);
    target_lang = std::move(other.target_lang);
    context_pack_prompt = std::move(other.context_pack_prompt);
    processing_tasks_started = other.processing_tasks_started;
    live_ = std::exchange(other.live_, false);
    recognition_task_ = other.recognition_task_;
    return *this;
}

RealtimePipeline::~RealtimePipeline() { release(); }

void RealtimePipeline::release() {
    // Also covers moved-from objects: their capture_stop is null, and stop_all would dereference
    // it.
    if (!live_) return;
    live_ = false;
    console::out("[realtime:{}] pipeline dropped", role_name(role));
    // The signals go out first so that the recognition task, which the loop spares, knows it has
    // to finish. If no recognition task was named, the empty optional differs from every index and
    // all tasks are aborted.
    stop_all();
    // The recognition task has been told to stop; it finishes its bounded
    // close on its own, so the service still gets the finalize and the close.
    for (std::size_t i = 0; i < tasks.size(); ++i)
        if (i != recognition_task_) tasks[i].abort();
    tasks.clear();
}

void RealtimePipeline::invalidate_gate(std::string_view when) {
    if (!processing_gate) return;
    // invalidate answers empty when the gate is already inactive, so a stop followed by a full
    // stop advances the epoch and prints this line once, not twice.
    if (auto epoch = processing_gate->invalidate())
        console::out("[realtime:{}] processing epoch invalidated on {}: {}", role_name(role), when, *epoch);
}

void RealtimePipeline::stop() {
    if (role == PipelineRole::Speak) {
        console::out("[realtime:Speak] stopping pipeline...");
        stop_tx.send(true);
        // Raised directly as well, so the capture thread need not wait until the bridge task gets
        // to run; the bridge stores the same value.
        capture_stop->store(true, std::memory_order_release);
        return;
    }
    console::out("[realtime:Listen] stopping processing session...");
    if (processing_stop_tx) processing_stop_tx->send(true);
    invalidate_gate("stop");
}

void RealtimePipeline::stop_all() {
    console::out("[realtime:{}] full stop...", role_name(role));
    if (processing_stop_tx) processing_stop_tx->send(true);
    invalidate_gate("full stop");
    stop_tx.send(true);
    capture_stop->store(true, std::memory_order_release);
}

void RealtimePipeline::update_target_lang(const std::string& lang) {
    if (!target_lang) return;
    // Tasks see the new language at their next read, which returns a copy; work that has already
    // read the value keeps the old one.
    target_lang->write(lang);
    console::out("[realtime:{}] target_lang updated to {}", role_name(role), lang);
}

void RealtimePipeline::update_context_pack_prompt(const std::optional<std::string>& prompt) {
    if (!context_pack_prompt) return;
    auto sanitized = text::realtime::sanitize_context_pack_prompt(prompt);
    // Counted before the move below takes the text away; the log gets only this length, 0 for an
    // absent prompt, and not the prompt itself.
    const std::size_t chars = sanitized ? text::char_count(*sanitized) : 0;
    context_pack_prompt->write(std::move(sanitized));
    console::out("[realtime:{}] context_pack_prompt updated (chars={})", role_name(role), chars);
}

}  // namespace parlanto::realtime
