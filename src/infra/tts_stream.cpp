// Streamed synthesis and streamed speech translation: one POST whose NDJSON
// reply is decoded line by line and fed, chunk by chunk, into the caller's
// bounded PCM queue. The queue is the back-pressure: no further line is read
// while it is full, so a slow playback slows the reading of the body and the
// client keeps only the undecoded bytes and one waiting chunk.
#include "infra/tts_stream.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "support/wav.h"
#include "diagnostics/latency.h"
#include "infra/glossary_context.h"
#include "infra/remote_transport.h"
#include "infra/server_auth.h"
#include "runtime/runtime.h"
#include "support/codec.h"
#include "support/json_strict.h"

namespace parlanto::infra::tts {

namespace lat = diagnostics::latency;
using Json = nlohmann::json;

namespace streaming {

namespace {

// A value that is not an object behaves like one without the key, so a line holding an array or a
// number is refused by the callers' checks instead of throwing. The pointer is good only as long
// as the document lives.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A member of another type counts as missing. The view points into the document, so text that
// outlives it must be copied.
std::optional<std::string_view> text_member(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
}

// Accepts non-negative integers alone: -1, 3.0 and "3" all count as missing.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

// A present, non-null "timing" must decode.
Result<std::optional<RemoteTiming>> timing_member(const Json& object) {
    const Json* v = member(object, "timing");
    // Absent and null both succeed with an empty value, while a malformed object is an error.
    // Callers must therefore test the outer result before the inner optional.
    if (!v || v->is_null()) return std::optional<RemoteTiming>();
    auto timing = RemoteTiming::from_json(*v);
    if (!timing) return err(timing.error());
    return std::optional<RemoteTiming>(*timing);
}

bool blank(std::string_view s) {
    for (char c : s)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) return false;
    return true;
}

// Trims Unicode white space as the service's text rules do; only emptiness
// matters here, so anything that is not ASCII white space or one of the
// common Unicode spaces counts as content.
bool blank_after_trim(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // Plain ASCII is judged one byte at a time; an empty string never enters the loop and
        // counts as blank.
        if (b < 0x80) {
            if (!blank(s.substr(i, 1))) return false;
            ++i;
            continue;
        }
        // Multi-byte: NEL (C2 85), NBSP (C2 A0), U+1680, U+2000..U+200A,
        // U+2028, U+2029, U+202F, U+205F, U+3000.
        auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
        if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
            i += 2;
            continue;
        }
        if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {
            i += 3;
            continue;
        }
        // In well-formed text the third byte is at least 0x80, so the upper bound alone covers
        // U+2000 to U+200A. A8, A9 and AF stand for U+2028, U+2029 and U+202F.
        if (b == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
            i += 3;
            continue;
        }
        if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {
            i += 3;
            continue;
        }
        if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {
            i += 3;
            continue;
        }
        // The first character outside the listed spaces settles the answer, and the rest of the
        // text is not read.
        return false;
    }
    return true;
}

}  // namespace

Status decode_pcm_base64(std::string_view text, std::vector<float>& out) {
    // Emptied first, and again when a bad sample is found, so `out` holds no samples after any
    // failure.
    out.clear();
    auto bytes = support::base64_decode(text);
    if (!bytes) return err("invalid TTS audio base64");
    const std::size_t n = bytes->size();
    // Each sample takes four bytes, and at least one is required: 9600 bytes give 2400 samples,
    // while 9602 are refused.
    if (n < 4 || n > kMaxChunkBytes || n % 4 != 0) return err("invalid TTS PCM length");
    out.resize(n / 4);
    static_assert(std::endian::native == std::endian::little, "PCM is little-endian f32");
    // Copying the bytes avoids reading floats through a byte pointer that may not be aligned for
    // them. It works without swapping because of the byte order asserted above.
    std::memcpy(out.data(), bytes->data(), n);
    // An infinity or a NaN is a valid bit pattern for a float, so the length check cannot catch
    // it.
    for (float sample : out)
        if (!std::isfinite(sample)) {
            out.clear();
            return err("non-finite TTS PCM sample");
        }
    return {};
}

