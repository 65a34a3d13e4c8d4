// The only translation unit of the recognition client that sees Beast.
#include "infra/asr/ws_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "infra/tls.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "support/console.h"

namespace parlanto::infra::asr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// Renders a close code as debug text for an optional value. A missing code gives "None", a listed
// one its name, and other numbers are kept as they are, so 4000 becomes "Some(4000)".
std::string close_code_debug(std::optional<std::uint16_t> code) {
    if (!code) return "None";
    switch (*code) {
        case 1000: return "Some(Normal)";
        case 1001: return "Some(Away)";
        case 1002: return "Some(Protocol)";
        case 1003: return "Some(Unsupported)";
        case 1005: return "Some(Status)";
        case 1006: return "Some(Abnormal)";
        case 1007: return "Some(Invalid)";
        case 1008: return "Some(Policy)";
        case 1009: return "Some(Size)";
        case 1010: return "Some(Extension)";
        case 1011: return "Some(Error)";
        case 1012: return "Some(Restart)";
        case 1013: return "Some(Again)";
        case 1014: return "Some(Gateway)";
        case 1015: return "Some(Tls)";
        default: return fmt::format("Some({})", *code);
    }
}

// The reason goes through a JSON string dump to get quotes and escapes, so a reason of bye becomes
// Some("bye"). The `replace` handler matters because the text comes from the peer: with the
// default handler, invalid UTF-8 would make the dump throw.
std::string close_reason_debug(const std::optional<std::string>& reason) {
    if (!reason) return "None";
    nlohmann::json j = *reason;
    return fmt::format("Some({})", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// What a sender waits on while its message is written: completed once, by
// the writer or by the sender's cancellation, whichever comes first.
struct SendWaiter {
    virtual ~SendWaiter() = default;
    // `at_once`: the waiter may resume on the caller's stack when it runs on
    // the caller's thread (only from a write's completion, never from the
    // sender's own call).
    virtual void complete(error_code ec, Status status, bool at_once) = 0;
};

// Holds a completion handler that two sides may try to finish: the writer on the strand and a
// cancellation that can come from another thread. The mutex and the emptied optional let exactly
// one of them win.
template <class Handler>
struct SendWaiterImpl final : SendWaiter {
    explicit SendWaiterImpl(Handler&& h) : handler(std::move(h)) {}
    void complete(error_code ec, Status status, bool at_once) override {
        std::optional<Handler> h;
        {
            // The handler is taken out under the lock but called after it is released. With
            // `at_once` the sender may resume inside the dispatch below, and its code must not run
            // while `mu` is held.
            std::lock_guard g(mu);
            if (!handler) return;
            h.emplace(std::move(*handler));
            handler.reset();
        }
        // The executor is read before the handler is moved into `append`; afterwards `*h` is a
        // moved-from object. Going through this executor resumes the sender where it belongs, not
        // on the connection's strand.
        auto ex = asio::get_associated_executor(*h);
        auto call = asio::append(std::move(*h), ec, std::move(status));
        if (at_once)
            asio::dispatch(ex, std::move(call));
        else
            asio::post(ex, std::move(call));
    }
    std::mutex mu;
    std::optional<Handler> handler;  // empty once completed
};

// The writer's end of a SendWaiter. Dropped without an answer (the
// connection went with the job still queued), it answers "connection dropped".
class SendDone {
public:
    SendDone() = default;
    explicit SendDone(std::shared_ptr<SendWaiter> w) : w_(std::move(w)) {}
    // Moving leaves the source's `w_` null, so the destructor of a moved-from SendDone answers
    // nobody. Jobs can therefore travel through lambdas and the queue without a false "connection
    // dropped".
    SendDone(SendDone&&) noexcept = default;
    SendDone& operator=(SendDone&& o) noexcept {
        if (this != &o) {
            // The waiter about to be overwritten is answered first; otherwise its sender would
            // wait forever.
            send(err("connection dropped"));
            w_ = std::move(o.w_);
        }
        return *this;
    }
    ~SendDone() { send(err("connection dropped")); }
    void send(Status status, bool at_once = false) {
        // Moving `w_` into a local makes a second `send`, including the one in the destructor, do
        // nothing. It also keeps the waiter alive until `complete` has returned.
        if (auto w = std::move(w_)) w->complete({}, std::move(status), at_once);
    }

private:
    std::shared_ptr<SendWaiter> w_;
};

// One queued message with the means to answer its sender. The job owns the bytes, so it has to
// stay in place until the write that reads them has completed.
struct WriteJob {
    enum class Kind { Text, Binary, Close } kind;
    std::string data;
    SendDone done;
};

std::string io_error(const error_code& ec) { return "IO error: " + ec.message(); }

// The name is compared as a string_view because `name()` returns a C string, and comparing
// pointers would not compare text.
bool is_ws_category(const error_code& ec) { return std::string_view(ec.category().name()) == "boost.beast.websocket"; }

// Builds the error for a failed connect. `tls` is more than a label: `run_connect` tries again
// over IPv4 only when it is set. `status` carries the HTTP status of a refused upgrade.
WsConnectError conn_error(std::string message, bool tls = false, std::optional<unsigned> status = std::nullopt) {
    WsConnectError e;
    e.message = std::move(message);
    e.tls = tls;
    e.http_status = status;
    return e;
}

// Errors that mean the peer has gone, with no close frame read. `stream_truncated` is a TLS peer
// that closed the socket without its closing alert. `pump` reports these as End and not as Error.
bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == http::error::end_of_stream ||
           ec == asio::error::connection_reset;
}

// The `g` format drops trailing zeros: 10000 ms gives "10 s" and 1500 ms gives "1.5 s".
std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

}  // namespace

