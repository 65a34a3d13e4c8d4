#pragma once
// The speak sentence task: recognition results of the user's speech become
// sentences to translate. Interims are shown as they grow; finals are cut
// into sentences; an unfinished sentence at an end-of-speech mark waits in
// the boundary wait while the user still makes sound, and is flushed once
// the microphone has been quiet (1 s of silence) or the wait has lasted (2 s
// with 2 s of audio seen). Every group of finished sentences goes to the
// batch translation (speak_batch.h).
//
// The collection functions and the boundary-wait decision are pure functions
// of the accumulator, the result, the voice activity and the time, so they
// can be driven by tables.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/latency.h"
#include "infra/asr/asr.h"
#include "infra/llm.h"
#include "realtime/core/outlets.h"
#include "realtime/speak/speak_batch.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "text/accumulator.h"

namespace parlanto::realtime {

using SpeakInstant = std::chrono::steady_clock::time_point;

// Recent voice activity of the speak microphone, counted in samples of the
// 16 kHz recognition audio. Written by the speak forwarder, read by the
// sentence task.
struct SpeakAudioActivityState {
    std::uint64_t silent_samples = 0;
    std::uint64_t observed_samples = 0;
    std::optional<SpeakInstant> last_frame_at;
    std::optional<SpeakInstant> last_voice_at;
};

struct SpeakAudioActivity {
    std::mutex mu;
    SpeakAudioActivityState state;
};
using SharedSpeakAudioActivity = std::shared_ptr<SpeakAudioActivity>;

// `at` lies at most 250 ms before `now` (an instant after `now` counts as
// fresh).
bool speak_instant_fresh(const std::optional<SpeakInstant>& at, SpeakInstant now);

// The sentence state of the task.
struct SpeakAccumulator {
    text::CrossUtteranceAccumulator accumulator;
    std::optional<double> last_final_end_secs;
    std::optional<double> committed_end_secs;
    std::optional<SpeakInstant> pending_since;
    std::optional<diagnostics::latency::LatencyTrace> pending_trace;

    // Empties the text and clears the two end times and the wait (the
    // pending trace stays).
    void reset();
    // Text after the emitted position (an unfinished sentence).
    bool has_pending_text() const;
    std::string pending_text() const;
};

// The end of a result in seconds of recognition audio: its last word's end,
// else audio start plus duration; unknown otherwise.
std::optional<double> speak_result_end_secs(const infra::asr::AsrResult& r);

std::vector<std::string> collect_speak_policy_sentences(bool policy, SpeakAccumulator& acc,
                                                        const infra::asr::AsrResult& result,
                                                        const SpeakAudioActivityState& activity, bool interim_active,
                                                        SpeakInstant now);
std::vector<std::string> collect_speak_final_sentences(SpeakAccumulator& acc, const infra::asr::AsrResult& result);
std::vector<std::string> drain_speak_accumulator(SpeakAccumulator& acc);
// Drains the accumulator and sends what it held through the batch path
// (reason "confirmed_silence", "boundary_hold_timeout" or "close").
runtime::Task<void> flush_to_tts(std::string_view reason, SpeakAccumulator& acc, const SpeakBatchContext& ctx);
bool should_flush_speak_boundary_wait(const SpeakAccumulator& acc, const SpeakAudioActivityState& activity,
                                      bool interim_active, SpeakInstant now);

// The tick of the boundary wait and the clock the task reads. Tests shorten
// the tick and drive the clock.
struct SpeakSentenceTiming {
    std::chrono::steady_clock::duration tick = std::chrono::milliseconds(100);
    std::function<SpeakInstant()> now;  // empty: the steady clock
};

struct SpeakSentenceInputs {
    PipelineOutlets outlets;
    std::shared_ptr<infra::LLMProvider> llm;
    runtime::Receiver<infra::asr::AsrResult> results;
    SpeakTextSender speak_tx;
    SharedSpeakAudioActivity activity;
    runtime::WatchReceiver<bool> stop;
    std::string source_lang;
    std::string target_lang;
    std::optional<std::string> context_pack;
    SpeakSentenceTiming timing;
    std::shared_ptr<SpeechExperiment> speech_experiment{};
};

// Runs until the stop signal (no flush), the sentence queue's receiver going
// away (no flush) or the result queue closing (flush, reason "close").
runtime::Task<void> translate_task_speak(SpeakSentenceInputs inputs);

}  // namespace parlanto::realtime
