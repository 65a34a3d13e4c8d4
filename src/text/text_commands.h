#pragma once
// Binds the commands of the text subsystem: `translate` (async, state
// "SpeakLLM") and `read_context_pack_import_file` (sync).
namespace parlanto::commands {
class Dispatcher;
}

namespace parlanto::text {

void bind_text_commands(commands::Dispatcher& dispatcher);

}  // namespace parlanto::text