// What WsConnection sees of a connection, with the TLS and plain variants hidden behind two
// virtual calls. Stream and queue state belongs to the strand; `abandoned` and `events` are also
// touched from outside it, hence the atomic and the channel.
struct WsConnection::Impl {
    virtual ~Impl() = default;
    explicit Impl(Strand s) : strand(std::move(s)) {}
    Strand strand;
    runtime::Channel<WsEvent> events{4};
    std::atomic<bool> abandoned{false};

    virtual void abandon() = 0;
    virtual void enqueue(WriteJob job) = 0;
};

namespace {

// The connection itself. Strand work such as posted lambdas, completions and coroutines holds a
// shared_ptr to it, so it outlives its WsConnection until the last pending operation has finished.
// One reader (`pump`) and one writer (the `write_next` chain) run at a time, as a Beast stream
// allows one read and one write in flight.
template <bool Tls>
struct StreamImpl final : WsConnection::Impl, std::enable_shared_from_this<StreamImpl<Tls>> {
    using Next = std::conditional_t<Tls, asio::ssl::stream<beast::tcp_stream>, beast::tcp_stream>;
    using Ws = websocket::stream<Next>;

    using Clock = std::chrono::steady_clock;

    StreamImpl(Strand s, WsWatch w) : Impl(std::move(s)), watch(w) {}

    std::shared_ptr<asio::ssl::context> tls_ctx;
    const WsWatch watch;
    std::optional<Ws> ws;  // touched on the strand only
    // Jobs that wait for the writer. Touched on the strand only, like `current`, `writing` and
    // `failure`, so none of them needs a lock.
    std::deque<WriteJob> jobs;
    std::optional<WriteJob> current;  // the job being written
    // True from the start of a write chain until `write_next` finds the queue empty. While it is
    // set, `enqueue` just appends; starting a second chain would put two writes on the stream at
    // once.
    bool writing = false;
    // Set once a watch failed the connection: what every read and send
    // reports from then on.
    std::optional<std::string> failure;
    std::optional<asio::steady_timer> send_timer;  // the send watch, on the strand
    bool send_timer_armed = false;
    Clock::time_point write_started;

    // Each attempt gets a new stream, since a TLS or WebSocket stream cannot be reused after a
    // failed handshake. `emplace` destroys the former one. For TLS, `tls_ctx` must be set before
    // this runs.
    void make_stream() {
        if constexpr (Tls)
            ws.emplace(strand, *tls_ctx);
        else
            ws.emplace(strand);
    }

    // Closes the TCP socket without a WebSocket or TLS goodbye, which makes pending operations
    // complete with an error. `ws` itself stays in place, because those completions still refer to
    // it.
    void close_socket() {
        if (!ws) return;
        error_code ignored;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws).close();
    }

