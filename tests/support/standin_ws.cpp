/*
 * Plays a scripted WebSocket server for streamed audio, plain or over TLS, and records what each
 * client did. attach hooks the service to the upgrade route; each upgrade then runs its own
 * coroutine, which copies the script, opens a session record, answers the handshake, reads a start
 * message and lets arriving audio release the script's steps. The script and the session records
 * are shared with the test under one mutex, and changes to a record go through update, which wakes
 * wait_for_done. Refused and failed sessions are marked done too, so a waiting test is not held up
 * by them.
 */
#include "standin_ws.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

namespace parlanto::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

AsrStep AsrStep::send(std::uint64_t after_samples, std::string text) {
    AsrStep s;
    s.after_samples = after_samples;
    s.action = Action::Send;
    s.text = std::move(text);
    return s;
}

// The script is set before the route is registered, so the first handshake already finds it.
std::shared_ptr<AsrStreamService> AsrStreamService::attach(ServiceStandin& standin, AsrScript script) {
    auto service = std::make_shared<AsrStreamService>();
    service->set_script(std::move(script));
    standin.on_upgrade("/v1/asr/stream", service);
    return service;
}

// Sessions already running keep the copy they took at their start; only later ones see the new
// script.
void AsrStreamService::set_script(AsrScript script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
}

std::vector<AsrSessionRecord> AsrStreamService::sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
}

// Counts sessions over the service's whole life, so a second wait needs the running total, not the
// number of new ones. False means the timeout passed first.
bool AsrStreamService::wait_for_done(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        std::size_t done = 0;
        for (const auto& s : sessions_) done += s.done;
        return done >= count;
    });
}

// Records are only appended, so the returned index stays valid, while a reference could dangle
// when the vector grows.
std::size_t AsrStreamService::open_session(RecordedRequest recorded) {
    std::lock_guard lock(mu_);
    AsrSessionRecord rec;
    rec.handshake = std::move(recorded);
    sessions_.push_back(std::move(rec));
    return sessions_.size() - 1;
}

// f runs with mu_ held, so it should be short. The lock is released before notifying, so a woken
// waiter can take it at once.
void AsrStreamService::update(std::size_t index, const std::function<void(AsrSessionRecord&)>& f) {
    {
        std::lock_guard lock(mu_);
        f(sessions_[index]);
    }
    cv_.notify_all();
}

// Both overloads hold a shared pointer to the service for the length of the coroutine, so it
// outlives each suspension in run.
asio::awaitable<void> AsrStreamService::serve(beast::tcp_stream& stream, WsRequest request, RecordedRequest recorded) {
    auto self = shared_from_this();
    co_await run(stream, std::move(request), std::move(recorded));
}

asio::awaitable<void> AsrStreamService::serve(asio::ssl::stream<beast::tcp_stream>& stream, WsRequest request,
                                              RecordedRequest recorded) {
    auto self = shared_from_this();
    co_await run(stream, std::move(request), std::move(recorded));
}

namespace {

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The peer has not closed its side of the connection (read without taking
// any of the bytes waiting on it).
bool peer_still_there(asio::ip::tcp::socket& socket) {
    // When the client closes its side, the kernel moves the socket from ESTABLISHED to CLOSE_WAIT.
    // A failed query counts as gone too.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_state == TCP_ESTABLISHED;
}

std::string type_of(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.contains("type") && j["type"].is_string()) return j["type"].get<std::string>();
    return {};
}

}  // namespace

