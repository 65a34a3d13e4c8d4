#include "infra/asr/asr_remote.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/measurement_clock.h"
#include "infra/asr/asr_protocol.h"
#include "infra/asr/ws_client.h"
#include "infra/auth_secrets.h"
#include "infra/presence.h"
#include "infra/remote_transport.h"
#include "support/console.h"
#include "support/elapsed.h"
#include "support/utf8.h"

namespace parlanto::infra::asr {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
namespace lat = diagnostics::latency;

constexpr auto kKeepaliveInterval = 8s;
// The watch on an open stream: a ping once the service has sent nothing for
// 5 s, answered within 5 s more, and each message written within 5 s. A
// stream that stalls thus fails at most 10 s after the last thing the
// service sent.
constexpr WsWatch kStreamWatch{.ping_after = 5s, .send_within = 5s};
// The connection ended without a close frame (an abnormal closure, 1006).
constexpr std::string_view kEndedWithoutClose = "WebSocket protocol error: Connection reset without closing handshake";
// How long a failed send waits for the read side to report the end of the
// socket, when the service closed it while audio was being written.
constexpr auto kSendFailureGrace = 500ms;
constexpr auto kStopBound = 1500ms;
constexpr double kSlowSendMs = 50.0;
constexpr auto kCloseAnswerWait = 250ms;

std::mutex g_dump_mu;
std::function<bool()> g_dump_reader;

bool read_dump_switch() {
    std::lock_guard lock(g_dump_mu);
    return g_dump_reader ? g_dump_reader() : false;
}

const char* mode_name(RemoteProviderMode m) {
    switch (m) {
        case RemoteProviderMode::Local: return "local";
        case RemoteProviderMode::Auto: return "auto";
        default: return "remote";
    }
}

double ms_between(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

struct Session {
    std::string mode;
    std::string role;
    std::string request_id;
    Instant started;
};

struct Connected {
    std::shared_ptr<WsConnection> conn;
    Session session;
};

bool stop_given(const StopReceiver& stop) { return stop.borrow() || stop.is_closed(); }

runtime::Task<void> wait_stop(StopReceiver& stop) {
    co_await stop.wait_for([](bool v) { return v; });
}

// Runs `op` until it completes or the stop signal is given (nullopt).
template <class T>
runtime::Task<std::optional<T>> until_asr_stopped(StopReceiver& stop, runtime::Task<T> op) {
    if (stop_given(stop)) co_return std::nullopt;
    auto r = co_await runtime::first_of(wait_stop(stop), std::move(op));
    if (r.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(r));
}

// ---- results ----

enum class Outcome { GoOn, Ended };
using TextOutcome = std::expected<Outcome, Error>;

// The service's own ending of a stream: its words, with its code beside them
// for the page to read.
Error provider_reply_error(const RemoteAsrProviderError& e) {
    Error error(remote_asr_error_message(e));
    if (e.code) error.set_service_reply(0, *e.code);
    return error;
}

runtime::Task<Status> send_asr_result(AsrResult result, const ResultSender& results, Instant received_at) {
    std::optional<double> word_end;
    if (!result.words.empty()) word_end = result.words.back().end_secs;
    std::size_t cap = results.capacity();
    std::size_t used = results.size();
    auto delivery = AsrDelivery::begin(result.audio_start_secs, result.audio_duration_secs, word_end, received_at,
                                       cap > used ? cap - used : 0, cap);
    delivery.record("enqueue_started", delivery.enqueue_started_at, result.trace);
    for (;;) {
        if (results.receiver_closed() || results.is_closed()) {
            delivery.record("downstream_closed", Clock::now(), result.trace);
            co_return err("ASR result downstream closed");
        }
        if (results.size() < results.capacity()) {
            auto ready = Clock::now();
            delivery.slot_ready_at = ready;
            result.delivery = delivery;
            std::optional<LatencyTrace> trace = result.trace;
            auto sent = results.try_send(std::move(result));
            if (sent == runtime::SendResult::Ok) {
                delivery.record("enqueued", Clock::now(), trace);
                co_return Status{};
            }
            if (sent == runtime::SendResult::Closed) continue;
        }
        // Full: the consumer sets the pace.
        co_await runtime::sleep(1ms);
    }
}

runtime::Task<TextOutcome> handle_remote_text_result(std::string text, const Session& s,
                                                     const lat::AudioTimeline& timeline, const ResultSender& results) {
    Instant arrived = Clock::now();
    auto msg = parse_server_message(text);
    if (!msg) co_return std::unexpected("remote ASR response parse failed: " + msg.error());
    if (std::holds_alternative<RemoteAsrReadyMessage>(*msg)) co_return Outcome::GoOn;
    // The service ended the open stream and said why.
    if (auto* pe = std::get_if<RemoteAsrProviderError>(&*msg))
        co_return std::unexpected(std::move(provider_reply_error(*pe).set_kind(ErrorKind::ProviderError)));
    if (auto* c = std::get_if<RemoteAsrClosed>(&*msg)) {
        console::out("[asr:remote] mode={} role={} request_id={} status=closed reason={}", s.mode, s.role, s.request_id,
                     c->reason ? *c->reason : std::string("server_closed"));
        co_return Outcome::Ended;
    }
    AsrResult result = remote_event_to_asr_result(std::get<RemoteAsrTranscriptMessage>(*msg));
    if ((result.is_final || result.speech_final) && !result.text.empty()) {
        std::optional<double> audio_end;
        bool from_last_word = false;
        if (!result.words.empty() && result.words.back().end_secs) {
            audio_end = result.words.back().end_secs;
            from_last_word = true;
        } else if (result.audio_start_secs && result.audio_duration_secs) {
            audio_end = *result.audio_start_secs + *result.audio_duration_secs;
        }
        std::optional<std::uint64_t> wait;
        if (audio_end) wait = timeline.wait_ms(kAsrSampleRate, Clock::now(), *audio_end);
        auto trace = LatencyTrace::asr_final(s.role, std::string_view(s.request_id), wait);
        trace.asr_audio_end(wait, from_last_word);
        std::optional<nlohmann::json> position;
        if (audio_end) position = timeline.source_position(kAsrSampleRate, *audio_end);
        trace.asr_source(position);
        result.trace = std::move(trace);
    }
    console::out(
        "[asr:remote] mode={} role={} request_id={} elapsed_ms={} status=ok final={} speech_final={} text_chars={}",
        s.mode, s.role, s.request_id, support::millis_since(s.started), result.is_final, result.speech_final,
        support::char_count(result.text));
    auto sent = co_await send_asr_result(std::move(result), results, arrived);
    if (!sent) co_return std::unexpected(sent.error());
    co_return Outcome::GoOn;
}

// ---- set-up ----

runtime::Task<Result<RemoteAsrReadyMessage>> wait_for_remote_ready(std::shared_ptr<WsConnection> conn,
                                                                   const Session& s) {
    for (;;) {
        WsEvent ev = co_await conn->read();
        switch (ev.kind) {
            case WsEvent::Kind::End: co_return err("remote ASR socket closed before ready");
            case WsEvent::Kind::Error: co_return err("remote ASR socket failed before ready: " + ev.data);
            case WsEvent::Kind::Close:
                co_return err(fmt::format("remote ASR closed before ready: code={}, reason={}",
                                          close_code_debug(ev.close_code), close_reason_debug(ev.close_reason)));
            case WsEvent::Kind::Binary: continue;
            case WsEvent::Kind::Text: break;
        }
        auto msg = parse_server_message(ev.data);
        if (!msg) co_return err("remote ASR ready response parse failed: " + msg.error());
        if (auto* r = std::get_if<RemoteAsrReadyMessage>(&*msg)) {
            console::out(
                "[asr:remote] mode={} role={} request_id={} elapsed_ms={} status=ready provider={} model={} "
                "sample_rate={}",
                s.mode, s.role, s.request_id, support::millis_since(s.started), r->provider, r->model, r->sample_rate);
            co_return std::move(*r);
        }
        if (std::holds_alternative<RemoteAsrTranscriptMessage>(*msg))
            co_return err("remote ASR returned transcript before ready");
        if (auto* pe = std::get_if<RemoteAsrProviderError>(&*msg)) co_return err(provider_reply_error(*pe));
        auto& c = std::get<RemoteAsrClosed>(*msg);
        co_return err("remote ASR closed before ready: " + (c.reason ? *c.reason : std::string("server_closed")));
    }
}

struct Setup {
    AsrProviderSettings settings;
    AsrRole role;
    std::shared_ptr<ServerAuth> auth;
    DeviceIdSource device_id;
};

void connect_record(const Session& s, std::uint64_t timeout_ms) {
    nlohmann::json j;
    j["phase"] = "websocket_handshake";
    j["request_id"] = s.request_id;
    j["role"] = s.role;
    j["status"] = "started";
    j["timeout_ms"] = timeout_ms;
    console::record("[asr-connect]", j.dump());
}

void connect_end_record(const Session& s, bool ok, bool timed_out) {
    nlohmann::json j;
    j["elapsed_ms"] = support::millis_since(s.started);
    j["phase"] = "websocket_handshake";
    j["request_id"] = s.request_id;
    j["role"] = s.role;
    j["status"] = ok ? "ok" : "error";
    j["timed_out"] = timed_out;
    console::record("[asr-connect]", j.dump());
}

runtime::Task<Result<Connected>> connect_remote(AsrConfig config, Setup setup) {
    auto url = remote_asr_ws_url(setup.settings.server_url);
    if (!url) co_return err(url.error());
    Session s;
    s.mode = mode_name(setup.settings.mode);
    s.role = role_name(setup.role);
    s.request_id = remote_transport::next_request_id(remote_transport::Service::Asr);
    auto observation = presence::next_context(setup.settings.presence_enabled);
    auto start = make_start_message(config, setup.role, s.request_id, std::move(observation));
    auto device = setup.device_id ? setup.device_id() : auth_secrets::desktop_installation_id_hash();
    if (!device) co_return err(device.error());
    s.started = Clock::now();
    connect_record(s, setup.settings.timeout_ms);
    std::optional<std::string> token = setup.auth ? setup.auth->token() : std::nullopt;
    auto bound = std::chrono::milliseconds(setup.settings.timeout_ms);

    std::shared_ptr<WsConnection> conn;
    Error failure;
    bool timed_out = false;
    bool handled_401 = false;
    for (;;) {
        auto req = remote_asr_ws_request(*url, s.request_id, *device, token);
        if (!req) {
            failure = req.error();
            break;
        }
        auto attempt = co_await runtime::with_timeout(bound, WsConnection::connect(std::move(*req), kStreamWatch));
        if (!attempt) {
            failure = "remote ASR connection timed out";
            timed_out = true;
            break;
        }
        if (*attempt) {
            conn = std::move(**attempt);
            break;
        }
        const WsConnectError& e = attempt->error();
        if (e.http_status == 401u && !handled_401 && setup.auth) {
            handled_401 = true;
            auto fresh = co_await setup.auth->refreshed_token_after_unauthorized(token);
            if (fresh) {
                console::out("[asr:remote] retrying after 401 with refreshed token");
                token = std::move(fresh);
                continue;
            }
        }
        failure = "remote ASR connection failed: " + e.message;
        // A handshake the service answered: its status goes with the words.
        if (e.http_status) failure.set_service_reply(*e.http_status, "");
        break;
    }
    connect_end_record(s, conn != nullptr, timed_out);
    // A service that could not be reached or did not take the stream.
    if (!conn) co_return err(std::move(Error(std::move(failure)).set_kind(ErrorKind::ConnectFailed)));

    std::string start_json = start.to_json();
    auto sent = co_await conn->send_text(std::move(start_json));
    if (!sent) co_return err("remote ASR start message send failed: " + sent.error());
    auto ready = co_await runtime::with_timeout(bound, wait_for_remote_ready(conn, s));
    if (!ready)
        co_return err(std::move(Error("remote ASR provider readiness timed out").set_kind(ErrorKind::ConnectFailed)));
    if (!*ready) co_return err(ready->error());
    console::out("[asr:remote] mode={} role={} request_id={} elapsed_ms={} status=connected", s.mode, s.role,
                 s.request_id, support::millis_since(s.started));
    co_return Connected{std::move(conn), std::move(s)};
}

// ---- streaming ----

void print_audio_line(std::uint64_t frame_no, const Session& s, std::span<const float> samples, std::size_t bytes,
                      std::uint64_t total, bool dump) {
    float peak = 0.0f;
    float sum = 0.0f;
    for (float x : samples) {
        if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
        sum += x * x;
    }
    float rms = samples.empty() ? std::nanf("") : std::sqrt(sum / static_cast<float>(samples.size()));
    std::string rms_text = std::isnan(rms) ? std::string("NaN") : fmt::format("{:.6f}", rms);
    std::string line =
        fmt::format("[asr:remote] audio send #{} role={} frames={} bytes={} total_bytes={} max_amp={:.6f} rms={}",
                    frame_no, s.role, samples.size(), bytes, total, peak, rms_text);
    if (dump && frame_no <= 3) {
        std::string list;
        for (std::size_t i = 0; i < samples.size() && i < 10; ++i) {
            if (i) list += ", ";
            list += fmt::format("{:.6f}", samples[i]);
        }
        line += fmt::format(" samples=[{}]", list);
    }
    console::write(console::Stream::Out, line);
}

void print_send_timing(std::uint64_t frame_no, const Session& s, double send_wait_ms, std::uint64_t total_bytes,
                       const std::optional<AsrFrameSource>& source, Instant send_start) {
    nlohmann::json j;
    j["frame"] = frame_no;
    j["request_id"] = s.request_id;
    j["send_wait_ms"] = send_wait_ms;
    j["sent_ns"] = lat::measurement_clock().instant_ns(Clock::now());
    j["sent_samples"] = total_bytes / 2;
    if (source) {
        nlohmann::json src;
        src["input_id"] = source->input_id ? nlohmann::json(*source->input_id) : nlohmann::json(nullptr);
        src["queue_age_ms"] = ms_between(source->forwarded_at, send_start);
        src["sequence"] = source->sequence;
        src["session_id"] = source->session_id;
        src["source_age_ms"] = ms_between(source->source_frame_at, send_start);
        j["source"] = std::move(src);
    } else {
        j["source"] = nullptr;
    }
    console::record("[asr-send-timing]", j.dump());
}

enum class LoopEnd { AudioEnded, ServiceEnded };
using LoopResult = std::expected<LoopEnd, Error>;

struct StreamState {
    std::uint64_t frame_no = 0;
    std::uint64_t total_bytes = 0;
    Instant keepalive_at;
    lat::AudioTimeline timeline;
    bool dump = false;
};

runtime::Task<void> sleep_until(Instant at) {
    auto now = Clock::now();
    if (at > now) co_await runtime::sleep(at - now);
}

bool is_abort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        return x.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Runs both until the first completes and cancels the other, like
// runtime::first_of, but keeps the value of the other too when it completed
// before its cancellation took hold: a receive that lost the race may
// already have taken its value off the queue, and that value must not be
// dropped. At least one side is set; a cancellation of the caller unwinds.
template <class A, class B>
using EitherOrBoth = std::pair<std::optional<runtime::detail::Slot<A>>, std::optional<runtime::detail::Slot<B>>>;

template <class A, class B>
runtime::Task<EitherOrBoth<A, B>> either_or_both(runtime::Task<A> a, runtime::Task<B> b) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, runtime::detail::as_optional(std::move(a)), asio::deferred),
        asio::co_spawn(ex, runtime::detail::as_optional(std::move(b)), asio::deferred));
    auto [order, ea, ra, eb, rb] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (ea && !is_abort(ea)) std::rethrow_exception(ea);
    if (eb && !is_abort(eb)) std::rethrow_exception(eb);
    if (!ra && !rb) std::rethrow_exception(ea ? ea : eb);
    EitherOrBoth<A, B> out;
    if (ra) out.first = std::move(*ra);
    if (rb) out.second = std::move(*rb);
    co_return out;
}

