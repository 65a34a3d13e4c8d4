// The stand-in's server side: every Beast and Asio-SSL template of the
// stand-in lives in this file.
#include "standin.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/files.h"
#include "standin_ws.h"
#include "test_ca.h"

namespace parlanto::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// 256 << 20 is 268435456 bytes. Beast's default limit for a request is far lower, so uploads need
// this. A larger body makes the read fail, and the connection ends without a reply or a record.
constexpr std::uint64_t kRequestBodyLimit = std::uint64_t{256} << 20;
// Set afresh for each request and for the TLS handshake; it covers both the wait for a request and
// the reading of it.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// Applies to each single write, not to a whole reply, so a paced reply may last much longer.
constexpr auto kWriteTimeout = std::chrono::seconds(60);

// Comparing sizes first keeps std::equal from reading past the end of b. The casts matter because
// tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// The server's whole state, used by two io threads and the test's own. The mutex guards the route
// tables, the upgrades, the recorded requests and the record file; the counters are atomic and
// read without it. Options, port, paths and the TLS context are set before the threads start and
// only read while they run.
struct ServiceStandin::Impl {
    Options options;
    // Declared ahead of the work guard, acceptor and strand: members are destroyed in reverse
    // order, so these go first when a failed start() drops the Impl.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    // Keeps run() from returning while nothing is pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<asio::ssl::context> ssl;
    std::optional<tcp::acceptor> acceptor;
    // The accept loop and the close in stop() run here: the server has two
    // threads, and the acceptor is not safe to touch from both at once. It
    // goes before the io_context it belongs to.
    std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    std::filesystem::path temp_dir;
    std::filesystem::path ca_file;
    std::filesystem::path cert_file;
    std::ofstream record_out;

    mutable std::mutex mutex;
    mutable std::condition_variable recorded_cv;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::map<std::pair<std::string, std::string>, Handler> prefix_routes;  // (method, prefix)
    // Matched by exact path. A session takes its own shared reference, so replacing an entry does
    // not pull the handler from under it.
    std::map<std::string, std::shared_ptr<UpgradeHandler>> upgrades;
    std::vector<RecordedRequest> recorded;
    // Counts body bytes only, without chunk framing.
    std::atomic<std::uint64_t> paced_written{0};
    std::atomic<std::uint64_t> paced_cut{0};
    std::atomic<std::uint64_t> accepted{0};

    std::string base_url() const { return fmt::format("{}://127.0.0.1:{}", options.tls ? "https" : "http", port); }

    // An exact route wins, then the longest matching prefix: for /v1/files/7, the prefix
    // /v1/files/ (10 characters) beats /v1/ (4). Prefixes are compared as plain text, so /v1 also
    // matches /v10. The handler is returned as a copy, to be called without the mutex; it may
    // therefore call on() or requests() itself, which would deadlock under the lock. An empty
    // Handler means no route.
    Handler route(const std::string& method, const std::string& path) const {
        std::lock_guard lock(mutex);
        if (auto it = routes.find({method, path}); it != routes.end()) return it->second;
        const Handler* best = nullptr;
        std::size_t best_length = 0;
        for (const auto& [key, handler] : prefix_routes) {
            if (key.first != method || !path.starts_with(key.second)) continue;
            if (!best || key.second.size() > best_length) {
                best = &handler;
                best_length = key.second.size();
            }
        }
        return best ? *best : Handler{};
    }

    // A registered OPTIONS route takes over the preflight for its path.
    bool route_exact_or_prefix(const std::string& path) const { return static_cast<bool>(route("OPTIONS", path)); }

    // The origin must equal an entry exactly, case included; an empty list allows none.
    bool cors_allowed(std::string_view origin) const {
        return std::find(options.cors_origins.begin(), options.cors_origins.end(), origin) !=
               options.cors_origins.end();
    }

