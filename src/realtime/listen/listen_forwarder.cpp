/*
 * Takes captured frames one at a time, turns each into mono at the recognition rate and offers it
 * to the recognition queue when the voice gate lets it through. forward_task owns the loop, the
 * waiting and the stop checks, while ListenForwarder::process handles a single frame and keeps the
 * counters printed at the end. The forwarder has no lock, because just the task that built it uses
 * it. What it shares with other tasks is the processing gate and the atomic speech flag.
 */
#include "realtime/listen/listen_forwarder.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "support/console.h"
#include "support/json_strict.h"

namespace parlanto::realtime {

namespace asio = boost::asio;

namespace {

// "VAD silent but audio present" is printed for the first few such frames,
// then for every 100th, so a long quiet stretch does not flood the log.
constexpr std::uint64_t kSilentNoticeFirst = 3;
constexpr std::uint64_t kSilentNoticeEvery = 100;

// Absolute values are compared, so {-0.5, 0.2} gives 0.5; an empty span gives 0.
float peak_of(std::span<const float> v) {
    float p = 0.0f;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// the listen forwarder

ListenForwarder::ListenForwarder(ForwardSettings settings, std::uint32_t capture_rate, std::uint16_t capture_channels,
                                 std::uint32_t asr_rate, PipelineRole role, std::string session_id)
    : settings_(settings),
      capture_rate_(capture_rate),
      capture_channels_(capture_channels),
      asr_rate_(asr_rate),
      role_(role),
      session_id_(session_id),
      timing_(std::move(session_id)),
      gate_(settings.gate) {}

// With the gate active, a frame raises exactly one of sent, dropped, empty or vad_skipped; with it
// closed, just received_ goes up. Ten frames of which three came during a pause therefore leave
// those four adding up to 7.
ForwardStep ListenForwarder::process(const audio::CapturedFrame& frame, const ListenProcessingGate& gate,
                                     std::atomic<bool>& vad_speech, const AsrAudioSender& out) {
    timing_.record(frame);
    // Taken before the downmix and resampling, so the stamp does not include the time they need.
    const audio::Instant forwarded_at = audio::Instant::clock::now();
    ++received_;
    const auto captured = frame.samples.span();
    DownmixOutput mono = downmix_for_asr(captured, capture_channels_);

    if (settings_.debug && capture_channels_ >= 2 && (received_ < 4 || received_ % 100 == 0)) {
        console::out(
            "[realtime:{}] channel_stats frame#{}: L(rms={:.6f}, peak={:.6f}) R(rms={:.6f}, peak={:.6f}) corr={}, "
            "downmix={}, gain={:.3f}",
            role_name(role_), received_, mono.left_rms, mono.left_peak, mono.right_rms, mono.right_peak,
            mono.correlation ? fmt::format("{:.3f}", *mono.correlation) : std::string("n/a"), mono.decision.text(),
            mono.gain);
    }

    // Returning here leaves carry_, gate_ and vad_speech untouched, so a pause does not count as
    // silence for the voice gate.
    if (!gate.active()) return ForwardStep::Inactive;

    // carry_ links one call to the next, so frames have to be passed in capture order.
    std::vector<float> resampled = resample_to_mono_rate(mono.samples, capture_rate_, asr_rate_, carry_);
    ForwardStep step;
    if (resampled.empty()) {
        ++empty_;
        step = ForwardStep::Empty;
    } else {
        const float rms = rms_of(resampled);
        const VoiceGateStep voice = gate_.step(rms);
        if (voice.entered) vad_speech.store(true, std::memory_order_release);
        // The launch creates the speech flag as true, so the first skipped frame clears it even if
        // no speech was ever detected.
        if (!voice.open) {
            vad_speech.store(false, std::memory_order_release);
            ++vad_skipped_;
            // Measured on the raw capture rather than the mono mix, so sound that cancels out
            // between channels is still noticed. The limit of 0.001 is about -60 dB below full
            // scale.
            const float max_amp = peak_of(captured);
            if (max_amp > 0.001f) {
                ++silent_with_audio_;
                // The count is already raised, so lines appear at 1, 2, 3, 100, 200 and so on.
                if (silent_with_audio_ <= kSilentNoticeFirst || silent_with_audio_ % kSilentNoticeEvery == 0)
                    console::out(
                        "[realtime:{}] ⚠ VAD silent but audio present: max_amp={:.6f}, rms={:.6f}, "
                        "entry_threshold={:.6f}, exit_threshold={:.6f}, hangover={}, frame=#{}",
                        role_name(role_), max_amp, rms, settings_.gate.entry_threshold, settings_.gate.exit_threshold,
                        settings_.gate.hangover_frames, received_);
            }
            step = ForwardStep::VadSkipped;
        } else {
            // The frame that closes the gate is still sent; only the flag drops now.
            if (voice.closed) vad_speech.store(false, std::memory_order_release);
            // Read before the move below empties the vector.
            const std::size_t count = resampled.size();
            AsrAudioFrame asr = stamp_asr_frame(std::move(resampled), frame, session_id_, capture_rate_,
                                                capture_channels_, forwarded_at);
            // Only samples that entered the queue are added to the gate's total.
            if (try_send_asr_frame(out, std::move(asr)) == TrySendOutcome::Sent) {
                ++sent_;
                gate.add_forwarded(count);
                step = ForwardStep::Sent;
            } else {
                ++dropped_;
                step = ForwardStep::Dropped;
            }
        }
    }

    // Inactive frames returned earlier, so no line appears if frame 100 falls in a pause.
    if (settings_.debug && received_ % 100 == 0) {
        console::out(
            "[realtime:{}] forward_task frame#{}: input={}, max_amp={:.6f}, asr_sent={}, asr_drop={}, asr_empty={}, "
            "vad_skip={}, leftover={}, active={}, speech={}",
            role_name(role_), received_, captured.size(), peak_of(captured), sent_, dropped_, empty_, vad_skipped_,
            carry_.leftover(), gate.active(), gate_.in_speech());
    }
    return step;
}

// Carries the session id that timing_ was also built with, so the two closing records can be
// matched.
nlohmann::json ListenForwarder::asr_send_json() const {
    nlohmann::json j;
    j["session_id"] = session_id_;
    j["stage"] = "asr_send";
    j["sent_frames"] = sent_;
    j["dropped_frames"] = dropped_;
    j["empty_frames"] = empty_;
    j["vad_skipped_frames"] = vad_skipped_;
    return j;
}

void ListenForwarder::report() const { console::record("[capture-timing]", json::dump_compact(asr_send_json())); }

namespace {

// The value is not read: a change of any kind, or a closed sender, means stop.
bool stop_given(const runtime::WatchReceiver<bool>& stop) { return stop.has_changed() || stop.is_closed(); }

}  // namespace

runtime::Task<void> forward_task(ForwardSettings settings, audio::FrameReceiver frames, AsrAudioSender asr_tx,
                                 ListenProcessingGate gate, VadSpeech vad_speech, audio::CaptureObservation observation,
                                 runtime::WatchReceiver<bool> stop, std::uint32_t capture_rate,
                                 std::uint16_t capture_channels, std::uint32_t asr_rate, PipelineRole role) {
    const auto name = role_name(role);
    console::out("[realtime:{}] forward_task started, capture={}Hz/{}ch→ASR={}Hz/mono", name, capture_rate,
                 capture_channels, asr_rate);
    ListenForwarder forwarder(settings, capture_rate, capture_channels, asr_rate, role, observation.session_id());
    FrameWake wake(co_await asio::this_coro::executor, frames.wake_fd());
    for (;;) {
        // Checked before every frame, so a backlog cannot delay the stop; frames still queued are
        // then left unsent.
        if (stop_given(stop)) {
            console::out("[realtime:{}] forward_task stop signal", name);
            break;
        }
        if (auto frame = frames.try_recv()) {
            forwarder.process(*frame, gate, *vad_speech, asr_tx);
            continue;
        }
        // Reached only after try_recv found nothing, so frames queued before the close are still
        // forwarded.
        if (frames.closed_and_drained()) {
            console::out("[realtime:{}] forward_task: audio channel closed", name);
            break;
        }
        // A false result just loops back to the checks above, so waking without a frame does no
        // harm.
        if (co_await wake.next_or_stop(stop)) {
            console::out("[realtime:{}] forward_task stop signal", name);
            break;
        }
    }
    forwarder.timing().report();
    forwarder.report();
    console::out("[realtime:{}] forward_task stopped", name);
}

}  // namespace parlanto::realtime
