#pragma once
// The loopback service stand-in: a scripted Parlanto service on 127.0.0.1
// (plain HTTP or HTTPS with a CA made at start), used in-process by tests and
// by tools/parlanto-service-standin. It records every request it receives.
//
// Routes map method + path (without the query) to a handler; a handler
// returns a scripted Reply. Later issues add their endpoints with on().
// Prefix routes (on_prefix) answer every path under a prefix; an exact route
// wins over a prefix route, and a longer prefix over a shorter one.
//
// Page requests: requests from an allowed browser origin get CORS headers,
// and their preflight (OPTIONS with Access-Control-Request-Method) is
// answered built in, unless a route for OPTIONS on that path is registered
// (a scenario scripting a faulty preflight) or the reply sets its own
// Access-Control-Allow-Origin.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace parlanto::standin {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path with query, as received
    std::string path;    // without the query
    std::string query;   // after "?", empty when none
    Headers headers;     // in received order
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const;
};

// How the connection ends early, if at all.
enum class Drop {
    None,
    BeforeHeaders,  // close without answering
    AfterHeaders,   // send the head, then close
    MidBody,        // send the head and the first half of the body, then close
};

// One piece of a paced body: one write of its own, after its delay.
struct StreamPiece {
    std::string bytes;
    std::chrono::milliseconds delay{0};  // before this piece is written
};

enum class Framing {
    Chunked,        // Transfer-Encoding: chunked, one chunk per piece
    ContentLength,  // the pieces' total as Content-Length
    Close,          // no length: the body ends when the connection closes
};

enum class StreamEnd {
    Complete,  // the body ends properly
    Stall,     // nothing more is written for `stall`, then the connection closes unfinished
    Abort,     // the connection closes at once, mid-body
};

// A body written piece by piece, so tests can script paced streams, lines
// split across writes, stalls, early ends and dropped connections. Each write
// waits for the client to take the bytes, so a slow reader holds the writer
// back. The reply says "Connection: close" and its connection ends with it.
struct PacedBody {
    std::vector<StreamPiece> pieces;
    Framing framing = Framing::Chunked;
    StreamEnd end = StreamEnd::Complete;
    std::chrono::milliseconds stall{std::chrono::seconds(5)};  // with StreamEnd::Stall
};

struct Reply {
    unsigned status = 200;
    std::string reason;  // empty: the standard phrase
    Headers headers;     // Content-Length / Transfer-Encoding are added
    std::string body;
    std::chrono::milliseconds delay_before_headers{0};
    std::chrono::milliseconds delay_mid_body{0};  // between the two halves of the body
    Drop drop = Drop::None;
    bool chunked = false;  // Transfer-Encoding: chunked, the halves as two chunks
    bool raw = false;      // head and body exactly as given: no length or framing added
    // The connection ends after this reply although the reply does not say
    // so, as a server ends a connection it kept open; the end arrives with
    // the reply's last bytes.
    bool close_after = false;
    // The connection stays open after this reply, and the next request on it
    // is cut off once its head has arrived: the connection is reset with the
    // body unread (a server ending a kept connection as a request comes in).
    // The cut request is not recorded.
    bool cut_next_request = false;
    // Set: the body is written from these pieces instead of `body`; `drop`,
    // `delay_mid_body`, `chunked` and `raw` do not apply.
    std::optional<PacedBody> paced{};

    static Reply json(unsigned status, const nlohmann::json& body);
    static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Takes over a connection whose request asks for a WebSocket upgrade
// (standin_ws.h).
struct UpgradeHandler;

struct Options {
    bool tls = false;
    std::uint16_t port = 0;  // 0: a free port
    // Accepted connections: TCP_NODELAY, and the socket's send buffer (0: the
    // system's); a small buffer makes a stalled reader visible quickly.
    bool no_delay = true;
    int send_buffer = 0;
    // Browser origins allowed to call from a page (CORS); the application's
    // own pages by default.
    std::vector<std::string> cors_origins{"parlanto-app://localhost"};
    // Non-empty: each request is also appended to this file as one JSON line
    // {"method","target","path","query","headers":[[name,value],...],"body"}.
    std::filesystem::path record_file{};
};

class ServiceStandin {
public:
    static Result<std::unique_ptr<ServiceStandin>> start(Options options = {});
    ~ServiceStandin();
    ServiceStandin(const ServiceStandin&) = delete;
    ServiceStandin& operator=(const ServiceStandin&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string base_url() const;
    std::uint16_t port() const;
    bool tls() const;
    // The CA certificate clients must trust (empty without TLS); lives in a
    // private temporary directory removed when the stand-in stops.
    std::filesystem::path ca_file() const;
    // The server's own certificate (empty without TLS), for clients that
    // trust one certificate for one host rather than a CA.
    std::filesystem::path cert_file() const;

    // Registers (or replaces) a route.
    void on(std::string method, std::string path, Handler handler);
    void on(std::string method, std::string path, Reply reply);
    // Successive replies; the last one repeats.
    void on_sequence(std::string method, std::string path, std::vector<Reply> replies);
    // Every path that starts with `prefix`.
    void on_prefix(std::string method, std::string prefix, Handler handler);
    void clear_routes();
    // Serves WebSocket upgrade requests for `path` (the handshake request is
    // recorded like any other request).
    void on_upgrade(std::string path, std::shared_ptr<UpgradeHandler> handler);

    // Routes from a scenario document (see standin_scenario.cpp for its form).
    // "{{base_url}}" in bodies and header values is replaced by base_url().
    Status load_scenario(const nlohmann::json& scenario);
    Status load_scenario_file(const std::filesystem::path& file);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have been recorded.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_requests();

    // Connections accepted so far.
    std::uint64_t connections_accepted() const;

    // Body bytes of paced replies written so far (framing not counted).
    std::uint64_t paced_bytes_written() const;
    // Paced replies whose client closed the connection before the stand-in
    // finished writing.
    std::uint64_t paced_cut_short() const;

    struct Impl;

private:
    explicit ServiceStandin(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// An HTTPS stand-in whose CA this process trusts from now on (SSL_CERT_FILE
// names it), for tests of clients that verify the service's certificate.
Result<std::unique_ptr<ServiceStandin>> start_trusted(Options options = {.tls = true});

// Header checks for page requests: a browser decides the order of the
// headers it sends, so only presence and value are checked. Each entry names
// a header and the value it must have; an empty value only asks for presence.
// Names compare without case. Nothing when all are met, else the fault.
std::optional<std::string> check_page_headers(const Headers& headers, const Headers& required);
// `inner` behind check_page_headers: a 400 JSON reply {"error":{"code":
// "bad_headers","message":...}} when a required header is missing or differs.
Handler require_page_headers(Headers required, Handler inner);

// A request as one compact JSON object (the --record line).
nlohmann::ordered_json request_json(const RecordedRequest& request);

// A scripted reply from its scenario form.
Result<Reply> reply_from_json(const nlohmann::json& value, const std::string& base_url);

}  // namespace parlanto::standin