// A wake-up of the streaming loop: a frame (or the end of the audio), a
// socket event, and whether the keepalive deadline passed; any of them.
struct Wake {
    std::optional<std::optional<AsrAudioFrame>> audio;
    std::optional<WsEvent> event;
    bool keepalive = false;
};

// The loop's waits. Audio comes a hundred times a second, socket events and
// the keepalive seldom: so the socket's inbox and the keepalive deadline are
// each watched by one standing operation (armed again only after it fired),
// which interrupts the wait for audio when it fires. A frame then ends one
// plain wait, with no other wait to set up and cancel, and nothing thrown.
class StreamWaits {
    struct Shared {
        explicit Shared(const boost::asio::any_io_executor& ex) : timer(ex) {}
        boost::asio::steady_timer timer;
        boost::asio::cancellation_signal interrupt;     // ends the wait for audio
        boost::asio::cancellation_signal unpark_inbox;  // ends the inbox watch
        bool inbox_parked = false;
        bool timer_armed = false;
        bool waiting = false;  // the wait for audio is parked
        bool fired = false;    // a watch fired since the last wake-up
        void fire() {
            fired = true;
            if (waiting) {
                waiting = false;
                interrupt.emit(boost::asio::cancellation_type::terminal);
            }
        }
    };

public:
    StreamWaits(const boost::asio::any_io_executor& ex, std::shared_ptr<WsConnection> conn)
        : conn_(std::move(conn)), st_(std::make_shared<Shared>(ex)) {}
    ~StreamWaits() {
        if (st_->inbox_parked) st_->unpark_inbox.emit(boost::asio::cancellation_type::all);
        if (st_->timer_armed) st_->timer.cancel();
    }
    StreamWaits(const StreamWaits&) = delete;
    StreamWaits& operator=(const StreamWaits&) = delete;

private:
    // The wait for audio, ended early by `interrupt`. A cancellation of the
    // caller (an abort, a stop) is passed on to it too.
    template <class Token>
    auto wait_audio(const AudioReceiver& audio, Token&& token) {
        namespace asio = boost::asio;
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, &audio](auto handler) {
                auto outer = asio::get_associated_cancellation_slot(handler);
                if (outer.is_connected())
                    outer.assign([st = st_](asio::cancellation_type t) { st->interrupt.emit(t); });
                audio.async_wait_ready(asio::bind_cancellation_slot(st_->interrupt.slot(), std::move(handler)));
            },
            token);
    }