    void abandon() override {
        // Set at once, outside the strand, so that a connect in progress sees it at its next
        // check. The rest touches strand state and has to be posted; the captured shared_ptr keeps
        // the object alive until then.
        abandoned = true;
        asio::post(strand, [self = this->shared_from_this()] {
            if (self->send_timer) self->send_timer->cancel();
            self->close_socket();
            self->events.close_receiver();
            // Only waiting jobs are answered here. The one in `current` gets its answer from its
            // own write, which fails once the socket is closed.
            for (auto& j : self->jobs) j.done.send(err("connection dropped"));
            self->jobs.clear();
        });
    }

    // Dispatched, not posted: from the strand's own io thread (the usual
    // caller, a task of the thread the connection was made on) the write
    // starts at once, without a round through the thread's queue.
    void enqueue(WriteJob job) override {
        asio::dispatch(strand, [self = this->shared_from_this(), job = std::move(job)]() mutable {
            // Checked on the strand, because the connection may have been abandoned between the
            // call and this point. A job queued after the abandon has cleared the queue could
            // otherwise be left waiting.
            if (self->abandoned || !self->ws) {
                job.done.send(err("connection dropped"));
                return;
            }
            self->jobs.push_back(std::move(job));
            if (!self->writing) {
                self->writing = true;
                write_next(self);
            }
        });
    }

    std::string ping_failure() const {
        return "WebSocket ping timed out: no answer within " + seconds_text(watch.ping_after);
    }

    // Ends the connection for a watch: the socket goes, and the reads and
    // sends that are waiting fail with `why`.
    void fail(std::string why) {
        // The first reason is kept, so later errors that merely follow from the closed socket do
        // not replace it. It is set before the socket closes, so the aborted read and write find
        // it.
        if (!failure) failure = std::move(why);
        close_socket();
    }

    // The description of a failed read or write.
    std::string describe(const error_code& ec) {
        // A recorded watch failure takes precedence over `ec`, which by then is usually just the
        // abort caused by closing the socket.
        if (failure) return *failure;
        if (ec == beast::error::timeout) {  // the ping watch, seen here first
            failure = ping_failure();
            return *failure;
        }
        return ec == websocket::error::closed ? "Trying to work with closed connection" : io_error(ec);
    }

    // The send watch: one timer, armed while something is being written and
    // checked against the start of the write in progress when it fires, so
    // a steady flow of quick writes costs no timer operation per message.
    static void watch_send(const std::shared_ptr<StreamImpl>& self) {
        // A `send_within` of zero or less turns the watch off. An armed timer is left alone even
        // when a new write starts, because its completion looks at `write_started` again.
        if (self->watch.send_within.count() <= 0 || self->send_timer_armed || self->failure) return;
        if (!self->send_timer) self->send_timer.emplace(self->strand);
        self->send_timer_armed = true;
        self->send_timer->expires_at(self->write_started + self->watch.send_within);
        self->send_timer->async_wait([self](error_code ec) {
            self->send_timer_armed = false;
            if (ec || self->abandoned || !self->ws || !self->current) return;
            // Example with `send_within` at 10 s: a write at 0 s arms the timer for 10 s and
            // finishes quickly, then another starts at 7 s. The timer fires at 10 s, finds 3 s
            // elapsed, and is armed again for 17 s.
            if (Clock::now() - self->write_started >= self->watch.send_within) {
                self->fail("IO error: send timed out: a message was not written within " +
                           seconds_text(self->watch.send_within));
                return;
            }
            watch_send(self);
        });
    }

