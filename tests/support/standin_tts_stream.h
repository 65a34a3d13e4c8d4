#pragma once
// A stand-in for the service's streamed speech endpoints ("/v1/tts/synthesize"
// as NDJSON or JSON, "/v1/speech/translate"): the service stand-in serving
// paced replies (each piece one TCP write after its own delay), so tests can
// script paced streams, lines split across writes, stalls, early ends and
// dropped connections. It counts the body bytes it has managed to write,
// which shows whether a slow client holds the writer back.
//
// HTTPS (a CA made at start) or plain HTTP; every scripted reply ends its
// connection.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin.h"
#include "support/result.h"

namespace parlanto::standin {

// A streamed reply: the service stand-in's paced body (standin.h) with its
// status and headers.
struct StreamReply {
    unsigned status = 200;
    Headers headers;  // Content-Type and the like; framing headers are added
    std::vector<StreamPiece> pieces;
    Framing framing = Framing::Chunked;
    StreamEnd end = StreamEnd::Complete;
    std::chrono::milliseconds stall{std::chrono::seconds(5)};
    std::chrono::milliseconds delay_before_headers{0};

    static StreamReply ndjson(std::vector<std::string> lines);  // one piece per line
    static StreamReply json(unsigned status, const nlohmann::json& body);
};

using StreamScript = std::function<StreamReply(const RecordedRequest&)>;

class TtsStreamStandin {
public:
    struct Options {
        bool tls = true;
        // The server socket's send buffer (0: the system's); small values make
        // a stalled reader visible quickly.
        int send_buffer = 0;
    };
    static Result<std::unique_ptr<TtsStreamStandin>> start(Options options);
    static Result<std::unique_ptr<TtsStreamStandin>> start() { return start(Options{}); }
    ~TtsStreamStandin();
    TtsStreamStandin(const TtsStreamStandin&) = delete;
    TtsStreamStandin& operator=(const TtsStreamStandin&) = delete;

    std::string base_url() const;
    std::filesystem::path ca_file() const;

    // Registers (or replaces) the script of a POST path.
    void on(std::string path, StreamScript script);

    std::vector<RecordedRequest> requests() const;
    // Body bytes written so far, over all replies (framing not counted).
    std::uint64_t body_bytes_written() const;
    // Replies whose connection has been closed by the client before the
    // stand-in finished writing.
    std::uint64_t cut_short() const;

    struct Impl;

private:
    explicit TtsStreamStandin(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// NDJSON event lines (with their line feed) as the service writes them.
namespace ndjson {
std::string line(const nlohmann::json& event);
std::string translation(std::string_view request_id, std::string_view text,
                        std::optional<nlohmann::json> glossary = std::nullopt);
std::string start(std::string_view request_id, std::uint32_t sample_rate = 24000);
std::string audio(std::string_view request_id, std::uint64_t seq, std::span<const float> samples,
                  std::optional<nlohmann::json> timing = std::nullopt);
std::string done(std::string_view request_id, std::uint64_t chunks,
                 std::optional<nlohmann::json> timing = std::nullopt);
std::string error(std::string_view request_id, std::optional<std::string> code, std::optional<std::string> message);
// Little-endian f32 samples in standard Base64.
std::string pcm_base64(std::span<const float> samples);
// `count` samples of a quiet ramp starting at `offset` (distinct values, so
// order can be checked).
std::vector<float> ramp(std::size_t count, std::size_t offset = 0);
}  // namespace ndjson

// Streamed synthesis of tones on the service stand-in's "/v1/tts/synthesize":
// each request is answered with NDJSON ("start", "audio" pieces of `chunk`,
// "done") carrying `seconds` of a sine at a frequency picked by the request's
// text (`by_text`, which may also set the length), else by its turn
// (`in_turn`, the last repeating), else `frequency`. With `speed` > 0 each audio piece is written `chunk / speed`
// after the previous one: audio at `speed` times real time; 0 writes them at
// once. Scenario key "tts_stream" (standin_scenario.cpp), whose "replies" are
// read there.
struct ToneStream {
    struct Tone {
        double frequency = 440.0;
        std::optional<double> seconds;
    };
    std::map<std::string, Tone> by_text;
    std::vector<double> in_turn;
    double frequency = 440.0;
    double amplitude = 0.2;
    double seconds = 1.0;
    std::uint32_t sample_rate = 24000;
    std::chrono::milliseconds chunk{100};
    double speed = 0;
    std::chrono::milliseconds delay_before_headers{0};
    // Texts answered with a reply of their own (a service error) instead of a tone.
    std::map<std::string, Reply> replies;
};
Result<ToneStream> tone_stream_from_json(const nlohmann::json& value);
Handler tone_stream_handler(ToneStream script);

// The "requestId" of a recorded JSON request body ("" when there is none).
std::string request_id_of(const RecordedRequest& request);

}  // namespace parlanto::standin
