/*
 * Plays whole WAVs along two paths. The dual path decodes the WAV, registers the playback in the
 * manager and hands the samples to the speak output. The device path resamples them for a physical
 * output and plays them from its own thread, with render_playback filling the stream's buffers.
 * Both paths end the previous playback before they register a new one, and the device path shares
 * its stop and pause flags with the manager. The coroutines at the end move their arguments into
 * jobs for the blocking pool.
 */
#include "audio/device_playback.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

#include "audio/audio_cache.h"
#include "audio/host.h"
#include "audio/playback_context.h"
#include "audio/resample.h"
#include "commands/person_texts.h"
#include "platform/shell/app.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/wav.h"

namespace parlanto::audio {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLocalTestMode = "local-test";
constexpr std::string_view kVirtualMicMode = "process-tap-aggregate";

// Flags are shared by pointer, because the manager, the playback thread and the render callback
// hold them for different lengths of time.
Flag new_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

// Rate or channel count 0 would make every later size meaningless.
Status check_wav_format(const support::DecodedWav& wav) {
    if (wav.sample_rate == 0 || wav.channels == 0)
        return err(commands::person_error("WAV_LAYOUT_UNSUPPORTED", wav.sample_rate, wav.channels));
    return {};
}

// Ends the current playback in the manager and at the speak output, before a
// new one starts; a refusal of the speak output is logged and ignored.
void stop_previous(const PlaybackContext& p, std::uint64_t next_id) {
    // The manager names the playback it ended, if there was one; with nothing to end, the speak
    // output is not called.
    if (auto ended = p.manager->stop()) {
        if (auto r = p.output().stop(*ended); !r)
            console::error("[audio:process-tap] failed to stop previous playback={} before playback={}: {}", *ended,
                           next_id, r.error());
    }
}

// The one-slot start report of a playback thread.
struct StartChannel {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> report;
    bool sender_gone = false;

    // The first report wins and later ones are dropped, so the waiter sees one outcome.
    void send(Status s) {
        std::lock_guard lock(mu);
        if (!report) report = std::move(s);
        cv.notify_all();
    }
    // Tells the waiter that no report will follow. Without it, a thread that ended by an exception
    // before reporting would keep the waiter for the full 5 s.
    void close() {
        std::lock_guard lock(mu);
        sender_gone = true;
        cv.notify_all();
    }
};

// Tries the candidates in order and plays on the first whose output starts. Only a failed start
// moves on to the next candidate; once one has started, the function plays there and returns. The
// source samples stay unchanged throughout, since each attempt resamples them for its own device.
void playback_thread(AudioHost& host, std::shared_ptr<StartChannel> start, std::vector<OutputCandidate> candidates,
                     std::uint32_t source_rate, std::uint16_t source_channels, std::vector<float> samples,
                     std::uint64_t id, Flag output_stop, Flag pause) {
    std::vector<std::string> failures;
    for (const auto& c : candidates) {
        const std::uint32_t rate = output_rate_for(c.device);
        const std::uint16_t channels = output_channels_for(c.device);
        // Each attempt gets a new buffer, as rate and channel count can differ per device and the
        // position must begin at 0.
        auto buffer = std::make_shared<PlaybackBuffer>();
        buffer->samples = resample(samples, source_rate, rate, source_channels, channels);
        // The callback owns a share of the buffer and of both flags, so they stay valid for as
        // long as the host keeps the callback.
        RenderCallback render = [buffer, output_stop, pause, channels](std::uint32_t frames, std::span<float> out) {
            render_playback(*buffer, *output_stop, *pause, channels, frames, out);
        };
        auto started = host.start_output(c.device, std::move(render));
        if (!started) {
            failures.push_back(fmt::format("{}: {}", c.device.name, started.error()));
            continue;
        }
        std::unique_ptr<OutputStream> unit = std::move(*started);
        console::out(
            "[audio:hal] playback={} requested output selected={} id={} reason={} transport={} rate={}Hz "
            "channels={}",
            id, c.device.name, c.device.device_id, c.reason, transport_type_label(c.device.transport_type),
            unit->sample_rate(), unit->channels());
        // Reported before the sound has played, so that spawn_core_audio_controlled_playback can
        // return while this thread goes on.
        start->send({});
        while (!output_stop->load()) {
            // The sleep comes before the lock, and the lock ends with each round. Held during the
            // sleep, it would make render_playback miss its try-lock and write silence. While
            // paused, finished stays false and the loop keeps waiting.
            std::this_thread::sleep_for(10ms);
            std::lock_guard lock(buffer->mu);
            if (buffer->finished) break;
        }
        unit.reset();  // stops and releases the output unit
        console::out("[audio] playback {} finished naturally", id);
        return;
    }
    // Joins the failures into one text: "A: busy" and "B: gone" become "A: busy; B: gone".
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    const Error message = commands::person_error("OUTPUT_START_FAILED", joined);
    start->send(err(message));
    console::error("[audio:hal] playback={} failed: {}", id, message);
}

// Runs `job` on the blocking pool; a job that does not complete answers
// "播放任务执行失败: {}".
template <class F>
runtime::Task<Result<std::uint64_t>> on_pool(F job) {
    // Exceptions derived from std::exception end here as a PLAYBACK_FAILED error, so the commands
    // answer them like any other failed result.
    try {
        co_return co_await runtime::run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return err(commands::person_error("PLAYBACK_FAILED", e.what()));
    }
}

}  // namespace