    // Writes the queued jobs one after the other, each started from the
    // completion of the one before (on the strand, which the completions
    // default to): a message costs one write, with no task started for it.
    static void write_next(const std::shared_ptr<StreamImpl>& self) {
        // The end of the chain. Clearing `writing` lets the next `enqueue` start a new one.
        if (self->jobs.empty() || !self->ws) {
            self->writing = false;
            for (auto& j : self->jobs) j.done.send(err("connection dropped"));
            self->jobs.clear();
            return;
        }
        // Out of the queue while it is written: a drop of the queue
        // (abandon) must not free the bytes the write still reads.
        self->current = std::move(self->jobs.front());
        self->jobs.pop_front();
        // Must come before `watch_send`, which computes its expiry from it.
        self->write_started = Clock::now();
        watch_send(self);
        WriteJob& job = *self->current;
        switch (job.kind) {
            case WriteJob::Kind::Text:
            case WriteJob::Kind::Binary:
                // The text or binary setting sticks to the stream, so it is set before every
                // write; otherwise a text message after a binary one would go out as binary.
                self->ws->binary(job.kind == WriteJob::Kind::Binary);
                self->ws->async_write(asio::buffer(job.data), [self](error_code ec, std::size_t) {
                    // The job leaves `current` before its sender is answered, as the sender may
                    // resume inside `send` and queue its next message. `writing` is still true
                    // then, so that message is only appended, and the `write_next` below picks it
                    // up.
                    WriteJob done = std::move(*self->current);
                    self->current.reset();
                    // The sender resumes right here when it waits on this
                    // thread: no further round through the thread's queue.
                    if (ec)
                        done.done.send(err(self->describe(ec)), true);
                    else
                        done.done.send(Status{}, true);
                    write_next(self);
                });
                return;
            case WriteJob::Kind::Close:
                // The frame is out once the close has started; the answer
                // is read by the reader.
                job.done.send(Status{});
                // `current` stays set until the close completes, so the send watch covers the
                // closing handshake too when it is enabled. Jobs queued behind it wait for that
                // completion. The error is ignored because the sender already has its answer.
                self->ws->async_close(websocket::close_reason{}, [self](error_code) {
                    self->current.reset();
                    write_next(self);
                });
                return;
        }
    }

