// The synthesis provider: creation, the dispatch of `synthesize` by mode, and
// the whole synthesis over "/v1/tts/synthesize" (one JSON reply carrying a
// Base64 WAV).
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "infra/auth_secrets.h"
#include "infra/remote_dns.h"
#include "infra/remote_transport.h"
#include "infra/tts.h"
#include "support/console.h"
#include "support/elapsed.h"
#include "support/utf8.h"

namespace parlanto::infra::tts {

namespace {

using Clock = std::chrono::steady_clock;
namespace lat = diagnostics::latency;
namespace rt = remote_transport;
using support::char_count;
using support::millis_since;

using support::trim_ascii;

// An address made of blanks counts as not configured, which lets the Auto mode skip the network.
bool usable_url(const std::optional<std::string>& url) { return url && !trim_ascii(*url).empty(); }

// The Content-Type value when it is made only of visible ASCII, blanks and
// tabs; otherwise "unknown".
std::string content_type_of(const HttpResponseHead& head) {
    // The value goes into log lines and error texts, hence the character check. The word "unknown"
    // holds no semicolon, so decode_body() then finds no charset and reads the body as UTF-8.
    auto v = head.header("Content-Type");
    if (!v) return "unknown";
    for (unsigned char c : *v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return "unknown";
    return std::string(*v);
}

// The charset parameter of a Content-Type value, lower-cased, if any.
std::optional<std::string> charset_of(std::string_view content_type) {
    std::size_t pos = 0;
    // The search begins at the first semicolon, so the media type itself is passed over. Moving
    // `pos` past each semicolon found is what makes the loop advance and end.
    while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::string_view param = content_type.substr(pos);
        param = param.substr(0, param.find(';'));
        param = trim_ascii(param);
        auto eq = param.find('=');
        // A parameter without "=" is skipped, and the search goes on to the next one.
        if (eq == std::string_view::npos) continue;
        std::string name(trim_ascii(param.substr(0, eq)));
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name != "charset") continue;
        std::string_view value = trim_ascii(param.substr(eq + 1));
        // Quotes are removed only as a pair; the size test keeps a lone quote from being taken as
        // both ends. `text/plain; Charset="GBK"` therefore yields "gbk".
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        std::string out(value);
        for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return out;
    }
    return std::nullopt;
}

// The body as UTF-8 text, decoded with the named charset (UTF-8 when none
// is named or the name is not known); malformed sequences are replaced.
std::string decode_body(const std::string& body, const std::string& content_type) {
    auto charset = charset_of(content_type);
    // ICU takes the length as a signed 32-bit number, so a larger body must not reach the cast
    // below and is read as UTF-8 instead.
    if (!charset || *charset == "utf-8" || *charset == "utf8" || body.size() > std::size_t{INT32_MAX})
        return support::utf8_lossy(body);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(charset->c_str(), &status);
    // ICU reports an unknown charset name as a failure status; the body is then read as UTF-8
    // rather than refused.
    if (U_FAILURE(status) || !conv) {
        if (conv) ucnv_close(conv);
        return support::utf8_lossy(body);
    }
    // Clears any warning left by opening the converter, so the check below judges the conversion
    // alone.
    status = U_ZERO_ERROR;
    icu::UnicodeString text(body.data(), static_cast<std::int32_t>(body.size()), conv, status);
    // The constructor has converted the whole body by now, so the converter can be closed before
    // its status is looked at, and neither way out leaks it.
    ucnv_close(conv);
    if (U_FAILURE(status)) return support::utf8_lossy(body);
    std::string out;
    text.toUTF8String(out);
    return out;
}

HttpClient make_synthesize_client(const HttpClient& base, std::uint64_t timeout_ms) {
    // Starts from the base client's options, so the resolver and other settings carry over while
    // the time limit and the reply size differ.
    HttpClientOptions o = base.options();
    o.timeout = std::chrono::milliseconds(timeout_ms);
    o.max_body = kMaxSynthesisReplyBytes;
    auto c = HttpClient::create(std::move(o));
    // If the client cannot be built, a copy of the base client takes its place, and the base
    // client's own time limit and body limit then apply.
    return c ? std::move(*c) : base;
}

// One attempt's reply as it arrives: the head, then the body.
struct Attempt {
    // Set as soon as a head arrives. After a failure its presence tells a broken read from a
    // request that got no reply.
    std::optional<HttpResponseHead> head;
    std::string body;
    // Keeps one head from being written twice to the transport record, since three places may log
    // it.
    bool head_logged = false;
};

// Steps after the reply has been read: the envelope, the latency outcome,
// service errors and the audio.
Result<TtsOutput> finish_synthesis(const HttpResponseHead& head, const std::string& raw_body,
                                   lat::RemoteRequest& timing, const std::string& mode, Clock::time_point started,
                                   std::size_t text_chars) {
    const unsigned status = head.status;
    const std::string content_type = content_type_of(head);
    // The decoding comes before the parse because the JSON reader and the preview both work on
    // UTF-8 text.
    const std::string text = decode_body(raw_body, content_type);

    auto envelope = parse_remote_tts_envelope(text);
    if (!envelope) {
        std::string preview = remote_body_preview(text);
        std::string status_text = http_status_text(status);
        console::out(
            "[tts:remote] mode={} elapsed_ms={} status=parse_error http_status={} content_type={} text_chars={} "
            "error={} body_preview={}",
            mode, millis_since(started), status_text, content_type, text_chars, envelope.error(), preview);
        Error error(
            fmt::format("remote TTS response parse failed: {}; http_status={}; content_type={}; body_preview={}",
                        envelope.error(), status_text, content_type, preview));
        // A success status is passed on as 0, so the error does not present a 200 as the reason
        // for the failure; a 502 stays 502.
        error.set_service_reply(status >= 200 && status <= 299 ? 0 : status, "");
        return err(std::move(error));
    }

    const bool success_status = status >= 200 && status <= 299;
    // Success needs a 2xx status, no error object and a result, all three. A 200 that carries an
    // error is recorded as failed, and the server's timing is handed over either way.
    timing.finish(success_status && !envelope->error && envelope->result, envelope->timing);

    // An error object outweighs a success status. Its own text is preferred, and the HTTP status
    // supplies the message when the envelope has none.
    if (!success_status || envelope->error) {
        std::string message = envelope->error ? remote_error_message(*envelope->error)
                                              : fmt::format("remote TTS returned HTTP {}", http_status_text(status));
        console::out("[tts:remote] mode={} elapsed_ms={} status=error http_status={} text_chars={} error={}", mode,
                     millis_since(started), http_status_text(status), text_chars, message);
        Error error(std::move(message));
        error.set_service_reply(success_status ? 0 : status,
                                envelope->error && envelope->error->code ? *envelope->error->code : "");
        return err(std::move(error));
    }
    // Reached with a 2xx reply that holds neither an error nor a result; the dereference below
    // depends on this check.
    if (!envelope->result) return err(std::string(kEmptyResult));

    const RemoteTtsResponse& result = *envelope->result;
    // A view into the envelope, which is local to this function; the returned output must
    // therefore copy it. The text stays Base64 and is not decoded here.
    std::string_view audio = trim_ascii(result.audio);
    if (audio.empty()) {
        console::out("[tts:remote] mode={} elapsed_ms={} status=empty_audio provider={} model={} text_chars={}", mode,
                     millis_since(started), result.provider, result.model, text_chars);
        return err(std::string(kEmptyAudio));
    }
    console::out(
        "[tts:remote] mode={} elapsed_ms={} status=ok provider={} model={} audio_format={} sample_rate={} "
        "duration_ms={} audio_chars={} text_chars={}",
        mode, millis_since(started), result.provider, result.model, result.audio_format, result.sample_rate,
        result.duration_ms, audio.size(), text_chars);
    return TtsOutput{std::string(audio)};
}

}  // namespace

