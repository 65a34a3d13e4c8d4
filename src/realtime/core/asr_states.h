#pragma once
// The shared recognition clients of the two directions, as registered in the
// shell's state registry ("ListenASR", "SpeakASR").
#include <memory>

#include "infra/asr/asr.h"

namespace parlanto::realtime {

struct ListenASR {
    std::shared_ptr<infra::asr::ASRProvider> asr;
};

struct SpeakASR {
    std::shared_ptr<infra::asr::ASRProvider> asr;
};

}  // namespace parlanto::realtime
