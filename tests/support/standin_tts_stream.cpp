// The streamed-speech stand-in: scripts turned into the service stand-in's
// paced replies.
#include "standin_tts_stream.h"

#include <cstring>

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
    r.framing = Framing::ContentLength;
    return r;
}

TtsStreamStandin::TtsStreamStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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

void TtsStreamStandin::on(std::string path, StreamScript script) {
    impl_->service->on("POST", std::move(path), [script = std::move(script)](const RecordedRequest& request) {
        return paced_reply(script(request));
    });
}

std::vector<RecordedRequest> TtsStreamStandin::requests() const { return impl_->service->requests(); }

std::uint64_t TtsStreamStandin::body_bytes_written() const { return impl_->service->paced_bytes_written(); }
std::uint64_t TtsStreamStandin::cut_short() const { return impl_->service->paced_cut_short(); }

namespace ndjson {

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

std::string pcm_base64(std::span<const float> samples) {
    std::string bytes(samples.size() * 4, '\0');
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

std::vector<float> ramp(std::size_t count, std::size_t offset) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>((offset + i) % 10000) / 20000.0f;
    return out;
}

}  // namespace ndjson

std::string request_id_of(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return {};
    auto it = body.find("requestId");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace parlanto::standin
