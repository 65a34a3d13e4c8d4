#pragma once
// Whole speech synthesis on the service stand-in: "/v1/tts/synthesize"
// answered with the JSON envelope carrying a generated WAV (a quiet tone) of
// a requested length.
//
//   standin::serve_tts_synthesis(*standin, {25.0, 20.0});  // first 25 s, then 20 s (repeats)
#include <cstdint>
#include <string>
#include <vector>

#include "standin.h"

namespace parlanto::standin {

// A 16-bit PCM WAV file of `seconds` of a 440 Hz tone.
std::string make_wav(double seconds, std::uint32_t sample_rate = 24000, std::uint16_t channels = 1);

// The success envelope for a WAV: {"result":{"audio":Base64,...},"timing":{...}}.
nlohmann::json tts_envelope(const std::string& wav, std::uint32_t sample_rate = 24000);
// A 200 reply carrying a generated WAV of `seconds`.
Reply tts_reply(double seconds, std::uint32_t sample_rate = 24000);

// Serves the synthesis route with WAVs of these lengths, one per request;
// the last length repeats.
void serve_tts_synthesis(ServiceStandin& standin, std::vector<double> seconds);
// The same as a handler (for a TokenGate).
Handler tts_synthesis_handler(std::vector<double> seconds);

}  // namespace parlanto::standin
