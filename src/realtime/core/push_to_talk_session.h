#pragma once
// One running push-to-talk recording: what the start command builds and the
// push-to-talk slot of RealtimeState owns until finish or cancel takes it out
// and ends it with stop_speak_voice_session (speak_voice.h).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "infra/asr/asr.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace parlanto::realtime {

// Every non-blank recognition result of a recording, in arrival order.
struct SpeakVoiceResultBuffer {
    std::mutex mu;
    std::vector<infra::asr::AsrResult> results;
};

struct SpeakVoiceSession {
    // In start order: recognition task, result collector, forwarder.
    std::vector<runtime::TaskHandle> tasks;
    // The capture thread alone.
    std::vector<std::thread> threads;
    std::string source_lang;
    std::string target_lang;
    std::string send_mode = "confirm";
    std::optional<std::string> context_pack_prompt;
    runtime::Watch<bool> stop_tx{false};
    audio::StopFlag capture_stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<SpeakVoiceResultBuffer> buffer = std::make_shared<SpeakVoiceResultBuffer>();

    SpeakVoiceSession() = default;
    SpeakVoiceSession(SpeakVoiceSession&&) noexcept = default;
    SpeakVoiceSession& operator=(SpeakVoiceSession&&) = delete;
    SpeakVoiceSession(const SpeakVoiceSession&) = delete;
    SpeakVoiceSession& operator=(const SpeakVoiceSession&) = delete;

    // Only reached without the stop routine when the whole realtime state
    // goes away at exit: the capture thread is told to stop and left to end
    // on its own (it releases the microphone within one polling interval).
    ~SpeakVoiceSession() {
        bool running = false;
        for (auto& t : threads) running = running || t.joinable();
        if (!running) return;
        if (capture_stop) capture_stop->store(true, std::memory_order_release);
        for (auto& t : threads)
            if (t.joinable()) t.detach();
    }
};

}  // namespace parlanto::realtime
