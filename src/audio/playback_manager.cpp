/*
 * Tracks the one current playback and steers it through shared atomic flags that its start record
 * carries. Starting or stopping raises the old playback's stop flags and drops its end sender
 * unsent, while finish_with_reason delivers a reason through that sender. Every member that
 * touches current_ or paused_ holds mu_, and paused_ is true only while a playback is current. Ids
 * tie late calls to the playback they were meant for.
 */
#include "audio/playback_manager.h"

#include "platform/shell/app.h"
#include "support/console.h"

namespace parlanto::audio {

namespace {
// Ids start at 1, and the atomic increment gives concurrent callers different ones.
std::atomic<std::uint64_t> g_next_playback_id{1};

void raise(const Flag& f) {
    if (f) f->store(true);
}
}  // namespace

std::string_view owner_json(PlaybackOwner o) {
    switch (o) {
        case PlaybackOwner::TypeQueue: return "typeQueue";
        case PlaybackOwner::SpeakVoice: return "speakVoice";
        case PlaybackOwner::SpeakPipeline: return "speakPipeline";
        case PlaybackOwner::Debug: return "debug";
    }
    return "typeQueue";
}

std::string_view owner_log(PlaybackOwner o) {
    switch (o) {
        case PlaybackOwner::TypeQueue: return "TypeQueue";
        case PlaybackOwner::SpeakVoice: return "SpeakVoice";
        case PlaybackOwner::SpeakPipeline: return "SpeakPipeline";
        case PlaybackOwner::Debug: return "Debug";
    }
    return "TypeQueue";
}

std::string_view end_reason_json(PlaybackEndReason r) {
    return r == PlaybackEndReason::Completed ? "completed" : "interrupted";
}

std::string_view playback_state_json(PlaybackState s) {
    switch (s) {
        case PlaybackState::Idle: return "Idle";
        case PlaybackState::Playing: return "Playing";
        case PlaybackState::Paused: return "Paused";
    }
    return "Idle";
}

nlohmann::ordered_json PlaybackDoneEvent::to_json() const {
    return {{"playbackId", playback_id}, {"owner", owner_json(owner)}, {"reason", end_reason_json(reason)}};
}

Status emit_playback_done(platform::shell::App& app, const PlaybackDoneEvent& done) {
    return app.emit(kPlaybackDoneEvent, done.to_json());
}

std::uint64_t next_playback_id() { return g_next_playback_id.fetch_add(1); }

// The caller must hold mu_, as this function takes no lock itself. It covers both replacement and
// stop, and does nothing when no playback is current.
void PlaybackManager::end_current_locked() {
    if (!current_) return;
    paused_ = false;
    raise(current_->p.stop_flag);
    for (const auto& f : current_->p.output_stop_flags) raise(f);
    // Dropping the sender unsent tells the waiter it was stopped or replaced.
    current_.reset();
}

void PlaybackManager::start(PlaybackStart playback) {
    std::lock_guard lock(mu_);
    // The old playback is told to stop before its record is overwritten; otherwise its flags would
    // be lost from here while it kept running. The new one begins without an end sender, which
    // attach_end_sender adds later.
    end_current_locked();
    current_ = Inner{std::move(playback), std::nullopt};
    paused_ = false;
}

std::optional<std::uint64_t> PlaybackManager::stop() {
    std::lock_guard lock(mu_);
    if (!current_) return std::nullopt;
    // The id is copied first because end_current_locked destroys the record it is read from.
    const std::uint64_t id = current_->p.id;
    console::out("[audio] stop requested, stopping {} (owner={})", current_->p.mode, owner_log(current_->p.owner));
    end_current_locked();
    return id;
}

bool PlaybackManager::stop_if_current(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (!current_ || current_->p.id != id) return false;
    console::out("[audio] targeted stop requested for playback {}, stopping {} (owner={})", id, current_->p.mode,
                 owner_log(current_->p.owner));
    end_current_locked();
    return true;
}

// Stop flags are left alone here, since the playback reports its own end. A late report is
// ignored: if 5 has replaced 4, finishing 4 leaves 5 running.
void PlaybackManager::finish_with_reason(std::uint64_t id, PlaybackEndReason reason) {
    std::lock_guard lock(mu_);
    if (!current_ || current_->p.id != id) return;
    // The record is moved out and the state cleared before the reason is sent, so a woken waiter
    // that asks the manager does not find the finished playback still current.
    Inner done = std::move(*current_);
    current_.reset();
    paused_ = false;
    if (done.end_sender) done.end_sender->send(reason);
}

// The playback may have ended between start and this call; the id test then refuses the sender, so
// it cannot be tied to a successor.
bool PlaybackManager::attach_end_sender(std::uint64_t id, runtime::OneShotSender<PlaybackEndReason> sender) {
    std::lock_guard lock(mu_);
    if (!current_ || current_->p.id != id) return false;  // the sender is dropped, closing it
    current_->end_sender.reset();
    current_->end_sender.emplace(std::move(sender));
    return true;
}

std::optional<std::uint64_t> PlaybackManager::current_id() const {
    std::lock_guard lock(mu_);
    if (!current_) return std::nullopt;
    return current_->p.id;
}

bool PlaybackManager::is_active() const {
    std::lock_guard lock(mu_);
    return current_.has_value();
}

bool PlaybackManager::is_paused() const {
    std::lock_guard lock(mu_);
    return paused_;
}

PlaybackState PlaybackManager::state() const {
    std::lock_guard lock(mu_);
    // Testing paused_ first is enough, because each path that clears current_ also clears paused_.
    if (paused_) return PlaybackState::Paused;
    return current_ ? PlaybackState::Playing : PlaybackState::Idle;
}

std::optional<std::uint64_t> PlaybackManager::pause_current() {
    std::lock_guard lock(mu_);
    // A second pause returns nothing, so the command layer does not forward it to the output
    // again. A playback without a pause flag is still marked as paused.
    if (!current_ || paused_) return std::nullopt;
    if (current_->p.pause_flag) current_->p.pause_flag->store(true);
    paused_ = true;
    return current_->p.id;
}

std::optional<std::uint64_t> PlaybackManager::resume_current() {
    std::lock_guard lock(mu_);
    if (!current_ || !paused_) return std::nullopt;
    if (current_->p.pause_flag) current_->p.pause_flag->store(false);
    paused_ = false;
    return current_->p.id;
}

// Taking the flag out of the record makes a second call return false. The playback itself stays
// current, even when it is monitor-only and its stop flag is raised too, until it is finished,
// stopped or replaced.
bool PlaybackManager::stop_local_monitor() {
    std::lock_guard lock(mu_);
    if (!current_ || !current_->p.monitor_stop_flag) return false;
    Flag monitor = std::move(current_->p.monitor_stop_flag);  // the playback has none afterwards
    monitor->store(true);
    if (current_->p.monitor_only) raise(current_->p.stop_flag);
    console::out("[audio] local monitor stop requested for {} (owner={}, only_output={})", current_->p.mode,
                 owner_log(current_->p.owner), current_->p.monitor_only);
    return true;
}

}  // namespace parlanto::audio
