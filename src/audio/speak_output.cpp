/*
 * Turns the speak output's status into JSON with its keys in insertion order, writing null when
 * there is no renderer pid.
 */
#include "audio/speak_output.h"

namespace parlanto::audio {

nlohmann::ordered_json SpeakOutputStatus::to_json() const {
    nlohmann::ordered_json j;
    j["ready"] = ready;
    j["name"] = name;
    j["uid"] = uid;
    j["monitorEnabled"] = monitor_enabled;
    j["rendererPid"] = renderer_pid ? nlohmann::ordered_json(*renderer_pid) : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace parlanto::audio
