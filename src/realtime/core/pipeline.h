#pragma once
// One running direction: RealtimePipeline and everything that starts and
// ends it.
//
// launch wires what both directions share: the captured-frame queue, the stop
// signal and its bridge to the capture thread, and the capture thread with its
// ready report. Once the capture is up it hands over to the direction's own
// start (LaunchArgs::start_direction), which spawns the forwarder, recognition
// and the stages after it; each direction's launch function
// (launch_listen_pipeline, launch_speak_pipeline) composes those.
//
// Stopping: stop() (role-dependent), stop_all() (every task and the capture)
// and the destructor (full stop, then every task is aborted except the
// recognition task, which finishes its bounded close on its own). The capture
// thread is never joined; it ends within one polling interval of
// `capture_stop` being set.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture.h"
#include "commands/person_texts.h"
#include "infra/asr/asr.h"
#include "infra/llm.h"
#include "infra/tts.h"
#include "realtime/core/capture_thread.h"
#include "realtime/core/events.h"
#include "realtime/core/frame_forwarding.h"
#include "realtime/core/outlets.h"
#include "realtime/core/pipeline_settings.h"
#include "realtime/core/pipeline_role.h"
#include "realtime/core/processing_gate.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "support/result.h"
#include "text/reading_captions.h"

namespace parlanto::realtime {

// A value behind a reader-writer lock, shared between a pipeline and its tasks.
template <class T>
class SharedValue {
public:
    explicit SharedValue(T value) : value_(std::move(value)) {}
    T read() const {
        std::shared_lock lock(mu_);
        return value_;
    }
    void write(T value) {
        std::unique_lock lock(mu_);
        value_ = std::move(value);
    }

private:
    mutable std::shared_mutex mu_;
    T value_;
};

using SharedTargetLang = std::shared_ptr<SharedValue<std::string>>;
using SharedContextPack = std::shared_ptr<SharedValue<std::optional<std::string>>>;

// The listen caption state, shared by the caption task, the final-translation
// dispatcher and the listen stop command.
struct SharedReadingCaptions {
    std::mutex mu;
    text::ReadingCaptions captions;
};

// ---- panics of pipeline tasks ----

// The text of a caught panic: what() of an exception, a thrown string or C
// string; "unknown panic" otherwise.
std::string panic_message(std::exception_ptr ex);

// True for the unwinding of an aborted task (not a panic).
bool is_task_abort(std::exception_ptr ex);

// Prints "[realtime] {task}({direction}) panicked: {message}" on standard
// error and emits "realtime-error" with the summary of the message.
void report_task_panic(const EventSink& events, std::string_view direction, std::string_view stage,
                       std::string_view task, std::exception_ptr ex);

// Runs `body`; a panic inside it ends only this task and is reported with
// report_task_panic. Aborts pass through.
runtime::Task<void> guard_task_panic(runtime::Task<void> body, EventSink events, std::string direction,
                                     std::string stage, std::string task);

// ---- the pipeline ----

struct LaunchArgs;
class RealtimePipeline;
struct SpeechExperiment;  // speak/speech_experiment.h

// What the shared part of a launch hands to the direction once the capture
// reported ready.
struct LaunchedCapture {
    audio::FrameReceiver frames;
    runtime::OneShotReceiver<Error> failure;  // the capture thread's failure report
    audio::CaptureObservation observation;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

// Spawns a direction's tasks into the pipeline; an error text fails the
// launch (after `capture_stop` is set).
using DirectionStart = std::function<Status(RealtimePipeline&, LaunchArgs&, LaunchedCapture)>;

struct LaunchArgs {
    std::shared_ptr<infra::asr::ASRProvider> asr;
    std::shared_ptr<infra::LLMProvider> llm;
    std::shared_ptr<infra::tts::TTSProvider> tts;  // speak (required)
    std::unique_ptr<audio::AudioCapture> capture;
    std::optional<std::string> capture_device;
    // Where the pipeline's events, transcript appends and failure reports go.
    PipelineOutlets outlets;
    std::string source_lang;
    std::string target_lang;
    std::optional<std::string> voice_gender;  // speak; absent: "female"
    std::optional<std::string> voice_speed;   // speak; absent: "normal"
    std::optional<std::string> context_pack_prompt;
    std::vector<std::string> asr_keyterms;
    audio::StopFlag start_token;  // listen: the flag from ListenStarts::begin
    PipelineRole role = PipelineRole::Listen;
    bool start_processing = true;                           // listen
    std::optional<bool> monitor_speaker;                    // speak; absent: on
    std::shared_ptr<SpeechExperiment> speech_experiment{};  // speak; may be null
    PipelineSettings settings;
    DirectionStart start_direction;
};

inline const Error kCaptureCancelledText =
    commands::capture_error(ErrorKind::Cancelled, commands::person_error("CAPTURE_START_CANCELLED"));
inline constexpr std::string_view kReadyChannelClosedText = "capture ready channel closed";

class RealtimePipeline {
public:
    // Launches one direction (see launch_listen_pipeline and
    // launch_speak_pipeline). Never blocks the runtime: the capture source
    // opens on the capture thread while this awaits its ready report.
    static runtime::Task<Result<RealtimePipeline>> launch(LaunchArgs args);

    // The task at `index` is the recognition task: dropping the pipeline
    // leaves it to finish its bounded close.
    void keep_recognition_task(std::size_t index) { recognition_task_ = index; }

    RealtimePipeline(RealtimePipeline&& other) noexcept;
    RealtimePipeline& operator=(RealtimePipeline&& other) noexcept;
    RealtimePipeline(const RealtimePipeline&) = delete;
    RealtimePipeline& operator=(const RealtimePipeline&) = delete;
    // Full stop, then every task except the recognition task is aborted.
    ~RealtimePipeline();

    // Speak: stop signal and capture. Listen: ends the processing session
    // only; capture and forwarding keep running.
    void stop();
    // Every task and the capture.
    void stop_all();

    // Listen pipelines with processing; no effect otherwise.
    void update_target_lang(const std::string& lang);
    void update_context_pack_prompt(const std::optional<std::string>& prompt);

    PipelineRole role = PipelineRole::Listen;
    runtime::Watch<bool> stop_tx{false};
    audio::StopFlag capture_stop;
    std::optional<runtime::Watch<bool>> processing_stop_tx;
    std::optional<ListenProcessingGate> processing_gate;
    std::shared_ptr<SharedReadingCaptions> reading_captions;
    std::vector<runtime::TaskHandle> tasks;
    std::vector<CaptureThreadHandle> capture_threads;
    SharedTargetLang target_lang;
    SharedContextPack context_pack_prompt;
    bool processing_tasks_started = false;

private:
    RealtimePipeline() = default;
    void invalidate_gate(std::string_view when);
    void release();

    bool live_ = false;
    // Index into tasks of the recognition task.
    std::optional<std::size_t> recognition_task_;
};

}  // namespace parlanto::realtime