// Checks one line against the state left by the lines before it. Plain synthesis must run start,
// one or more audio, done; speech needs one translation ahead of start. An "error" event may come
// at any point. Failures are final for the caller, which stops at the first one.
Result<Decoded> Decoder::event(std::string_view line) {
    auto doc = json::parse_strict(line);
    if (!doc) return err("invalid TTS stream JSON");
    const Json& v = *doc;

    // Tested ahead of the event type, so even an error event must carry the id of this request.
    auto request_id = text_member(v, "requestId");
    if (!request_id || *request_id != request_id_) return err("TTS stream request ID mismatch");

    const std::string_view type = text_member(v, "type").value_or(std::string_view());
    // Until the translation has come, speech mode lets only the translation itself or an error
    // through; a missing or unknown type is stopped here too.
    if (speech_ && !translation_received_ && type != "translation" && type != "error")
        return err("speech PCM arrived before translation");

    if (type == "done") {
        // A stream that ends without a single audio chunk is an error, not an empty success.
        if (!started_ || next_seq_ == 0) return err("invalid TTS stream event order");
        auto chunks = unsigned_member(v, "chunks");
        // After chunks 0, 1 and 2 `next_seq_` is 3, so "done" must report 3. A missing count fails
        // in the same way as a wrong one.
        if (!chunks || *chunks != next_seq_) return err("TTS stream chunk count mismatch");
        auto timing = timing_member(v);
        if (!timing) return err("invalid TTS timing");
        return Decoded(DoneEvent{*chunks, *timing});
    }
    if (type == "start") {
        // A second start is refused, so the sample rate cannot change within a stream.
        if (started_) return err("invalid TTS stream event order");
        auto rate = unsigned_member(v, "sampleRate");
        if (!rate || *rate < kMinSampleRate || *rate > kMaxSampleRate) return err("invalid TTS stream sample rate");
        const Json* channels = member(v, "channels");
        // Only the integer 1 passes; 1.0 and "1" do not. The sender later marks each block as mono
        // on the strength of this check.
        const bool mono = channels && channels->is_number_integer() && channels->get<std::int64_t>() == 1;
        if (!mono || text_member(v, "audioFormat") != std::optional<std::string_view>("pcm_f32le"))
            return err("unsupported TTS PCM format");
        // The state changes after the last check, so a refused start leaves the decoder as it was.
        started_ = true;
        sample_rate_ = static_cast<std::uint32_t>(*rate);
        return Decoded(StartEvent{sample_rate_});
    }
    if (type == "audio") {
        if (!started_) return err("TTS audio arrived before start");
        auto seq = unsigned_member(v, "seq");
        // The number must be exactly the next one, so a gap, a repeat or a swapped pair of chunks
        // ends the stream.
        if (!seq || *seq != next_seq_) return err("TTS stream sequence mismatch");
        auto audio = text_member(v, "audio");
        if (!audio) return err("missing TTS audio");
        AudioEvent out;
        out.seq = *seq;
        // Audio events do not name a rate themselves; each gets the one announced by "start".
        out.sample_rate = sample_rate_;
        if (auto ok = decode_pcm_base64(*audio, out.samples); !ok) return err(ok.error());
        ++next_seq_;
        auto timing = timing_member(v);
        if (!timing) return err("invalid TTS first audio timing");
        out.timing = *timing;
        return Decoded(std::move(out));
    }
    if (type == "error") {
        const auto given = text_member(v, "code");
        std::string_view message = text_member(v, "message").value_or("TTS stream failed");
        Error error(fmt::format("{}: {}", given.value_or("TTS_ERROR"), message));
        // The status is 0 because the event came inside a reply whose HTTP status was a success.
        error.set_service_reply(0, std::string(given.value_or("")));
        return err(std::move(error));
    }
    if (type == "translation") {
        // Valid in speech mode, once, and before "start"; plain synthesis refuses the event
        // outright.
        if (!speech_ || translation_received_ || started_) return err("invalid TTS stream event order");
        const Json* result = member(v, "result");
        // When a glossary went out with the request, the result has to hold a non-null "glossary".
        // Its absence is read as a server that does not know the feature, and the stream ends
        // before any text is passed on.
        if (glossary_sent_) {
            const Json* glossary = result ? member(*result, "glossary") : nullptr;
            if (!glossary || glossary->is_null())
                return err("server does not support the selected glossary library; update server");
        }
        auto text = result ? text_member(*result, "translatedText") : std::nullopt;
        // A missing result, a missing text and a text of blanks all end up here. The copy below is
        // needed because the view points into the document, which goes away on return.
        if (!text || blank_after_trim(*text)) return err("empty speech translation");
        translation_received_ = true;
        return Decoded(TranslationEvent{std::string(*text)});
    }
    // Types not handled above, including a missing one, are refused rather than skipped.
    return err("invalid TTS stream event order");
}

