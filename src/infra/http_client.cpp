/*
 * Sends HTTP/1.1 requests over plain TCP or TLS as Asio coroutines, each under one deadline and
 * with failures returned as error values. A request is checked and its URL split, then a
 * connection is taken from those kept on the event loop or opened anew, the request is written,
 * and the reply head and body are read. The sending calls pass body pieces to a sink and may keep
 * the connection afterwards; the opening call gives the caller a body stream that owns its
 * connection. The blocking calls run the same coroutine on a private event loop.
 */
#include "infra/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "infra/tls.h"
#include "support/http_headers.h"

namespace parlanto::infra {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Requests and open replies hold a shared pointer to this, so the options and the TLS context stay
// valid after the HttpClient object itself has gone.
struct HttpClient::Impl {
    HttpClientOptions options;
    std::shared_ptr<asio::ssl::context> tls;
};

namespace {

// The most a reply's status line and headers may take; a longer head fails the read in
// send_and_read_head.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// The room offered to one body read, and so the largest piece a sink or HttpBodyStream::next() is
// given.
constexpr std::size_t kChunkSize = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower is undefined for a negative value, which a byte of
               // 0x80 or more would be where char is signed.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Puts one prefix on failures: "timed out" becomes "request failed: timed out". The caller then
// sets the flags that tell the kind of failure.
HttpError make_error(std::string reason) {
    HttpError e;
    e.message = "request failed: " + reason;
    return e;
}

// For requests refused before anything is sent, so that a caller can tell its own mistake from a
// network failure.
HttpError invalid(std::string reason) {
    HttpError e = make_error(std::move(reason));
    e.invalid_request = true;
    return e;
}

// The parts of a request URL the client needs. Credentials are refused, the
// fragment is dropped.
struct Target {
    bool tls = false;
    std::string host;  // lower-case name or IP literal without brackets
    std::uint16_t port = 0;
    std::string host_header;  // host[:port], IPv6 in brackets
    std::string path_query;   // origin-form target
};

// Splits at "://" and then at the first "/", "?" or "#". With https, an authority "Host:8443" and
// the tail "/v1?x=1#top" give host "host", port 8443, Host header "host:8443" and target
// "/v1?x=1".
HttpResult<Target> parse_target(std::string_view url) {
    Target t;
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::unexpected(invalid("invalid URL"));
    std::string scheme = lower(url.substr(0, sep));
    if (scheme == "https") {
        t.tls = true;
    } else if (scheme != "http") {
        return std::unexpected(invalid("unsupported URL scheme"));
    }
    std::string_view rest = url.substr(sep + 3);
    auto auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected(invalid("credentials in the URL are not supported"));

    std::string_view host;
    std::string_view port_text;
    bool bracketed = false;
    // An IPv6 literal has colons of its own, so the brackets decide where the host ends:
    // "[::1]:8080" gives host "::1" and port text "8080".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(invalid("invalid URL"));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(invalid("invalid URL"));
            port_text = after.substr(1);
        }
        bracketed = true;
    } else {
        auto colon = authority.find(':');
        // Without a colon the whole authority is the host. With two, as in "a:b:c", the port text
        // is "b:c", which the number check below refuses.
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected(invalid("invalid URL"));
    for (char c : host) {
        auto u = static_cast<unsigned char>(c);
        // Refusing '%' keeps out both percent-escapes and IPv6 zone names.
        if (u <= 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '%') return std::unexpected(invalid("invalid URL"));
    }
    if (bracketed) {
        error_code ec;
        auto a = asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return std::unexpected(invalid("invalid URL"));
        // Asio writes the address in one form, so "0:0:0:0:0:0:0:1" and "::1" match the same kept
        // connection.
        t.host = a.to_string();
    } else {
        t.host = lower(host);
    }
    std::uint16_t default_port = t.tls ? 443 : 80;
    t.port = default_port;
    // An empty port, as in "host:", means the scheme's default. The number must fill the whole
    // text, so "80a" fails, as do 0 and 65536.
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || p != port_text.data() + port_text.size() || value == 0 || value > 65535)
            return std::unexpected(invalid("invalid URL port"));
        t.port = static_cast<std::uint16_t>(value);
    }
    t.host_header = bracketed ? "[" + t.host + "]" : t.host;
    // The default port is left out: https on 443 sends "host", on 8443 "host:8443".
    if (t.port != default_port) t.host_header += ":" + std::to_string(t.port);

    std::string_view path_query = tail.substr(0, tail.find('#'));
    // A blank or line break would end the target early in the request line, so the caller must
    // have percent-encoded them. Bytes from 0x80 up pass unchanged.
    for (char c : path_query) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return std::unexpected(invalid("invalid URL"));
    }
    // The target has to start with a slash: an empty path becomes "/", and "?q=1" becomes "/?q=1".
    if (path_query.empty() || path_query.front() == '?') t.path_query = "/";
    t.path_query += path_query;
    return t;
}