void render_playback(PlaybackBuffer& buffer, const std::atomic<bool>& output_stop, const std::atomic<bool>& pause,
                     std::uint16_t channels, std::uint32_t frames, std::span<float> out) noexcept {
    // Zero channels count as one, which keeps the division and the loop step below from being
    // zero.
    const std::size_t ch = channels == 0 ? 1 : channels;
    // Bounded by the size of out, so a frame count larger than the buffer cannot write past its
    // end.
    const std::size_t want = std::min<std::size_t>(std::size_t(frames) * ch, out.size());
    // A missed lock leaves the position alone, so the sound is delayed by one buffer and no
    // samples are skipped.
    std::unique_lock lock(buffer.mu, std::try_to_lock);
    if (!lock.owns_lock()) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    // Checked before the pause flag, so that a paused playback can still be stopped and marked
    // finished.
    if (output_stop.load()) {
        std::fill(out.begin(), out.end(), 0.0f);
        buffer.finished = true;
        return;
    }
    // The position stays where it is, and playback resumes at the next unplayed frame.
    if (pause.load()) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    // Counts whole frames only: 7 values in stereo make 3 frames, and the last value is not
    // played.
    const std::size_t total_frames = buffer.samples.size() / ch;
    std::size_t i = 0;
    // Copies one frame per step while any are left, then writes silence. With 4 stereo frames
    // wanted and 1 left, i = 0 copies it and i = 2, 4 and 6 write zeros and set finished. A sound
    // that ends exactly with this buffer is marked finished only by the next call.
    for (; i + ch <= want; i += ch) {
        if (buffer.position < total_frames) {
            std::memcpy(&out[i], &buffer.samples[buffer.position * ch], ch * sizeof(float));
            ++buffer.position;
        } else {
            std::fill(out.begin() + std::ptrdiff_t(i), out.begin() + std::ptrdiff_t(i + ch), 0.0f);
            buffer.finished = true;
        }
    }
    // Clears what the loop did not reach, so no stale values are played. With 9 values in out and
    // 4 stereo frames wanted, i ends at 8 and out[8] is zeroed.
    std::fill(out.begin() + std::ptrdiff_t(i), out.end(), 0.0f);
}

std::vector<OutputCandidate> local_test_output_candidates(const std::vector<OutputCandidate>& candidates) {
    std::vector<OutputCandidate> out;
    for (const auto& c : candidates)
        if (!c.device.is_virtual) out.push_back(c);
    return out;
}

// The WAV and the playback context are checked before stop_previous, so a WAV that cannot be
// decoded leaves the current playback running.
Result<std::uint64_t> start_dual_playback_with_owner(platform::shell::App& app, std::string_view wav_base64,
                                                     const std::optional<std::string>& /*virtual_device*/,
                                                     std::uint64_t delay_ms, bool monitor, PlaybackOwner owner) {
    auto wav = support::decode_wav_base64(wav_base64);
    if (!wav) return err(wav.error());
    if (auto st = check_wav_format(*wav); !st) return err(st.error());
    auto p = playback_context(app);
    if (!p) return err(p.error());

    const std::uint64_t id = next_playback_id();
    console::out("[audio:process-tap] playback={} owner={} source={}Hz/{}ch samples={} delay_ms={} monitor={}", id,
                 owner_log(owner), wav->sample_rate, wav->channels, wav->samples.size(), delay_ms, monitor);
    stop_previous(*p, id);

    PlaybackStart start;
    start.id = id;
    start.mode = std::string(kVirtualMicMode);
    start.owner = owner;
    start.pause_flag = new_flag(false);
    start.stop_flag = new_flag(false);
    // Registered before play is called, so the manager already knows the id while the speak output
    // is starting.
    p->manager->start(std::move(start));

    auto played = p->output().play(app, id, owner, wav->sample_rate, wav->channels, wav->samples, delay_ms, monitor,
                                   std::nullopt);
    // The playback was registered above, so a refused start must be finished in the manager too,
    // or it would go on holding a playback that never began.
    if (!played) {
        p->manager->finish_with_reason(id, PlaybackEndReason::Completed);
        console::error("[audio:process-tap] playback={} virtual microphone failed: {}", id, played.error());
        return err(played.error());
    }
    console::out("[audio] play id={}: owner={}, mode={}, monitor={}", id, owner_log(owner), kVirtualMicMode, monitor);
    return id;
}

