/*
 * Speaks translated sentences in order while synthesis and playback overlap. The producer takes a
 * queued text, hands the receiving end of a new PCM channel to the consumer and only then fills
 * that channel, so playback can begin before synthesis ends. The consumer plays one channel at a
 * time and stops at its first failure, which it reports. Synthesis errors travel through the same
 * channel as the second alternative of PcmItem and so surface in the consumer too. A stop or the
 * end of the consumer ends the task; the end of the producer does not.
 */
#include "realtime/speak/tts_task.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "audio/voices.h"
#include "realtime/speak/speak_segment.h"
#include "runtime/oneshot.h"

namespace parlanto::realtime {

namespace latency = diagnostics::latency;
using infra::tts::PcmItem;
using infra::tts::TtsPcm;
using latency::LatencyTrace;

namespace {

// The trailing space belongs to the prefix, so a message without it is not recognised as a
// language-model error.
constexpr std::string_view kLlmPrefix = "SPEECH_LLM_ERROR: ";
constexpr std::string_view kRuleViolation = "TRANSLATION_RULE_VIOLATION:";

// One sentence on its way to playback. The order of these entries is the playing order, and the
// channel's capacity limits how many sentences are prepared ahead.
struct HandOver {
    LatencyTrace trace;
    runtime::Receiver<PcmItem> pcm;
};
using HandOverSender = runtime::Sender<HandOver>;
using HandOverReceiver = runtime::Receiver<HandOver>;

struct ProducerSettings {
    std::shared_ptr<infra::tts::TTSProvider> provider;
    std::string target_lang;
    std::string voice_gender;
    std::string voice_speed;
};

// Accepts only upper-case ASCII letters, digits and underscores: RATE_LIMITED passes, while "Rate
// limited" fails and stays part of the message.
bool is_server_code(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Emits the translated text of a speech-experiment item once it arrives.
runtime::Task<void> show_streamed_translation(const PipelineOutlets& outlets, runtime::OneShotReceiver<std::string> rx,
                                              const infra::LlmTranslationRequest& request) {
    auto text = co_await rx.receive();
    // Without a translated text there is nothing to show, and the audio half alone decides whether
    // the sentence failed.
    if (!text) co_return;
    emit_speak_segment(outlets, request.input_text, *text, "live", request.source_language, request.target_language);
}

// Fills the PCM channel in one of two ways: plain synthesis of text that is already translated, or
// one provider call that translates and speaks together. The returned status is that of the
// provider call.
runtime::Task<Status> synthesize_sentence(const PipelineOutlets& outlets, const ProducerSettings& s,
                                          const infra::tts::TtsRequest& request,
                                          const std::optional<SpeechTranslationItem>& experiment,
                                          const infra::tts::PcmSender& pcm, const LatencyTrace& trace) {
    if (!experiment) {
        trace.mark("speech_baseline");
        co_return co_await latency::scope(std::vector<LatencyTrace>(1, trace), [&](latency::TaskTraces traces) {
            return latency::measure(traces, std::string("tts"), s.provider->synthesize_stream(request, pcm, traces));
        });
    }
    // The translation arrives while audio is still streaming, so it gets its own one-value channel
    // and is shown without waiting for the end of the audio.
    auto [subtitle_tx, subtitle_rx] = runtime::make_oneshot<std::string>();
    using namespace boost::asio::experimental::awaitable_operators;
    auto stream = latency::scope(std::vector<LatencyTrace>(1, trace), [&](latency::TaskTraces traces) {
        return s.provider->translate_stream(experiment->request, request, experiment->timeout_ms,
                                            std::optional<infra::tts::SubtitleSender>(std::move(subtitle_tx)), pcm,
                                            traces);
    });
    auto shown = show_streamed_translation(outlets, std::move(subtitle_rx), experiment->request);
    // Both halves must end before the sentence counts as done. Only the stream yields a value, so
    // `both` is its status.
    auto both = co_await (std::move(stream) && std::move(shown));
    co_return std::move(both);
}

// Handles one sentence after another until the text queue ends or the consumer no longer takes
// entries. A failed synthesis does not end this loop; the consumer decides what follows.
runtime::Task<void> producer_loop(const PipelineOutlets& outlets, const ProducerSettings& s, SpeakTextReceiver& queue,
                                  const HandOverSender& hand_over) {
    for (;;) {
        auto item = co_await queue.receive();
        if (!item) co_return;
        const LatencyTrace trace = item->trace;
        trace.mark("tts_dequeued");
        infra::tts::TtsRequest request;
        request.text = std::move(item->text);
        request.target_lang = s.target_lang;
        request.speed = s.voice_speed;
        request.language = s.target_lang;
        // Voice and gender are looked up for each sentence, so a changed selection applies from
        // the next one taken off the queue. The configured gender is used only when no current one
        // is set.
        request.voice_id = audio::voices::selected(s.target_lang);
        request.gender = audio::voices::current_gender().value_or(s.voice_gender);
        // The sender lives for this round only. Its destruction ends the stream, which
        // play_tts_sentence_with_output takes as the end of the sentence.
        auto [pcm_tx, pcm_rx] = runtime::make_channel<PcmItem>(kSentencePcmCapacity);
        trace.mark("playback_stream_queued");
        HandOver entry{trace, std::move(pcm_rx)};
        // Handing over comes before synthesis: the PCM channel is bounded, so with no consumer
        // reading it a long sentence would fill it and synthesis would stall.
        if (co_await hand_over.send(std::move(entry)) == runtime::SendResult::Closed) co_return;
        Status done = co_await synthesize_sentence(outlets, s, request, item->translation_request, pcm_tx, trace);
        if (!done) {
            // The error goes in behind the audio already sent, so the blocks before it are read
            // first. The send result is ignored because the consumer may already have gone.
            PcmItem failure(std::in_place_index<1>, std::move(done.error()));
            (void)co_await pcm_tx.send(std::move(failure));
        }
    }
}

// The producer half; its hand-over sender goes as soon as it ends, so the
// consumer sees the end of the sentences.
runtime::Task<void> producer(const PipelineOutlets& outlets, ProducerSettings s, SpeakTextReceiver& queue,
                             HandOverSender hand_over) {
    // Held in an optional so that it can be destroyed at a chosen point; a coroutine parameter
    // would otherwise live as long as the frame.
    std::optional<HandOverSender> tx(std::move(hand_over));
    co_await producer_loop(outlets, s, queue, *tx);
    tx.reset();
}

// Emits two events with the same stage. The interruption carries the full error text, while the
// message of the error event may have lost its language-model prefix.
void report_sentence_failure(const PipelineOutlets& outlets, const LatencyTrace& trace, const Error& failure) {
    trace.mark("playback_error");
    const auto error = speak_stream_error(failure);
    outlets.emit(error);
    outlets.emit_payload("realtime-speak-interrupted", speak_interrupted_payload(error.stage, failure.text()));
}

runtime::Task<void> consumer(const PipelineOutlets& outlets, HandOverReceiver hand_over,
                             SentencePlaybackFactory factory) {
    for (;;) {
        auto entry = co_await hand_over.receive();
        if (!entry) co_return;
        entry->trace.mark("playback_stream_dequeued");
        // Returns only when the sentence has finished or failed, so two sentences do not overlap.
        auto played = co_await play_tts_sentence_with_output(entry->trace, std::move(entry->pcm), factory);
        if (played) continue;
        report_sentence_failure(outlets, entry->trace, played.error());
        // Leaving here completes drive_speak_tts, which cancels the producer; sentences already
        // handed over are not played.
        co_return;
    }
}

// Any change of the signal ends the wait; the new value is not looked at.
runtime::Task<void> until_stop(runtime::WatchReceiver<bool>& stop) { (void)co_await stop.changed(); }

// Without the park, a finished producer would win the race in drive_speak_tts and cut off
// sentences still being played.
runtime::Task<void> then_park(runtime::Task<void> half) {
    co_await std::move(half);
    // Parked until the consumer has played what was handed over (or a stop).
    co_await runtime::sleep(std::chrono::hours(24 * 365));
}

}  // namespace

// Sorts an error by the text at its start. Audio device heads are tried first and return at once;
// then the language-model prefix is removed; a rule violation is checked last and overrides what
// was set before. Anything else stays a "tts" error with its full message.
SpeakStreamErrorEvent speak_stream_error(const Error& error) {
    const std::string_view m = error.text();
    if (auto colon = m.find(':'); colon != std::string_view::npos) {
        const auto head = m.substr(0, colon);
        // Stays null for other heads, which then go on to the speech checks. "AUDIO_DEVICE_ERROR:
        // busy" gives AUDIO_ROUTE_UNAVAILABLE and keeps the whole text as its message.
        const char* code = nullptr;
        if (head == "AUDIO_DEVICE_ERROR" || head == "AUDIO_DEVICE_NOT_FOUND") code = "AUDIO_ROUTE_UNAVAILABLE";
        if (head == "AUDIO_PLATFORM_UNSUPPORTED") code = "AUDIO_PLATFORM_UNSUPPORTED";
        if (code)
            return {.stage = "playback",
                    .service = "audio",
                    .code = code,
                    .message = std::string(m),
                    .retryable = false,
                    .error = error};
    }
    const bool stripped = m.starts_with(kLlmPrefix);
    const std::string_view rest = stripped ? m.substr(kLlmPrefix.size()) : m;
    SpeakStreamErrorEvent out{.stage = "tts", .message = std::string(rest), .error = error};
    if (stripped) {
        out.stage = "llm";
        // From "SPEECH_LLM_ERROR: RATE_LIMITED: slow down" the rest is "RATE_LIMITED: slow down"
        // and the server code RATE_LIMITED. Without the prefix no server code is read, so the same
        // rest alone stays a "tts" error.
        if (auto colon = rest.find(':');
            colon != std::string_view::npos && colon >= 1 && is_server_code(rest.substr(0, colon)))
            out.server_code = std::string(rest.substr(0, colon));
    }
    // Applies with or without the prefix. With it, the marker itself looks like a server code and
    // was stored just above, so server_code has to be overwritten here.
    if (rest.starts_with(kRuleViolation)) {
        out.stage = "llm";
        out.code = "LLM_BAD_RESPONSE";
        out.server_code = "LLM_BAD_RESPONSE";
        out.retryable = false;
    }
    return out;
}

nlohmann::ordered_json speak_interrupted_payload(std::string_view stage, std::string_view message) {
    return to_payload(SpeakInterruptedEvent{std::string(stage), std::string(message)});
}

// Gathers blocks until 100 ms of audio is there, then creates the playback and passes later blocks
// straight on. A stream that ends earlier is played from what was gathered, and one without any
// block is an error.
runtime::Task<Status> play_tts_sentence_with_output(LatencyTrace trace, runtime::Receiver<PcmItem> pcm,
                                                    const SentencePlaybackFactory& factory) {
    std::unique_ptr<SentencePlayback> playback;
    std::optional<TtsPcm> pending;
    std::uint64_t received = 0;
    std::uint64_t index = 0;

    // Creates the playback from the pending block and appends that block.
    auto start = [&]() -> runtime::Task<Status> {
        // Moved out and cleared before anything is awaited, so an empty `pending` means that
        // nothing is left for the short-buffer path at the end.
        TtsPcm first = std::move(*pending);
        pending.reset();
        auto made = factory(trace, first);
        if (!made) co_return err(std::move(made.error()));
        auto appended = co_await (*made)->append(std::move(first));
        if (!appended) co_return appended;
        // Stored only after the first block was accepted; on failure the new playback is destroyed
        // with `made`.
        playback = std::move(*made);
        co_return Status{};
    };

    for (;;) {
        auto item = co_await pcm.receive();
        if (!item) break;
        // An error ends the sentence at once: a running playback is released without finish(), and
        // gathered audio that has not started is dropped.
        if (item->index() == 1) co_return err(std::move(std::get<1>(*item)));
        TtsPcm block = std::move(std::get<0>(*item));
        // Taken before the block is moved away; together with `received` it gives the sample range
        // of this block.
        const std::uint64_t n = block.samples.size();
        // The last argument below is the number of free slots in the channel, held at zero so that
        // the unsigned subtraction cannot wrap.
        const std::size_t queued = pcm.size();
        trace.tts_delivery("consumer_received", index, received, received + n,
                           queued < kSentencePcmCapacity ? kSentencePcmCapacity - queued : 0);
        received += n;
        ++index;
        trace.pcm("playback_pcm_received", n, block.sample_rate, block.channels);
        if (playback) {
            auto appended = co_await playback->append(std::move(block));
            if (!appended) co_return appended;
            continue;
        }
        if (!pending) {
            pending = std::move(block);
        } else {
            // Gathered blocks become one buffer with a single format, so a change of rate or
            // channels cannot be joined. Once playback runs, blocks go to append() without this
            // check.
            if (block.sample_rate != pending->sample_rate || block.channels != pending->channels)
                co_return err("TTS PCM format changed");
            pending->samples.insert(pending->samples.end(), block.samples.begin(), block.samples.end());
        }
        // A tenth of a second, counted over all channels: 24000 Hz mono needs 2400 samples and
        // 48000 Hz stereo 9600. With mono blocks of 1000 at 24000 Hz, playback starts at the third
        // block with 3000 samples.
        const std::uint64_t threshold = static_cast<std::uint64_t>(pending->channels) * pending->sample_rate / 10;
        if (pending->samples.size() < threshold) continue;
        trace.mark("playback_buffer_ready");
        auto started = co_await start();
        if (!started) co_return started;
    }
    // Still set only if the stream ended below the threshold, as with a very short sentence.
    if (pending) {
        trace.mark("playback_short_buffer_ready");
        auto started = co_await start();
        if (!started) co_return started;
    }
    trace.mark("playback_pcm_input_closed");
    // Counts as a failure like any other, so the consumer reports it and stops.
    if (!playback) co_return err("TTS returned empty PCM stream");
    // The playback is released only after finish() has returned.
    auto finished = co_await playback->finish();
    if (!finished) co_return finished;
    playback.reset();
    co_return Status{};
}

// The first of the three to end cancels the others: a stop, the consumer running out of sentences
// or failing, or in practice last the parked producer. `stop` is used by reference and must
// outlive the call.
runtime::Task<void> drive_speak_tts(runtime::WatchReceiver<bool>& stop, runtime::Task<void> producer_half,
                                    runtime::Task<void> consumer_half) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (until_stop(stop) || std::move(consumer_half) || then_park(std::move(producer_half)));
}

runtime::Task<void> tts_task_with_output(PipelineOutlets outlets, std::shared_ptr<infra::tts::TTSProvider> provider,
                                         SpeakTextReceiver speak_queue, runtime::WatchReceiver<bool> stop,
                                         std::string target_lang, std::string voice_gender, std::string voice_speed,
                                         SentencePlaybackFactory factory) {
    auto [hand_tx, hand_rx] = runtime::make_channel<HandOver>(kTtsHandOverCapacity);
    // A stop that is already set ends the task before a sentence is taken from the queue.
    if (stop.borrow()) co_return;
    ProducerSettings settings{std::move(provider), std::move(target_lang), std::move(voice_gender),
                              std::move(voice_speed)};
    // Both halves keep references to the outlets, and the producer one to the queue; these are
    // parameters of this coroutine and live until the wait below is over.
    auto produce = producer(outlets, std::move(settings), speak_queue, std::move(hand_tx));
    auto consume = consumer(outlets, std::move(hand_rx), std::move(factory));
    co_await drive_speak_tts(stop, std::move(produce), std::move(consume));
}

runtime::Task<void> tts_task(PipelineOutlets outlets, std::shared_ptr<infra::tts::TTSProvider> provider,
                             SpeakTextReceiver speak_queue, runtime::WatchReceiver<bool> stop, std::string target_lang,
                             std::string voice_gender, std::string voice_speed, bool monitor) {
    // The playback function is copied into the factory here, before `outlets` is moved into the
    // call below.
    SentencePlaybackFactory factory = [playback = outlets.stream_playback, monitor](
                                          const LatencyTrace& trace,
                                          const TtsPcm& first) -> Result<std::unique_ptr<SentencePlayback>> {
        // Found out only when the first sentence has audio ready; the error then takes the
        // consumer's usual failure path.
        if (!playback) return err(std::string("no streamed playback"));
        return playback(first, monitor, trace);
    };
    co_await tts_task_with_output(std::move(outlets), std::move(provider), std::move(speak_queue), std::move(stop),
                                  std::move(target_lang), std::move(voice_gender), std::move(voice_speed),
                                  std::move(factory));
}

}  // namespace parlanto::realtime