public:
    // Waits for a frame, a socket event or `keepalive_at`; then takes
    // whatever is ready, so nothing that came in the same moment is dropped.
    runtime::Task<Wake> next(const AudioReceiver& audio, Instant keepalive_at) {
        namespace asio = boost::asio;
        auto ex = co_await asio::this_coro::executor;
        Shared& s = *st_;
        if (!s.inbox_parked) {
            s.inbox_parked = true;
            conn_->inbox().async_wait_ready(asio::bind_cancellation_slot(
                s.unpark_inbox.slot(), asio::bind_executor(ex, [st = st_](boost::system::error_code ec) {
                    st->inbox_parked = false;
                    if (!ec) st->fire();
                })));
        }
        if (!s.timer_armed) {
            // Armed at the deadline of the moment; when it fires before a
            // later deadline it is armed again for that one.
            s.timer_armed = true;
            s.timer.expires_at(keepalive_at);
            s.timer.async_wait(asio::bind_executor(ex, [st = st_](boost::system::error_code ec) {
                st->timer_armed = false;
                if (!ec) st->fire();
            }));
        }
        if (!s.fired) {
            s.waiting = true;
            auto [ec] = co_await wait_audio(audio, asio::as_tuple(asio::use_awaitable));
            s.waiting = false;
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            cs.slot().clear();  // the wait's hand-over to `interrupt` is done with
            if (ec && cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
        }
        s.fired = false;
        Wake w;
        if (auto frame = audio.try_receive())
            w.audio = std::optional<AsrAudioFrame>(std::move(*frame));
        else if (audio.is_drained())
            w.audio = std::optional<AsrAudioFrame>();
        if (auto ev = conn_->try_read()) w.event = std::move(*ev);
        w.keepalive = Clock::now() >= keepalive_at;
        co_return w;
    }

private:
    std::shared_ptr<WsConnection> conn_;
    std::shared_ptr<Shared> st_;
};

