/*
 * Keeps a timed trace of one request in memory and hands it over as JSON batches once the last
 * shared holder lets go. The start function decides whether a request is observed and takes a
 * process-wide claim for it. From then on steps are appended under a mutex until a limit marks the
 * trace as truncated, and the ending is noted separately. The destructor turns what was gathered
 * into reports and passes them one by one to the reporter.
 */
#include "infra/tts_delivery.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "support/console.h"
#include "support/log_level.h"

namespace parlanto::infra {

namespace config {
std::optional<std::string> tts_delivery_target() { return diagnostics::latency::current_delivery_target(); }
}  // namespace config

namespace tts_delivery {

namespace {

// Stays set after the observation ends, which is what limits a process to one.
std::atomic<bool> g_claimed{false};

nlohmann::json optional_u64(std::optional<std::uint64_t> v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

Delivery::Delivery(std::string request_id, std::string_view side, Reporter reporter, Instant anchor)
    : request_id_(std::move(request_id)), anchor_(anchor), side_(side), reporter_(std::move(reporter)) {}

Delivery::~Delivery() {
    State state;
    {
        std::lock_guard lock(mu_);
        // Moving the state out under the lock lets the reports be built and sent without holding
        // the mutex.
        state = std::move(state_);
    }
    // Calling an empty std::function would throw, so an observation without a reporter ends
    // silently.
    if (!reporter_) return;
    for (const auto& report : build_reports(request_id_, side_, std::move(state))) {
        // The try block is inside the loop, so one failed report does not stop the next ones. An
        // exception leaving a destructor would end the process.
        try {
            reporter_(report);
        } catch (...) {
            // A failing log sink must not take the request down with it.
        }
    }
}

void Delivery::record(std::string_view stage, std::optional<std::uint64_t> sequence, std::uint64_t sample_start,
                      std::uint64_t sample_end, std::uint64_t bytes, std::optional<std::uint64_t> capacity) {
    // The time is read before the lock, so waiting for the mutex does not count towards the step.
    // Events from several threads can therefore be stored slightly out of time order.
    const auto elapsed = diagnostics::latency::Clock::now() - anchor_;
    const auto elapsed_ns =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::nanoseconds(elapsed).count()));
    std::lock_guard lock(mu_);
    // The first limit reached stays as the reason, and later steps are dropped even if they would
    // fit the other limits.
    if (state_.truncated) return;
    if (elapsed >= std::chrono::milliseconds(kWindowMs)) {
        state_.truncated = "time_limit";
        return;
    }
    // Sequence 255 is still recorded and 256 ends the trace. Steps without a sequence skip this
    // test.
    if (sequence && *sequence >= kMaxFrames) {
        state_.truncated = "frame_limit";
        return;
    }
    if (state_.events.size() >= kMaxEvents) {
        state_.truncated = "event_limit";
        return;
    }
    nlohmann::json event = {
        {"bytes", bytes},           {"capacity", optional_u64(capacity)}, {"elapsed_ns", elapsed_ns},
        {"sample_end", sample_end}, {"sample_start", sample_start},       {"seq", optional_u64(sequence)},
        {"stage", stage},
    };
    state_.events.push_back(std::move(event));
}

void Delivery::finish(std::string_view termination) {
    std::lock_guard lock(mu_);
    // Not subject to truncation, so the ending is kept even when recording stopped early.
    state_.termination = std::string(termination);
}

std::vector<nlohmann::json> Delivery::reports() const {
    State copy;
    {
        std::lock_guard lock(mu_);
        copy = state_;
    }
    return build_reports(request_id_, side_, std::move(copy));
}

std::vector<nlohmann::json> Delivery::build_reports(const std::string& request_id, std::string_view side, State state) {
    // These fields are repeated in every batch, so each report can be read alone. Without a call
    // to finish the ending reads "interrupted_or_error".
    nlohmann::json base = {
        {"clock", "request_local_instant"},
        {"max_events", kMaxEvents},
        {"max_frames", kMaxFrames},
        {"process_id", static_cast<std::uint64_t>(::getpid())},
        {"request_id", request_id},
        {"schema", 1},
        {"side", side},
        {"termination", state.termination ? *state.termination : std::string("interrupted_or_error")},
        {"truncated", state.truncated ? nlohmann::json(*state.truncated) : nlohmann::json(nullptr)},
        {"window_ms", kWindowMs},
    };
    const std::size_t total = state.events.size();
    // Rounds up, with at least one batch: 129 events give 2, 2048 give 16, and none still gives
    // one report with an empty list.
    const std::size_t batches = std::max<std::size_t>(1, (total + kEventsPerReport - 1) / kEventsPerReport);
    std::vector<nlohmann::json> out;
    out.reserve(batches);
    for (std::size_t b = 0; b < batches; ++b) {
        nlohmann::json report = base;
        report["batch"] = b;
        report["batches"] = batches;
        nlohmann::json events = nlohmann::json::array();
        const std::size_t first = b * kEventsPerReport;
        const std::size_t last = std::min(total, first + kEventsPerReport);
        for (std::size_t i = first; i < last; ++i) events.push_back(std::move(state.events[i]));
        report["events"] = std::move(events);
        out.push_back(std::move(report));
    }
    return out;
}

std::shared_ptr<Delivery> start(const std::optional<std::string>& target, std::string_view request_id,
                                std::string_view side, Reporter reporter) {
    if (!target) return nullptr;
    if (!diagnostics::latency::valid_delivery_token(*target) || !diagnostics::latency::valid_delivery_token(request_id))
        return nullptr;
    if (*target != "next" && *target != request_id) return nullptr;
    bool expected = false;
    // The claim comes last, so a request refused above does not use it up. The atomic exchange
    // lets just one of several simultaneous callers win.
    if (!g_claimed.compare_exchange_strong(expected, true)) return nullptr;
    return std::make_shared<Delivery>(std::string(request_id), side, std::move(reporter),
                                      diagnostics::latency::Clock::now());
}

void reset_claim_for_tests() { g_claimed.store(false); }

void log_report(const nlohmann::json& report) {
    if (!log::admits(log::Level::Info)) return;
    // The -1 keeps the JSON on one line. The replace handler substitutes invalid UTF-8, where the
    // default handler would throw.
    console::record(kPrefix, report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace tts_delivery
}  // namespace parlanto::infra
