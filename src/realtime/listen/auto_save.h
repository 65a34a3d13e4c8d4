#pragma once
// The transcript auto-save switch of the realtime state and its two commands
// ("set_auto_save", "get_auto_save_status").
#include <functional>

#include "commands/dispatcher.h"
#include "realtime/core/realtime_state.h"
#include "realtime/core/shell_outlets.h"
#include "support/result.h"
#include "transcript/library.h"
#include "transcript/storage.h"

namespace parlanto::realtime {

// The body of `set_auto_save`: switches auto-save on (opening a session at
// once when a listen pipeline runs) or off (closing the open session after
// the state lock is released). `emit` sends "auto-save-changed"; it is called
// unless enabling failed. `config` may be null (no session is then opened).
Status set_auto_save(SharedRealtimeState& shared, const transcript::TranscriptConfig* config, bool enabled,
                     const std::function<void(bool)>& emit);

transcript::AutoSaveStatus get_auto_save_status(SharedRealtimeState& shared);

void bind_auto_save_commands(commands::Dispatcher& dispatcher);

}  // namespace parlanto::realtime
