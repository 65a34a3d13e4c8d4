#pragma once
// WebSocket endpoints of the service stand-in, and the scripted recognition
// stream "/v1/asr/stream": handshake checks (status, token), the ready
// message, results keyed to the amount of audio received, provider errors,
// closes with and without codes, silence on finalize, dropped connections,
// stalls (nothing read or written, the connection held open), pings answered
// as any peer answers them, and a record (with the received PCM) of every session.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standin.h"

namespace parlanto::standin {

using WsRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct UpgradeHandler {
    virtual ~UpgradeHandler() = default;
    virtual boost::asio::awaitable<void> serve(boost::beast::tcp_stream& stream, WsRequest request,
                                               RecordedRequest recorded) = 0;
    virtual boost::asio::awaitable<void> serve(boost::asio::ssl::stream<boost::beast::tcp_stream>& stream,
                                               WsRequest request, RecordedRequest recorded) = 0;
};

// One scripted step of a recognition session.
struct AsrStep {
    enum class Action {
        Send,   // send `text` as a text message
        Close,  // send a close frame (with `close_code`/`close_reason` when set)
        Drop,   // drop the TCP connection without a close frame
        Stall,  // read and write nothing more; hold the connection until the client drops it
    };
    std::uint64_t after_samples = 0;  // taken once this many samples have arrived
    Action action = Action::Send;
    std::string text;
    std::optional<std::uint16_t> close_code;
    std::string close_reason;

    static AsrStep send(std::uint64_t after_samples, std::string text);
};

struct AsrScript {
    unsigned handshake_status = 101;        // anything else refuses the upgrade with it
    std::set<std::string> valid_tokens;     // non-empty: other tokens (or none) get 401
    std::vector<std::string> before_ready;  // sent after the start message, before ready
    bool send_ready = true;
    std::string ready_text = R"({"type":"asr_ready","provider":"standin","model":"standin-1","sampleRate":16000})";
    std::chrono::milliseconds ready_delay{0};
    std::vector<AsrStep> steps;  // in order, keyed to received samples
    // Non-empty: session n (from 0) takes session_steps[min(n, last)] in place
    // of `steps`, so a reconnection can meet another script than the first.
    std::vector<std::vector<AsrStep>> session_steps;
    std::chrono::milliseconds result_delay{0};  // before each scripted text of `steps`
    // Answer to {"type":"finalize"}: these texts, then "closed" when set.
    std::vector<std::string> on_finalize;
    bool closed_after_finalize = true;
    bool silent_on_finalize = false;  // never answer finalize
    std::filesystem::path pcm_dir;    // non-empty: "{request id}.pcm" saved here
    bool keep_pcm = true;             // false: the record counts the PCM without keeping it (long runs)
};

struct AsrSessionRecord {
    RecordedRequest handshake;
    bool accepted = false;
    std::optional<std::string> start_message;                         // the first text message
    std::vector<std::string> texts;                                   // every later text message, in order
    std::vector<std::chrono::steady_clock::time_point> text_at;       // arrival of each of `texts`
    std::vector<std::chrono::steady_clock::time_point> pings;         // arrival of each ping (answered by the stream)
    std::optional<std::chrono::steady_clock::time_point> stalled_at;  // a Stall step began
    std::string pcm;                                                  // all binary payloads, concatenated
    std::size_t binary_messages = 0;
    std::vector<std::chrono::steady_clock::time_point> binary_at;  // arrival of each binary message
    std::uint64_t samples = 0;                                     // PCM samples received
    // Each scripted step sent: its index in `steps` and when its text was written.
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> steps_sent;
    bool client_closed = false;  // a close frame arrived
    bool done = false;
};

// The scripted "/v1/asr/stream".
class AsrStreamService : public UpgradeHandler, public std::enable_shared_from_this<AsrStreamService> {
public:
    static std::shared_ptr<AsrStreamService> attach(ServiceStandin& standin, AsrScript script = {});

    void set_script(AsrScript script);
    std::vector<AsrSessionRecord> sessions() const;
    // Waits until `count` sessions have ended.
    bool wait_for_done(std::size_t count, std::chrono::milliseconds timeout) const;

    boost::asio::awaitable<void> serve(boost::beast::tcp_stream& stream, WsRequest request,
                                       RecordedRequest recorded) override;
    boost::asio::awaitable<void> serve(boost::asio::ssl::stream<boost::beast::tcp_stream>& stream, WsRequest request,
                                       RecordedRequest recorded) override;

    template <class Stream>
    boost::asio::awaitable<void> run(Stream& stream, WsRequest request, RecordedRequest recorded);

private:
    std::size_t open_session(RecordedRequest recorded);
    void update(std::size_t index, const std::function<void(AsrSessionRecord&)>& f);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    AsrScript script_;
    std::vector<AsrSessionRecord> sessions_;
};

}  // namespace parlanto::standin