template <class Stream>
asio::awaitable<void> AsrStreamService::run(Stream& stream, WsRequest request, RecordedRequest recorded) {
    AsrScript script;
    {
        std::lock_guard lock(mu_);
        script = script_;
    }
    std::size_t index = open_session(recorded);
    // The index counts every session of the service, and the last list repeats: with two lists,
    // sessions 0, 1 and 2 take lists 0, 1 and 1.
    if (!script.session_steps.empty())
        script.steps = script.session_steps[std::min(index, script.session_steps.size() - 1)];
    auto finish = [&] { update(index, [](AsrSessionRecord& r) { r.done = true; }); };

    // 101 stands for acceptance, so 0 here means no refusal. A scripted refusal wins over the
    // token check, which an empty token set turns off.
    unsigned refuse = script.handshake_status == 101 ? 0 : script.handshake_status;
    if (!refuse && !script.valid_tokens.empty()) {
        auto token = recorded.header("x-parlanto-auth-token");
        if (!token || !script.valid_tokens.contains(std::string(*token))) refuse = 401;
    }
    if (refuse) {
        http::response<http::string_body> res{http::int_to_status(refuse), request.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = refuse == 401 ? R"({"error":"unauthorized"})" : R"({"error":"refused"})";
        res.keep_alive(false);
        res.prepare_payload();
        error_code ec;
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        finish();
        co_return;
    }

    websocket::stream<Stream&> ws(stream);
    ws.read_message_max(std::size_t{8} << 20);
    // Pings are answered by the stream itself while it reads; they are noted.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::ping) return;
        const auto at = std::chrono::steady_clock::now();
        update(index, [&](AsrSessionRecord& r) { r.pings.push_back(at); });
    });
    error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        finish();
        co_return;
    }
    update(index, [](AsrSessionRecord& r) { r.accepted = true; });

    auto write_text = [&](const std::string& text) -> asio::awaitable<bool> {
        error_code wec;
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, wec));
        co_return !wec;
    };

    beast::flat_buffer buffer;
    // Nothing scripted, not even the ready text, is sent until the client's first message has
    // arrived.
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        finish();
        co_return;
    }
    std::string start = beast::buffers_to_string(buffer.data());
    update(index, [&](AsrSessionRecord& r) { r.start_message = start; });
    std::string request_id;
    {
        auto j = nlohmann::json::parse(start, nullptr, false);
        if (j.is_object() && j.contains("requestId") && j["requestId"].is_string())
            request_id = j["requestId"].get<std::string>();
    }

    bool alive = true;
    for (const auto& text : script.before_ready)
        if (alive) alive = co_await write_text(text);
    if (alive && script.send_ready) {
        co_await pause_for(script.ready_delay);
        alive = co_await write_text(script.ready_text);
    }

    std::size_t next_step = 0;
    std::uint64_t samples = 0;
    bool dropped = false;
    // Runs the steps that have come due, strictly in order: a step with a low threshold waits
    // behind an earlier one with a high threshold. With thresholds 0, 1600 and 1600, the first
    // runs before audio and the other two together once 1600 samples are in. False ends the
    // session.
    auto run_steps = [&]() -> asio::awaitable<bool> {
        while (next_step < script.steps.size() && script.steps[next_step].after_samples <= samples) {
            const AsrStep& step = script.steps[next_step++];
            switch (step.action) {
                case AsrStep::Action::Send: {
                    co_await pause_for(script.result_delay);
                    if (!co_await write_text(step.text)) co_return false;
                    const auto sent = std::chrono::steady_clock::now();
                    // next_step has already moved on, so the step just sent is one back.
                    update(index, [&](AsrSessionRecord& r) { r.steps_sent.emplace_back(next_step - 1, sent); });
                    break;
                }
                case AsrStep::Action::Close: {
                    websocket::close_reason cr;
                    if (step.close_code) {
                        cr.code = *step.close_code;
                        cr.reason = step.close_reason;
                    }
                    error_code cec;
                    co_await ws.async_close(cr, asio::redirect_error(asio::use_awaitable, cec));
                    co_return false;
                }
                case AsrStep::Action::Drop: {
                    error_code ignored;
                    // Ends TCP with neither a WebSocket close frame nor a TLS close_notify, so the
                    // client sees a broken connection.
                    beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                    beast::get_lowest_layer(stream).close();
                    dropped = true;
                    co_return false;
                }
                case AsrStep::Action::Stall: {
                    // Nothing read (no pong) and nothing written, TCP and TLS
                    // left as they are, until the client goes (at most a minute).
                    const auto at = std::chrono::steady_clock::now();
                    update(index, [&](AsrSessionRecord& r) { r.stalled_at = at; });
                    auto& socket = beast::get_lowest_layer(stream).socket();
                    while (peer_still_there(socket) && std::chrono::steady_clock::now() < at + std::chrono::minutes(1))
                        co_await pause_for(std::chrono::milliseconds(50));
                    co_return false;
                }
            }
        }
        co_return true;
    };
    if (alive) alive = co_await run_steps();

    while (alive) {
        // async_read appends to the buffer, so the last message must be cleared first.
        buffer.clear();
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Only a finished close handshake gives this error; a lost connection leaves
            // client_closed as it was.
            if (ec == websocket::error::closed) update(index, [](AsrSessionRecord& r) { r.client_closed = true; });
            break;
        }
        auto arrived = std::chrono::steady_clock::now();
        std::string data = beast::buffers_to_string(buffer.data());
        if (!ws.got_text()) {
            // Samples take two bytes each: 3200 bytes add 1600. This local count drives run_steps
            // without locking.
            samples += data.size() / 2;
            update(index, [&](AsrSessionRecord& r) {
                r.binary_at.push_back(arrived);
                r.samples += data.size() / 2;
                if (script.keep_pcm) r.pcm += data;
                ++r.binary_messages;
            });
            alive = co_await run_steps();
            continue;
        }
        update(index, [&](AsrSessionRecord& r) {
            r.texts.push_back(data);
            r.text_at.push_back(arrived);
        });
        // Answering finalize does not end the session; the loop reads on until the client closes,
        // a read or write fails or a step ends it.
        if (type_of(data) == "finalize" && !script.silent_on_finalize) {
            for (const auto& text : script.on_finalize)
                if (alive) alive = co_await write_text(text);
            if (alive && script.closed_after_finalize)
                alive = co_await write_text(R"({"type":"closed","reason":"finalized"})");
        }
    }
    // The request id becomes the file name, so one with a path separator, or an empty one, gets no
    // file. The file has audio only when keep_pcm is set.
    if (!script.pcm_dir.empty() && !request_id.empty() && request_id.find_first_of("/\\") == std::string::npos) {
        std::string pcm;
        {
            std::lock_guard lock(mu_);
            pcm = sessions_[index].pcm;
        }
        std::ofstream out(script.pcm_dir / (request_id + ".pcm"), std::ios::binary);
        out.write(pcm.data(), static_cast<std::streamsize>(pcm.size()));
    }
    (void)dropped;
    // Comes after the file is closed, so a test woken by wait_for_done can read it.
    finish();
}

}  // namespace parlanto::standin
