// The streamed-speech stand-in: scripts turned into the service stand-in's
// paced replies.
#include "standin_tts_stream.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "support/codec.h"

namespace parlanto::standin {

namespace {

Reply paced_reply(StreamReply streamed) {
    Reply reply;
    reply.status = streamed.status;
    reply.headers = std::move(streamed.headers);
    reply.delay_before_headers = streamed.delay_before_headers;
    PacedBody body;
    body.pieces = std::move(streamed.pieces);
    body.framing = streamed.framing;
    body.end = streamed.end;
    body.stall = streamed.stall;
    reply.paced = std::move(body);
    return reply;
}

}  // namespace

struct TtsStreamStandin::Impl {
    std::unique_ptr<ServiceStandin> service;
};

// Makes one piece of each line, with no pause. Newlines are not added, so each line must bring its
// own, as those from ndjson::line do.
StreamReply StreamReply::ndjson(std::vector<std::string> lines) {
    StreamReply r;
    r.headers.emplace_back("Content-Type", "application/x-ndjson");
    for (auto& l : lines) r.pieces.push_back(StreamPiece{std::move(l), std::chrono::milliseconds(0)});
    return r;
}

StreamReply StreamReply::json(unsigned status, const nlohmann::json& body) {
    StreamReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.pieces.push_back(StreamPiece{body.dump(), std::chrono::milliseconds(0)});
    // The body is one complete document of known length, so it is framed by that length; ndjson
    // keeps the default framing.
    r.framing = Framing::ContentLength;
    return r;
}

TtsStreamStandin::TtsStreamStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr can only delete Impl where its type is complete.
TtsStreamStandin::~TtsStreamStandin() = default;

Result<std::unique_ptr<TtsStreamStandin>> TtsStreamStandin::start(Options options) {
    standin::Options service_options;
    service_options.tls = options.tls;
    service_options.no_delay = true;
    service_options.send_buffer = options.send_buffer;
    auto service = ServiceStandin::start(service_options);
    if (!service) return err(service.error());
    auto impl = std::make_unique<Impl>();
    impl->service = std::move(*service);
    return std::unique_ptr<TtsStreamStandin>(new TtsStreamStandin(std::move(impl)));
}

std::string TtsStreamStandin::base_url() const { return impl_->service->base_url(); }

std::filesystem::path TtsStreamStandin::ca_file() const { return impl_->service->ca_file(); }

// The script runs anew for each POST to the path, so it can answer from the request; paced_reply
// then converts what it returns.
void TtsStreamStandin::on(std::string path, StreamScript script) {
    impl_->service->on("POST", std::move(path), [script = std::move(script)](const RecordedRequest& request) {
        return paced_reply(script(request));
    });
}

std::vector<RecordedRequest> TtsStreamStandin::requests() const { return impl_->service->requests(); }

std::uint64_t TtsStreamStandin::body_bytes_written() const { return impl_->service->paced_bytes_written(); }
std::uint64_t TtsStreamStandin::cut_short() const { return impl_->service->paced_cut_short(); }

namespace ndjson {

// dump() without indentation writes no line breaks and escapes those inside strings, so the added
// newline is the only one and each event stays on one line.
std::string line(const nlohmann::json& event) { return event.dump() + "\n"; }

std::string translation(std::string_view request_id, std::string_view text, std::optional<nlohmann::json> glossary) {
    nlohmann::json result = {{"translatedText", text}};
    if (glossary) result["glossary"] = *glossary;
    return line({{"type", "translation"}, {"requestId", request_id}, {"result", result}});
}

std::string start(std::string_view request_id, std::uint32_t sample_rate) {
    return line({{"type", "start"},
                 {"requestId", request_id},
                 {"sampleRate", sample_rate},
                 {"channels", 1},
                 {"audioFormat", "pcm_f32le"}});
}

// Copies the floats' bytes in the host's order, so the "pcm_f32le" named in the start event holds
// on little-endian machines. 2400 samples make 9600 bytes and 12800 Base64 characters.
std::string pcm_base64(std::span<const float> samples) {
    std::string bytes(samples.size() * 4, '\0');
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    return support::base64_encode(bytes);
}

std::string audio(std::string_view request_id, std::uint64_t seq, std::span<const float> samples,
                  std::optional<nlohmann::json> timing) {
    nlohmann::json e = {{"type", "audio"}, {"requestId", request_id}, {"seq", seq}, {"audio", pcm_base64(samples)}};
    if (timing) e["timing"] = *timing;
    return line(e);
}

std::string done(std::string_view request_id, std::uint64_t chunks, std::optional<nlohmann::json> timing) {
    nlohmann::json e = {{"type", "done"}, {"requestId", request_id}, {"chunks", chunks}};
    if (timing) e["timing"] = *timing;
    return line(e);
}

std::string error(std::string_view request_id, std::optional<std::string> code, std::optional<std::string> message) {
    nlohmann::json e = {{"type", "error"}, {"requestId", request_id}};
    if (code) e["code"] = *code;
    if (message) e["message"] = *message;
    return line(e);
}

// A sawtooth from 0 to 0.49995 that restarts every 10000 samples. A value depends only on offset +
// i, so pieces made with consecutive offsets join into the same signal as one long call, and a
// lost or swapped piece shows.
std::vector<float> ramp(std::size_t count, std::size_t offset) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>((offset + i) % 10000) / 20000.0f;
    return out;
}

}  // namespace ndjson

