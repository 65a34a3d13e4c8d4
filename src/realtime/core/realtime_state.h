#pragma once
// The application-wide realtime record, kept behind one mutex in the shell's
// state registry. Commands and the caption and transcript emitters take that
// mutex; the running pipelines of both directions join this record with their
// own launch code.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/input_claims.h"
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

// The caption languages the UI shows; all five keys are required.
struct TranscriptLanguages {
    std::string listen_source;
    std::string listen_target;
    std::string speak_source;
    std::string speak_target;
    std::string header_lang;
};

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
    bool auto_save = false;
    std::string source_lang;
    std::string target_lang;
    std::string header_lang = "en";
    std::optional<TranscriptLanguages> transcript_languages;
    // The open auto-save transcript file, written only through the session
    // operations of the transcript module.
    std::optional<transcript::TranscriptSession> transcript_session;

    // Auto-save of one transcript segment (caption_publish.cpp); call with the
    // state locked.
    Status append_auto_saved_segment(const transcript::TranscriptConfig& config, std::string_view direction,
                                     std::optional<std::string_view> mode, std::string_view original,
                                     std::string_view translated);
    Status append_auto_saved_unconfirmed_segment(const transcript::TranscriptConfig& config,
                                                 std::string_view caption_text);
};

// The registered form: the record behind its one mutex.
struct SharedRealtimeState {
    std::mutex mu;
    RealtimeState state;
};

// What the input checks ask: a pipeline or a push-to-talk recording holds the
// inputs. Register it beside the state.
std::shared_ptr<audio::InputClaims> input_claims(std::weak_ptr<SharedRealtimeState> shared);

// Stores the UI's caption languages and the fallback texts derived from them.
void update_transcript_languages(SharedRealtimeState& shared, TranscriptLanguages languages);

}  // namespace parlanto::realtime
