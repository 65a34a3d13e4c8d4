#pragma once
// Binds the meeting recap commands: `parse_transcript_sessions` (sync, state
// "TranscriptConfig") and `generate_meeting_recap` (async, states
// "TranscriptConfig" and "ListenLLM").
namespace parlanto::commands {
class Dispatcher;
}

namespace parlanto::recap {

void bind_recap_commands(commands::Dispatcher& dispatcher);

}  // namespace parlanto::recap
