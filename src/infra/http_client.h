#pragma once
// HTTP/1.1 client of the service clients: plain HTTP and HTTPS (platform
// trust store, host-name verification, SNI), one connection per request
// unless the client keeps its connections alive (`keep_alive`), a total
// time-out and a connect time-out, a cap on the reply body, no redirects (a
// 3xx reply is returned as it is) and no proxy.
//
// Error texts never carry the request URL: at most the host name appears.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace parlanto::infra {

// Header fields in the order they are sent or were received.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// First value of the named header (case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // http:// or https://
    Headers headers;  // sent after Host, in this order
    std::string body;
    // Replaces the client's whole-request time-out for this request.
    std::optional<std::chrono::milliseconds> timeout{};
};

struct HttpResponseHead {
    unsigned status = 0;
    std::string reason;
    unsigned version = 11;  // 10 or 11
    Headers headers;
    // Remote socket address, "1.2.3.4:443" or "[::1]:443".
    std::optional<std::string> peer;

    // "HTTP/1.0" or "HTTP/1.1".
    std::string http_version() const;
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct HttpResponse : HttpResponseHead {
    std::string body;
};

// A failed request. `message` is the display text ("request failed: ...");
// `causes` the texts of the underlying causes, immediate cause first.
struct HttpError {
    std::string message;
    std::vector<std::string> causes;
    bool invalid_request = false;  // refused before anything was sent
    bool connect = false;          // resolving, connecting or the TLS handshake
    bool timeout = false;          // the total or connect time-out ran out
    bool body = false;             // while sending or reading a body
    bool decode = false;           // the reply body was malformed
    bool too_large = false;        // the reply body exceeds the cap
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

using ResolvedAddresses = std::vector<boost::asio::ip::address>;

// Resolves a host name to the addresses to try, in order. Blocking: the
// client calls it on its own resolver threads, never on the async threads.
using HostResolver = std::function<Result<ResolvedAddresses>(const std::string& host)>;

// The system resolver (getaddrinfo), answers in its order.
Result<ResolvedAddresses> system_resolve(const std::string& host);

struct HttpClientOptions {
    // Whole request: resolving, connecting, sending, head and body.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Resolving, connecting and the TLS handshake.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Largest reply body accepted; a larger one fails with `too_large`.
    std::size_t max_body = std::size_t{64} << 20;
    // Empty: the system resolver.
    HostResolver resolver;
    // Keeps a connection open after a complete reply that allows it and sends
    // the next request to the same host on it (async_send and async_stream).
    // Idle connections are kept per event loop, at most two per host, for at
    // most `idle_timeout`; one found closed is not used. A request whose
    // reused connection fails while the request is being written is sent once
    // more on a new connection, within the same time-outs; once it was written
    // whole it is never sent again, since the service may have acted on it.
    bool keep_alive = false;
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(20)};
};

// Receives a reply as it arrives. `on_head` runs once the head has been read
// and `on_chunk` for every piece of the body; either returning false stops
// the request (the connection is closed and the call returns the head).
struct BodySink {
    std::function<bool(const HttpResponseHead&)> on_head;
    std::function<bool(std::string_view)> on_chunk;
};

class HttpBodyStream;

// A reply whose body the caller reads piece by piece (`async_open`). The
// connection stays open until the last copy of `body` is dropped.
struct HttpStreamResponse : HttpResponseHead {
    std::shared_ptr<HttpBodyStream> body;
};

// The open body of a reply. Nothing is read from the connection except when
// the caller asks for the next piece, so a slow reader slows the sender.
class HttpBodyStream {
public:
    struct Impl;
    explicit HttpBodyStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // The next piece of the body (never empty), or nullopt at its end. Bounded
    // by the request's whole time-out. The wait may be cancelled (a time-out
    // of the caller's own); a cancelled or failed read leaves the stream
    // unusable and every later call fails.
    boost::asio::awaitable<HttpResult<std::optional<std::string>>> next() const;
    // Reads the rest of the body, at most `max` bytes (`too_large` beyond).
    boost::asio::awaitable<HttpResult<std::string>> read_all(std::size_t max) const;

private:
    std::shared_ptr<Impl> impl_;
};

class HttpClient {
public:
    // Builds the TLS context from the platform trust store (honours
    // SSL_CERT_FILE and SSL_CERT_DIR at this moment).
    static Result<HttpClient> create(HttpClientOptions options = {});

    const HttpClientOptions& options() const;

    // On the async runtime. Build the request as a named variable and move
    // it in: GCC 12 relocates a braced temporary inside a co_await
    // expression bitwise, which corrupts its strings.
    boost::asio::awaitable<HttpResult<HttpResponse>> async_send(HttpRequest request) const;
    boost::asio::awaitable<HttpResult<HttpResponseHead>> async_stream(HttpRequest request, BodySink sink) const;
    // Sends the request and returns once the head has arrived; the body is
    // then read through the response's `body` at the caller's pace.
    boost::asio::awaitable<HttpResult<HttpStreamResponse>> async_open(HttpRequest request) const;

    // Blocking, for start-up code: runs the request on a private loop on the
    // calling thread. Never call it from an async task.
    HttpResult<HttpResponse> send(const HttpRequest& request) const;
    HttpResult<HttpResponseHead> stream(const HttpRequest& request, BodySink sink) const;

    struct Impl;

private:
    explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// True when `value` may be sent as a header value: no control characters
// other than horizontal tab.
bool valid_header_value(std::string_view value);
// True when `name` is an HTTP token.
bool valid_header_name(std::string_view name);

}  // namespace parlanto::infra