    // The built-in answer to a preflight.
    Reply preflight(const RecordedRequest& rec) const {
        auto origin = rec.header("origin");
        if (!origin || !cors_allowed(*origin)) return Reply::json(403, {{"error", "origin not allowed"}});
        Reply r;
        r.status = 204;
        r.headers = {{"Access-Control-Allow-Origin", std::string(*origin)},
                     {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
                     {"Access-Control-Max-Age", "600"},
                     {"Vary", "Origin"}};
        // The requested header names are echoed back, so a page may send whatever it announces.
        if (auto asked = rec.header("access-control-request-headers"))
            r.headers.emplace_back("Access-Control-Allow-Headers", std::string(*asked));
        return r;
    }

    // CORS headers on the reply to a page request from an allowed origin.
    void add_cors(const RecordedRequest& rec, Reply& reply) const {
        auto origin = rec.header("origin");
        if (!origin || !cors_allowed(*origin)) return;
        // A script's own Allow-Origin stands, since browsers refuse a reply that carries two. This
        // also leaves the built-in preflight answer unchanged when it passes through here.
        for (const auto& [name, value] : reply.headers)
            if (iequals(name, "access-control-allow-origin")) return;
        reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
        reply.headers.emplace_back("Access-Control-Expose-Headers", "*");
        reply.headers.emplace_back("Vary", "Origin");
    }

    // Writes the request to the record file, if one is open, and to the list under one lock, so
    // both have the same order. The JSON is made before the move empties the request.
    void record(RecordedRequest request) {
        {
            std::lock_guard lock(mutex);
            // An indent of -1 puts each request on one line. Bodies may hold bytes that are not
            // UTF-8; the replace handler substitutes them where dump would otherwise throw.
            if (record_out.is_open()) {
                record_out << request_json(request).dump(-1, ' ', false,
                                                         nlohmann::ordered_json::error_handler_t::replace)
                           << '\n';
                // Flushed per request so that another process can read the line at once.
                record_out.flush();
            }
            recorded.push_back(std::move(request));
        }
        // Notified after the lock is released, so a woken waiter need not block on it again.
        recorded_cv.notify_all();
    }

    // Does nothing on a second call, as io is empty by then. It must not be called from a server
    // thread, because it joins them and a thread cannot join itself.
    void stop() {
        if (!io) return;
        if (accept_strand)
            asio::post(*accept_strand, [this] {
                error_code ignored;
                if (acceptor) acceptor->close(ignored);
            });
        work.reset();
        // Makes both run() calls return without waiting for open sessions, so a stalled reply does
        // not hold up the end. The posted close may not get to run; resetting the acceptor after
        // the joins closes it in any case.
        io->stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
        // Destroys every session still open before anything it refers to.
        acceptor.reset();
        accept_strand.reset();
        io.reset();
        // Set only when TLS is on.
        if (!temp_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(temp_dir, ignored);
        }
    }

    template <class Stream>
    asio::awaitable<bool> write_reply(Stream& stream, const Reply& reply, bool head_only);
    template <class Stream>
    asio::awaitable<void> write_paced(Stream& stream, const Reply& reply, const PacedBody& paced);
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream);
    asio::awaitable<void> session(tcp::socket socket);
    asio::awaitable<void> accept_loop();
};

