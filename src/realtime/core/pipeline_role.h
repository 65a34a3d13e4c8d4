#pragma once
// The direction a pipeline serves. Its text form fills the console prefix
// "[realtime:{}]" and labels capture sessions; tasks that need a lower-case
// direction word get "listen" or "speak".
#include <string_view>

namespace parlanto::realtime {

enum class PipelineRole { Listen, Speak };

constexpr std::string_view role_name(PipelineRole role) { return role == PipelineRole::Listen ? "Listen" : "Speak"; }
constexpr std::string_view direction_word(PipelineRole role) {
    return role == PipelineRole::Listen ? "listen" : "speak";
}

}  // namespace parlanto::realtime
