#pragma once
// The page-facing glossary routes of the service stand-in:
//
//   GET  /v1/glossary/catalog                      the catalog file under "result", with an
//                                                  etag; 304 when "if-none-match" matches
//   GET  /v1/glossary/releases/{rel}/modules/...   term pages of a catalog module: fixed terms,
//                                                  100 a page, as many as the pair's count
//   POST /v1/glossary/prepare                      echoes libraryVersion and libraryHash as
//                                                  releaseId and libraryHash, expiry now + 4 h
//
// Each needs a token the TokenGate accepts (401 otherwise). A scenario loaded
// afterwards replaces any of these routes to script faults.
#include <filesystem>
#include <memory>

#include "standin.h"
#include "standin_auth.h"
#include "support/result.h"

namespace parlanto::standin {

class GlossaryService {
public:
    static Result<std::shared_ptr<GlossaryService>> install(ServiceStandin& standin, TokenGate& gate,
                                                            const std::filesystem::path& catalog_file);

    struct Impl;
    explicit GlossaryService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace parlanto::standin
