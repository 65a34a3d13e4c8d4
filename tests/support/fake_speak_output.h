#pragma once
// A speak output for tests: records every call, answers injected errors, and
// ends playbacks as the virtual microphone's event reader does (the playback
// owner's finish_with_reason, then "playback-done").
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/playback_manager.h"
#include "audio/speak_output.h"
#include "platform/shell/app.h"

namespace parlanto::test {

struct SpeakCall {
    std::string op;  // "play", "stream_pcm", "pause", "resume", "stop", "set_monitor_enabled"
    std::uint64_t id = 0;
    audio::PlaybackOwner owner = audio::PlaybackOwner::TypeQueue;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;
    std::uint64_t delay_ms = 0;
    std::uint64_t sequence = 0;
    bool final_chunk = false;
    bool flag = false;  // monitor, or the enabled value
    bool traced = false;
};

class FakeSpeakOutput final : public audio::SpeakOutput {
public:
    // An error text the next calls of `op` answer (until cleared with nullopt).
    void fail(const std::string& op, std::optional<std::string> text) {
        std::lock_guard lock(mu_);
        errors_[op] = std::move(text);
    }
    // Runs on every stream_pcm call as it is entered (before recording).
    std::function<void(const SpeakCall&)> on_stream;
    // Runs on every play call as it is entered (before recording).
    std::function<void(const SpeakCall&)> on_play;

    std::vector<SpeakCall> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::vector<SpeakCall> calls(const std::string& op) const {
        std::vector<SpeakCall> out;
        for (auto& c : calls())
            if (c.op == op) out.push_back(c);
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        calls_.clear();
    }
    // Waits until `n` calls of `op` have been made.
    bool wait_for(const std::string& op, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            std::size_t k = 0;
            for (auto& c : calls_) k += c.op == op;
            return k >= n;
        });
    }

    // What the event reader does when the renderer reports a playback's end.
    static void complete(platform::shell::App& app, std::uint64_t id, audio::PlaybackOwner owner,
                         audio::PlaybackEndReason reason) {
        app.try_state<audio::PlaybackManager>()->finish_with_reason(id, reason);
        (void)app.emit("playback-done", audio::PlaybackDoneEvent{id, owner, reason}.to_json());
    }

    void shutdown() override {}
    audio::SpeakOutputStatus status() override { return {}; }
    Status ensure(platform::shell::App&, bool, const std::optional<std::string>&) override { return {}; }
    Status play(platform::shell::App&, std::uint64_t id, audio::PlaybackOwner owner, std::uint32_t rate,
                std::uint16_t channels, std::span<const float> samples, std::uint64_t delay_ms, bool monitor,
                std::optional<diagnostics::latency::LatencyTrace> trace) override {
        SpeakCall c{"play",   id, owner, rate,    channels,         {samples.begin(), samples.end()},
                    delay_ms, 0,  false, monitor, trace.has_value()};
        if (on_play) on_play(c);
        return record(std::move(c));
    }
    Status stream_pcm(platform::shell::App&, std::uint64_t id, audio::PlaybackOwner owner, std::uint32_t rate,
                      std::uint16_t channels, std::span<const float> samples, std::uint64_t sequence, bool final_chunk,
                      bool monitor, std::optional<diagnostics::latency::LatencyTrace> trace) override {
        SpeakCall c{"stream_pcm", id, owner, rate, channels, {}, 0, sequence, final_chunk, monitor, trace.has_value()};
        if (on_stream) on_stream(c);
        c.samples.assign(samples.begin(), samples.end());
        return record(std::move(c));
    }
    Result<bool> pause(std::uint64_t id) override { return control("pause", id); }
    Result<bool> resume(std::uint64_t id) override { return control("resume", id); }
    Result<bool> stop(std::uint64_t id) override { return control("stop", id); }
    Status set_monitor_enabled(bool enabled) override {
        SpeakCall c;
        c.op = "set_monitor_enabled";
        c.flag = enabled;
        return record(std::move(c));
    }
    void set_monitor_target(const std::optional<std::string>&) override {}

private:
    Status record(SpeakCall c) {
        std::lock_guard lock(mu_);
        const std::string op = c.op;
        calls_.push_back(std::move(c));
        cv_.notify_all();
        if (auto it = errors_.find(op); it != errors_.end() && it->second) return err(*it->second);
        return {};
    }
    Result<bool> control(const std::string& op, std::uint64_t id) {
        SpeakCall c;
        c.op = op;
        c.id = id;
        if (auto st = record(std::move(c)); !st) return err(st.error());
        return true;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SpeakCall> calls_;
    std::map<std::string, std::optional<std::string>> errors_;
};

}  // namespace parlanto::test
