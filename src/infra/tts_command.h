#pragma once
// The text-to-speech command of the web UI: one whole synthesis with a
// duration guard (audio far longer than the text should take is asked for
// again, up to three attempts), answered as Base64 WAV text. Its name,
// arguments and answer are its row in the command table
// (commands/command_table.cpp).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commands/person_texts.h"
#include "infra/tts.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::commands {
class Dispatcher;
}

namespace parlanto::infra::tts {

inline constexpr int kMaxAttempts = 3;
inline constexpr double kSecondsPerChar = 0.3;
inline constexpr double kLimitFactor = 8.0;
inline const Error kPremiumUnavailable = commands::person_error("PREMIUM_VOICE_UNAVAILABLE");

// Duration of a WAV in seconds from its byte rate, and the number of bytes
// the Base64 decoded to (0 when it does not decode).
struct WavMeasure {
    double seconds = 0.0;
    std::size_t bytes = 0;
};
WavMeasure measure_wav_base64(std::string_view wav_base64);
// The duration alone; 0 when it cannot tell. Never fails.
double wav_base64_duration_sec(std::string_view wav_base64);

// 0.6 for "slow", 1.2 for "fast", else 1.0 (exact comparison).
double speed_factor(std::string_view speed);

// Synthesises `request` and accepts audio no longer than eight times the
// estimate for the text; asks again up to three attempts in all.
runtime::Task<Result<std::string>> synthesize_with_duration_guard(TtsProviderPtr provider, TtsRequest request);

// The command's body.
runtime::Task<Result<std::string>> text_to_speech(TtsProviderPtr provider, std::string text, std::string engine,
                                                  std::string target_lang, std::string gender, std::string speed,
                                                  std::optional<std::string> voice_id,
                                                  std::optional<std::string> language);

void bind_tts_commands(commands::Dispatcher& d);

}  // namespace parlanto::infra::tts