runtime::Task<Status> send_wav(std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                               PcmSender pcm) {
    // The format and all samples are checked before the first block is sent, so a bad WAV puts
    // nothing into the queue.
    if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate || channels == 0 || channels > kMaxWavChannels)
        co_return err("invalid TTS WAV format");
    for (float s : samples)
        if (!std::isfinite(s)) co_return err("invalid TTS WAV format");
    // Samples are interleaved, so the step is a whole number of frames: with two channels it is
    // twice `kWavChunkFrames`, and no frame is split between blocks.
    const std::size_t step = kWavChunkFrames * channels;
    for (std::size_t at = 0; at < samples.size(); at += step) {
        // The last block may be shorter. With no samples the outer loop does not run and the call
        // succeeds without sending.
        const std::size_t end = std::min(samples.size(), at + step);
        TtsPcm block;
        block.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(at),
                             samples.begin() + static_cast<std::ptrdiff_t>(end));
        block.sample_rate = sample_rate;
        block.channels = channels;
        PcmItem item(std::move(block));
        // A send that is not Ok means the playback side has gone, so the remaining blocks are
        // given up.
        if (co_await pcm.send(std::move(item)) != runtime::SendResult::Ok) co_return err("TTS playback stream closed");
    }
    co_return Status{};
}

// Callers test the returned pointer before use and carry on without delivery records when it is
// null.
std::shared_ptr<tts_delivery::Delivery> observation(std::string_view request_id) {
    return tts_delivery::start(config::tts_delivery_target(), request_id, "client", tts_delivery::log_report);
}

Result<Json> speech_body(const LlmTranslationRequest& translation, const TtsRequest& request,
                         std::string_view request_id) {
    Json glossary = nullptr;
    Json context = nullptr;
    // The prompt travels in one of two forms. If it parses as a structured glossary,
    // "glossaryContext" is filled, otherwise "contextPackPrompt" takes the text as it is; the
    // other key stays null. A parse error refuses the request, and without a prompt both are null.
    if (translation.context_pack_prompt) {
        auto parsed = infra::glossary_context::parse_transport(*translation.context_pack_prompt);
        if (!parsed) return err(parsed.error());
        if (*parsed)
            glossary = Json::parse(infra::glossary_context::to_json(**parsed).dump());
        else
            context = *translation.context_pack_prompt;
    }
    Json body = Json::object();
    body["contextPackPrompt"] = std::move(context);
    body["gender"] = request.gender;
    // Written even when null, unlike "voiceId". The caller looks at this key to learn whether a
    // glossary was sent.
    body["glossaryContext"] = std::move(glossary);
    body["inputText"] = translation.input_text;
    body["protocolVersion"] = kSpeechProtocolVersion;
    body["requestId"] = request_id;
    body["role"] = "speak";
    body["safetyCheck"] = false;
    body["sourceLanguage"] = translation.source_language;
    body["speed"] = request.speed;
    body["targetLanguage"] = translation.target_language;
    body["translationKind"] = "speak_send";
    if (request.voice_id) body["voiceId"] = *request.voice_id;
    return body;
}

// Uses the same fields as the whole synthesis, so both paths ask the service for the same thing;
// the Accept header is what requests a stream.
Json synthesis_body(const TtsRequest& request, std::string_view request_id) {
    Json body = RemoteTtsRequest::from_tts_request(request, request_id).to_value();
    if (request.voice_id) body["voiceId"] = *request.voice_id;
    body["requestId"] = request_id;
    return body;
}

}  // namespace streaming