HttpResult<std::monostate> check_request(const HttpRequest& request) {
    if (!support::is_http_token(request.method)) return std::unexpected(invalid("invalid method"));
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name)) return std::unexpected(invalid("invalid header name"));
        if (!valid_header_value(value))
            return std::unexpected(invalid(fmt::format("header `{}` contains control characters", name)));
        // send_and_read_head derives the host and the length from the URL and the body. It inserts
        // headers without replacing, so a caller's own Content-Length would go out beside the
        // client's.
        if (iequals(name, "host") || iequals(name, "content-length") || iequals(name, "transfer-encoding"))
            return std::unexpected(invalid(fmt::format("header `{}` is set by the client itself", name)));
    }
    return std::monostate{};
}

// Lookups block, so they run on these threads and not on the event loop. With two threads a third
// lookup waits its turn while its request's deadline runs on. The pool is never destroyed, as its
// destructor would wait for a stuck lookup.
asio::thread_pool& resolver_pool() {
    // Lives for the process: a lookup that outlasts its request finishes here
    // harmlessly.
    static auto* pool = new asio::thread_pool(2);
    return *pool;
}

std::string format_peer(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

HttpError timed_out(bool connecting) {
    HttpError e = make_error("timed out");
    e.timeout = true;
    e.connect = connecting;
    return e;
}

// An aborted operation gets the plain text "cancelled" and no causes. Other errors name the failed
// step and add the system's text, which is also kept apart in `causes`.
HttpError failure(std::string what, const error_code& ec) {
    if (ec == asio::error::operation_aborted) return make_error("cancelled");
    HttpError e = make_error(fmt::format("{}: {}", what, ec.message()));
    e.causes.push_back(ec.message());
    return e;
}

using ResolveChannel = asio::experimental::concurrent_channel<void(error_code, Result<ResolvedAddresses>)>;

asio::awaitable<HttpResult<ResolvedAddresses>> resolve(const HostResolver& resolver, const std::string& host,
                                                       Clock::time_point deadline) {
    error_code parse_ec;
    auto literal = asio::ip::make_address(host, parse_ec);
    // An address literal needs no lookup and takes no pool thread.
    if (!parse_ec) co_return ResolvedAddresses{literal};

    // The channel belongs to the resolver threads' context, which outlives
    // every request, so a lookup that finishes late is dropped safely.
    auto channel = std::make_shared<ResolveChannel>(resolver_pool().get_executor(), 1);
    // The resolver and the host are copied, because the request's own frame may be gone by the
    // time the lookup runs.
    asio::post(resolver_pool(), [channel, resolver, host] {
        Result<ResolvedAddresses> answer = err("no resolver");
        try {
            answer = resolver ? resolver(host) : system_resolve(host);
        } catch (const std::exception& e) {
            answer = err(e.what());
        }
        // Does not wait for a receiver: the channel has room for the single answer, so the pool
        // thread is free again even if the request has given up.
        channel->try_send(error_code{}, std::move(answer));
    });

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    // Whichever ends first cancels the other wait; index 1 is the timer. The lookup itself is not
    // interrupted, only its answer is no longer awaited.
    auto outcome = co_await (channel->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::unexpected(timed_out(true));
    Result<ResolvedAddresses> answer = std::move(std::get<0>(outcome));
    if (!answer) {
        HttpError e = make_error(fmt::format("cannot resolve host {}: {}", host, answer.error()));
        e.causes.push_back(answer.error());
        e.connect = true;
        co_return std::unexpected(std::move(e));
    }
    // Caught here because connect_tcp would have no address to try and no error code to report.
    if (answer->empty()) {
        HttpError e = make_error(fmt::format("cannot resolve host {}: no addresses", host));
        e.connect = true;
        co_return std::unexpected(std::move(e));
    }
    co_return std::move(*answer);
}

using ReplyParser = http::response_parser<http::buffer_body>;

// A failure that is not the request's own time-out or a cancellation: the
// kind a connection the server has closed meets.
bool connection_fault(const error_code& ec) { return !is_timeout(ec) && ec != asio::error::operation_aborted; }

// Writes the request and reads the reply head into `parser`. `unsent` is set
// when the connection failed before the request was written whole: the
// service cannot have received it. Once it was written whole, a failure
// leaves `unsent` alone, reply or not: the service may already have acted on
// the request.
template <class Stream>
asio::awaitable<HttpResult<HttpResponseHead>> send_and_read_head(Stream& stream, beast::flat_buffer& buffer,
                                                                 ReplyParser& parser, const HttpRequest& request,
                                                                 const Target& target, Clock::time_point deadline,
                                                                 bool* unsent = nullptr) {
    // The TCP layer holds the socket and the deadline for a TLS stream too.
    auto& lowest = beast::get_lowest_layer(stream);
    error_code ec;

    http::request<http::string_body> msg;
    msg.version(11);
    msg.method_string(request.method);
    msg.target(target.path_query);
    msg.insert(http::field::host, target.host_header);
    for (const auto& [name, value] : request.headers) msg.insert(name, value);
    // An empty POST, PUT or PATCH still states a length of 0, while a GET without a body sends no
    // Content-Length at all.
    bool wants_length =
        !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (wants_length) msg.insert(http::field::content_length, std::to_string(request.body.size()));
    msg.body() = request.body;

    // A stream keeps its last deadline until it gets another: a new one still carries the connect
    // deadline, a kept one that of its previous request. Without this line the old time would cut
    // the write off.
    lowest.expires_at(deadline);
    co_await http::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        // Only a broken connection justifies a second attempt; a time-out or a cancellation has to
        // end the request.
        if (unsent && connection_fault(ec)) *unsent = true;
        if (is_timeout(ec)) {
            HttpError e = timed_out(false);
            // Head and body go out in one write, so with a body present the failure is counted as
            // one of the body.
            e.body = !request.body.empty();
            co_return std::unexpected(std::move(e));
        }
        HttpError e = failure("cannot send the request", ec);
        e.body = !request.body.empty();
        co_return std::unexpected(std::move(e));
    }

    // Beast's own body limit is switched off because the readers count for themselves: exchange
    // against max_body, read_all against its argument.
    parser.body_limit(boost::none);
    parser.header_limit(kHeaderLimit);
    // A reply to HEAD may state a Content-Length but has no body; without this the parser would
    // wait for bytes that never come.
    if (request.method == "HEAD") parser.skip(true);

    lowest.expires_at(deadline);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (is_timeout(ec)) co_return std::unexpected(timed_out(false));
        co_return std::unexpected(failure("cannot read the response", ec));
    }

    HttpResponseHead head;
    const auto& res = parser.get();
    head.status = res.result_int();
    head.reason = std::string(res.reason());
    head.version = res.version();
    for (const auto& field : res) head.headers.emplace_back(field.name_string(), field.value());
    // The address cannot be read if the connection has already dropped. The reply is still good,
    // so the peer is then just not filled in.
    error_code peer_ec;
    auto remote = lowest.socket().remote_endpoint(peer_ec);
    if (!peer_ec) head.peer = format_peer(remote);
    co_return head;
}