// Returns nullopt to go on.
runtime::Task<std::optional<LoopResult>> on_frame(AsrAudioFrame frame, WsConnection& conn, const Session& s,
                                                  StreamState& st) {
    ++st.frame_no;
    std::string bytes;
    append_i16le(frame.samples, bytes);
    std::size_t n = bytes.size();
    st.total_bytes += n;
    if (st.frame_no <= 3 || st.frame_no % 50 == 0)
        print_audio_line(st.frame_no, s, frame.samples, n, st.total_bytes, st.dump);
    Instant now = Clock::now();
    st.timeline.record_source(frame.samples.size(), now, frame.source);
    Instant send_start = Clock::now();
    auto sent = co_await conn.send_binary(std::move(bytes));
    if (!sent) co_return LoopResult(std::unexpected("remote ASR audio send failed: " + sent.error()));
    Instant done = Clock::now();
    double wait = ms_between(send_start, done);
    bool old_source = frame.source && ms_between(frame.source->source_frame_at, send_start) > kSlowSendMs;
    if (wait > kSlowSendMs || st.frame_no % 250 == 0 || (st.frame_no % 25 == 0 && old_source))
        print_send_timing(st.frame_no, s, wait, st.total_bytes, frame.source, send_start);
    st.keepalive_at = Clock::now() + kKeepaliveInterval;
    co_return std::nullopt;
}

