/*
 * Runs one blocking GET whose answer is judged while it arrives: the head callback checks status
 * and announced size, then the chunk callback counts bytes and passes them on. Either one ends the
 * transfer by returning false after setting a flag, and those flags pick the error text
 * afterwards.
 */
#include "infra/update_fetch.h"

#include <fmt/format.h>

#include <charconv>

#include "infra/http_client.h"

namespace parlanto::infra {

Status update_fetch(const UpdateFetchRequest& request) {
    if (request.url.rfind("https://", 0) != 0) return err("the update server is not reached over HTTPS");
    HttpClientOptions options;
    options.timeout = request.timeout;
    options.connect_timeout = std::min(request.timeout, options.connect_timeout);
    options.max_body = request.max_bytes;
    auto client = HttpClient::create(options);
    if (!client) return err(client.error());

    std::optional<unsigned> refused;
    bool too_large = false;
    std::size_t received = 0;
    BodySink sink;
    sink.on_head = [&](const HttpResponseHead& head) {
        if (head.status != 200) {
            refused = head.status;
            return false;
        }
        std::optional<std::uint64_t> length;
        if (auto v = head.header("Content-Length")) {
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
            // The whole value must parse: "120x" stops at the x and an overflowing number sets ec,
            // so both leave length empty and on_length receives nullopt.
            if (ec == std::errc() && p == v->data() + v->size()) length = n;
        }
        if (length && *length > request.max_bytes) {
            too_large = true;
            return false;
        }
        if (request.on_length) request.on_length(length);
        return true;
    };
    bool stopped = false;
    sink.on_chunk = [&](std::string_view piece) {
        received += piece.size();
        // Counted before forwarding, so the piece that crosses the cap never reaches on_chunk.
        // With a cap of 65536, a total of exactly 65536 passes.
        if (received > request.max_bytes) {
            too_large = true;
            return false;
        }
        if (request.on_chunk && !request.on_chunk(piece)) {
            stopped = true;
            return false;
        }
        return true;
    };
    HttpRequest req;
    req.url = request.url;
    req.headers = {{"Accept", "application/json, application/octet-stream"}};
    auto head = client->stream(req, std::move(sink));
    // The flags are read before head, so a deliberate stop reports its own reason.
    if (refused) return err(fmt::format("the update server answered HTTP {}", *refused));
    if (too_large) return err("the update server's answer is too large");
    if (stopped) return err("the update transfer was stopped");
    if (!head) return err(head.error().message);
    return {};
}

}  // namespace parlanto::infra
