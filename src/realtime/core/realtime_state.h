#pragma once
// The application-wide realtime record, kept behind one mutex in the shell's
// state registry, with the auto-save transcript beside it behind its own.
// Commands take the record's mutex; the running pipelines reach the
// transcript through their outlets (outlets.h) and the record only to settle
// a failing listen session.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/input_claims.h"
#include "realtime/core/outlets.h"
#include "realtime/core/pipeline.h"
#include "realtime/core/push_to_talk_session.h"
#include "support/result.h"
#include "transcript/session.h"

namespace parlanto::transcript {
struct TranscriptConfig;
}

namespace parlanto::realtime {

// The answer of a command that finds no realtime state registered.
inline constexpr std::string_view kStateMissingText = "state lock error: realtime state is not available";

// The object form (camelCase keys) or the array form in key order.
Result<TranscriptLanguages> parse_transcript_languages(const nlohmann::json& v);

// The start token of the latest listen start.
struct ListenStarts {
    std::shared_ptr<std::atomic<bool>> active_start;

    // Raises the previous token, keeps and answers a fresh one.
    std::shared_ptr<std::atomic<bool>> begin();
};

struct RealtimeState {
    std::optional<RealtimePipeline> listen_pipeline;
    ListenStarts listen_starts;
    std::optional<RealtimePipeline> speak_pipeline;
    // The one push-to-talk recording; it leaves the slot only to be stopped.
    std::optional<SpeakVoiceSession> speak_voice_session;
    std::set<std::uint64_t> cancelled_capture_requests;
    std::set<std::uint64_t> cancelled_send_requests;
};

// The registered form: the record behind its one mutex, and the auto-save
// transcript behind its own.
//
// Lock order: SharedRealtimeState::mu, then SharedTranscript::mu, then a
// listen pipeline's SharedReadingCaptions::mu. Whoever holds one of them
// takes only locks further down that list, and none is held across an
// await. Caption publication takes the transcript and then the reading
// captions, without the app-wide lock, so a caption leaves the reading
// captions and reaches the file as one step; the commands that stop, pause,
// resume or switch auto-save take the app-wide lock first.
struct SharedRealtimeState {
    std::mutex mu;
    RealtimeState state;
    std::shared_ptr<SharedTranscript> transcript = std::make_shared<SharedTranscript>();
};

// What the input checks ask: a pipeline or a push-to-talk recording holds the
// inputs. Register it beside the state.
std::shared_ptr<audio::InputClaims> input_claims(std::weak_ptr<SharedRealtimeState> shared);

// Stores the UI's caption languages and the fallback texts derived from them.
void update_transcript_languages(SharedRealtimeState& shared, TranscriptLanguages languages);

}  // namespace parlanto::realtime
