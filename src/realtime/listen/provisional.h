#pragma once
// Provisional translations of the open listen captions.
//
// While people speak, the caption task asks the throttle whether a new
// provisional translation may start (spacing of 1.2 s and a minimum of new
// text), then spawns one task that translates the captions whose revision
// was not translated yet and sends each result as "realtime-draft-translation".
// A result that comes back after its processing session ended is dropped; one
// that comes back after newer text was accepted is still shown, marked late.
// At most one such task runs per listen pipeline (`provisional_in_flight`).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/llm.h"
#include "realtime/core/outlets.h"
#include "realtime/core/pipeline.h"
#include "realtime/core/pipeline_role.h"
#include "realtime/core/processing_gate.h"
#include "runtime/runtime.h"
#include "text/reading_captions.h"

namespace parlanto::realtime {

// The six translation counters of one listen pipeline. Values are read one by
// one; a printed line need not be a consistent snapshot.
struct ListenTranslationStats {
    explicit ListenTranslationStats(std::uint64_t start_epoch) : epoch(start_epoch) {}

    std::atomic<std::uint64_t> epoch;
    std::atomic<std::uint64_t> provisional_started{0};
    std::atomic<std::uint64_t> displayed{0};
    std::atomic<std::uint64_t> stale{0};
    std::atomic<std::uint64_t> final_calls{0};
    std::atomic<std::uint64_t> final_sentences{0};

    // "[realtime:{role}] translation_stats epoch=.. event={event} ..."
    std::string line(PipelineRole role, std::string_view event) const;
    void print(PipelineRole role, std::string_view event) const;
    // A new epoch with the other five counters at zero.
    void reset(std::uint64_t new_epoch);
};

using SharedTranslationStats = std::shared_ptr<ListenTranslationStats>;

// The pipeline's context pack, copied under its read lock.
std::optional<std::string> read_context_pack_prompt(const SharedContextPack& pack);

struct ProvisionalTextUnits {
    std::size_t words = 0;
    std::size_t cjk_chars = 0;
    std::size_t visible_chars = 0;
    bool operator==(const ProvisionalTextUnits&) const = default;
};

ProvisionalTextUnits provisional_text_units(std::string_view text);
// 4 CJK characters when there are any; otherwise 2 words or 8 visible characters.
bool is_enough_provisional_text(const ProvisionalTextUnits& units);

class ProvisionalTranslationThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kMinSpacing = std::chrono::milliseconds(1200);

    // True when a provisional translation of `text` may start now; the start
    // is then recorded.
    bool should_start(std::string_view text, Clock::time_point now);
    void reset();

    const std::string& last_started_text() const { return last_started_text_; }
    const std::optional<Clock::time_point>& last_started_at() const { return last_started_at_; }

private:
    std::string last_started_text_;
    std::optional<Clock::time_point> last_started_at_;
};

// The caption task's running provisional translations; destroying the set
// aborts them.
struct ProvisionalTasks {
    std::deque<runtime::AbortOnDrop> tasks;
    bool empty() const { return tasks.empty(); }
};

// Clears `provisional_in_flight` (release store) however the task ends:
// finished, failed, aborted, or dropped before it ran.
class ProvisionalInFlightGuard {
public:
    explicit ProvisionalInFlightGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    ProvisionalInFlightGuard(ProvisionalInFlightGuard&& o) noexcept : flag_(std::move(o.flag_)) { o.flag_.reset(); }
    ProvisionalInFlightGuard& operator=(ProvisionalInFlightGuard&&) = delete;
    ProvisionalInFlightGuard(const ProvisionalInFlightGuard&) = delete;
    ~ProvisionalInFlightGuard() {
        if (flag_) flag_->store(false, std::memory_order_release);
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

struct ProvisionalTranslationInputs {
    std::shared_ptr<infra::LLMProvider> llm;
    std::string source_lang;
    SharedTargetLang target_lang;
    PipelineOutlets outlets;
    PipelineRole role = PipelineRole::Listen;
    std::vector<text::Caption> captions;
    std::uint64_t generation = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> provisional_generation;
    std::shared_ptr<std::atomic<bool>> provisional_in_flight;
    EmitGate gate;
    SharedTranslationStats stats;
    SharedContextPack context_pack;
};

// Spawns one provisional translation into `tasks` on the current runtime and
// returns at once.
void spawn_provisional_translation(ProvisionalTasks& tasks, ProvisionalTranslationInputs inputs);

}  // namespace parlanto::realtime
