#pragma once
// The update channel of the service stand-in:
//
//   GET /channels/stable/latest.json   the release document: version, notes,
//                                      pub_date, optional urgency, and
//                                      platforms["linux-x86_64"] {url, signature}
//   GET /packages/parlanto-{version}.zip  the package, paced in 64 KiB pieces;
//                                      the first download comes without a
//                                      length (chunked), later ones with one
//
// `signature` is the text of the package's .minisig file; the document
// carries it as Base64.
#include <chrono>
#include <optional>
#include <string>

#include "standin.h"

namespace parlanto::standin {

struct UpdateRelease {
    std::string version;
    std::string notes;
    std::string pub_date = "2026-12-01T10:00:00Z";
    std::optional<std::string> urgency;
    std::string package;    // bytes of the ZIP
    std::string signature;  // text of its .minisig file
    std::chrono::milliseconds piece_delay{20};
};

void install_update_channel(ServiceStandin& standin, const UpdateRelease& release);

}  // namespace parlanto::standin
