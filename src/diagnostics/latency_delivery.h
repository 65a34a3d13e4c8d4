#pragma once
// What latency traces need of a speech-delivery observation: the observed
// request, the observation's anchor instant and the operation that records
// one delivery step. The streamed-synthesis delivery observation implements
// this interface; a trace holds it in its shared delivery slot.
//
// Also the observation target setting, "PARLANTO_TTS_DELIVERY_OBSERVE_REQUEST",
// which every new trace consults to decide whether it gets a delivery slot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/measurement_clock.h"
#include "support/env.h"

namespace parlanto::diagnostics::latency {

inline constexpr std::string_view kDeliveryTargetVar = "PARLANTO_TTS_DELIVERY_OBSERVE_REQUEST";

class DeliveryObservation {
public:
    virtual ~DeliveryObservation() = default;
    virtual std::string_view request_id() const = 0;
    virtual Instant anchor() const = 0;
    // Records one step unless the observation's own limits stop it.
    virtual void record(std::string_view stage, std::optional<std::uint64_t> sequence, std::uint64_t sample_start,
                        std::uint64_t sample_end, std::uint64_t bytes, std::optional<std::uint64_t> capacity) = 0;
};

// True for 1 to 128 ASCII letters, digits, "_" and "-".
bool valid_delivery_token(std::string_view value);

// The observation target: "next" or a request id, or nullopt when the
// variable is unset or not a valid token (no trimming).
std::optional<std::string> tts_delivery_target(const support::EnvFn& env);

// The environment new traces read the target from (the process environment
// by default; tests install a table). Passing nullptr restores the default.
void set_delivery_target_env(support::EnvFn env);
// Reads the target through that environment, anew on every call.
std::optional<std::string> current_delivery_target();

}  // namespace parlanto::diagnostics::latency
