#pragma once
// A session of the diagnostics store: its start, which creates the store,
// records how the previous run ended and this session's start and installs
// panic capture, and its clean end. The event log and panic capture work on
// the store (diagnostics.h); the session's start composes them.
#include <string>

#include "diagnostics/diagnostics.h"
#include "support/env.h"
#include "support/result.h"

namespace parlanto::diagnostics {

// What initialize needs from the application: the resolved directories (or
// the resolver's error) and the application's version.
struct InitOptions {
    Result<fs::path> app_data_dir = err("no application data directory");
    Result<fs::path> log_dir = err("no application log directory");
    std::string app_version;
    // Panic hook, terminate handler and fatal-signal handlers.
    bool install_panic_capture = true;
};

// Options from the XDG directories of an environment.
InitOptions init_options_from(const support::EnvFn& env, std::string app_version);

// Creates the store, removes the temporary files a killed run left in it,
// records the previous run's abnormal end (if any) and the start of this
// session, and installs panic capture. Only an unresolved directory is an
// error: a store that cannot be written (a full disk, a planted link, a file
// where its folder goes) is returned all the same and runs degraded for the
// session, its writes failing as they come (out_of_space tells a full disk).
Result<DiagnosticsState> initialize(const InitOptions& options);

// Records "client_clean_exit" and removes the session marker; only the first
// call has an effect. Failures are swallowed.
void mark_clean_exit(const DiagnosticsState& state);

}  // namespace parlanto::diagnostics
