#pragma once
// The speak pipeline's last stage: each queued sentence is synthesised as a
// stream of PCM blocks and played through a `SentencePlayback` into the
// speak output. Two halves run side by side in one task: the producer
// synthesises the next sentence into a queue of its own (8 blocks) while the
// consumer plays the current one; a hand-over queue of one entry joins them.
// The first failing sentence is reported ("realtime-error", then
// "realtime-speak-interrupted") and ends the task; a stop abandons both
// halves where they stand and stops the sentence that is playing.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/stream_playback.h"
#include "diagnostics/latency.h"
#include "infra/tts.h"
#include "realtime/core/outlets.h"
#include "realtime/speak/speak_batch.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "support/result.h"

namespace parlanto::realtime {

using audio::SentencePlayback;

// Builds the playback of one sentence from its trace and first block (read
// for its format only).
using SentencePlaybackFactory = std::function<Result<std::unique_ptr<SentencePlayback>>(
    const diagnostics::latency::LatencyTrace& trace, const infra::tts::TtsPcm& first)>;

inline constexpr std::size_t kSentencePcmCapacity = 8;
inline constexpr std::size_t kTtsHandOverCapacity = 1;

// The synthesis task as the launch spawns it: `StreamPlayback` into the
// speak output.
runtime::Task<void> tts_task(PipelineOutlets outlets, std::shared_ptr<infra::tts::TTSProvider> provider,
                             SpeakTextReceiver speak_queue, runtime::WatchReceiver<bool> stop, std::string target_lang,
                             std::string voice_gender, std::string voice_speed, bool monitor);

// The same over any playback.
runtime::Task<void> tts_task_with_output(PipelineOutlets outlets, std::shared_ptr<infra::tts::TTSProvider> provider,
                                         SpeakTextReceiver speak_queue, runtime::WatchReceiver<bool> stop,
                                         std::string target_lang, std::string voice_gender, std::string voice_speed,
                                         SentencePlaybackFactory factory);

// Runs both halves until the consumer ends or the stop signal changes (or
// its sender goes away); the producer ending lets the consumer play out.
runtime::Task<void> drive_speak_tts(runtime::WatchReceiver<bool>& stop, runtime::Task<void> producer,
                                    runtime::Task<void> consumer);

// Plays one sentence from its PCM queue: playback starts once 100 ms are
// buffered (or at the end of a shorter sentence). Success, or the error
// that ended the sentence.
runtime::Task<Status> play_tts_sentence_with_output(diagnostics::latency::LatencyTrace trace,
                                                    runtime::Receiver<infra::tts::PcmItem> pcm,
                                                    const SentencePlaybackFactory& factory);

// The "realtime-error" of a sentence that ended with `error`: read from its
// text as the stream tells it, with the error's own keys beside.
SpeakStreamErrorEvent speak_stream_error(const Error& error);
nlohmann::ordered_json speak_interrupted_payload(std::string_view stage, std::string_view message);

}  // namespace parlanto::realtime
