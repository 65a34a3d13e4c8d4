#pragma once
// Speech delivery observation: a step-by-step trace of one streamed synthesis
// request, from the authorised send through the HTTP reads, the NDJSON
// decoding and the PCM queue on to playback. Switched on by
// "PARLANTO_TTS_DELIVERY_OBSERVE_REQUEST" ("next" or one request id); at most
// one request per process is observed. Every step is stamped in nanoseconds
// from the observation's anchor; recording stops for good at the first limit
// reached (10 s, frame 256, 2048 events). When the last holder lets go, the
// report goes to the log as "[tts-delivery] {...}" lines of at most 128 events.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/latency_delivery.h"
#include "diagnostics/measurement_clock.h"

namespace parlanto::infra {

namespace config {
// The observation target: "next" or a request id; nothing when the variable
// is unset or not 1 to 128 ASCII letters, digits, "_" or "-". Read anew on
// every call.
std::optional<std::string> tts_delivery_target();
}  // namespace config

namespace tts_delivery {

inline constexpr std::uint64_t kWindowMs = 10000;
inline constexpr std::uint64_t kMaxFrames = 256;
inline constexpr std::size_t kMaxEvents = 2048;
inline constexpr std::size_t kEventsPerReport = 128;
inline constexpr std::string_view kPrefix = "[tts-delivery]";

// Receives each report object (one per batch of events).
using Reporter = std::function<void(const nlohmann::json& report)>;

class Delivery final : public diagnostics::latency::DeliveryObservation {
public:
    using Instant = diagnostics::latency::Instant;

    Delivery(std::string request_id, std::string_view side, Reporter reporter, Instant anchor);
    // Writes the report.
    ~Delivery() override;
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    std::string_view request_id() const override { return request_id_; }
    Instant anchor() const override { return anchor_; }
    void record(std::string_view stage, std::optional<std::uint64_t> sequence, std::uint64_t sample_start,
                std::uint64_t sample_end, std::uint64_t bytes, std::optional<std::uint64_t> capacity) override;
    // Sets how the request ended; the last call wins.
    void finish(std::string_view termination);

    // The report lines as they would be written now (tests, the destructor).
    std::vector<nlohmann::json> reports() const;

private:
    struct State {
        std::vector<nlohmann::json> events;
        std::optional<std::string> truncated;
        std::optional<std::string> termination;
    };
    static std::vector<nlohmann::json> build_reports(const std::string& request_id, std::string_view side, State state);

    std::string request_id_;
    Instant anchor_;
    std::string side_;
    Reporter reporter_;
    mutable std::mutex mu_;
    State state_;
};

// Starts the observation of `request_id` when `target` names it ("next" or
// the same id), both are valid tokens, and no observation has started in this
// process yet.
std::shared_ptr<Delivery> start(const std::optional<std::string>& target, std::string_view request_id,
                                std::string_view side, Reporter reporter);

// Lets a test process start another observation.
void reset_claim_for_tests();

// Writes one report to the application log: "[tts-delivery] {compact json}".
void log_report(const nlohmann::json& report);

}  // namespace tts_delivery
}  // namespace parlanto::infra
