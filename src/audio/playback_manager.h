#pragma once
// The one owner of the current playback. Every playback path takes an id,
// registers here, and every stop, pause, resume and end goes through it; a new
// playback always replaces the current one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/oneshot.h"
#include "support/result.h"

namespace parlanto::platform::shell {
class App;
}

namespace parlanto::audio {

enum class PlaybackOwner { TypeQueue, SpeakVoice, SpeakPipeline, Debug };
enum class PlaybackEndReason { Completed, Interrupted };
enum class PlaybackState { Idle, Playing, Paused };

std::string_view owner_json(PlaybackOwner o);           // "typeQueue", ...
std::string_view owner_log(PlaybackOwner o);            // "TypeQueue", ...
std::string_view end_reason_json(PlaybackEndReason r);  // "completed" / "interrupted"
std::string_view playback_state_json(PlaybackState s);  // "Idle" / "Playing" / "Paused"

// The payload of "playback-done".
struct PlaybackDoneEvent {
    std::uint64_t playback_id = 0;
    PlaybackOwner owner = PlaybackOwner::TypeQueue;
    PlaybackEndReason reason = PlaybackEndReason::Completed;
    nlohmann::ordered_json to_json() const;
};

// The event every end of a playback sends the windows, and its one writer
// (the device playback here, the speak output's renderer playback above).
inline constexpr std::string_view kPlaybackDoneEvent = "playback-done";
Status emit_playback_done(platform::shell::App& app, const PlaybackDoneEvent& done);

// A fresh playback id (the first of a run is 1); ids are never reused.
std::uint64_t next_playback_id();

using Flag = std::shared_ptr<std::atomic<bool>>;

struct PlaybackStart {
    std::uint64_t id = 0;
    std::string mode;  // "platform-pcm-stream", "process-tap-aggregate", "local-test"
    PlaybackOwner owner = PlaybackOwner::TypeQueue;
    std::vector<Flag> output_stop_flags;
    Flag pause_flag;
    Flag monitor_stop_flag;  // may be null
    bool monitor_only = false;
    Flag stop_flag;
};

class PlaybackManager {
public:
    void start(PlaybackStart playback);
    // Ends the current playback with its flags raised: the id it ended.
    std::optional<std::uint64_t> stop();
    bool stop_if_current(std::uint64_t id);
    void finish_with_reason(std::uint64_t id, PlaybackEndReason reason);
    bool attach_end_sender(std::uint64_t id, runtime::OneShotSender<PlaybackEndReason> sender);
    std::optional<std::uint64_t> current_id() const;
    bool is_active() const;
    bool is_paused() const;
    PlaybackState state() const;

    // Pause and resume of the current playback: the id they changed, if any.
    std::optional<std::uint64_t> pause_current();
    std::optional<std::uint64_t> resume_current();

    // Takes the current playback's local-monitor stop flag, if it has one,
    // and raises it (and its stop flag when the monitor is its only output).
    bool stop_local_monitor();

private:
    struct Inner {
        PlaybackStart p;
        std::optional<runtime::OneShotSender<PlaybackEndReason>> end_sender;
    };
    // Ends the current playback with its flags raised; the caller holds mu_.
    void end_current_locked();

    mutable std::mutex mu_;
    std::optional<Inner> current_;
    bool paused_ = false;
};

}  // namespace parlanto::audio
