#include "audio_platform/macos/virtual_mic.h"

#include "support/console.h"

namespace parlanto::audio_platform {

nlohmann::ordered_json SpeakOutputStatus::to_json() const {
    nlohmann::ordered_json j;
    j["ready"] = ready;
    j["name"] = name;
    j["uid"] = uid;
    j["monitorEnabled"] = monitor_enabled;
    j["rendererPid"] = renderer_pid ? nlohmann::ordered_json(*renderer_pid) : nlohmann::ordered_json(nullptr);
    return j;
}

namespace macos {

VirtualMicManager::~VirtualMicManager() { shutdown(); }

bool VirtualMicManager::live_locked() const {
    return session_ && session_->generation == current_generation_->load();
}

void VirtualMicManager::drop_session_locked() { session_.reset(); }

void VirtualMicManager::shutdown() {
    std::lock_guard lock(session_mu_);
    drop_session_locked();
}

SpeakOutputStatus VirtualMicManager::status() {
    std::lock_guard lock(session_mu_);
    SpeakOutputStatus s;
    if (live_locked()) {
        s.ready = true;
        s.monitor_enabled = session_->monitor_enabled;
        s.renderer_pid = session_->renderer_pid;
    }
    return s;
}

// No renderer helper is started by this build's manager, so there is no
// session to carry audio: both audio paths refuse.
Status VirtualMicManager::play(platform::shell::App&, std::uint64_t, audio::PlaybackOwner, std::uint32_t,
                               std::uint16_t, std::span<const float>, std::uint64_t, bool,
                               std::optional<diagnostics::latency::LatencyTrace>) {
    return err("Parlanto Microphone renderer is not running");
}

Status VirtualMicManager::stream_pcm(platform::shell::App&, std::uint64_t, audio::PlaybackOwner, std::uint32_t,
                                     std::uint16_t, std::span<const float>, std::uint64_t, bool, bool,
                                     std::optional<diagnostics::latency::LatencyTrace>) {
    return err("Parlanto Microphone renderer is not running");
}

Result<bool> VirtualMicManager::send_control(const char*, std::uint64_t) {
    // Only a renderer helper started by a playback makes a session live; a
    // stale one is dropped here, and with none there is no output to reach.
    std::lock_guard lock(session_mu_);
    if (session_ && !live_locked()) drop_session_locked();
    return false;
}

Result<bool> VirtualMicManager::pause(std::uint64_t id) { return send_control("pause", id); }
Result<bool> VirtualMicManager::resume(std::uint64_t id) { return send_control("resume", id); }
Result<bool> VirtualMicManager::stop(std::uint64_t id) { return send_control("stop", id); }

Status VirtualMicManager::set_monitor_enabled(bool enabled) {
    console::out("[virtual-mic:monitor] requested enabled={}", enabled);
    std::lock_guard lock(session_mu_);
    if (!live_locked()) {
        drop_session_locked();
        console::out("[virtual-mic:monitor] no active session; value will apply on next renderer start");
        return {};
    }
    session_->monitor_enabled = enabled;
    console::out("[virtual-mic:monitor] applied generation={} renderer_pid={} enabled={}", session_->generation,
                 session_->renderer_pid, enabled);
    return {};
}

void VirtualMicManager::set_monitor_target(const std::optional<std::string>&) {}

}  // namespace macos
}  // namespace parlanto::audio_platform
