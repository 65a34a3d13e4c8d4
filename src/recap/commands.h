#pragma once
// Binds the meeting recap commands: `parse_transcript_sessions` (sync, state
// "TranscriptConfig") and `generate_meeting_recap` (async, states
// "TranscriptConfig" and "ListenLLM").
namespace parlanto::app {
class Dispatcher;
}

namespace parlanto::recap {

void bind_recap_commands(app::Dispatcher& dispatcher);

}  // namespace parlanto::recap