runtime::Task<std::optional<LoopResult>> on_event(WsEvent ev, WsConnection& conn, const Session& s, StreamState& st,
                                                  const ResultSender& results) {
    (void)conn;
    switch (ev.kind) {
        // Only a close frame or "closed" ends the session quietly; a
        // connection that just goes is a failure.
        case WsEvent::Kind::End:
            co_return LoopResult(std::unexpected("remote ASR socket error: " + std::string(kEndedWithoutClose)));
        case WsEvent::Kind::Error: co_return LoopResult(std::unexpected("remote ASR socket error: " + ev.data));
        case WsEvent::Kind::Close:
            console::out("[asr:remote] mode={} role={} request_id={} status=closed code={} reason={}", s.mode, s.role,
                         s.request_id, close_code_debug(ev.close_code), close_reason_debug(ev.close_reason));
            co_return LoopResult(LoopEnd::ServiceEnded);
        case WsEvent::Kind::Binary: co_return std::nullopt;
        case WsEvent::Kind::Text: break;
    }
    auto outcome = co_await handle_remote_text_result(std::move(ev.data), s, st.timeline, results);
    if (!outcome) co_return LoopResult(std::unexpected(outcome.error()));
    if (*outcome == Outcome::Ended) co_return LoopResult(LoopEnd::ServiceEnded);
    co_return std::nullopt;
}