    // Reads messages until the first failure and turns each into an event. The failed read yields
    // one last event, then the channel is closed. Each event is handed over before the next read
    // starts, which keeps them in order.
    static asio::awaitable<void> pump(std::shared_ptr<StreamImpl> self) {
        beast::flat_buffer buffer;
        for (;;) {
            if (!self->ws) break;
            error_code ec;
            buffer.clear();
            co_await self->ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            WsEvent ev;
            // Assumed final unless the read succeeded, so each error branch below ends the loop
            // after its event is sent.
            bool last = true;
            if (!ec) {
                ev.kind = self->ws->got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
                ev.data = beast::buffers_to_string(buffer.data());
                // The order of the branches that follow matters. A watch closes the socket, so its
                // read usually ends with `operation_aborted`; without the `failure` test first,
                // that would be reported as a plain End.
                last = false;
            } else if (self->failure || ec == beast::error::timeout) {
                ev.kind = WsEvent::Kind::Error;
                ev.data = self->describe(ec);
            } else if (ec == websocket::error::closed) {
                ev.kind = WsEvent::Kind::Close;
                const auto& r = self->ws->reason();
                // A close frame without a status arrives as `none`, and `close_code` then stays
                // unset instead of becoming 0.
                if (r.code != websocket::close_code::none) ev.close_code = static_cast<std::uint16_t>(r.code);
                if (!r.reason.empty()) ev.close_reason = std::string(r.reason.data(), r.reason.size());
            } else if (is_end_of_stream(ec) || ec == asio::error::operation_aborted) {
                ev.kind = WsEvent::Kind::End;
            } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
                ev.kind = WsEvent::Kind::Error;
                ev.data = "Space limit exceeded: Message too long";
            } else {
                ev.kind = WsEvent::Kind::Error;
                ev.data = is_ws_category(ec) ? "WebSocket protocol error: " + ec.message() : io_error(ec);
            }
            auto sent = co_await self->events.send(std::move(ev));
            // A send that is not Ok means the receiving side has been closed, as `abandon` does,
            // so there is nobody left to read for.
            if (sent != runtime::SendResult::Ok || last) break;
        }
        self->events.close();
    }

    // One connection to `endpoints` in turn, TLS for wss, the WebSocket
    // handshake. `budget`: expiry of the whole attempt, if any.
    asio::awaitable<std::optional<WsConnectError>> attempt(const WsHandshakeRequest& req,
                                                           std::vector<tcp::endpoint> endpoints,
                                                           std::optional<std::chrono::milliseconds> budget) {
        // An empty optional from this coroutine means success; a value is the failure. `abandoned`
        // is checked after each wait, because the owner may have gone in the meantime.
        make_stream();
        auto& lowest = beast::get_lowest_layer(*ws);
        // One deadline on the lowest layer covers the TCP connect, the TLS handshake and the
        // WebSocket handshake together. Without a budget no deadline is set here.
        if (budget) lowest.expires_after(*budget);
        error_code ec;
        co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (abandoned) co_return conn_error("IO error: connection dropped");
        if (ec) co_return conn_error(io_error(ec));
        if constexpr (Tls) {
            if (auto ok = prepare_client_session(ws->next_layer().native_handle(), req.host); !ok)
                co_return conn_error("TLS error: " + ok.error(), true);
            co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                      asio::redirect_error(asio::use_awaitable, ec));
            if (abandoned) co_return conn_error("IO error: connection dropped");
            if (ec) {
                std::string detail = ec.message();
                if (ec.category() == asio::error::get_ssl_category()) {
                    // A failed certificate check shows up as a general SSL error. The verify
                    // result adds the actual cause in brackets.
                    if (auto verify = SSL_get_verify_result(ws->next_layer().native_handle()); verify != X509_V_OK)
                        detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
                }
                co_return conn_error("TLS error: " + detail, true);
            }
        }
        // The decorator is stored in the stream and can outlive this call, so it gets its own copy
        // of the headers, not a reference to `req`.
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& [n, v] : req.headers) headers.emplace_back(n, v);
        ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
            for (const auto& [n, v] : headers) r.insert(n, v);
        }));
        ws->read_message_max(WsConnection::kMaxMessage);
        // Each message goes out as a single frame.
        ws->auto_fragment(false);
        // A colon in the host marks an IPv6 literal, which needs brackets in the Host header: ::1
        // with port 8080 becomes [::1]:8080. The port is added only when the request names one.
        std::string host = req.host.find(':') != std::string::npos ? "[" + req.host + "]" : req.host;
        if (req.port) host += fmt::format(":{}", *req.port);
        websocket::response_type res;
        co_await ws->async_handshake(res, host, req.target, asio::redirect_error(asio::use_awaitable, ec));
        if (abandoned) co_return conn_error("IO error: connection dropped");
        if (ec) {
            // The server answered but refused the upgrade. A 401, for example, gives "HTTP error:
            // 401 Unauthorized" with `http_status` 401, so the caller can tell it from a network
            // error.
            if (res.result_int() != 0 && res.result_int() != 101) {
                co_return conn_error(fmt::format("HTTP error: {} {}", res.result_int(),
                                                 std::string(http::obsolete_reason(res.result()))),
                                     false, res.result_int());
            }
            if (is_ws_category(ec)) co_return conn_error("WebSocket protocol error: " + ec.message());
            co_return conn_error(io_error(ec));
        }
        // The deadline of the attempt must go before the session starts, or it would cut off a
        // healthy connection later. From here on the WebSocket stream's own timeouts apply.
        lowest.expires_never();
        if (watch.ping_after.count() > 0) {
            // The stream's own idle watch: a ping after `ping_after` without
            // anything received, a failure after as long again.
            websocket::stream_base::timeout t;
            t.handshake_timeout = websocket::stream_base::none();
            // Beast sends its keep-alive ping after half the idle timeout, hence the doubling.
            // With `ping_after` at 15 s, a ping goes out after 15 s of silence and the read fails
            // with a timeout after 30 s.
            t.idle_timeout = 2 * watch.ping_after;
            t.keep_alive_pings = true;
            ws->set_option(t);
        }
        co_return std::nullopt;
    }

    // Resolves the host and tries all its addresses, then falls back to single IPv4 addresses if
    // TLS failed. `req` is taken by value because `attempt` keeps a reference to it across its
    // waits. An empty result means connected.
    static asio::awaitable<std::optional<WsConnectError>> run_connect(std::shared_ptr<StreamImpl> self,
                                                                      WsHandshakeRequest req, std::size_t ipv4_tries,
                                                                      std::chrono::milliseconds ipv4_budget) {
        auto port = req.port_or_default();
        auto to_endpoints = [port](const ResolvedAddresses& addrs) {
            std::vector<tcp::endpoint> out;
            for (const auto& a : addrs) out.emplace_back(a, port);
            return out;
        };
        auto resolve = [host = req.host] { return system_resolve(host); };
        // Name resolution blocks, so it runs away from the strand's io thread.
        auto first = co_await runtime::run_blocking(resolve);
        if (self->abandoned) co_return conn_error("IO error: connection dropped");
        if (!first) co_return conn_error("IO error: " + first.error());
        auto all = to_endpoints(*first);
        std::optional<std::chrono::milliseconds> no_budget;
        auto failure = co_await self->attempt(req, std::move(all), no_budget);
        // Only a TLS failure is worth the second round; a refused connection, an HTTP status or a
        // protocol error is returned as it is.
        if (!failure || !failure->tls || !Tls || self->abandoned) co_return failure;

        // A TLS failure over wss: try IPv4 addresses alone.
        auto again = co_await runtime::run_blocking(resolve);
        if (self->abandoned) co_return failure;
        if (!again) co_return conn_error("IO error: " + again.error());
        std::vector<tcp::endpoint> v4;
        // At most `ipv4_tries` addresses are kept, and each gets the whole `ipv4_budget`. With 3
        // tries of 2 s, the retries can add up to about 6 s. With no IPv4 address the loop below
        // does nothing.
        for (const auto& a : *again)
            if (a.is_v4() && v4.size() < ipv4_tries) v4.emplace_back(a, port);
        for (const auto& ep : v4) {
            self->close_socket();
            std::vector<tcp::endpoint> one;
            one.push_back(ep);
            std::optional<std::chrono::milliseconds> budget = ipv4_budget;
            auto retry = co_await self->attempt(req, std::move(one), budget);
            if (self->abandoned) co_return failure;
            if (!retry) {
                console::out("[asr:remote] TLS connection recovered with IPv4");
                co_return std::nullopt;
            }
        }
        // The error of the first attempt is reported, not that of the last retry.
        co_return failure;
    }
};

