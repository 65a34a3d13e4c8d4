#pragma once
// The voice routes of the service stand-in, over a catalog file
// ({"voices": [...], "model": "...", "quota": {...}, "createReadyAfterReads": N}):
//
//   GET  /v1/voices               the catalog (voices, model, quota)
//   GET  /v1/voices/{id}          one voice; each read counts towards its
//                                 "readyAfterReads", after which "creating" turns "ready"
//   POST /v1/voices/{id}          {name}: renames a ready voice (1 to 60 characters)
//   POST /v1/voices/{id}/delete   removes the voice and frees its slot
//   POST /v1/tts/synthesize       the preview body: a second of tone as result.audio
//   POST /v1/voices               creates a voice from {operationId, name, language,
//                                 filename, consent, audio}; the audio is decoded and kept
//                                 (GET /__control/voice-audio/{id} answers it); the same
//                                 operation id answers the same voice; VOICE_LIMIT when the
//                                 quota is used up, VOICE_INVALID for a bad request
//
// Each route needs a token the TokenGate accepts (401 otherwise). Without a
// catalog the routes are absent, so GET /v1/voices answers 404.
#include <filesystem>
#include <memory>

#include "standin.h"
#include "standin_auth.h"
#include "support/result.h"

namespace parlanto::standin {

class VoiceService {
public:
    static Result<std::shared_ptr<VoiceService>> install(ServiceStandin& standin, TokenGate& gate,
                                                         const std::filesystem::path& catalog_file);

    struct Impl;
    explicit VoiceService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace parlanto::standin