// Reads the next piece of the body into `chunk`; its size (0 is possible
// while framing is consumed). The caller stops once parser.is_done().
template <class Stream>
asio::awaitable<HttpResult<std::size_t>> read_body_piece(Stream& stream, beast::flat_buffer& buffer,
                                                         ReplyParser& parser, std::span<char> chunk,
                                                         Clock::time_point deadline) {
    // An abort that arrived between two reads found no operation to cancel.
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return std::unexpected(make_error("cancelled"));
    error_code ec;
    // The parser writes straight into the caller's memory and lowers `size` by what it stores: if
    // 15384 of 16384 bytes stay free, the piece is 1000 bytes long.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::get_lowest_layer(stream).expires_at(deadline);
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // This code only says that the chunk is full while the body goes on; the next call offers
    // fresh room.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
        if (is_timeout(ec)) {
            HttpError e = timed_out(false);
            e.body = true;
            co_return std::unexpected(std::move(e));
        }
        HttpError e = failure("cannot read the response body", ec);
        e.body = true;
        // The category test singles out errors in the HTTP format itself, such as a malformed
        // chunk, from socket and TLS errors. A reply cut short has the same category but means a
        // lost connection, so it is excluded.
        e.decode = ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message;
        co_return std::unexpected(std::move(e));
    }
    co_return chunk.size() - parser.get().body().size;
}

// What became of the connection an exchange ran on.
struct ExchangeEnd {
    bool unsent = false;    // failed before the request was written whole
    // Needs a keep-alive reply whose own framing marks its end, since a body that runs until the
    // server closes leaves nothing to keep. The read buffer must be empty too, as it is dropped
    // with the exchange.
    bool reusable = false;  // the reply was read whole and the connection may carry another
};

