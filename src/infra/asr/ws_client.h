#pragma once
// A WebSocket client connection (ws or wss) behind a plain interface, so that
// Beast stays in one translation unit. All socket work runs on one strand of
// the runtime: one reader that pumps received messages into a small queue and
// one writer that sends queued messages one at a time. Callers on any task
// await reads and writes without touching the socket.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/asr/asr_protocol.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::infra::asr {

// A failed connection attempt.
struct WsConnectError {
    std::string message;                  // the client's description
    std::optional<unsigned> http_status;  // the handshake got this non-101 answer
    bool tls = false;                     // the TLS handshake failed
};

struct WsEvent {
    enum class Kind { Text, Binary, Close, End, Error };
    Kind kind = Kind::End;
    std::string data;                         // Text/Binary payload, Error description
    std::optional<std::uint16_t> close_code;  // Close: absent when the frame had none
    std::optional<std::string> close_reason;  // Close: absent when empty
};

// How an open connection is watched, from the end of the handshake until it
// goes. Zero turns a watch off.
struct WsWatch {
    // A ping goes out once nothing has arrived from the peer for this long;
    // when nothing arrives within as long again, the connection fails.
    std::chrono::milliseconds ping_after{0};
    // A message not written within this long fails the connection.
    std::chrono::milliseconds send_within{0};
};

// "None", or "Some(Name)" for the close code.
std::string close_code_debug(std::optional<std::uint16_t> code);
// "None", or "Some(\"reason\")".
std::string close_reason_debug(const std::optional<std::string>& reason);

class WsConnection {
public:
    // Largest message accepted from the peer; a larger one fails the read.
    static constexpr std::size_t kMaxMessage = std::size_t{1} << 20;

    // One handshake attempt with the IPv4 retry after a TLS failure on wss
    // (at most `ipv4_tries` addresses, each within `ipv4_budget`). The open
    // connection is watched as `watch` says; a watch that fails it ends
    // the reads with an Error and fails the sends, both with its description.
    static runtime::Task<std::expected<std::shared_ptr<WsConnection>, WsConnectError>> connect(
        WsHandshakeRequest request, WsWatch watch = {}, std::size_t ipv4_tries = 2,
        std::chrono::milliseconds ipv4_budget = std::chrono::seconds(3));

    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;
    // Drops the connection at once (no close frame).
    ~WsConnection();

    // The next event; after End, Error or Close every call returns End. End
    // alone: the connection ended without a close frame.
    runtime::Task<WsEvent> read();
    // The next event if one is waiting (End once everything was read).
    std::optional<WsEvent> try_read();
    // The queue read() takes from, to wait for its readiness beside other
    // operations (runtime::race with inbox().async_wait_ready) before try_read().
    const runtime::Channel<WsEvent>& inbox() const;
    // Written and flushed, or the client's description of the failure.
    runtime::Task<Status> send_text(std::string text);
    runtime::Task<Status> send_binary(std::string bytes);
    // A close frame without code or reason.
    runtime::Task<Status> send_close();

    struct Impl;
    explicit WsConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace parlanto::infra::asr