runtime::Task<std::optional<LoopResult>> on_keepalive(WsConnection& conn, const Session& s, StreamState& st) {
    auto sent = co_await conn.send_text(std::string(kKeepaliveText));
    if (!sent) co_return LoopResult(std::unexpected("remote ASR keepalive send failed: " + sent.error()));
    console::out("[asr:remote] mode={} role={} request_id={} keepalive sent", s.mode, s.role, s.request_id);
    st.keepalive_at = Clock::now() + kKeepaliveInterval;
    co_return std::nullopt;
}

// An audio send fails when the service closes the socket while the frame is
// being written (its close frame aborts the write in flight). The read side
// then reports how the service ended the stream, and that decides the
// outcome; results it delivered before the end still reach the caller. The
// send failure stands when the socket reports no end within the grace.
runtime::Task<LoopResult> settle_send_failure(LoopResult failure, std::shared_ptr<WsConnection> conn, const Session& s,
                                              StreamState& st, const ResultSender& results) {
    const Instant deadline = Clock::now() + kSendFailureGrace;
    while (Clock::now() < deadline) {
        auto read = conn->read();
        auto grace = sleep_until(deadline);
        auto race = either_or_both(std::move(read), std::move(grace));
        auto got = co_await std::move(race);
        if (!got.first) break;
        WsEvent ev = std::move(*got.first);
        const bool end = ev.kind == WsEvent::Kind::Close || ev.kind == WsEvent::Kind::End;
        auto r = co_await on_event(std::move(ev), *conn, s, st, results);
        if (r && (end || *r)) co_return std::move(*r);
        if (r) break;
    }
    co_return failure;
}