Result<ToneStream> tone_stream_from_json(const nlohmann::json& v) {
    if (!v.is_object()) return err("`tts_stream` must be an object");
    ToneStream t;
    // Leaves `out` untouched when the key is missing, so the defaults of ToneStream stay in force.
    // Both bounds are allowed values.
    auto number = [&](const char* key, double& out, double min, double max) -> Status {
        auto it = v.find(key);
        if (it == v.end()) return {};
        if (!it->is_number() || it->get<double>() < min || it->get<double>() > max)
            return err(fmt::format("`tts_stream.{}` must be a number from {} to {}", key, min, max));
        out = it->get<double>();
        return {};
    };
    // The helper writes doubles, so the fields of other types go through local copies and are
    // converted once the checks have passed.
    double rate = t.sample_rate, chunk = double(t.chunk.count()), delay = 0;
    // The braced list is evaluated in full, left to right, before the loop starts. With several
    // bad values the error names the first in this order, and `t` is then dropped.
    for (auto ok :
         {number("tone_hz", t.frequency, 1, 20000), number("amplitude", t.amplitude, 0, 1),
          number("seconds", t.seconds, 0, 600), number("sample_rate", rate, 8000, 192000),
          number("chunk_ms", chunk, 1, 10000), number("speed", t.speed, 0, 1000), number("delay_ms", delay, 0, 600000)})
        if (!ok) return err(ok.error());
    // The rate is cut to a whole number while the two times are rounded: 22050.9 becomes 22050,
    // but a chunk of 99.6 ms becomes 100.
    t.sample_rate = std::uint32_t(rate);
    t.chunk = std::chrono::milliseconds(std::llround(chunk));
    t.delay_before_headers = std::chrono::milliseconds(std::llround(delay));
    if (auto it = v.find("tones"); it != v.end()) {
        if (!it->is_object()) return err("`tts_stream.tones` must map texts to frequencies");
        for (const auto& [text, tone] : it->items()) {
            // A tone is either a bare number or an object. An object without `hz` yields null here
            // and fails the number check below; a missing length also becomes null, which is
            // allowed.
            const auto hz = tone.is_object() ? tone.value("hz", nlohmann::json()) : tone;
            const auto seconds = tone.is_object() ? tone.value("seconds", nlohmann::json()) : nlohmann::json();
            if (!hz.is_number() || hz.get<double>() < 1 || hz.get<double>() > 20000)
                return err("`tts_stream.tones` frequencies must be numbers from 1 to 20000");
            if (!seconds.is_null() &&
                (!seconds.is_number() || seconds.get<double>() < 0 || seconds.get<double>() > 600))
                return err("`tts_stream.tones` lengths must be numbers of seconds from 0 to 600");
            ToneStream::Tone& entry = t.by_text[text];
            entry.frequency = hz.get<double>();
            // Without a length of its own the entry stays unset, and the handler uses the script's
            // common `seconds`.
            if (seconds.is_number()) entry.seconds = seconds.get<double>();
        }
    }
    if (auto it = v.find("frequencies"); it != v.end()) {
        if (!it->is_array()) return err("`tts_stream.frequencies` must be an array");
        for (const auto& hz : *it) {
            if (!hz.is_number() || hz.get<double>() < 1 || hz.get<double>() > 20000)
                return err("`tts_stream.frequencies` must be numbers from 1 to 20000");
            t.in_turn.push_back(hz.get<double>());
        }
    }
    return t;
}

