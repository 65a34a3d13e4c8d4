#pragma once
// The virtual microphone "Parlanto Microphone": a renderer helper process
// plays the speech and a public tap of its output, wrapped in a public
// aggregate device, is what meeting applications select. The manager starts
// nothing until the first `ensure` or playback asks for it.
//
// Each committed helper session gets a generation number (the first is 1);
// the current generation is 0 while no session is live. Playbacks are
// recorded with the generation they were sent to, so the loss of one helper
// ends exactly its own playbacks.
//
// Lock order: session lock, then shared-playback lock, then the audio
// stream's lock. `status` reads a mirror kept beside the session and never
// waits for a start-up in progress.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio_platform/macos/process_tap_shim.h"
#include "audio_platform/macos/renderer_protocol.h"
#include "audio/speak_output.h"
#include "support/fd.h"

namespace parlanto::audio_platform::macos {

// Playbacks sent to a helper: id to (owner, generation), and the latency
// trace of each until its end is reported. Both entries go together.
struct SharedPlayback {
    std::mutex mu;
    std::map<std::uint64_t, std::pair<audio::PlaybackOwner, std::uint64_t>> owners;
    std::map<std::uint64_t, diagnostics::latency::LatencyTrace> traces;
};

using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;

// The audio socket, kept by senders while the session lock is released.
struct AudioStream {
    std::mutex mu;
    support::UniqueFd fd;
};

// Where and how the manager starts its helper. Defaults: the runtime
// directory of the process environment, the running executable, and the
// bounds of the helper handshake.
struct VirtualMicOptions {
    std::filesystem::path base_dir;
    std::optional<std::filesystem::path> executable;
    std::chrono::milliseconds accept_timeout{5000};
    std::chrono::milliseconds read_timeout{5000};
    // Time without progress after which an audio write has failed.
    std::chrono::milliseconds send_timeout{5000};
    std::chrono::milliseconds shutdown_write_timeout{200};
    std::chrono::milliseconds exit_wait{2000};

    static VirtualMicOptions defaults();
};

// One running helper. Dropping it stops the helper (a "shutdown" command,
// then up to `exit_wait` for it to exit, then a kill), removes the session
// directory and releases the control stream, the audio stream, the public
// tap and, last, the ownership lock.
struct RendererSession {
    RendererSession() = default;
    RendererSession(const RendererSession&) = delete;
    RendererSession& operator=(const RendererSession&) = delete;
    ~RendererSession();

    std::filesystem::path socket_dir;
    std::optional<std::string> output_device;
    pid_t child = -1;
    bool child_reaped = false;
    Generation current_generation;
    std::uint64_t generation = 0;
    bool monitor_enabled = false;
    std::chrono::milliseconds shutdown_write_timeout{200};
    std::chrono::milliseconds exit_wait{2000};
    // Set by the event thread when it ends; the drop waits for it briefly so
    // that the session's playbacks have ended when the drop returns.
    std::shared_ptr<std::atomic<bool>> events_done;

    // Released in reverse order: control, audio, public tap, lock file.
    support::UniqueFd lock_file;
    std::optional<PublicTapSession> public_tap;
    std::shared_ptr<AudioStream> audio;
    support::UniqueFd control;
};

class VirtualMicManager final : public audio::SpeakOutput {
public:
    VirtualMicManager() : VirtualMicManager(VirtualMicOptions::defaults()) {}
    explicit VirtualMicManager(VirtualMicOptions options);
    ~VirtualMicManager() override;