runtime::Task<LoopResult> stream_loop(std::shared_ptr<WsConnection> conn, const Session& s, StreamState& st,
                                      const AudioReceiver& audio, const ResultSender& results,
                                      const StopReceiver& stop) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    StreamWaits waits(co_await boost::asio::this_coro::executor, conn);
    bool audio_ended = false;
    for (;;) {
        if (stop_given(stop)) {
            // The stop watch wins; it completes the race on its own.
            co_await runtime::sleep(std::chrono::hours(1));
        }
        // Whatever is ready now, served in a random order.
        bool audio_first = (rng() & 1) != 0;
        std::optional<std::optional<LoopResult>> handled;
        for (int pass = 0; pass < 2 && !handled; ++pass) {
            bool take_audio = (pass == 0) == audio_first;
            if (take_audio) {
                if (auto frame = audio.try_receive()) {
                    auto r = co_await on_frame(std::move(*frame), *conn, s, st);
                    if (r && !*r) r = co_await settle_send_failure(std::move(*r), conn, s, st, results);
                    handled = std::move(r);
                } else if (audio.is_drained()) {
                    handled = std::optional<LoopResult>(LoopEnd::AudioEnded);
                }
            } else if (auto ev = conn->try_read()) {
                handled = co_await on_event(std::move(*ev), *conn, s, st, results);
            }
        }
        if (!handled && Clock::now() >= st.keepalive_at) handled = co_await on_keepalive(*conn, s, st);
        if (handled) {
            if (*handled) co_return std::move(**handled);
            continue;
        }
        // Nothing ready: wait for the first of the three. Whatever else
        // completed in the same moment is served too, never dropped.
        auto woke = co_await waits.next(audio, st.keepalive_at);
        std::optional<LoopResult> r;
        if (woke.audio) {
            if (!*woke.audio) {
                audio_ended = true;
            } else {
                r = co_await on_frame(std::move(**woke.audio), *conn, s, st);
                if (r && !*r) r = co_await settle_send_failure(std::move(*r), conn, s, st, results);
                if (r) co_return std::move(*r);
            }
        }
        if (woke.event) {
            r = co_await on_event(std::move(*woke.event), *conn, s, st, results);
            if (r) co_return std::move(*r);
        }
        if (audio_ended) co_return LoopResult(LoopEnd::AudioEnded);
        if (woke.keepalive && Clock::now() >= st.keepalive_at) {
            r = co_await on_keepalive(*conn, s, st);
            if (r) co_return std::move(*r);
        }
    }
}

// The stop sequence. `bound_end` is the end of the 1.5-second bound around
// it: once that has passed the sequence sends nothing more, so that a bound
// and a reading window expiring together never let the stop text out late.
// True when the sequence finished inside the bound.
runtime::Task<bool> remote_finalize_and_close(std::shared_ptr<WsConnection> conn, const Session& s, StreamState& st,
                                              const ResultSender& results, std::string reason, Instant bound_end) {
    std::string finalize(kFinalizeText);
    auto fin = co_await conn->send_text(std::move(finalize));
    if (!fin) {
        co_await conn->send_close();
        console::out("[asr:remote] mode={} role={} request_id={} status=stopped reason={} close=finalize_send_failed",
                     s.mode, s.role, s.request_id, reason);
        co_return true;
    }
    Instant window_end = Clock::now() + kStopBound;
    for (bool reading = true; reading;) {
        auto left = window_end - Clock::now();
        if (left <= Clock::duration::zero()) break;
        auto ev = co_await runtime::with_timeout(left, conn->read());
        if (!ev) break;
        switch (ev->kind) {
            case WsEvent::Kind::Text: {
                auto outcome = co_await handle_remote_text_result(std::move(ev->data), s, st.timeline, results);
                if (!outcome || *outcome == Outcome::Ended) reading = false;
                break;
            }
            case WsEvent::Kind::Binary: break;
            default: reading = false;
        }
    }
    if (Clock::now() >= bound_end) co_return false;
    std::string stop_text(kStopText);
    co_await conn->send_text(std::move(stop_text));
    co_await conn->send_close();
    // Give the close frame its answer before the socket goes; bounded, so a
    // peer that never answers does not hold the stop.
    Instant answer_by = std::min(Clock::now() + kCloseAnswerWait, bound_end);
    for (;;) {
        auto left = answer_by - Clock::now();
        if (left <= Clock::duration::zero()) break;
        auto ev = co_await runtime::with_timeout(left, conn->read());
        if (!ev || ev->kind == WsEvent::Kind::End || ev->kind == WsEvent::Kind::Close ||
            ev->kind == WsEvent::Kind::Error)
            break;
    }
    co_return true;
}

