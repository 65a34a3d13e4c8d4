#pragma once
// Where the process-wide SimHAL world lives.
#include <filesystem>

#include "support/env.h"
#include "support/result.h"

namespace parlanto::platform::simhal {

// $PARLANTO_SIMHAL_WORLD when set; otherwise one world per user,
// "simhal-world" in the user's runtime directory ($XDG_RUNTIME_DIR/
// parlanto-audio, else a private directory under $TMPDIR), so the
// application, its renderer helper, sim-meeting-app and simhal-ctl find the
// same machine without being told. Both directories are made 0700 and checked
// for owner and mode without following a link.
Result<std::filesystem::path> default_world_dir(const support::EnvFn& env);

}  // namespace parlanto::platform::simhal
