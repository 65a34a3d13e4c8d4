// Decode cost of streamed speech: the NDJSON lines of one second of 24 kHz
// mono f32 audio (Base64 chunks of the given sample count), cut at line feeds
// and decoded as the client does. Reported per audio second; the
// "realtime_x" counter is audio seconds decoded per wall second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "infra/tts_stream.h"
#include "support/codec.h"

namespace {

using namespace parlanto::infra::tts::streaming;

// The same id goes into every generated line and into the Decoder's constructor, so both sides of
// the stream agree on it.
constexpr std::string_view kId = "req_desktop_tts_1700000000000_1";
constexpr std::size_t kRate = 24000;

// Only whole chunks are written, so the body holds slightly more than a second unless the chunk
// size divides 24,000. With 4096 samples the loop runs for at = 0, 4096, ... 20480, giving 6
// chunks and 24,576 samples; with 512 it gives 47 chunks and 24,064 samples.
std::string make_second(std::size_t chunk_samples) {
    std::string body = R"({"type":"start","requestId":")" + std::string(kId) +
                       R"(","sampleRate":24000,"channels":1,"audioFormat":"pcm_f32le"})"
                       "\n";
    std::vector<float> samples(chunk_samples);
    std::size_t seq = 0;
    for (std::size_t at = 0; at < kRate; at += chunk_samples, ++seq) {
        for (std::size_t i = 0; i < chunk_samples; ++i)
            samples[i] = 0.3f * std::sin(static_cast<float>(at + i) * 0.05f);
        std::string bytes(chunk_samples * 4, '\0');
        // Copies the floats in host byte order, which matches the announced pcm_f32le on a
        // little-endian machine.
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        body += R"({"type":"audio","requestId":")" + std::string(kId) + R"(","seq":)" + std::to_string(seq) +
                R"(,"audio":")" + parlanto::support::base64_encode(bytes) + "\"}\n";
    }
    // After the loop seq is one past the last number used, which makes it the chunk count: chunks
    // 0 to 5 give 6.
    body += R"({"type":"done","requestId":")" + std::string(kId) + R"(","chunks":)" + std::to_string(seq) + "}\n";
    return body;
}

void BM_DecodeAudioSecond(benchmark::State& state) {
    const std::string body = make_second(static_cast<std::size_t>(state.range(0)));
    std::size_t samples = 0;
    for (auto _ : state) {
        // Each pass replays the whole stream from its "start" line with seq back at 0, so it needs
        // a fresh decoder.
        Decoder decoder(std::string(kId), false, false);
        std::string_view rest = body;
        while (!rest.empty()) {
            // The body must end in a line feed. Without one, nl would be npos, nl + 1 would wrap
            // to 0 and the loop would stop advancing.
            const std::size_t nl = rest.find('\n');
            auto event = decoder.event(rest.substr(0, nl));
            if (!event) state.SkipWithError(event.error().c_str());
            if (auto* audio = std::get_if<AudioEvent>(&*event)) samples += audio->samples.size();
            rest.remove_prefix(nl + 1);
        }
        benchmark::DoNotOptimize(samples);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["ndjson_bytes_per_audio_s"] = static_cast<double>(body.size());
    // Each iteration counts as one audio second, and kIsRate divides the count by the measured
    // time: 500 iterations in 0.25 s read as 2000.
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAudioSecond)->Arg(512)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The PCM part alone (Base64 to checked floats), for one 4096-sample chunk.
void BM_DecodePcmChunk(benchmark::State& state) {
    std::string bytes(4096 * 4, '\0');
    for (std::size_t i = 0; i < 4096; ++i) {
        // Cycles through 0 to about 0.6, so each sample is finite and within -1 to 1.
        float v = 0.1f * static_cast<float>(i % 7);
        std::memcpy(bytes.data() + i * 4, &v, 4);
    }
    const std::string text = parlanto::support::base64_encode(bytes);
    // Declared outside the loop so that its storage can be reused between iterations.
    std::vector<float> out;
    for (auto _ : state) {
        auto ok = decode_pcm_base64(text, out);
        benchmark::DoNotOptimize(ok);
    }
    // Throughput is counted in Base64 characters, not PCM bytes: 16,384 bytes encode to 21,848
    // characters.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodePcmChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
