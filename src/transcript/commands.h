#pragma once
// Binds the transcript commands (consent, retention, library, auto-save,
// export) to the dispatcher.
#include <filesystem>
#include <functional>

#include "commands/dispatcher.h"

namespace parlanto::transcript {

// The application's data directory, asked at each consent call (the
// consent record lives there).
using AppDataDir = std::function<std::filesystem::path()>;

void bind_transcript_commands(commands::Dispatcher& d, AppDataDir app_data_dir);

}  // namespace parlanto::transcript