// `synthesize_client_` is built from the members `client_` and `settings_`, since the parameters
// have been moved from by then. Members are initialised in the order the class declares them, so
// those two must be declared ahead of it.
RemoteBackedTtsProvider::RemoteBackedTtsProvider(TtsProviderSettings settings, HttpClient client,
                                                 std::shared_ptr<ServerAuth> auth, std::uint64_t client_id,
                                                 bool bypass_proxy)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      synthesize_client_(make_synthesize_client(client_, settings_.synthesize_timeout_ms)),
      bypass_proxy_(bypass_proxy),
      auth_(std::move(auth)),
      client_id_(client_id) {}

TtsProviderPtr create_remote_tts_provider(TtsProviderSettings settings) {
    HttpClientOptions options;
    options.resolver = RemoteDns::resolver();
    // This limit belongs to the general client, which the streams use. The whole synthesis gets
    // its own, longer or shorter, from `synthesize_timeout_ms` in the constructor.
    options.timeout = std::chrono::milliseconds(settings.request_timeout_ms);
    // Proxies are bypassed for a loopback server. This HTTP client never
    // uses a proxy, so the decision is only recorded on the provider.
    bool bypass = loopback_bypasses_proxy(settings.server_url);
    auto built = HttpClient::create(options);
    // A client that cannot be built with these settings is replaced by one
    // with all-default settings, without a message.
    if (!built) built = HttpClient::create();
    if (!built) {
        // Only a broken TLS library gets here; there is nothing to run on.
        console::error("[tts:remote] HTTP client unavailable: {}", built.error());
        std::abort();
    }
    std::uint64_t id = rt::next_client_id();
    // The settings are moved away here, so whatever is read from them, such as the proxy decision,
    // has to be taken earlier.
    return std::make_shared<RemoteBackedTtsProvider>(std::move(settings), std::move(*built), ServerAuth::shared(), id,
                                                     bypass);
}

