#pragma once
// Which recognition results belong to the current listen processing session.
//
// A full stop, a failure or a resume ends a processing session (an epoch) and
// records how many samples had gone to recognition by then (the cut-off).
// Results read under an old epoch are refused; results about audio from before
// the cut-off are dropped, or clipped when they straddle it. Work that reaches
// the UI later holds an EmitGate and emits only while its session is current.
#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

#include "infra/asr/asr.h"

namespace parlanto::realtime {

using infra::asr::AsrResult;

// Recognition stream positions are 16 kHz samples.
inline constexpr double kGateSampleRate = 16000.0;

struct AsrGateKeep {
    AsrResult result;
};
struct AsrGateClipped {
    AsrResult result;
    std::uint64_t start_sample = 0;  // before clipping
    std::uint64_t end_sample = 0;
};
struct AsrGateDropped {
    std::uint64_t start_sample = 0;
    std::uint64_t end_sample = 0;
    bool emptied_by_clipping = false;
};
struct AsrGateInactive {};

using AsrGateOutcome = std::variant<AsrGateKeep, AsrGateClipped, AsrGateDropped, AsrGateInactive>;

// Copies share the four values.
class ListenProcessingGate {
public:
    explicit ListenProcessingGate(bool start_processing);

    bool active() const { return active_->load(std::memory_order_acquire); }
    std::uint64_t epoch() const { return epoch_->load(std::memory_order_acquire); }
    std::uint64_t forwarded_samples() const { return forwarded_->load(std::memory_order_acquire); }
    std::uint64_t cutoff_sample() const { return cutoff_->load(std::memory_order_acquire); }

    // The forwarder's count of samples handed to recognition.
    void add_forwarded(std::uint64_t samples) const { forwarded_->fetch_add(samples, std::memory_order_acq_rel); }

    // Ends the current session: inactive, cut-off = forwarded count, epoch + 1.
    // The new epoch when the gate was active; nullopt (nothing changed) otherwise.
    std::optional<std::uint64_t> invalidate() const;

    // Opens a new session at the current forwarded count; answers its epoch.
    std::uint64_t resume() const;

    // The caller reads epoch() and cutoff_sample() just before and passes them.
    AsrGateOutcome filter_asr_result(AsrResult result, std::uint64_t expected_epoch, std::uint64_t cutoff_sample) const;

    // The same gate (shared values)?
    bool same_as(const ListenProcessingGate& other) const { return active_ == other.active_; }

private:
    std::shared_ptr<std::atomic<bool>> active_;
    std::shared_ptr<std::atomic<std::uint64_t>> epoch_;
    std::shared_ptr<std::atomic<std::uint64_t>> forwarded_;
    std::shared_ptr<std::atomic<std::uint64_t>> cutoff_;
};

// A snapshot of the gate taken when a result was accepted.
class EmitGate {
public:
    // Reads the gate's epoch and cut-off now.
    explicit EmitGate(ListenProcessingGate gate);
    EmitGate(ListenProcessingGate gate, std::uint64_t epoch, std::uint64_t cutoff_sample);

    // The snapshot's session is still the current, active one.
    bool is_open() const { return gate_.active() && gate_.epoch() == epoch_; }
    std::uint64_t epoch() const { return epoch_; }
    std::uint64_t cutoff_sample() const { return cutoff_sample_; }
    const ListenProcessingGate& gate() const { return gate_; }

private:
    ListenProcessingGate gate_;
    std::uint64_t epoch_;
    std::uint64_t cutoff_sample_;
};

// Seconds of the recognition stream as a sample position (halves away from zero).
std::uint64_t seconds_to_sample(double seconds);

}  // namespace parlanto::realtime