namespace {

using streaming::Decoded;
using streaming::Decoder;

// An outer limit set on the request itself. The waits for the head and for each piece are bounded
// separately, by the configured times.
constexpr auto kSendTimeout = std::chrono::seconds(300);
// 1 MiB for the body of an error reply; the limit below allows 64 MiB for a complete WAV in JSON.
constexpr std::size_t kErrorBodyCap = std::size_t{1} << 20;
constexpr std::size_t kWavBodyCap = std::size_t{64} << 20;

std::uint64_t free_places(const PcmSender& pcm) {
    const std::size_t cap = pcm.capacity();
    const std::size_t used = pcm.size();
    // The clamp keeps the unsigned subtraction from wrapping: 8 places with 3 used give 5, and a
    // full queue gives 0.
    return used >= cap ? 0 : cap - used;
}

// The Content-Type value, or nothing when absent or holding characters
// outside visible ASCII and tab.
std::optional<std::string_view> content_type(const HttpResponseHead& head) {
    auto value = head.header("content-type");
    if (!value) return std::nullopt;
    for (char c : *value) {
        auto u = static_cast<unsigned char>(c);
        // One character outside the range rejects the whole value, and the caller then treats the
        // reply as having no type. The returned view points into the head, which must outlive it.
        if (!(c == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
    }
    return value;
}

std::string_view protocol_stage(unsigned version) {
    if (version == 11) return "headers_http11";
    if (version == 20) return "headers_http2";
    return "headers_other_http";
}

// Everything one stream holds while it runs.
struct StreamRun {
    // The helpers below take the run as const because they only report to `delivery`; the queue
    // and the subtitle sender are used through the fields directly.
    std::shared_ptr<ServerAuth> auth;
    PcmSender pcm;
    // Its presence is what marks the run as speech translation.
    std::optional<SpeechStream> speech;
    lat::TaskTraces traces;
    // Null in speech mode, and possibly in plain mode too, so the helpers below test it and turn
    // into no-ops.
    std::shared_ptr<tts_delivery::Delivery> delivery;

    bool speech_mode() const { return speech.has_value(); }

    void record(std::string_view stage, std::optional<std::uint64_t> seq, std::uint64_t first, std::uint64_t end,
                std::uint64_t bytes, std::optional<std::uint64_t> capacity) const {
        if (delivery) delivery->record(stage, seq, first, end, bytes, capacity);
    }
    void step(std::string_view stage) const { record(stage, std::nullopt, 0, 0, 0, std::nullopt); }
    void finish(std::string_view termination) const {
        if (delivery) delivery->finish(termination);
    }
    // Used wherever the playback side is found closed, so the record and the error text agree.
    Status playback_closed() const {
        finish("playback_closed");
        return err("TTS playback stream closed");
    }
    // The speech route's errors are told apart by their prefix; the
    // service's status and code stay with the error.
    Error speech_wrapped(Error error) const {
        // Plain synthesis gets its error back untouched. For speech, "BUSY: try later" becomes
        // "SPEECH_LLM_ERROR: BUSY: try later", with status and code copied since the new error
        // starts without them.
        if (!speech_mode()) return error;
        Error wrapped(fmt::format("SPEECH_LLM_ERROR: {}", error.text()));
        wrapped.set_service_reply(error.http_status(), error.server_code());
        return wrapped;
    }
};

}  // namespace

// The task keeps a reference to `request`, so the caller's object must live until the task has
// finished.
runtime::Task<Status> RemoteBackedTtsProvider::synthesize_stream(const TtsRequest& request, PcmSender pcm) {
    return synthesize_stream(request, std::move(pcm), lat::TaskTraces{});
}

runtime::Task<Status> RemoteBackedTtsProvider::synthesize_stream(const TtsRequest& request, PcmSender pcm,
                                                                 lat::TaskTraces traces) {
    if (!request.voice_id) {
        // An empty path is enough to learn whether the configured address can be used at all.
        const bool usable_url = remote_transport::endpoint_url(settings_.server_url, "").has_value();
        if (settings_.mode == RemoteProviderMode::Local ||
            (settings_.mode == RemoteProviderMode::Auto && !usable_url)) {
            // This function is not a coroutine itself, so a refusal is wrapped in a small one. The
            // text is passed as a parameter because parameters are kept in the coroutine's frame,
            // while a capture would vanish with the temporary lambda.
            return [](std::string text) -> runtime::Task<Status> {
                co_return err(std::move(text));
            }(std::string(kLocalTtsUnavailable));
        }
    }
    // Unlike in synthesize(), the Auto mode has no fallback here: once an address is usable, a
    // remote error reaches the caller as it is.
    return remote_stream(request, std::move(pcm), std::nullopt, std::move(traces));
}

runtime::Task<Status> RemoteBackedTtsProvider::translate_stream(const LlmTranslationRequest& translation,
                                                                const TtsRequest& request, std::uint64_t timeout_ms,
                                                                std::optional<SubtitleSender> subtitle, PcmSender pcm) {
    return translate_stream(translation, request, timeout_ms, std::move(subtitle), std::move(pcm), lat::TaskTraces{});
}

runtime::Task<Status> RemoteBackedTtsProvider::translate_stream(const LlmTranslationRequest& translation,
                                                                const TtsRequest& request, std::uint64_t timeout_ms,
                                                                std::optional<SubtitleSender> subtitle, PcmSender pcm,
                                                                lat::TaskTraces traces) {
    // Stricter than plain streaming: Auto is refused even with a usable address, and a chosen
    // voice makes no difference.
    if (settings_.mode != RemoteProviderMode::Remote) {
        return [](std::string text) -> runtime::Task<Status> {
            co_return err(std::move(text));
        }(std::string(kStreamingNeedsRemote));
    }
    SpeechStream speech;
    // Stored as a pointer, so the caller must keep the translation request alive until the
    // returned task has ended.
    speech.translation = &translation;
    // Bounds the wait for the reply's head; after that the configured idle time applies to each
    // piece.
    speech.timeout_ms = timeout_ms;
    speech.subtitle = std::move(subtitle);
    return remote_stream(request, std::move(pcm), std::move(speech), std::move(traces));
}

runtime::Task<Status> RemoteBackedTtsProvider::remote_stream(const TtsRequest& request, PcmSender pcm,
                                                             std::optional<SpeechStream> speech,
                                                             lat::TaskTraces traces) {
    // Takes over the queue and the subtitle sender, so both are released when this coroutine ends,
    // whichever way it returns. `delivery` starts null and is set below for plain synthesis alone.
    StreamRun run{auth_, std::move(pcm), std::move(speech), std::move(traces), nullptr};
    const bool speech_mode = run.speech_mode();

    // 1. The speech body's inputs.
    bool glossary_sent = false;
    if (speech_mode) {
        if (!run.speech->translation) co_return err("Speech streaming requires speak role");
        if (run.speech->translation->role != LlmRole::Speak) co_return err("Speech streaming requires speak role");
        // Parsed here just for its error, so that a bad prompt is refused before a trace mark is
        // set or a request id is drawn. speech_body() parses it again for the content.
        if (run.speech->translation->context_pack_prompt) {
            auto parsed = infra::glossary_context::parse_transport(*run.speech->translation->context_pack_prompt);
            if (!parsed) co_return err(parsed.error());
        }
    }

    // 2. - 4.
    lat::mark_current(run.traces, speech_mode ? "speech_stream_requested" : "tts_stream_requested");
    const std::string_view path = speech_mode ? "/v1/speech/translate" : "/v1/tts/synthesize";
    auto url = remote_transport::endpoint_url(settings_.server_url, path);
    if (!url) co_return err("remote TTS server URL is not configured");
    // The same id goes into the body, the headers and the records, and the decoder later demands
    // it on each line.
    const std::string request_id = remote_transport::next_request_id(remote_transport::Service::Tts);

    // 5. - 7.
    Json body;
    if (speech_mode) {
        auto built = streaming::speech_body(*run.speech->translation, request, request_id);
        if (!built) co_return err(built.error());
        body = std::move(*built);
        // True only for a structured glossary; a prompt sent as plain text leaves it false, and
        // the decoder then does not ask for one in the reply.
        glossary_sent = !body["glossaryContext"].is_null();
    } else {
        // Started and bound to the traces before the request goes out, so that the stages of
        // sending are already recorded.
        run.delivery = streaming::observation(request_id);
        if (run.delivery)
            for (const auto& trace : run.traces) trace.bind_tts_delivery(run.delivery);
        body = streaming::synthesis_body(request, request_id);
    }
    // Written once and reused by the builder, so each attempt sends identical bytes. Invalid UTF-8
    // is replaced because dump() would otherwise throw.
    const std::string body_bytes = body.dump(-1, ' ', false, Json::error_handler_t::replace);

    // 8.
    auto identity = remote_transport::identity_headers(request_id);
    if (!identity) co_return err(identity.error());

    // 9.
    lat::RemoteRequest timing =
        lat::RemoteRequest::start(run.traces, speech_mode ? "speech_request" : "tts_request", request_id);
    remote_transport::Request transport =
        remote_transport::Request::start(client_id_, request_id, speech_mode ? "speech_stream" : "tts_stream");

    // 10. - 12.
    const bool observed = static_cast<bool>(run.delivery);
    // Captures by reference, which holds because the address, identity and body are locals of this
    // coroutine and the send is awaited before they go. Each call builds a complete request, as
    // the sender consumes it by move.
    server_auth::RequestBuilder build = [&]() -> Result<HttpRequest> {
        HttpRequest r;
        r.method = "POST";
        r.url = *url;
        r.timeout = kSendTimeout;
        r.headers.emplace_back("Accept", "application/x-ndjson");
        for (const auto& h : *identity) r.headers.push_back(h);
        r.headers.emplace_back("Content-Type", "application/json");
        // The header is added only while a delivery record exists, so the service is not asked to
        // observe a stream nobody records here.
        if (observed) r.headers.emplace_back("x-parlanto-tts-observe", request_id);
        r.body = body_bytes;
        return r;
    };
    // The general client, not the one for whole synthesis: the reply is opened as a stream, and
    // its body is then pulled piece by piece.
    const HttpClient& http = client_;
    server_auth::Sender<HttpStreamResponse> sender = [&http](HttpRequest r) { return http.async_open(std::move(r)); };
    server_auth::Observer observer = [&run](std::string_view stage) { run.step(stage); };

    // A last look before the network is used: if playback has already gone, no request is made.
    if (run.pcm.receiver_closed()) co_return run.playback_closed();
    // Speech uses the caller's limit, plain synthesis the configured request time. It covers the
    // authorisation and any resend as well, since the whole send is wrapped below.
    const std::uint64_t head_ms = speech_mode ? run.speech->timeout_ms : settings_.request_timeout_ms;
    auto send = server_auth::send_with_auth_observed<HttpStreamResponse>(run.auth, build, sender, observer);
    auto bounded = runtime::with_timeout(std::chrono::milliseconds(head_ms), std::move(send));
    // The result has three layers, to be opened from the outside in. An empty `raced` means
    // playback closed first, an empty `sent` that the time ran out, and what is inside is the HTTP
    // outcome. Dereferencing out of this order would read an empty value.
    auto raced = co_await runtime::unless(run.pcm.async_wait_receiver_gone(boost::asio::deferred), std::move(bounded));
    if (!raced) co_return run.playback_closed();
    auto sent = std::move(*raced);
    if (!sent) {
        // The time limit lies outside the HTTP client, so there is no HttpError to record and the
        // end is logged by hand.
        transport.log("timeout");
        transport.set_finished();
        co_return err(speech_mode ? "SPEECH_LLM_ERROR: remote speech header timed out"
                                  : "remote TTS stream header timed out");
    }
    if (!*sent) {
        HttpError e = transport.error(std::move(sent->error()), *url);
        co_return err(speech_mode ? fmt::format("SPEECH_LLM_ERROR: remote speech request failed: {}", e.message)
                                  : fmt::format("remote TTS stream request failed: {}", e.message));
    }
    HttpStreamResponse response = std::move(**sent);

    // 13.
    transport.headers(response);
    run.step(protocol_stage(response.version));
    lat::mark_current(run.traces, "tts_headers_received");

    // Limits the silence between two pieces, not the whole stream; the wait starts anew for each
    // piece.
    const auto idle = std::chrono::milliseconds(settings_.request_timeout_ms);
    // Reads the rest of the body with the idle bound on every piece.
    auto read_rest = [&](std::size_t cap) -> runtime::Task<std::optional<HttpResult<std::string>>> {
        std::string out;
        for (;;) {
            auto next = response.body->next();
            auto piece = co_await runtime::with_timeout(idle, std::move(next));
            // The return value separates three cases: no value for an idle timeout, an error for a
            // failed read, and the text at the end of the body, which arrives as an empty piece.
            if (!piece) co_return std::nullopt;
            if (!*piece) co_return HttpResult<std::string>(std::unexpected(std::move(piece->error())));
            if (!**piece) co_return HttpResult<std::string>(std::move(out));
            // Compares with the room left instead of adding the sizes. `out` never grows beyond
            // `cap`, so the subtraction cannot wrap: with 900 of 1000 bytes held, a piece of 100
            // fits and one of 101 is refused.
            if ((**piece)->size() > cap - out.size()) {
                HttpError e;
                e.message = fmt::format("request failed: response body exceeds {} bytes", cap);
                e.body = true;
                e.too_large = true;
                co_return HttpResult<std::string>(std::unexpected(std::move(e)));
            }
            out += ***piece;
        }
    };

    // 14.
    if (response.status < 200 || response.status > 299) {
        run.finish("http_error");
        // The fallback text whenever the body gives nothing better, e.g. "remote TTS returned HTTP
        // 503 Service Unavailable".
        const std::string status_text = fmt::format("remote TTS returned HTTP {}", http_status_text(response.status));
        // The reply's status, and the service's own code when its body gave one.
        auto reply = [status = response.status](std::string text, std::string code) {
            Error error(std::move(text));
            error.set_service_reply(status, std::move(code));
            return error;
        };
        auto whole = co_await read_rest(kErrorBodyCap);
        // A timeout or a failed read of the error body is not reported itself, because the HTTP
        // status is the more useful cause.
        if (!whole || !*whole) co_return err(run.speech_wrapped(reply(status_text, "")));
        auto envelope = parse_remote_tts_envelope(**whole);
        if (!envelope) co_return err(run.speech_wrapped(reply(status_text, "")));
        // Recorded as soon as the envelope has been read, whether or not it names an error, so
        // that the server's timing is kept.
        timing.finish(false, envelope->timing);
        if (!envelope->error) co_return err(run.speech_wrapped(reply(status_text, "")));
        co_return err(
            run.speech_wrapped(reply(remote_error_message(*envelope->error), envelope->error->code.value_or(""))));
    }

    // 15.
    const auto type = content_type(response);
    // The service may answer plain synthesis with one complete WAV in JSON. The prefix test allows
    // parameters after the type. In speech mode such a reply falls through to the
    // unsupported-format error.
    if (!speech_mode && type && type->starts_with("application/json")) {
        auto whole = co_await read_rest(kWavBodyCap);
        if (!whole) {
            transport.log("timeout");
            transport.set_finished();
            co_return err("remote TTS stream idle timed out");
        }
        if (!*whole) {
            HttpError e = transport.error(std::move(whole->error()), *url);
            co_return err(fmt::format("remote TTS stream read failed: {}", e.message));
        }
        auto envelope = parse_remote_tts_envelope(**whole);
        if (!envelope) co_return err("remote TTS response parse failed");
        // Looked at before the result, as in the whole synthesis. The status is passed as 0
        // because the HTTP exchange itself succeeded.
        if (envelope->error) {
            Error error(remote_error_message(*envelope->error));
            error.set_service_reply(0, envelope->error->code.value_or(""));
            co_return err(std::move(error));
        }
        if (!envelope->result) co_return err("remote TTS returned empty result");
        // The timing is closed as a success before the audio is decoded, so a WAV that fails to
        // decode still counts as an answered request.
        timing.finish(true, envelope->timing);
        run.finish("wav_fallback");
        auto wav = support::decode_wav_base64(envelope->result->audio);
        if (!wav) co_return err(wav.error());
        // The queue sender is handed over here, so `run.pcm` must not be used afterwards.
        // send_wav() waits on the same queue and slows down with the playback in the same way.
        co_return co_await streaming::send_wav(std::move(wav->samples), wav->sample_rate, wav->channels,
                                               std::move(run.pcm));
    }
    // A missing type, one with odd characters and any other format end the call before the body is
    // read.
    if (!type || !type->starts_with("application/x-ndjson")) {
        run.finish("unsupported_stream_format");
        co_return err("remote TTS returned unsupported stream format");
    }

    // The NDJSON loop.
    Decoder decoder(request_id, speech_mode, glossary_sent);
    // Holds raw bytes, since a piece may end in the middle of a line or hold several lines;
    // decoding starts once the line feed is there.
    std::string buffer;
    std::size_t scanned = 0;  // bytes of `buffer` known to hold no line feed
    // The position in samples since the start of the stream, used for the records: a first chunk
    // of 2400 samples covers 0 to 2400, and the next begins at 2400.
    std::uint64_t cursor = 0;
    bool first_audio = true;
    for (;;) {
        // Every complete line in the buffer, before the next wait.
        std::size_t consumed = 0;
        for (;;) {
            // Starts where the last search stopped, so a long line arriving in small pieces is not
            // searched from its beginning each time. If "ab" is followed by "c" and a line feed,
            // the second search begins at index 2 and finds index 3.
            const std::size_t nl = buffer.find('\n', std::max(consumed, scanned));
            if (nl == std::string::npos) {
                scanned = buffer.size();
                break;
            }
            const std::size_t length = nl - consumed;
            // The limit holds for a single line; the buffer as a whole may be larger when one
            // piece brings several lines.
            if (length > streaming::kMaxLineBytes) co_return err("remote TTS stream frame too large");
            run.record("line_ready", std::nullopt, cursor, cursor, length + 1, free_places(run.pcm));
            // The view points into `buffer`. The events own their samples and text, so the erase
            // further down does not touch them.
            auto decoded = decoder.event(std::string_view(buffer).substr(consumed, length));
            if (!decoded) {
                run.finish("decode_error");
                co_return err(decoded.error());
            }
            // Moves past the line and its line feed; from here on both positions are the start of
            // the next line.
            consumed = nl + 1;
            scanned = consumed;

            if (auto* translation = std::get_if<streaming::TranslationEvent>(&*decoded)) {
                lat::mark_current(run.traces, "speech_translation_received");
                // The sender is good for one translation. Moving from an optional leaves it
                // non-empty, so the reset is what really clears the field.
                std::optional<SubtitleSender> subtitle = std::move(run.speech->subtitle);
                run.speech->subtitle.reset();
                // Without a subtitle sender, or with its receiver gone, the stream ends here even
                // though audio could still follow.
                if (!subtitle || !subtitle->send(std::move(translation->text)))
                    co_return err("speech subtitle receiver closed");
            } else if (auto* audio_event = std::get_if<streaming::AudioEvent>(&*decoded)) {
                const std::uint64_t n = audio_event->samples.size();
                const std::uint64_t seq = audio_event->seq;
                const std::uint64_t first = cursor;
                // Advanced before the send, so the records for this chunk all name the same range,
                // `first` up to `cursor`.
                cursor += n;
                run.record("decoded", seq, first, cursor, 4 * n, free_places(run.pcm));
                if (first_audio) {
                    first_audio = false;
                    // Done once, at the first decoded chunk and before the wait for a free place,
                    // so a full queue does not delay the mark. In speech mode the event's own
                    // timing is not passed on.
                    timing.first_audio(speech_mode ? std::nullopt : audio_event->timing);
                    lat::mark_current(run.traces, "tts_first_audio");
                }
                run.record("enqueue_start", seq, first, cursor, 0, free_places(run.pcm));
                TtsPcm block;
                block.samples = std::move(audio_event->samples);
                block.sample_rate = audio_event->sample_rate;
                block.channels = 1;
                PcmItem item(std::move(block));
                // Waits while the queue is full. Neither the next line nor the next piece is read
                // in the meantime, which is how a slow playback holds back the service.
                if (co_await run.pcm.send(std::move(item)) != runtime::SendResult::Ok) co_return run.playback_closed();
                run.record("enqueued", seq, first, cursor, 0, free_places(run.pcm));
            } else if (auto* done = std::get_if<streaming::DoneEvent>(&*decoded)) {
                // Ends the call at once with success; bytes still in the buffer after this line
                // are not looked at.
                run.finish("done");
                transport.log("complete");
                transport.set_finished();
                timing.finish_stream(done->timing);
                co_return Status{};
            }
            // start: nothing more.
        }
        // The handled lines are removed in one go, so the tail is shifted once per piece and not
        // once per line. `scanned` moves along: with 100 bytes scanned and 70 consumed, 30 remain
        // in both.
        if (consumed > 0) {
            buffer.erase(0, consumed);
            scanned -= consumed;
        }
        // Catches an unfinished line that is already too long, so a reply without line feeds
        // cannot grow the buffer without end.
        if (buffer.size() > streaming::kMaxLineBytes) co_return err("remote TTS stream frame too large");

        // Wait for the next piece: playback first, then the network.
        run.record("http_wait_start", std::nullopt, cursor, cursor, 0, free_places(run.pcm));
        // Tested before asking for more, so a closed playback ends the call without another read
        // being started.
        if (run.pcm.receiver_closed()) co_return run.playback_closed();
        auto next = response.body->next();
        auto bounded = runtime::with_timeout(idle, std::move(next));
        auto raced =
            co_await runtime::unless(run.pcm.async_wait_receiver_gone(boost::asio::deferred), std::move(bounded));
        // The layers are opened in the same order as for the head: playback closed, idle time
        // over, read error, and last the end of the body.
        if (!raced) co_return run.playback_closed();
        auto piece = std::move(*raced);
        if (!piece) {
            transport.log("timeout");
            transport.set_finished();
            co_return err("remote TTS stream idle timed out");
        }
        if (!*piece) {
            HttpError e = transport.error(std::move(piece->error()), *url);
            co_return err(fmt::format("remote TTS stream read failed: {}", e.message));
        }
        // The end of the body is not a success by itself. Without a "done" line the stream counts
        // as cut off, although the chunks sent so far may have been played.
        if (!**piece) {
            run.record("http_wait_return", std::nullopt, cursor, cursor, 0, free_places(run.pcm));
            run.finish("eof_before_done");
            co_return err("remote TTS stream ended before done");
        }
        const std::string& bytes = ***piece;
        run.record("http_wait_return", std::nullopt, cursor, cursor, bytes.size(), free_places(run.pcm));
        run.record("http_read", std::nullopt, cursor, cursor, bytes.size(), free_places(run.pcm));
        // Appended behind the unfinished line; the next turn then searches from `scanned`, the
        // first of these new bytes.
        buffer += bytes;
    }
}

}  // namespace parlanto::infra::tts