// Prefers the io_context of the calling thread's Runtime, so writes can start without changing
// threads. Otherwise the caller's executor must belong to an io_context, since the cast is not
// checked.
Strand make_ws_strand(const asio::any_io_executor& current) {
    if (auto* rt = runtime::Runtime::current()) return asio::make_strand(rt->local_context());
    auto& ctx = asio::query(current, asio::execution::context);
    return asio::make_strand(static_cast<asio::io_context&>(ctx));
}

// Drops a connection that never reached its owner.
struct AbandonGuard {
    std::shared_ptr<WsConnection::Impl> impl;
    ~AbandonGuard() {
        if (impl) impl->abandon();
    }
};

}  // namespace

runtime::Task<std::expected<std::shared_ptr<WsConnection>, WsConnectError>> WsConnection::connect(
    WsHandshakeRequest request, WsWatch watch, std::size_t ipv4_tries, std::chrono::milliseconds ipv4_budget) {
    // The connecting work runs as its own coroutine on the strand and reports through a oneshot.
    // `connect` merely waits for it, so cancelling the caller does not leave the attempt running:
    // the guard abandons it.
    auto strand = make_ws_strand(co_await asio::this_coro::executor);
    auto [tx, rx] = runtime::make_oneshot<std::optional<WsConnectError>>();
    std::shared_ptr<Impl> base;
    if (request.tls) {
        auto ctx = make_client_tls_context();
        if (!ctx) co_return std::unexpected(conn_error("TLS error: " + ctx.error(), true));
        auto impl = std::make_shared<StreamImpl<true>>(strand, watch);
        // Set before the spawn, because `make_stream` dereferences it.
        impl->tls_ctx = *ctx;
        base = impl;
        asio::co_spawn(strand, StreamImpl<true>::run_connect(impl, std::move(request), ipv4_tries, ipv4_budget),
                       [tx = std::move(tx)](std::exception_ptr e, std::optional<WsConnectError> r) mutable {
                           // An exception would otherwise leave `r` empty, which reads as success.
                           if (e) r = conn_error("IO error: connection failed");
                           tx.send(std::move(r));
                       });
    } else {
        auto impl = std::make_shared<StreamImpl<false>>(strand, watch);
        base = impl;
        asio::co_spawn(strand, StreamImpl<false>::run_connect(impl, std::move(request), ipv4_tries, ipv4_budget),
                       [tx = std::move(tx)](std::exception_ptr e, std::optional<WsConnectError> r) mutable {
                           if (e) r = conn_error("IO error: connection failed");
                           tx.send(std::move(r));
                       });
    }
    AbandonGuard guard{base};
    auto outcome = co_await rx.receive();
    // An empty outcome means the sending end was dropped without an answer; `*outcome` holding a
    // value is a reported failure.
    if (!outcome) co_return std::unexpected(conn_error("IO error: connection failed"));
    if (*outcome) co_return std::unexpected(std::move(**outcome));
    // Connected: start the reader on the strand.
    if (request.tls) {
        auto impl = std::static_pointer_cast<StreamImpl<true>>(base);
        asio::co_spawn(strand, StreamImpl<true>::pump(impl), asio::detached);
    } else {
        auto impl = std::static_pointer_cast<StreamImpl<false>>(base);
        asio::co_spawn(strand, StreamImpl<false>::pump(impl), asio::detached);
    }
    // From here the WsConnection is responsible for abandoning; a guard still holding the pointer
    // would close the new connection on return.
    guard.impl.reset();
    co_return std::make_shared<WsConnection>(std::move(base));
}

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
    if (impl_) impl_->abandon();
}