// There is no local engine behind this: the call yields an error each time, and the Auto branch
// below uses its text.
Result<RemoteBackedTtsProvider> RemoteBackedTtsProvider::local() { return err(std::string(kLocalTtsUnavailable)); }

// `request` is held by reference across the waits, so the caller must keep it alive until the task
// has ended.
runtime::Task<Result<TtsOutput>> RemoteBackedTtsProvider::synthesize(const TtsRequest& request) {
    // A chosen voice goes to the service whatever the mode, even Local, and its error comes back
    // unchanged.
    if (request.voice_id) co_return co_await remote_synthesize(request);
    switch (settings_.mode) {
        case RemoteProviderMode::Remote: co_return co_await remote_synthesize(request);
        case RemoteProviderMode::Auto: {
            // Without an address no request is made, and the caller gets the local engine's error.
            if (!usable_url(settings_.server_url)) {
                auto local_engine = local();
                co_return err(local_engine.error());
            }
            auto r = co_await remote_synthesize(request);
            if (r) co_return r;
            // The remote error is kept in this log line alone; the caller receives the fixed text
            // of the local engine instead.
            console::out("[tts:remote] mode=auto status=fallback text_chars={} error={}", char_count(request.text),
                         r.error());
            co_return err(std::string(kLocalTtsUnavailable));
        }
        case RemoteProviderMode::Local: break;
    }
    co_return err(std::string(kLocalTtsUnavailable));
}

