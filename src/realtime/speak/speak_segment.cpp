#include "realtime/speak/speak_segment.h"

#include <nlohmann/json.hpp>

#include "realtime/core/realtime_state.h"
#include "support/console.h"
#include "transcript/storage.h"

namespace parlanto::realtime {

void emit_speak_segment(platform::shell::App& app, std::string_view original, std::string_view translated,
                        std::string_view mode, std::string_view source_lang, std::string_view target_lang) {
    nlohmann::json payload;
    payload["original"] = original;
    payload["translated"] = translated;
    payload["mode"] = mode;
    payload["sourceLang"] = source_lang;
    payload["targetLang"] = target_lang;
    (void)app.emit("speak-transcript-segment", payload);

    auto shared = app.try_state<SharedRealtimeState>();
    auto config = app.try_state<transcript::TranscriptConfig>();
    if (!shared || !config) return;
    Status saved;
    {
        std::lock_guard lock(shared->mu);
        saved = shared->state.append_auto_saved_segment(*config, "speak", mode, original, translated);
    }
    if (!saved) {
        console::error("[transcript] append speak failed: {}", saved.error());
        (void)app.emit("transcript-save-error", nlohmann::json(nullptr));
    }
}

}  // namespace parlanto::realtime