runtime::Task<WsEvent> WsConnection::read() {
    // A copy in the coroutine frame keeps the channel alive if the WsConnection is destroyed while
    // this waits.
    auto impl = impl_;
    auto ev = co_await impl->events.receive();
    // A closed and emptied channel gives a default event, so reading again after the last one does
    // not block.
    if (!ev) co_return WsEvent{};
    co_return std::move(*ev);
}

const runtime::Channel<WsEvent>& WsConnection::inbox() const { return impl_->events; }

// Three outcomes: a waiting event, a default event once the channel is closed and empty, or
// nullopt when nothing has arrived yet.
std::optional<WsEvent> WsConnection::try_read() {
    if (auto ev = impl_->events.try_receive()) return ev;
    if (impl_->events.is_drained()) return WsEvent{};
    return std::nullopt;
}

namespace {
// Queues a message and waits until it is written (or fails). Aborting the
// waiting task ends the wait with operation_aborted; the message itself may
// still go out.
template <class Token>
auto async_submit(std::shared_ptr<WsConnection::Impl> impl, WriteJob::Kind kind, std::string data, Token&& token) {
    return asio::async_initiate<Token, void(error_code, Status)>(
        [](auto handler, std::shared_ptr<WsConnection::Impl> impl, WriteJob::Kind kind, std::string data) {
            using H = std::decay_t<decltype(handler)>;
            // Read before the handler is moved into the waiter, since the slot belongs to the
            // handler.
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto waiter = std::make_shared<SendWaiterImpl<H>>(std::move(handler));
            if (slot.is_connected()) {
                // The weak pointer avoids a cycle, as the waiter owns the handler the slot came
                // from. Once the writer has answered and the waiter is gone, a late cancellation
                // finds nothing to do.
                slot.assign([weak = std::weak_ptr<SendWaiterImpl<H>>(waiter)](asio::cancellation_type) {
                    if (auto w = weak.lock()) w->complete(asio::error::operation_aborted, err("cancelled"), false);
                });
            }
            WriteJob job{kind, std::move(data), SendDone(std::move(waiter))};
            impl->enqueue(std::move(job));
        },
        token, std::move(impl), kind, std::move(data));
}

runtime::Task<Status> submit(std::shared_ptr<WsConnection::Impl> impl, WriteJob::Kind kind, std::string data) {
    co_return co_await async_submit(std::move(impl), kind, std::move(data), asio::use_awaitable);
}
}  // namespace

// Not a coroutine itself: `impl_` is copied during the call, so the returned task does not depend
// on this WsConnection.
runtime::Task<Status> WsConnection::send_text(std::string text) {
    return submit(impl_, WriteJob::Kind::Text, std::move(text));
}
runtime::Task<Status> WsConnection::send_binary(std::string bytes) {
    return submit(impl_, WriteJob::Kind::Binary, std::move(bytes));
}
runtime::Task<Status> WsConnection::send_close() { return submit(impl_, WriteJob::Kind::Close, {}); }

}  // namespace parlanto::infra::asr
