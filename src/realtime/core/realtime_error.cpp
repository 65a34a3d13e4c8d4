#include "realtime/core/realtime_error.h"

namespace parlanto::realtime {

void emit_realtime_error(platform::shell::App& app, std::string_view direction, std::string_view stage,
                         std::string_view message) {
    nlohmann::json payload;
    payload["direction"] = direction;
    payload["stage"] = stage;
    payload["message"] = message;
    (void)app.emit("realtime-error", payload);
}

void emit_realtime_error(platform::shell::App& app, const nlohmann::ordered_json& payload) {
    (void)app.emit("realtime-error", payload);
}

}  // namespace parlanto::realtime
