#pragma once
// Binds the transcript commands (consent, retention, library, auto-save,
// export) to the dispatcher.
#include "app/dispatcher.h"
#include "support/env.h"

namespace parlanto::transcript {

void bind_transcript_commands(app::Dispatcher& d, const support::EnvFn& env);

}  // namespace parlanto::transcript