// Builds the whole stream, start, audio and done lines, before returning it; the pacing comes from
// the pause stored with each piece. Copies of the handler share one turn counter and one read-only
// script.
Handler tone_stream_handler(ToneStream script) {
    auto turn = std::make_shared<std::atomic<std::size_t>>(0);
    auto s = std::make_shared<const ToneStream>(std::move(script));
    return [turn, s](const RecordedRequest& request) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
            return Reply::json(400, {{"error", {{"code", "bad_request"}, {"message", "text is required"}}}});
        const std::string text = body["text"].get<std::string>();
        // Returns before the counter moves, so scripted replies do not use up a turn of
        // `frequencies`.
        if (auto it = s->replies.find(text); it != s->replies.end()) return it->second;
        const std::string id = request_id_of(request);
        // Tones found by text take a turn too: with frequencies 300 and 500, if the first request
        // matches a text, the next unmatched one gets 500.
        const std::size_t n = turn->fetch_add(1);
        double hz = s->frequency;
        double seconds = s->seconds;
        if (auto it = s->by_text.find(text); it != s->by_text.end()) {
            hz = it->second.frequency;
            seconds = it->second.seconds.value_or(seconds);
        } else if (!s->in_turn.empty()) {
            hz = s->in_turn[std::min(n, s->in_turn.size() - 1)];
        }

        StreamReply r = StreamReply::ndjson({ndjson::start(id, s->sample_rate)});
        r.delay_before_headers = s->delay_before_headers;
        const auto total = std::size_t(std::llround(seconds * s->sample_rate));
        // 100 ms at 24000 Hz is 2400 samples, so one second makes ten pieces. The minimum of 1
        // keeps the loop below advancing when the division gives 0.
        const auto per_piece = std::max<std::size_t>(1, std::size_t(s->chunk.count()) * s->sample_rate / 1000);
        // A speed of 2 halves the pause, 50 ms for a 100 ms chunk. Speed 0 must not reach the
        // division and means no pause.
        const auto pace = s->speed > 0 ? std::chrono::milliseconds(std::llround(double(s->chunk.count()) / s->speed))
                                       : std::chrono::milliseconds(0);
        constexpr double kTwoPi = 6.283185307179586;
        std::uint64_t seq = 0;
        // The last piece may be shorter: 5000 samples in pieces of 2400 give 2400, 2400 and 200. A
        // length of 0 sends no audio lines at all.
        for (std::size_t at = 0; at < total; at += per_piece) {
            std::vector<float> samples(std::min(per_piece, total - at));
            // The phase comes from the position in the whole tone, at + i, and not in the piece,
            // so the wave runs on without a jump between pieces.
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = float(s->amplitude * std::sin(kTwoPi * hz * double(at + i) / s->sample_rate));
            r.pieces.push_back(StreamPiece{ndjson::audio(id, seq++, samples), pace});
        }
        // After the loop `seq` equals the number of audio lines sent, which is the count the done
        // event reports.
        r.pieces.push_back(StreamPiece{ndjson::done(id, seq), std::chrono::milliseconds(0)});
        return paced_reply(std::move(r));
    };
}

// Gives an empty id when the body is not a JSON object or its "requestId" is missing or not text,
// so callers need no error path.
std::string request_id_of(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return {};
    auto it = body.find("requestId");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace parlanto::standin