template <class Stream>
asio::awaitable<HttpResult<HttpResponseHead>> exchange(Stream& stream, const HttpRequest& request, const Target& target,
                                                       const HttpClient::Impl& impl, Clock::time_point deadline,
                                                       BodySink& sink, ExchangeEnd& end) {
    // Both belong to this one exchange. The flags in `end` start out false, so a return before
    // they are set makes the caller close the connection and not try again.
    beast::flat_buffer buffer;
    ReplyParser parser;
    auto got = co_await send_and_read_head(stream, buffer, parser, request, target, deadline, &end.unsent);
    if (!got) co_return std::unexpected(std::move(got.error()));
    HttpResponseHead head = std::move(*got);

    // A false from the sink is a normal stop and returns the head as a success. The body stays
    // unread, so the connection cannot be kept.
    if (sink.on_head && !sink.on_head(head)) co_return head;

    auto too_large = [&] {
        HttpError e = make_error(fmt::format("response body exceeds {} bytes", impl.options.max_body));
        e.body = true;
        e.too_large = true;
        return e;
    };
    // A stated length lets an oversized reply fail before its body is read; a chunked reply states
    // none and is caught by the running total.
    if (auto length = parser.content_length(); length && *length > impl.options.max_body)
        co_return std::unexpected(too_large());

    std::array<char, kChunkSize> chunk;
    std::size_t total = 0;
    while (!parser.is_done()) {
        auto piece = co_await read_body_piece(stream, buffer, parser, std::span<char>(chunk), deadline);
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        std::size_t n = *piece;
        total += n;
        // Checked before the sink sees the piece. With a limit of 1000, a body of 1000 bytes
        // passes and the piece that brings byte 1001 is not handed on.
        if (total > impl.options.max_body) co_return std::unexpected(too_large());
        if (n > 0 && sink.on_chunk && !sink.on_chunk(std::string_view(chunk.data(), n))) co_return head;
    }
    // Nothing may follow the reply: bytes beyond it are not ours to read.
    end.reusable = parser.get().keep_alive() && !parser.need_eof() && head.status >= 200 && head.status != 101 &&
                   buffer.size() == 0;
    co_return head;
}

// Resolves and connects to the first address that answers.
asio::awaitable<HttpResult<std::monostate>> connect_tcp(const HttpClient::Impl& impl, const Target& target,
                                                        Clock::time_point connect_deadline,
                                                        beast::tcp_stream& tcp_stream) {
    auto addresses = co_await resolve(impl.options.resolver, target.host, connect_deadline);
    if (!addresses) co_return std::unexpected(addresses.error());

    error_code ec;
    error_code last;
    bool connected = false;
    for (const auto& address : *addresses) {
        // The addresses share one deadline. One that never answers can use it up, which is why a
        // time-out ends the whole attempt instead of moving on to the next.
        tcp_stream.expires_at(connect_deadline);
        co_await tcp_stream.async_connect(tcp::endpoint(address, target.port),
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            connected = true;
            break;
        }
        if (is_timeout(ec)) co_return std::unexpected(timed_out(true));
        last = ec;
        error_code ignored;
        // A socket opened for IPv6 cannot connect to an IPv4 address; once closed, it is opened
        // again for the family of the next one.
        tcp_stream.socket().close(ignored);
    }
    if (!connected) {
        // With several addresses tried, the error of the last one is reported.
        HttpError e = failure(fmt::format("cannot connect to {}", target.host), last);
        e.connect = true;
        co_return std::unexpected(std::move(e));
    }
    // Lets small writes go out at once. A failure is ignored, as it would cost speed and nothing
    // else.
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);
    co_return std::monostate{};
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// An open connection to the request's host, ready for the request to be
// written: plain, or TLS after a verified handshake.
struct Connection {
    Connection(Target t, Clock::time_point d, beast::tcp_stream s)
        : target(std::move(t)), deadline(d), stream(std::in_place_type<beast::tcp_stream>, std::move(s)) {}
    Connection(Target t, Clock::time_point d, TlsStream s)
        : target(std::move(t)), deadline(d), stream(std::in_place_type<TlsStream>, std::move(s)) {}

    Target target;
    Clock::time_point deadline;  // of the whole request
    std::variant<beast::tcp_stream, TlsStream> stream;
};

// A checked request: where it goes and when its time is up.
struct Prepared {
    Target target;
    Clock::time_point deadline;  // of the whole request
};

HttpResult<Prepared> prepare(const HttpClient::Impl& impl, const HttpRequest& request, Clock::time_point started) {
    if (auto ok = check_request(request); !ok) return std::unexpected(ok.error());
    auto target = parse_target(request.url);
    if (!target) return std::unexpected(target.error());
    // Time runs from `started`, so lookup, connect and handshake count against the whole. The
    // request's own time-out goes before the client's option.
    return Prepared{std::move(*target), started + request.timeout.value_or(impl.options.timeout)};
}

using AnyStream = std::variant<beast::tcp_stream, TlsStream>;

// Resolves, connects and, for https, runs the TLS handshake (SNI, certificate
// checked against the host), all by `connect_deadline`.
asio::awaitable<HttpResult<AnyStream>> connect_stream(const HttpClient::Impl& impl, const Target& target,
                                                      Clock::time_point connect_deadline) {
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream tcp_stream(executor);
    if (auto connected = co_await connect_tcp(impl, target, connect_deadline, tcp_stream); !connected)
        co_return std::unexpected(std::move(connected.error()));

    if (!target.tls) co_return AnyStream(std::in_place_type<beast::tcp_stream>, std::move(tcp_stream));

    TlsStream tls_stream(std::move(tcp_stream), *impl.tls);
    // Has to come before the handshake, which sends the host name and checks the certificate
    // against it.
    if (auto prepared = prepare_client_session(tls_stream.native_handle(), target.host); !prepared) {
        HttpError e = make_error(fmt::format("TLS set-up for {} failed: {}", target.host, prepared.error()));
        e.connect = true;
        co_return std::unexpected(std::move(e));
    }
    error_code ec;
    // The handshake gets only what the lookup and the TCP connect have left of the connect time.
    beast::get_lowest_layer(tls_stream).expires_at(connect_deadline);
    co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (is_timeout(ec)) co_return std::unexpected(timed_out(true));
        HttpError e = failure(fmt::format("TLS handshake with {} failed", target.host), ec);
        e.connect = true;
        co_return std::unexpected(std::move(e));
    }
    co_return AnyStream(std::in_place_type<TlsStream>, std::move(tls_stream));
}