namespace {

// Writes all of `text` and tells whether that worked. The view must stay valid until the write
// completes, which is why callers keep the string in a local of their own coroutine.
template <class Stream>
asio::awaitable<bool> write_text(Stream& stream, std::string_view text) {
    if (text.empty()) co_return true;
    error_code ec;
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    co_await asio::async_write(stream, asio::buffer(text.data(), text.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// One piece of a body as it goes on the wire.
std::string frame(std::string_view part, bool chunked) {
    // An empty part must yield nothing, because a chunk of size zero would end the body. Otherwise
    // the size goes first in hex: 26 bytes are sent as 1a, a line break, the bytes and another
    // line break.
    if (!chunked || part.empty()) return std::string(part);
    return fmt::format("{:x}\r\n{}\r\n", part.size(), part);
}

// Waits on a timer, so the io thread is free for other sessions. Zero or a negative delay returns
// without suspending.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_after(delay);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Leaves out the blank line that ends the head, so that callers can still add framing headers. The
// reply's headers are sent in their given order, repeats included.
std::string status_line(const Reply& reply) {
    std::string reason = reply.reason;
    if (reason.empty()) reason = std::string(http::obsolete_reason(http::int_to_status(reply.status)));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    return head;
}

}  // namespace

// Sends the pieces one by one, each after its own delay, and leaves reply.body unused. The
// connection is not used again afterwards, hence the Connection: close.
template <class Stream>
asio::awaitable<void> ServiceStandin::Impl::write_paced(Stream& stream, const Reply& reply, const PacedBody& paced) {
    std::string head = status_line(reply);
    std::size_t total = 0;
    for (const auto& p : paced.pieces) total += p.bytes.size();
    // Content-Length is the sum over all pieces. With Close no length is announced, and the client
    // takes the end of the connection as the end of the body.
    switch (paced.framing) {
        case Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
        case Framing::ContentLength: head += fmt::format("Content-Length: {}\r\n", total); break;
        case Framing::Close: break;
    }
    head += "Connection: close\r\n\r\n";
    if (!co_await write_text(stream, head)) co_return;

    const bool chunked = paced.framing == Framing::Chunked;
    for (const auto& piece : paced.pieces) {
        co_await pause(piece.delay);
        std::string framed = frame(piece.bytes, chunked);
        // A client that went away shows up here, usually some writes later, because a write
        // succeeds as soon as the kernel has taken the bytes. A reply is counted as cut at most
        // once.
        if (!co_await write_text(stream, framed)) {
            paced_cut.fetch_add(1);
            co_return;
        }
        // A chunked piece of 26 bytes adds 26 here, though 32 go on the wire.
        paced_written.fetch_add(piece.bytes.size());
    }
    // After any of these the connection is closed. With chunked framing, Stall and Abort leave out
    // the final zero chunk, which is how the client can tell the body was cut; with the other
    // framings Abort looks the same as Complete.
    switch (paced.end) {
        case StreamEnd::Complete:
            if (chunked) co_await write_text(stream, "0\r\n\r\n");
            break;
        case StreamEnd::Stall: co_await pause(paced.stall); break;
        case StreamEnd::Abort: break;
    }
}

// Returns true only when the connection can carry another request: the reply was written in full
// and its end is clear to the client. Scripted drops, raw and paced bodies and failed writes
// return false, and serve() then closes.
template <class Stream>
asio::awaitable<bool> ServiceStandin::Impl::write_reply(Stream& stream, const Reply& reply, bool head_only) {
    co_await pause(reply.delay_before_headers);
    if (reply.paced) {
        co_await write_paced(stream, reply, *reply.paced);
        co_return false;
    }
    if (reply.drop == Drop::BeforeHeaders) co_return false;

    std::string head = status_line(reply);
    // HTTP allows no body in these cases; sending one would be read as the start of the next
    // reply.
    bool no_body = head_only || reply.status == 204 || reply.status == 304 || reply.status < 200;
    if (reply.raw) {
        // Nothing added.
    } else if (reply.chunked && !no_body) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (reply.status != 204 && reply.status != 304 && reply.status >= 200) {
        head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    head += "\r\n";
    bool ok = co_await write_text(stream, head);
    if (!ok || reply.drop == Drop::AfterHeaders) co_return false;
    if (no_body) co_return true;

    std::string_view body = reply.body;
    // The body goes out in two writes so that a drop or a delay can fall between them: 5 bytes are
    // split into 2 and 3. With 1 byte the first half is empty and nothing is sent before the gap.
    std::size_t half = body.size() / 2;
    bool chunked = reply.chunked && !reply.raw;
    std::string first = frame(body.substr(0, half), chunked);
    ok = co_await write_text(stream, first);
    if (!ok || reply.drop == Drop::MidBody) co_return false;
    if (reply.raw) {
        // The framing is the script's own: close rather than guess where it ends.
        std::string rest(body.substr(half));
        co_await write_text(stream, rest);
        co_return false;
    }
    co_await pause(reply.delay_mid_body);
    std::string second = frame(body.substr(half), chunked);
    // The final chunk travels in the same write as the second half. For an empty body it is all
    // that is sent.
    if (chunked) second += "0\r\n\r\n";
    ok = co_await write_text(stream, second);
    co_return ok;
}

// Handles the requests of one connection in turn until a read fails, the reply forbids reuse or
// the client does not want to keep the connection.
template <class Stream>
asio::awaitable<void> ServiceStandin::Impl::serve(Stream& stream) {
    // Lives outside the loop because a read may also take in the first bytes of the next request,
    // which must be there for the next round.
    beast::flat_buffer buffer;
    bool cut_next = false;
    for (;;) {
        // A Beast parser handles a single message, so each round needs a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(kRequestBodyLimit);
        error_code ec;
        beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
        // Only the header is awaited, so the client is known to have begun its request. That
        // request is neither recorded nor answered. A linger time of zero makes close() send a
        // reset.
        if (cut_next) {
            co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            // A reset rather than an orderly close, whatever of the body has
            // arrived so far.
            auto& socket = beast::get_lowest_layer(stream).socket();
            error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            co_return;
        }
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        // Covers the client closing, the time-out, malformed input and a body over the limit.
        if (ec) co_return;
        const auto& req = parser.get();

        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        // Splits at the first question mark: /a?b=c?d gives path /a and query b=c?d. Nothing is
        // percent-decoded.
        auto q = rec.target.find('?');
        rec.path = rec.target.substr(0, q);
        if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
        for (const auto& field : req) rec.headers.emplace_back(field.name_string(), field.value());
        rec.body = req.body();
        bool keep_alive = req.keep_alive();

        if (beast::websocket::is_upgrade(req)) {
            std::shared_ptr<UpgradeHandler> upgrade;
            {
                std::lock_guard lock(mutex);
                auto it = upgrades.find(rec.path);
                if (it != upgrades.end()) upgrade = it->second;
            }
            // Without a handler for the path, the request falls through to the ordinary routes.
            if (upgrade) {
                // Recorded before the upgrade is served, so a test can wait for the request while
                // the session is still open.
                RecordedRequest copy = rec;
                record(std::move(rec));
                // The 30 s limit would otherwise cut a long, quiet session.
                beast::get_lowest_layer(stream).expires_never();
                co_await upgrade->serve(stream, parser.release(), std::move(copy));
                co_return;
            }
        }

        Handler handler = route(rec.method, rec.path);
        Reply reply;
        // Only an OPTIONS request with Access-Control-Request-Method is a preflight; a plain
        // OPTIONS goes through the routes like other methods.
        if (rec.method == "OPTIONS" && rec.header("access-control-request-method") &&
            !route_exact_or_prefix(rec.path)) {
            reply = preflight(rec);
        } else if (!handler) {
            reply = Reply::json(404, {{"error", "no route"}, {"method", rec.method}, {"path", rec.path}});
        } else {
            // An exception thrown by a test's handler becomes a 500 with its message and does not
            // end the session.
            try {
                reply = handler(rec);
            } catch (const std::exception& e) {
                reply = Reply::json(500, {{"error", e.what()}});
            }
        }
        // Applied to 404 and 500 replies too, so that an allowed page can read them. This and the
        // HEAD check need rec, which the record() call then moves away.
        add_cors(rec, reply);
        bool head_only = rec.method == "HEAD";
        // Recorded before the reply is written: a client that has its answer will find the request
        // in requests(). The handler has already run, so it does not see its own request there.
        record(std::move(rec));
        if (reply.close_after) {
            // Held back until the connection ends, so that the end arrives
            // with the reply's last bytes: the client sees the connection
            // closed before it could send another request on it.
            int on = 1;
            (void)::setsockopt(beast::get_lowest_layer(stream).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &on,
                               sizeof on);
        }
        bool written = co_await write_reply(stream, reply, head_only);
        if (!written || !keep_alive || reply.close_after) break;
        // Takes effect only if this reply was fully written and the connection stays open; the
        // next request on it is then reset.
        cut_next = reply.cut_next_request;
    }
    error_code ignored;
    // Ends the sending side after the bytes already written, unlike the reset above.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Owns the connection: the stream lives in this coroutine, and serve() borrows it until it
// returns.
asio::awaitable<void> ServiceStandin::Impl::session(tcp::socket socket) {
    error_code ignored;
    if (options.no_delay) socket.set_option(tcp::no_delay(true), ignored);
    // A small buffer makes writes wait sooner for a client that has stopped reading.
    if (options.send_buffer > 0) socket.set_option(asio::socket_base::send_buffer_size(options.send_buffer), ignored);
    beast::tcp_stream plain(std::move(socket));
    if (!options.tls) {
        co_await serve(plain);
        co_return;
    }
    asio::ssl::stream<beast::tcp_stream> secure(std::move(plain), *ssl);
    error_code ec;
    beast::get_lowest_layer(secure).expires_after(kIdleTimeout);
    // A client that does not accept the certificate fails here: its connection has been counted as
    // accepted, but no request is recorded.
    co_await secure.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve(secure);
}

asio::awaitable<void> ServiceStandin::Impl::accept_loop() {
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // Closing the acceptor ends the loop. Other errors concern a single connection attempt, so
        // the loop goes on.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (ec) continue;
        accepted.fetch_add(1);
        // The acceptor's executor is the io_context's, not the strand, so sessions can run on both
        // threads while accepting stays serialised.
        asio::co_spawn(acceptor->get_executor(), session(std::move(socket)), asio::detached);
    }
}

// Ignores case and gives the first match. The view points into this record's own headers and is
// valid only as long as they are. An absent header gives nullopt, a header without a value an
// empty view.
std::optional<std::string_view> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

Reply Reply::json(unsigned status, const nlohmann::json& body) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump();
    return r;
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

ServiceStandin::ServiceStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins the server threads, so no handler is running once this returns and test data it refers to
// may go afterwards.
ServiceStandin::~ServiceStandin() { impl_->stop(); }

// Sets everything up before the first thread runs, which is why no lock is taken here. Failures
// come back as an error text, with exceptions from Asio turned into one. Routes may be added
// afterwards; until then requests get a 404.
Result<std::unique_ptr<ServiceStandin>> ServiceStandin::start(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    if (options.tls) {
        auto ca = TestCa::create();
        if (!ca) return err("cannot create the test CA: " + ca.error());
        auto dir = make_temp_dir();
        if (!dir) return err(dir.error());
        impl->temp_dir = *dir;
        impl->ca_file = *dir / "ca.pem";
        if (auto ok = support::write_file(impl->ca_file, ca->ca_cert_pem, 0644); !ok)
            return err("cannot write the CA file: " + ok.error());
        impl->cert_file = *dir / "server.pem";
        if (auto ok = support::write_file(impl->cert_file, ca->server_cert_pem, 0644); !ok)
            return err("cannot write the certificate file: " + ok.error());
        try {
            // The chain and key are loaded from memory; only the two certificates are written to
            // files here.
            impl->ssl.emplace(asio::ssl::context::tls_server);
            impl->ssl->use_certificate_chain(asio::buffer(ca->server_cert_pem));
            impl->ssl->use_private_key(asio::buffer(ca->server_key_pem), asio::ssl::context::pem);
        } catch (const std::exception& e) {
            return err(std::string("cannot set up TLS: ") + e.what());
        }
    }
    if (!options.record_file.empty()) {
        // Opened for appending, so several servers can add to one file in turn.
        impl->record_out.open(options.record_file, std::ios::app | std::ios::binary);
        if (!impl->record_out) return err("cannot open the record file " + options.record_file.string());
    }
    try {
        impl->acceptor.emplace(*impl->io);
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
        impl->acceptor->open(endpoint.protocol());
        // Lets a fixed port be bound again while connections of an earlier server linger in
        // TIME_WAIT.
        impl->acceptor->set_option(tcp::acceptor::reuse_address(true));
        impl->acceptor->bind(endpoint);
        impl->acceptor->listen();
        // With port 0 the system picks a free one, so the real number is known only after bind.
        impl->port = impl->acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
        return err(fmt::format("cannot listen on 127.0.0.1:{}: {}", options.port, e.what()));
    }
    impl->work.emplace(impl->io->get_executor());
    impl->accept_strand.emplace(asio::make_strand(*impl->io));
    // The socket is already listening, so a client connecting right after start() waits in the
    // backlog at worst. The loop keeps a pointer to the Impl, which stays put when its unique_ptr
    // is moved below.
    asio::co_spawn(*impl->accept_strand, impl->accept_loop(), asio::detached);
    // The raw pointer stays valid because stop() joins both threads before it frees the
    // io_context.
    for (int i = 0; i < 2; ++i) impl->threads.emplace_back([io = impl->io.get()] { io->run(); });
    return std::unique_ptr<ServiceStandin>(new ServiceStandin(std::move(impl)));
}

Result<std::unique_ptr<ServiceStandin>> start_trusted(Options options) {
    auto s = ServiceStandin::start(options);
    // OpenSSL consults this variable when a client loads its default verify paths, so call this
    // before the client sets up TLS. It holds for the whole process, and the latest server
    // replaces the earlier one's file.
    if (s && (*s)->tls()) ::setenv("SSL_CERT_FILE", (*s)->ca_file().c_str(), 1);
    return s;
}

std::string ServiceStandin::base_url() const { return impl_->base_url(); }
std::uint16_t ServiceStandin::port() const { return impl_->port; }
bool ServiceStandin::tls() const { return impl_->options.tls; }
std::filesystem::path ServiceStandin::ca_file() const { return impl_->ca_file; }
std::filesystem::path ServiceStandin::cert_file() const { return impl_->cert_file; }

void ServiceStandin::on_prefix(std::string method, std::string prefix, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->prefix_routes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

// Reports the first fault in the order of `required`. An empty required value asks only that the
// header be present; otherwise the value must match exactly.
std::optional<std::string> check_page_headers(const Headers& headers, const Headers& required) {
    for (const auto& [name, value] : required) {
        const std::string* found = nullptr;
        // No break, so of repeated headers the last one counts, while RecordedRequest::header()
        // gives the first.
        for (const auto& [n, v] : headers)
            if (iequals(n, name)) found = &v;
        if (!found) return fmt::format("missing header {}", name);
        if (!value.empty() && *found != value)
            return fmt::format("header {} is \"{}\", expected \"{}\"", name, *found, value);
    }
    return std::nullopt;
}

// Wraps a handler: on a fault it answers 400 with the reason and `inner` is not called. The
// request is recorded either way.
Handler require_page_headers(Headers required, Handler inner) {
    return [required = std::move(required), inner = std::move(inner)](const RecordedRequest& r) -> Reply {
        if (auto fault = check_page_headers(r.headers, required))
            return Reply::json(400, {{"error", {{"code", "bad_headers"}, {"message", *fault}}}});
        return inner(r);
    };
}

nlohmann::ordered_json request_json(const RecordedRequest& r) {
    // Name and value pairs in an array keep the order and any repeats, which an object would lose.
    // Starting from array() gives [] and not null when there are no headers.
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["method"] = r.method;
    out["target"] = r.target;
    out["path"] = r.path;
    out["query"] = r.query;
    out["headers"] = std::move(headers);
    out["body"] = r.body;
    return out;
}

// Registering the same method and path again replaces the handler; a request already routed
// finishes with its copy of the old one.
void ServiceStandin::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void ServiceStandin::on(std::string method, std::string path, Reply reply) {
    on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void ServiceStandin::on_sequence(std::string method, std::string path, std::vector<Reply> replies) {
    // With no replies, size() - 1 below would wrap around to a huge index.
    if (replies.empty()) replies.push_back(Reply::json(500, {{"error", "empty sequence"}}));
    // Shared, because route() hands out copies of the handler and all of them must advance the
    // same count. The mutex is needed as two threads may call at once.
    auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
    on(std::move(method), std::move(path), [state, replies = std::move(replies)](const RecordedRequest&) {
        std::lock_guard lock(state->first);
        // The last reply repeats: with 3 replies, calls 1 to 3 get indexes 0, 1 and 2, and call 4
        // gets min(3, 2) = 2.
        std::size_t index = std::min(state->second, replies.size() - 1);
        ++state->second;
        return replies[index];
    });
}

void ServiceStandin::on_upgrade(std::string path, std::shared_ptr<UpgradeHandler> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->upgrades[std::move(path)] = std::move(handler);
}

// Upgrade handlers stay registered.
void ServiceStandin::clear_routes() {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.clear();
    impl_->prefix_routes.clear();
}

// Returns a copy, so the caller can go through it while new requests come in.
std::vector<RecordedRequest> ServiceStandin::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

// Returns at once if enough requests are already there, and false if the time runs out first. The
// count starts from the last clear_requests().
bool ServiceStandin::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->recorded_cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

// Leaves the record file and the counters as they are.
void ServiceStandin::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

std::uint64_t ServiceStandin::paced_bytes_written() const { return impl_->paced_written.load(); }
std::uint64_t ServiceStandin::paced_cut_short() const { return impl_->paced_cut.load(); }

std::uint64_t ServiceStandin::connections_accepted() const { return impl_->accepted.load(); }

}  // namespace parlanto::standin