runtime::Task<Result<TtsOutput>> RemoteBackedTtsProvider::remote_synthesize(const TtsRequest& request,
                                                                            lat::TaskTraces traces) {
    // 1-4. Address, request id and body.
    auto url = rt::endpoint_url(settings_.server_url, kSynthesizePath);
    if (!url) co_return err(std::string(kServerUrlMissing));
    std::string request_id = rt::next_request_id(rt::Service::Tts);
    // Serialised once, so a resend after a 401 carries the same request id and idempotency key as
    // the first attempt.
    std::string body = RemoteTtsRequest::from_tts_request(request, request_id).to_bytes();
    const std::string mode(to_string(settings_.mode));

    // 5-7. Timing, then the device id.
    const auto started = Clock::now();
    auto timing = lat::RemoteRequest::start(traces, "tts_request", request_id);
    auto device = auth_secrets::desktop_installation_id_hash();
    if (!device) co_return err(device.error());

    // 8-9. The authorised send; a 401 is resent once with a fresh token.
    auto transport = rt::Request::start(client_id_, request_id, "tts");
    // Shared because the sender and both sink callbacks write to it while this coroutine reads it
    // afterwards.
    auto attempt = std::make_shared<Attempt>();
    // Makes a new request on each call, since sending consumes one by move. Everything is captured
    // by value, so the builder does not depend on this frame. No credential is set here; `auth_`
    // is passed to the sending step below.
    server_auth::RequestBuilder build = [url = *url, request_id, device = *device, body]() -> Result<HttpRequest> {
        HttpRequest r;
        r.method = "POST";
        r.url = url;
        r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        Headers identity = rt::identity_headers(request_id, device);
        r.headers.insert(r.headers.end(), identity.begin(), identity.end());
        r.body = body;
        return r;
    };
    // A plain pointer to a local of this coroutine. It stays valid because the send is awaited
    // before the function goes on.
    rt::Request* record = &transport;
    const HttpClient& client = synthesize_client_;
    // Runs once per attempt and clears the shared record first. Without that, the body of a
    // refused 401 would stand in front of the resent reply.
    server_auth::Sender<HttpResponseHead> send =
        [&client, attempt, record](HttpRequest req) -> runtime::Task<HttpResult<HttpResponseHead>> {
        *attempt = Attempt{};
        BodySink sink;
        sink.on_head = [attempt, record](const HttpResponseHead& head) {
            attempt->head = head;
            if (auto len = head.header("Content-Length")) {
                std::size_t n = 0;
                auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
                // The header serves merely as a hint for reserving memory. A value such as "12abc"
                // stops the parse early, and one over the reply limit is ignored; the body is
                // still collected chunk by chunk.
                if (ec == std::errc{} && p == len->data() + len->size() && n <= kMaxSynthesisReplyBytes)
                    attempt->body.reserve(n);
            }
            // Only a 401 can be followed by a resend: every other head is the
            // reply of this request.
            if (head.status != 401) {
                record->headers(head);
                attempt->head_logged = true;
            }
            return true;
        };
        sink.on_chunk = [attempt](std::string_view chunk) {
            attempt->body.append(chunk);
            return true;
        };
        co_return co_await client.async_stream(std::move(req), std::move(sink));
    };
    // The null observer means that no send stages are reported here, unlike in the streaming path.
    auto sent = co_await server_auth::send_with_auth_observed<HttpResponseHead>(auth_, std::move(build),
                                                                                std::move(send), nullptr);

    // 10-12. Send and read failures.
    if (!sent) {
        // A call dropped by its caller ends here: the records then write
        // "cancelled_or_early_return" and "incomplete" as they go.
        auto cancel = co_await boost::asio::this_coro::cancellation_state;
        // Checked before the failure is classified, so a cancelled call is not entered in the
        // record as a transport error.
        if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return err("remote TTS request cancelled");
        bool reading = attempt->head.has_value();
        // A head not yet logged at this point is that of a 401, held back by the callback above;
        // it is written before the error that follows it.
        if (reading && !attempt->head_logged) {
            transport.headers(*attempt->head);
            attempt->head_logged = true;
        }
        HttpError e = transport.error(std::move(sent.error()), *url);
        // The order of the tests decides the text: a time limit hit while the body was arriving is
        // reported as a failed read, not as a timeout.
        if (reading) co_return err(fmt::format("remote TTS response read failed: {}", e.message));
        if (e.timeout) co_return err(fmt::format("remote TTS request timed out: {}", e.message));
        co_return err(fmt::format("remote TTS request failed: {}", e.message));
    }
    // The final reply was itself a 401. No resend follows any more, so its head is logged now.
    if (!attempt->head_logged) {
        transport.headers(*sent);
        attempt->head_logged = true;
    }
    // The body is moved out before this share of the attempt is dropped, which avoids copying a
    // large reply.
    std::string body_text = std::move(attempt->body);
    attempt.reset();
    // 13. The transport is done.
    transport.log("complete");
    // The exchange counts as complete once the reply has been read in full; an error reported
    // inside it is dealt with in finish_synthesis().
    transport.set_finished();
    co_return finish_synthesis(*sent, body_text, timing, mode, started, char_count(request.text));
}

}  // namespace parlanto::infra::tts
