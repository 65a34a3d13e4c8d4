#pragma once
// One running direction: RealtimePipeline and everything that starts and
// ends it.
//
// launch wires the queues, the stop signals, the capture thread and the tasks
// of one direction. Both roles share the first half of the road: capture
// source → capture thread → captured-frame queue → forwarder → recognition
// audio → recognition results. The listen role continues with the listen
// translation stage, the speak role with the speak stage; both stages are
// started through the starters below, which their owners install at start-up.
//
//   LaunchArgs args{...};                                   // name it first (see runtime.h)
//   auto pipeline = co_await RealtimePipeline::launch(std::move(args));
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
#include "infra/asr/asr.h"
#include "infra/llm.h"
#include "infra/tts.h"
#include "platform/shell/app.h"
#include "realtime/core/capture_thread.h"
#include "realtime/listen/listen_forwarder.h"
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
void report_task_panic(platform::shell::App& app, std::string_view direction, std::string_view stage,
                       std::string_view task, std::exception_ptr ex);

// Runs `body`; a panic inside it ends only this task and is reported with
// report_task_panic. Aborts pass through.
runtime::Task<void> guard_task_panic(runtime::Task<void> body, platform::shell::App& app, std::string direction,
                                     std::string stage, std::string task);

// ---- the stages after recognition ----

// What launch hands to the listen translation stage once processing starts
// (the final-translation dispatcher and worker and the caption task).
struct ListenTranslationInputs {
    platform::shell::App* app = nullptr;
    PipelineRole role = PipelineRole::Listen;
    std::string source_lang;
    std::shared_ptr<infra::LLMProvider> llm;
    runtime::Receiver<infra::asr::AsrResult> results;
    runtime::Watch<bool> stop_tx;  // subscribe for the stop signal
    SharedTargetLang target_lang;
    SharedContextPack context_pack_prompt;
    ListenProcessingGate gate;
    VadSpeech vad_speech;
};

struct ListenTranslationStage {
    std::shared_ptr<SharedReadingCaptions> reading_captions;
    std::vector<runtime::TaskHandle> tasks;  // in spawn order: worker, caption task
};

using ListenTranslationStarter = std::function<ListenTranslationStage(ListenTranslationInputs)>;

// What launch hands to the speak stage after the capture is up: the
// forwarder, recognition, sentence and synthesis tasks, and the check that a
// synthesis client is present.
struct SpeakStageInputs {
    platform::shell::App* app = nullptr;
    std::shared_ptr<infra::asr::ASRProvider> asr;
    std::shared_ptr<infra::LLMProvider> llm;
    std::shared_ptr<infra::tts::TTSProvider> tts;  // may be null
    audio::FrameReceiver frames;
    std::optional<audio::CaptureObservation> observation;  // always set by launch
    runtime::Watch<bool> stop_tx;
    audio::StopFlag capture_stop;
    std::uint32_t capture_rate = 0;
    std::uint16_t capture_channels = 0;
    std::string source_lang;
    std::string target_lang;
    std::optional<std::string> voice_gender;
    std::optional<std::string> voice_speed;
    std::optional<std::string> context_pack_prompt;  // unsanitised
    std::vector<std::string> asr_keyterms;
    std::optional<bool> monitor_speaker;
};

struct SpeakStage {
    std::vector<runtime::TaskHandle> tasks;      // in spawn order
    std::optional<std::size_t> recognition_task;  // index into tasks: left to finish its close on drop
};

// Answers the stage or an error text (launch then fails with it after
// setting `capture_stop`).
using SpeakStageStarter = std::function<Result<SpeakStage>(SpeakStageInputs)>;

void set_listen_translation_starter(ListenTranslationStarter starter);
void set_speak_stage_starter(SpeakStageStarter starter);

// ---- the pipeline ----

struct LaunchArgs {
    std::shared_ptr<infra::asr::ASRProvider> asr;
    std::shared_ptr<infra::LLMProvider> llm;
    std::shared_ptr<infra::tts::TTSProvider> tts;  // speak (required)
    std::unique_ptr<audio::AudioCapture> capture;
    std::optional<std::string> capture_device;
    platform::shell::App* app = nullptr;
    std::string source_lang;
    std::string target_lang;
    std::optional<std::string> voice_gender;  // speak; absent: "female"
    std::optional<std::string> voice_speed;   // speak; absent: "normal"
    std::optional<std::string> context_pack_prompt;
    std::vector<std::string> asr_keyterms;
    audio::StopFlag start_token;  // listen: the flag from ListenStarts::begin
    PipelineRole role = PipelineRole::Listen;
    bool start_processing = true;            // listen
    std::optional<bool> monitor_speaker;     // speak; absent: on
};

inline constexpr std::string_view kCaptureCancelledText = "AUDIO_CAPTURE_ERROR: cancelled: 捕获启动已取消";
inline constexpr std::string_view kReadyChannelClosedText = "capture ready channel closed";

class RealtimePipeline {
public:
    // Launches one direction. Never blocks the runtime: the capture source
    // opens on the capture thread while this awaits its ready report.
    static runtime::Task<Result<RealtimePipeline>> launch(LaunchArgs args);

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