// Checks the request, then opens its connection within the connect time-out.
asio::awaitable<HttpResult<Connection>> open_connection(const HttpClient::Impl& impl, const HttpRequest& request) {
    const auto started = Clock::now();
    auto prepared = prepare(impl, request, started);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // With a connect time-out of 10 s, a request allowed 30 s must be connected after 10 s, one
    // allowed 5 s after 5 s.
    const auto connect_deadline = std::min(prepared->deadline, started + impl.options.connect_timeout);
    auto stream = co_await connect_stream(impl, prepared->target, connect_deadline);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    if (auto* plain = std::get_if<beast::tcp_stream>(&*stream)) {
        Connection c(std::move(prepared->target), prepared->deadline, std::move(*plain));
        co_return c;
    }
    Connection c(std::move(prepared->target), prepared->deadline, std::move(std::get<TlsStream>(*stream)));
    co_return c;
}

tcp::socket& socket_of(AnyStream& stream) {
    if (auto* plain = std::get_if<beast::tcp_stream>(&stream)) return plain->socket();
    return beast::get_lowest_layer(std::get<TlsStream>(stream)).socket();
}

// Ends a connection that is not kept. No close_notify: the reply is complete
// or the connection is given up.
void close_stream(AnyStream& stream) {
    // Errors do not matter here: the server may have closed its side first.
    error_code ignored;
    socket_of(stream).shutdown(tcp::socket::shutdown_both, ignored);
    socket_of(stream).close(ignored);
}

