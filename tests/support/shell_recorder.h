#pragma once
// A running shell application whose backend records every event delivered
// to the "main" window, with the instant it was delivered, for tests that
// check what the UI is told and benchmarks that time it. Events pass through
// the shell exactly as they do in the application. Free of any test
// framework, so benchmarks use it too.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/description.h"
#include "platform/shell/app.h"

namespace parlanto::test {

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
    std::chrono::steady_clock::time_point at{};  // when the backend was handed it
};

class RecordingBackend : public platform::shell::Backend {
public:
    struct Log {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<RecordedEvent> events;
    };
    explicit RecordingBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    Status start(platform::shell::App&) override { return {}; }
    Status create_window(const app_context::WindowConfig& config) override {
        std::lock_guard lock(mu_);
        windows_.push_back(config.label);
        return {};
    }
    bool has_window(std::string_view label) const override {
        std::lock_guard lock(mu_);
        for (const auto& w : windows_)
            if (w == label) return true;
        return false;
    }
    std::vector<std::string> window_labels() const override {
        std::lock_guard lock(mu_);
        return windows_;
    }
    Result<nlohmann::json> window_op(std::string_view, std::string_view, const nlohmann::json&) override {
        return nlohmann::json(nullptr);
    }
    void deliver_event(std::string_view label, std::string_view event, const platform::shell::OrderedJson& payload,
                       std::optional<std::string_view>) override {
        const auto at = std::chrono::steady_clock::now();
        if (label != "main") return;
        auto parsed = nlohmann::json::parse(payload.dump());
        std::lock_guard lock(log_->mu);
        log_->events.push_back({std::string(event), std::move(parsed), at});
        log_->cv.notify_all();
    }
    void dialog(nlohmann::json, std::function<void(Result<nlohmann::json>)> done) override {
        done(err("no dialogs in tests"));
    }
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(fn));
        cv_.notify_all();
    }
    int run_loop() override {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
            while (!tasks_.empty()) {
                auto fn = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                fn();
                lock.lock();
            }
            if (quit_) return code_;
        }
    }
    void quit(int code) override {
        std::lock_guard lock(mu_);
        quit_ = true;
        code_ = code;
        cv_.notify_all();
    }

private:
    std::shared_ptr<Log> log_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::string> windows_;
    bool quit_ = false;
    int code_ = 0;
};

// The application with its loop running; events to "main" are recorded.
// Throws when the loop is not ready within 20 s.
class RecordedApp {
public:
    RecordedApp() {
        app.set_args({"parlanto"});
        auto started = std::make_shared<std::promise<void>>();
        auto ready = started->get_future();
        app.set_run_event_handler([started](platform::shell::App&, platform::shell::RunEvent e) {
            if (e == platform::shell::RunEvent::Ready) started->set_value();
        });
        thread_ =
            std::thread([this] { app.run_with(app_context::run_inner(), std::make_unique<RecordingBackend>(log_)); });
        if (ready.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            app.exit(0);
            thread_.join();
            throw std::runtime_error("the recorded application's loop did not start within 20 s");
        }
    }
    ~RecordedApp() {
        app.exit(0);
        if (thread_.joinable()) thread_.join();
    }
    RecordedApp(const RecordedApp&) = delete;
    RecordedApp& operator=(const RecordedApp&) = delete;

    std::vector<RecordedEvent> events() {
        std::lock_guard lock(log_->mu);
        return log_->events;
    }
    // Forgets the events recorded so far (long runs).
    void clear() {
        std::lock_guard lock(log_->mu);
        log_->events.clear();
    }
    std::vector<nlohmann::json> named(std::string_view name) {
        std::vector<nlohmann::json> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    // Waits until `count` events named `name` have been delivered.
    bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(log_->mu);
        return log_->cv.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (auto& e : log_->events) n += e.name == name;
            return n >= count;
        });
    }

    platform::shell::App app;

private:
    std::shared_ptr<RecordingBackend::Log> log_ = std::make_shared<RecordingBackend::Log>();
    std::thread thread_;
};

}  // namespace parlanto::test
