/*
 * Registers two GET routes that let an update client fetch a release document and then download
 * the package it points to, with the URL and signature fixed at registration time.
 */
#include "standin_update.h"

#include <atomic>
#include <memory>

#include "support/codec.h"

namespace parlanto::standin {

void install_update_channel(ServiceStandin& standin, const UpdateRelease& release) {
    const std::string path = "/packages/parlanto-" + release.version + ".zip";
    nlohmann::json doc = {
        {"version", release.version},
        {"notes", release.notes},
        {"pub_date", release.pub_date},
        {"platforms",
         {{"linux-x86_64",
           {{"url", standin.base_url() + path}, {"signature", support::base64_encode(release.signature)}}}}}};
    if (release.urgency) doc["urgency"] = *release.urgency;
    standin.on("GET", "/channels/stable/latest.json", Reply::json(200, doc));

    // fetch_add returns the count before the current request, so 0 marks the first download; the
    // shared pointer keeps one count across copies of the handler.
    auto served = std::make_shared<std::atomic<int>>(0);
    standin.on("GET", path, [release, served](const RecordedRequest&) {
        PacedBody paced;
        paced.framing = served->fetch_add(1) == 0 ? Framing::Chunked : Framing::ContentLength;
        // 150,000 bytes become pieces of 65,536, 65,536 and 18,928.
        for (std::size_t i = 0; i < release.package.size(); i += 64 * 1024)
            paced.pieces.push_back({release.package.substr(i, 64 * 1024), release.piece_delay});
        Reply reply;
        reply.headers = {{"Content-Type", "application/zip"}};
        reply.paced = std::move(paced);
        return reply;
    });
}

}  // namespace parlanto::standin