// True while an idle connection looks usable: still open, and nothing sent
// by the server since its last reply (a close, an alert or stray bytes all
// mean it is not).
bool idle_and_open(AnyStream& stream) {
    auto& socket = socket_of(stream);
    if (!socket.is_open()) return false;
    char byte = 0;
    // Peeking without waiting gives 0 for a close and 1 for unexpected data; only "would block"
    // means a quiet connection. For TLS this looks at the raw socket, below the encryption. The
    // server can still close a moment later, which the second attempt in run_request covers.
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The connections kept open between requests, one set per event loop (an
// Asio execution context service): a connection belongs to the loop it was
// opened on and is only used again there, and the loop's end closes those
// still kept before the loop's own services go.
class IdleConnections final : public asio::execution_context::service {
public:
    using key_type = IdleConnections;
    static inline asio::execution_context::id id;

    explicit IdleConnections(asio::execution_context& context) : asio::execution_context::service(context) {}

    // A kept connection of `owner` to `target`'s host, if one is still usable.
    std::optional<AnyStream> take(const std::shared_ptr<const HttpClient::Impl>& owner, const Target& target,
                                  std::chrono::milliseconds max_idle) {
        // Entries move here under the lock and are closed after it is released, so socket calls
        // for closing do not hold up other threads of the loop.
        std::list<Entry> closing;
        std::optional<AnyStream> found;
        {
            std::lock_guard lock(mu_);
            prune(closing);
            const auto now = Clock::now();
            for (auto it = idle_.begin(); it != idle_.end();) {
                // Stepping on first keeps `it` valid when the entry leaves the list below.
                auto here = it++;
                if (!same(*here, owner.get(), target)) continue;
                // The scan goes on after a find, so other stale connections to this host leave as
                // well. As the list is newest first, the one found is the most recently used.
                if (now - here->since > max_idle || !idle_and_open(here->stream)) {
                    closing.splice(closing.end(), idle_, here);
                } else if (!found) {
                    found.emplace(std::move(here->stream));
                    idle_.erase(here);
                }
            }
        }
        for (auto& e : closing) close_stream(e.stream);
        return found;
    }

    // Keeps `stream` for the next request of `owner` to the same host; the
    // oldest kept one goes when there are already as many as allowed.
    void put(const std::shared_ptr<const HttpClient::Impl>& owner, const Target& target, AnyStream stream) {
        std::list<Entry> closing;
        {
            std::lock_guard lock(mu_);
            prune(closing);
            std::size_t kept = 0;
            for (auto it = idle_.begin(); it != idle_.end();) {
                auto here = it++;
                // With kPerHost at 2 and two matching entries, the first counts 1 and stays, the
                // second counts 2 and goes, which leaves room for the new one. Entries of other
                // hosts or clients do not count.
                if (same(*here, owner.get(), target) && ++kept >= kPerHost) closing.splice(closing.end(), idle_, here);
            }
            idle_.push_front(Entry{owner, owner.get(), owner->tls, target.tls, target.host, target.port, Clock::now(),
                                   std::move(stream)});
        }
        for (auto& e : closing) close_stream(e.stream);
    }

private:
    static constexpr std::size_t kPerHost = 2;

    struct Entry {
        // Weak, so that an idle connection does not keep its client alive. `owner_id` serves
        // comparison only and is never followed.
        std::weak_ptr<const HttpClient::Impl> owner;
        const HttpClient::Impl* owner_id;
        std::shared_ptr<asio::ssl::context> tls_context;  // outlives the stream's TLS session
        bool tls;
        std::string host;
        std::uint16_t port;
        Clock::time_point since;
        AnyStream stream;
    };

    static bool same(const Entry& e, const HttpClient::Impl* owner, const Target& t) {
        // The owner is part of the key, so a client is not given a connection that another one
        // opened with its own resolver. Plain and TLS connections do not mix either.
        return e.owner_id == owner && e.tls == t.tls && e.port == t.port && e.host == t.host;
    }

    // Connections of clients that are gone (a new client may have the same
    // address: its entries are dropped before any lookup).
    void prune(std::list<Entry>& closing) {
        // Runs with `mu_` held by take() or put(), which close the collected entries after
        // unlocking.
        for (auto it = idle_.begin(); it != idle_.end();) {
            auto here = it++;
            if (here->owner.expired()) closing.splice(closing.end(), idle_, here);
        }
    }

    // Asio calls this when the loop is destroyed. The entries are swapped out under the lock and
    // destroyed after it, and their destructors close the sockets.
    void shutdown() override {
        std::list<Entry> closing;
        {
            std::lock_guard lock(mu_);
            closing.swap(idle_);
        }
    }

    std::mutex mu_;
    std::list<Entry> idle_;  // newest first
};

bool asks_to_close(const HttpRequest& request) {
    auto value = find_header(request.headers, "connection");
    // Finds the word anywhere in the value, so a list such as "TE, Close" counts too.
    return value && lower(*value).find("close") != std::string::npos;
}

// Takes its arguments by value because a coroutine can outlive the call that made it; `target`
// below refers into this frame.
asio::awaitable<HttpResult<HttpResponseHead>> run_request(std::shared_ptr<const HttpClient::Impl> impl,
                                                          HttpRequest request, BodySink sink) {
    const auto started = Clock::now();
    auto prepared = prepare(*impl, request, started);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    const Target& target = prepared->target;
    const auto deadline = prepared->deadline;

    // The loop's kept connections. Made only once a connection is kept, so
    // that it comes after the socket services the loop's end must still find
    // when it closes them.
    asio::execution_context* loop = nullptr;
    if (impl->options.keep_alive && !asks_to_close(request)) {
        auto executor = co_await asio::this_coro::executor;
        loop = &asio::query(executor, asio::execution::context);
    }

    std::optional<AnyStream> stream;
    if (loop && asio::has_service<IdleConnections>(*loop)) {
        auto kept = asio::use_service<IdleConnections>(*loop).take(impl, target, impl->options.idle_timeout);
        if (kept) stream.emplace(std::move(*kept));
    }
    bool reused = stream.has_value();
    // Runs at most twice: only a failure on a kept connection leads to `continue`, and that clears
    // `reused`.
    for (;;) {
        if (!stream) {
            // Counted from now, since a failed first attempt may have used time, and capped by the
            // whole deadline: with 55 of 60 s gone, a connect time-out of 10 s shrinks to 5 s.
            const auto connect_deadline = std::min(deadline, Clock::now() + impl->options.connect_timeout);
            auto opened = co_await connect_stream(*impl, target, connect_deadline);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            stream.emplace(std::move(*opened));
        }
        ExchangeEnd end;
        HttpResult<HttpResponseHead> result = std::unexpected(make_error("internal error"));
        if (auto* plain = std::get_if<beast::tcp_stream>(&*stream))
            result = co_await exchange(*plain, request, target, *impl, deadline, sink, end);
        else
            result = co_await exchange(std::get<TlsStream>(*stream), request, target, *impl, deadline, sink, end);

        // The sink has seen nothing yet, because its first call comes after the write, so a second
        // attempt does not show to the caller.
        if (!result && reused && end.unsent && Clock::now() < deadline) {
            // The kept connection broke while the request was being written,
            // so the service cannot have it whole: once more on a new one.
            // Never after the request went out whole (a translation would be
            // done, and billed, twice).
            close_stream(*stream);
            stream.reset();
            reused = false;
            continue;
        }
        if (result && loop && end.reusable)
            asio::use_service<IdleConnections>(*loop).put(impl, target, std::move(*stream));
        else
            close_stream(*stream);
        co_return result;
    }
}

// Runs `op` with cancellation turned into error values: a cancelled wait ends
// the operation with an error rather than an exception at its next co_await,
// and the caller's setting is restored afterwards.
template <class T>
asio::awaitable<HttpResult<T>> cancel_safe(asio::awaitable<HttpResult<T>> op) {
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    HttpResult<T> result = std::unexpected(make_error("cancelled"));
    try {
        // An awaitable does not start until it is awaited, so all of `op` runs under the changed
        // setting.
        result = co_await std::move(op);
    } catch (const boost::system::system_error& e) {
        result = std::unexpected(e.code() == asio::error::operation_aborted ? make_error("cancelled")
                                                                            : failure("internal error", e.code()));
    } catch (const std::exception& e) {
        result = std::unexpected(make_error(fmt::format("internal error: {}", e.what())));
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return result;
}

// A plain function, not a coroutine: the arguments move on into run_request's own frame.
asio::awaitable<HttpResult<HttpResponseHead>> guarded(std::shared_ptr<const HttpClient::Impl> impl, HttpRequest request,
                                                      BodySink sink) {
    return cancel_safe(run_request(std::move(impl), std::move(request), std::move(sink)));
}

// Builds a sink that gathers the whole reply and never stops it early. It holds a reference, so
// `out` must outlive the request.
BodySink collecting(HttpResponse& out) {
    return BodySink{
        [&out](const HttpResponseHead& head) {
            static_cast<HttpResponseHead&>(out) = head;
            return true;
        },
        [&out](std::string_view chunk) {
            out.body.append(chunk);
            return true;
        },
    };
}

asio::awaitable<HttpResult<HttpResponse>> send_collecting(std::shared_ptr<const HttpClient::Impl> impl,
                                                          HttpRequest request) {
    // Lives in this coroutine's frame, which stays until the request has ended, so the sink's
    // reference holds.
    HttpResponse out;
    auto head = co_await guarded(std::move(impl), std::move(request), collecting(out));
    if (!head) co_return std::unexpected(std::move(head.error()));
    co_return out;
}

template <class T>
HttpResult<T> run_blocking(asio::awaitable<HttpResult<T>> op) {
    // Each call has its own loop, and a connection kept there is closed with it, so blocking calls
    // do not reuse connections. The calling thread runs the coroutine and the sink's callbacks.
    asio::io_context io;
    std::optional<HttpResult<T>> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, HttpResult<T> r) {
        if (e)
            out = std::unexpected(make_error("internal error"));
        else
            out = std::move(r);
    });
    io.run();
    // Covers a loop that ran out of work before the operation completed.
    if (!out) return std::unexpected(make_error("internal error"));
    return std::move(*out);
}

}  // namespace