Result<std::thread> spawn_core_audio_controlled_playback(std::shared_ptr<AudioHost> host,
                                                         std::vector<OutputCandidate> candidates,
                                                         std::uint32_t source_rate, std::uint16_t source_channels,
                                                         std::vector<float> samples, std::uint64_t playback_id,
                                                         Flag output_stop, Flag pause) {
    if (!host) return err(kNoAudioHost);
    auto start = std::make_shared<StartChannel>();
    std::thread thread;
    try {
        thread =
            std::thread([host = std::move(host), start, candidates = std::move(candidates), source_rate,
                         source_channels, samples = std::move(samples), playback_id, output_stop, pause]() mutable {
                // An exception leaving a thread's function would end the process. It is swallowed
                // here, and close() then lets the waiter report a failed start.
                try {
                    playback_thread(*host, start, std::move(candidates), source_rate, source_channels,
                                    std::move(samples), playback_id, output_stop, pause);
                } catch (...) {}
                start->close();
            });
    } catch (const std::exception& e) {
        return err(commands::person_error("PLAYBACK_FAILED", e.what()));
    }

    std::unique_lock lock(start->mu);
    // The predicate also covers a thread that reported or closed before the wait began, and it
    // ignores spurious wake-ups.
    start->cv.wait_for(lock, 5s, [&] { return start->report.has_value() || start->sender_gone; });
    // The report is looked at before sender_gone, because a thread whose outputs all failed may
    // have both reported and closed by now.
    if (start->report) {
        Status report = std::move(*start->report);
        // The lock must be released before the join: the thread still needs this mutex in close(),
        // and joining while holding it would deadlock.
        lock.unlock();
        if (report) return thread;
        thread.join();  // it ends by itself after reporting
        return err(report.error());
    }
    const bool gone = start->sender_gone;
    lock.unlock();
    output_stop->store(true);  // a late start plays nothing and ends at once
    // Joining could block for as long as the device hangs, and destroying a joinable std::thread
    // would end the process. The detached thread shares ownership of the host, the channel and the
    // flags, so it can finish by itself.
    thread.detach();
    return err(commands::person_error(
        "OUTPUT_START_TIMEOUT", gone ? "channel is empty and sending half is closed" : "timed out waiting on channel"));
}

Result<std::uint64_t> play_wav_to_device_blocking(platform::shell::App& app, std::string_view wav_base64,
                                                  const std::optional<std::string>& device_name) {
    auto wav = support::decode_wav_base64(wav_base64);
    if (!wav) return err(wav.error());
    if (auto st = check_wav_format(*wav); !st) return err(st.error());
    auto p = playback_context(app);
    if (!p) return err(p.error());
    auto host = audio_host(app);
    if (!host) return err(kNoAudioHost);
    auto devices = host->list_output_devices();
    if (!devices) return err(devices.error());
    auto candidates = local_test_output_candidates(output_device_candidates(device_name, *devices));
    if (candidates.empty()) return err(commands::person_error("NO_OUTPUT_DEVICE"));
    // Every candidate is checked, as any of them may turn out to be the one that starts; a single
    // one over the limit refuses the whole request. The limit is 64 << 20 = 67108864 values, about
    // 699 s of stereo at 48000 Hz. This happens before the current playback is stopped.
    for (const auto& c : candidates) {
        if (resampled_len(wav->samples.size(), wav->sample_rate, output_rate_for(c.device), wav->channels,
                          output_channels_for(c.device)) > kMaxPlaybackValues)
            return err(commands::person_error("AUDIO_TOO_LONG"));
    }

    const std::uint64_t id = next_playback_id();
    stop_previous(*p, id);

    Flag output_stop = new_flag(false);
    // While paused, the output runs but does not advance through the samples. Otherwise a short
    // sound could be over before the manager has registered it.
    Flag pause = new_flag(true);  // the output starts silent
    Flag manager_stop = new_flag(false);
    auto thread = spawn_core_audio_controlled_playback(std::move(host), std::move(candidates), wav->sample_rate,
                                                       wav->channels, std::move(wav->samples), id, output_stop, pause);
    if (!thread) return err(thread.error());

    PlaybackStart start;
    start.id = id;
    start.mode = std::string(kLocalTestMode);
    start.owner = PlaybackOwner::Debug;
    // Two separate stop flags: output_stop ends the playback thread and silences the callback,
    // while manager_stop is read only afterwards, to tell an interrupted playback from a completed
    // one.
    start.output_stop_flags = {output_stop};
    start.pause_flag = pause;
    start.stop_flag = manager_stop;
    p->manager->start(std::move(start));
    pause->store(false);  // only now does the device play the sound

    auto manager = p->manager;
    try {
        // A second thread waits for the playback to end, so this function can return the id while
        // the sound plays. It holds app by reference, so app must outlive the playback.
        std::thread([&app, manager, playback = std::move(*thread), manager_stop, id]() mutable {
            if (playback.joinable()) playback.join();
            manager->finish_with_reason(id, PlaybackEndReason::Completed);
            // Sent after the manager has been told of the end. Here the reason depends on
            // manager_stop, while the manager is given Completed in both cases.
            const PlaybackDoneEvent done{
                id, PlaybackOwner::Debug,
                manager_stop->load() ? PlaybackEndReason::Interrupted : PlaybackEndReason::Completed};
            (void)emit_playback_done(app, done);
        }).detach();
    } catch (const std::exception& e) {
        return err(commands::person_error("PLAYBACK_FAILED", e.what()));
    }
    return id;
}