runtime::Task<Status> run_remote_stream(Connected connected, AudioReceiver audio, ResultSender results,
                                        StopReceiver stop) {
    const Session& s = connected.session;
    StreamState st;
    st.dump = read_dump_switch();
    st.keepalive_at = Clock::now() + kKeepaliveInterval;
    auto looped = co_await until_asr_stopped(stop, stream_loop(connected.conn, s, st, audio, results, stop));
    std::string reason;
    if (!looped) {
        reason = "stop signal";
    } else if (!*looped) {
        // The open stream broke off (its socket closed or failed, a watch ran
        // out, a message it could not read): interrupted recognition, unless
        // the service ended it itself.
        Error error = looped->error();
        if (error.kind().empty()) error.set_kind(ErrorKind::StreamInterrupted);
        co_return err(std::move(error));  // the socket goes with `connected`
    } else if (**looped == LoopEnd::AudioEnded) {
        reason = "audio channel closed";
    } else {
        co_return Status{};
    }
    console::out("[asr:remote] mode={} role={} request_id={} status=stopping reason={}", s.mode, s.role, s.request_id,
                 reason);
    Instant bound_end = Clock::now() + kStopBound;
    auto sequence = remote_finalize_and_close(connected.conn, s, st, results, reason, bound_end);
    auto in_time = co_await runtime::with_timeout(kStopBound, std::move(sequence));
    bool finished = in_time && *in_time;
    console::out("[asr:remote] mode={} role={} request_id={} status=stopped reason={}", s.mode, s.role, s.request_id,
                 finished ? reason : std::string("finalize deadline"));
    co_return Status{};
}

}  // namespace

RemoteBackedAsrProvider::RemoteBackedAsrProvider(AsrProviderSettings settings, AsrRole role,
                                                 std::shared_ptr<ServerAuth> auth, DeviceIdSource device_id)
    : settings_(std::move(settings)), role_(role), auth_(std::move(auth)), device_id_(std::move(device_id)) {}

bool RemoteBackedAsrProvider::is_empty_api_key() const {
    if (settings_.mode == RemoteProviderMode::Local) return true;
    if (!settings_.server_url) return true;
    return support::trim_ascii(*settings_.server_url).empty();
}

runtime::Task<Status> RemoteBackedAsrProvider::recognize_stream(AsrConfig config, AudioReceiver audio,
                                                                ResultSender results, StopReceiver stop) {
    const auto mode = settings_.mode;
    if (mode == RemoteProviderMode::Local) co_return err(std::string(kLocalUnavailable));
    if (mode == RemoteProviderMode::Auto &&
        (!settings_.server_url || support::trim_ascii(*settings_.server_url).empty()))
        co_return err(std::string(kLocalUnavailable));
    Setup setup{settings_, role_, auth_, device_id_};
    auto connected = co_await until_asr_stopped(stop, connect_remote(std::move(config), std::move(setup)));
    if (!connected) co_return Status{};
    if (!*connected) {
        if (mode == RemoteProviderMode::Auto) {
            console::out("[asr:remote] mode=auto role={} status=fallback error={}", role_name(role_),
                         connected->error());
            co_return err(std::string(kLocalUnavailable));
        }
        co_return err(connected->error());
    }
    co_return co_await run_remote_stream(std::move(**connected), std::move(audio), std::move(results), std::move(stop));
}

std::shared_ptr<ASRProvider> create_remote_asr_provider(const AsrProviderSettings& settings, AsrRole role) {
    return std::make_shared<RemoteBackedAsrProvider>(settings, role, ServerAuth::shared());
}

void set_debug_audio_samples_reader(std::function<bool()> reader) {
    std::lock_guard lock(g_dump_mu);
    g_dump_reader = std::move(reader);
}

}  // namespace parlanto::infra::asr
