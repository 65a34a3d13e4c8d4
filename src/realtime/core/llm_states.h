#pragma once
// The shared language-model clients of the two directions, as registered in
// the shell's state registry ("SpeakLLM", "ListenLLM").
#include <memory>

#include "infra/llm.h"

namespace parlanto::realtime {

struct SpeakLLM {
    std::shared_ptr<infra::LLMProvider> llm;
};

struct ListenLLM {
    std::shared_ptr<infra::LLMProvider> llm;
};

}  // namespace parlanto::realtime
