#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/remote_config.h"

// Accepted documents never carry a queue capacity the pipelines cannot use.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto c = parlanto::app::ClientConfig::parse(text);
    if (!c) return 0;
    for (auto cap : {c->channels.audio_tx_raw, c->channels.audio_tx_asr, c->channels.result_tx, c->channels.tts_tx})
        if (cap < 1 || cap > parlanto::app::kMaxQueueCapacity) __builtin_trap();
    return 0;
}