    void shutdown() override;
    audio::SpeakOutputStatus status() override;
    Status ensure(platform::shell::App& app, bool monitor, const std::optional<std::string>& output) override;
    Status play(platform::shell::App& app, std::uint64_t playback_id, audio::PlaybackOwner owner,
                std::uint32_t sample_rate, std::uint16_t channels, std::span<const float> samples,
                std::uint64_t delay_ms, bool monitor, std::optional<diagnostics::latency::LatencyTrace> trace) override;
    Status stream_pcm(platform::shell::App& app, std::uint64_t playback_id, audio::PlaybackOwner owner,
                      std::uint32_t sample_rate, std::uint16_t channels, std::span<const float> samples,
                      std::uint64_t sequence, bool final_chunk, bool monitor,
                      std::optional<diagnostics::latency::LatencyTrace> trace) override;
    Result<bool> pause(std::uint64_t playback_id) override;
    Result<bool> resume(std::uint64_t playback_id) override;
    Result<bool> stop(std::uint64_t playback_id) override;
    Status set_monitor_enabled(bool enabled) override;
    void set_monitor_target(const std::optional<std::string>& source) override;

    // Starts the helper or reuses the live one with the stored output
    // preference and this monitor flag.
    Status ensure_started(platform::shell::App& app, bool monitor);
    Result<bool> send_control(const renderer::RendererCommand& command);

    const VirtualMicOptions& options() const { return options_; }

private:
    // What `status` answers, kept beside the session under its own lock.
    struct Mirror {
        std::uint64_t generation = 0;
        pid_t pid = 0;
        bool monitor = false;
    };
    Status start_session_locked(platform::shell::App& app, bool monitor, const std::optional<std::string>& output);
    void drop_session_locked();
    bool live_locked() const;
    void update_mirror_locked();
    // After a failed audio write: the socket is shut down and the
    // generation given up, so the next `play` or chunk 0 rebuilds.
    void give_up_audio(AudioStream& audio, std::uint64_t generation);

    VirtualMicOptions options_;
    std::shared_ptr<SharedPlayback> shared_ = std::make_shared<SharedPlayback>();
    Generation current_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::mutex session_mu_;
    std::unique_ptr<RendererSession> session_;
    std::mutex preference_mu_;
    std::optional<std::string> output_preference_;
    std::atomic<std::uint64_t> generation_counter_{1};
    mutable std::mutex mirror_mu_;
    Mirror mirror_;
};

namespace virtual_mic {

using Clock = std::chrono::steady_clock;

// Logs one start-up stage and prefixes a failure with the stage's name.
template <class T>
Result<T> startup_stage(Clock::time_point started, std::string_view stage, Result<T> result);

// Binds "control.sock" and "audio.sock" in the session directory (set to
// 0700 first) and sets both to 0600: (control listener, audio listener).
Result<std::pair<support::UniqueFd, support::UniqueFd>> prepare_sockets(const std::filesystem::path& session_dir);
// Accepts one connection within `timeout` from the expected process of this
// user; the stream has a `read_timeout` on reads.
Result<support::UniqueFd> accept_peer(int listener, pid_t expected_pid, std::chrono::milliseconds timeout,
                                      std::chrono::milliseconds read_timeout);
// The helper's "authenticate" line must carry our token; it is answered
// with the same line.
Status authenticate_channel(int fd, std::string_view token);
// Events until both "authenticated" and "ready" arrived; the ready values.
Result<renderer::event::Ready> wait_until_ready(int fd);
// One control line decoded as a helper event.
Result<renderer::RendererEvent> read_json_line(int fd);

// The helper's events for one generation until its control stream fails.
void event_loop(support::UniqueFd control, platform::shell::App& app, std::shared_ptr<SharedPlayback> shared,
                Generation current_generation, std::uint64_t generation);
std::optional<audio::PlaybackOwner> remove_owner(SharedPlayback& shared, std::uint64_t playback_id,
                                                 std::uint64_t generation, std::string_view stage);
std::vector<std::pair<std::uint64_t, audio::PlaybackOwner>> drain_generation(SharedPlayback& shared,
                                                                             std::uint64_t generation);

// Removes a directory tree without following any link in it; a missing
// directory is not an error.
Status remove_tree(const std::filesystem::path& dir);

}  // namespace virtual_mic

}  // namespace parlanto::audio_platform::macos