struct HttpBodyStream::Impl {
    virtual ~Impl() = default;
    // The next piece, never an empty string; an empty optional marks the end of the body. The
    // interface hides whether the connection is plain or TLS.
    virtual asio::awaitable<HttpResult<std::optional<std::string>>> next() = 0;
};

namespace {

// One open connection whose reply head has been read.
template <class Stream>
struct OpenReply final : HttpBodyStream::Impl {
    template <class... Args>
    explicit OpenReply(std::shared_ptr<const HttpClient::Impl> owner, Args&&... args)
        : client(std::move(owner)), stream(std::forward<Args>(args)...) {}
    // Letting go of the stream ends its connection, even in the middle of a body: an opened reply
    // is not put among the idle connections.
    ~OpenReply() override {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<HttpResult<std::optional<std::string>>> next() override {
        // Set after a failed read and also during one, so a second call made meanwhile is turned
        // away instead of sharing the parser and `chunk`.
        if (unusable) co_return std::unexpected(make_error("the response body can no longer be read"));
        // Once the body has ended the parser stays done, so further calls give the empty optional
        // again. Reads that only consume framing go round the loop.
        while (!parser.is_done()) {
            unusable = true;  // until this read has completed cleanly
            auto piece = co_await read_body_piece(stream, buffer, parser, std::span<char>(chunk), deadline);
            if (!piece) co_return std::unexpected(std::move(piece.error()));
            unusable = false;
            if (*piece > 0) co_return std::optional<std::string>(std::string(chunk.data(), *piece));
        }
        co_return std::optional<std::string>();
    }

    std::shared_ptr<const HttpClient::Impl> client;  // keeps the TLS context alive
    Stream stream;
    // May already hold the start of the body, read along with the head, so it has to last as long
    // as the parser.
    beast::flat_buffer buffer;
    ReplyParser parser;
    // Covers the whole request, including the time the reader spends between calls to next().
    Clock::time_point deadline{};
    bool unusable = false;
    std::array<char, kChunkSize> chunk{};
};

template <class Stream>
asio::awaitable<HttpResult<HttpStreamResponse>> finish_open(std::shared_ptr<OpenReply<Stream>> reply,
                                                            const HttpRequest& request, const Target& target) {
    auto head =
        co_await send_and_read_head(reply->stream, reply->buffer, reply->parser, request, target, reply->deadline);
    if (!head) co_return std::unexpected(std::move(head.error()));
    HttpStreamResponse out;
    static_cast<HttpResponseHead&>(out) = std::move(*head);
    // The connection now belongs to the body stream. On the error return above, the last reference
    // goes and the destructor shuts the connection down.
    out.body = std::make_shared<HttpBodyStream>(std::move(reply));
    co_return out;
}

asio::awaitable<HttpResult<HttpStreamResponse>> open_request(std::shared_ptr<const HttpClient::Impl> impl,
                                                             HttpRequest request) {
    // Opens a new connection each time and does not look at the kept ones, so there is no second
    // attempt here.
    auto connection = co_await open_connection(*impl, request);
    if (!connection) co_return std::unexpected(std::move(connection.error()));

    if (auto* plain = std::get_if<beast::tcp_stream>(&connection->stream)) {
        auto reply = std::make_shared<OpenReply<beast::tcp_stream>>(impl, std::move(*plain));
        reply->deadline = connection->deadline;
        co_return co_await finish_open(std::move(reply), request, connection->target);
    }

    auto reply = std::make_shared<OpenReply<TlsStream>>(impl, std::move(std::get<TlsStream>(connection->stream)));
    reply->deadline = connection->deadline;
    co_return co_await finish_open(std::move(reply), request, connection->target);
}

asio::awaitable<HttpResult<std::optional<std::string>>> next_on(std::shared_ptr<HttpBodyStream::Impl> impl) {
    if (!impl) co_return std::unexpected(make_error("no response body"));
    co_return co_await impl->next();
}

asio::awaitable<HttpResult<std::string>> read_all_on(std::shared_ptr<HttpBodyStream::Impl> impl, std::size_t max) {
    std::string out;
    for (;;) {
        auto piece = co_await cancel_safe(next_on(impl));
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (!*piece) co_return out;
        // `out` never grows past `max`, so the subtraction cannot wrap, and no sum can overflow
        // for a huge `max`. With a limit of 100 and 90 bytes gathered, a piece of 10 passes and
        // one of 11 fails.
        if ((*piece)->size() > max - out.size()) {
            HttpError e = make_error(fmt::format("response body exceeds {} bytes", max));
            e.body = true;
            e.too_large = true;
            co_return std::unexpected(std::move(e));
        }
        out += **piece;
    }
}

}  // namespace

boost::asio::awaitable<HttpResult<std::optional<std::string>>> HttpBodyStream::next() const {
    // The coroutine gets its own shared pointer, so a read under way does not depend on this
    // object.
    return cancel_safe(next_on(impl_));
}

boost::asio::awaitable<HttpResult<std::string>> HttpBodyStream::read_all(std::size_t max) const {
    return read_all_on(impl_, max);
}

asio::awaitable<HttpResult<HttpStreamResponse>> HttpClient::async_open(HttpRequest request) const {
    return cancel_safe(open_request(impl_, std::move(request)));
}

// The first match wins. The view points into `headers` and must not outlive them.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

// The version is held as one number, so 11 gives "HTTP/1.1".
std::string HttpResponseHead::http_version() const { return fmt::format("HTTP/{}.{}", version / 10, version % 10); }

bool valid_header_name(std::string_view name) { return support::valid_header_name(name); }

bool valid_header_value(std::string_view value) { return support::valid_header_value(value); }

// Blocks the calling thread; resolve() runs it on the pool when the client has no resolver of its
// own. The port "0" only completes the call, as connect_tcp supplies the real one.
Result<ResolvedAddresses> system_resolve(const std::string& host) {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code ec;
    auto results = resolver.resolve(host, "0", ec);
    if (ec) return err(ec.message());
    ResolvedAddresses out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address());
    return out;
}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    // Made even for a client that will only use http, so a TLS set-up problem shows here and not
    // at the first https request.
    auto tls = make_client_tls_context();
    if (!tls) return err(tls.error());
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->tls = std::move(*tls);
    return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

asio::awaitable<HttpResult<HttpResponse>> HttpClient::async_send(HttpRequest request) const {
    return send_collecting(impl_, std::move(request));
}

asio::awaitable<HttpResult<HttpResponseHead>> HttpClient::async_stream(HttpRequest request, BodySink sink) const {
    return guarded(impl_, std::move(request), std::move(sink));
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    HttpResponse out;
    // The request is copied and the caller's stays as it was. `out` can live on this stack because
    // run_blocking returns only once its loop has finished.
    auto head = run_blocking(guarded(impl_, request, collecting(out)));
    if (!head) return std::unexpected(std::move(head.error()));
    return out;
}

HttpResult<HttpResponseHead> HttpClient::stream(const HttpRequest& request, BodySink sink) const {
    return run_blocking(guarded(impl_, request, std::move(sink)));
}

}  // namespace parlanto::infra