runtime::Task<Result<std::uint64_t>> play_wav_dual(platform::shell::App& app, std::string wav_base64,
                                                   std::optional<std::string> virtual_device, bool play_to_speaker) {
    // The job owns the moved strings but refers to app, which must stay alive until the job has
    // run. The 0 is the delay in milliseconds.
    auto job = [&app, wav = std::move(wav_base64), vd = std::move(virtual_device), play_to_speaker] {
        return start_dual_playback_with_owner(app, wav, vd, 0, play_to_speaker, PlaybackOwner::TypeQueue);
    };
    co_return co_await on_pool(std::move(job));
}

runtime::Task<Result<std::uint64_t>> play_wav_dual_with_delay(platform::shell::App& app, std::string wav_base64,
                                                              std::optional<std::string> virtual_device,
                                                              std::uint64_t delay_ms, bool play_to_speaker) {
    auto job = [&app, wav = std::move(wav_base64), vd = std::move(virtual_device), delay_ms,
                play_to_speaker]() -> Result<std::uint64_t> {
        // The emergency insert: whatever plays now ends first.
        if (auto p = playback_context(app)) {
            if (auto ended = p->manager->stop()) {
                if (auto r = p->output().stop(*ended); !r)
                    console::error(
                        "[audio:process-tap] failed to stop previous playback={} before emergency insert: {}", *ended,
                        r.error());
            }
        }
        console::out("[audio] emergency insert: stopped current, delay_ms={}", delay_ms);
        return start_dual_playback_with_owner(app, wav, vd, delay_ms, play_to_speaker, PlaybackOwner::TypeQueue);
    };
    co_return co_await on_pool(std::move(job));
}

runtime::Task<Result<std::uint64_t>> play_wav_dual_from_path(platform::shell::App& app, std::string path,
                                                             std::optional<std::string> virtual_device,
                                                             bool play_to_speaker) {
    // The path is resolved against the cache directory before any job is made, so a path that is
    // refused never reaches the pool.
    auto dir = audio_cache_dir();
    if (!dir) co_return err(dir.error());
    auto file = resolve_audio_cache_file(*dir, path);
    if (!file) co_return err(file.error());
    auto job = [&app, dir = *dir, file = *file, vd = std::move(virtual_device),
                play_to_speaker]() -> Result<std::uint64_t> {
        auto bytes = read_cache_file_checked(dir, file);
        if (!bytes) return err(bytes.error());
        // The start function takes base64 text, so the file's bytes are encoded here and decoded
        // again there; the text is about a third larger than the file.
        return start_dual_playback_with_owner(app, support::base64_encode(*bytes), vd, 0, play_to_speaker,
                                              PlaybackOwner::TypeQueue);
    };
    co_return co_await on_pool(std::move(job));
}

runtime::Task<Result<std::uint64_t>> play_wav_to_device(platform::shell::App& app, std::string wav_base64,
                                                        std::optional<std::string> device_name) {
    // The whole device path runs inside this job, including the wait of up to 5 s for the output
    // to start, so the awaiting coroutine does not block its thread.
    auto job = [&app, wav = std::move(wav_base64), name = std::move(device_name)] {
        return play_wav_to_device_blocking(app, wav, name);
    };
    co_return co_await on_pool(std::move(job));
}

}  // namespace parlanto::audio
