#pragma once
// The shared language-model clients of the two directions, as registered in
// the shell's state registry ("SpeakLLM", "ListenLLM").
#include <memory>

#include "infra/llm.h"

namespace parlanto::infra {

struct SpeakLLM {
    std::shared_ptr<LLMProvider> llm;
};

struct ListenLLM {
    std::shared_ptr<LLMProvider> llm;
};

}  // namespace parlanto::infra
