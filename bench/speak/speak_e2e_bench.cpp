// The live speak road, timed from outside: the built `parlanto` on its
// headless socket, a real-time SimHAL world (P = 10 ms) whose microphone
// speaks, the service stand-in inside this process (WSS recognition, HTTPS
// translation, streamed NDJSON synthesis paced at 1.5x real time, a tone per
// sentence), the real renderer helper, and a `sim-meeting-app` child
// recording "Parlanto Microphone" as the meeting hears it.
//
// The script: 25 finals, one every 4 s of microphone audio, each carrying
// two sentences, so every pair is queued back to back: the first of a pair
// starts after silence, the second is synthesised while the first plays.
// Each sentence is a tone of `--tone-ms` (frequencies cycle through four,
// 600 Hz apart, so neighbours never blur). After the 50 sentences a 51st,
// 30 s long, is stopped 2 s into its playback.
//
// Figures, read from the program's own "[latency]" records and the meeting's
// recording (p50/p95/p99, milliseconds):
//   consumer_received -> playback_first_frame   the sentence's first PCM at
//       the playback consumer (its first "playback_pcm_received", written
//       right after "consumer_received", which only the one observed request
//       reports; the bench prints how far apart the two are there) to the
//       renderer's first frame ("playback_first_frame" native_monotonic_ns)
//   consumer_received -> onset at the tap       ... to the sentence's tone
//       arriving at the meeting application (its recording's first frame
//       time plus the onset's sample offset)
// both for all sentences and split into "after silence" and "back to back";
// the gap at the tap between the two sentences of each pair; underrun
// episodes and zero-filled time ("playback_buffer_stats"); stop-to-silence
// (the stop command sent -> last non-silent sample at the tap); and the CPU
// of the application per audio second at rest (meeting microphone ready, no
// pipeline), while the pipeline only listens (capture, forwarder,
// recognition send: the difference bounds the forwarder's cost) and over
// the whole session.
//
//   speak_e2e_bench [--pairs N=25] [--tone-ms MS=1200] [--speed X=1.5] [--parlanto PATH] [--sim-meeting-app PATH]
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "deployment_document.h"
#include "e2e_harness.h"
#include "platform/simhal/simhal.h"
#include "platform/simhal/wav.h"
#include "standin.h"
#include "standin_llm.h"
#include "standin_tts_stream.h"
#include "standin_ws.h"

namespace fs = std::filesystem;
namespace hal = parlanto::platform::simhal;
namespace standin = parlanto::standin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

using parlanto::bench::Child;
using parlanto::bench::cpu_seconds;
using parlanto::bench::CpuSplit;
using parlanto::bench::Link;
using parlanto::bench::record_of;
using parlanto::bench::Stats;

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

struct Options {
    std::size_t pairs = 25;
    unsigned tone_ms = 1200;
    double speed = 1.5;
    std::string parlanto = PARLANTO_EXE, sim_meeting_app = SIM_MEETING_APP_EXE;
};

constexpr double kTones[] = {500, 1100, 1700, 2300};
constexpr double kStopTone = 2900;
constexpr std::uint64_t kRate = 16000;

// Magnitude of one frequency (Goertzel, Hann window); a sine of amplitude A
// gives about A.
double tone_level(const float* x, std::size_t n, double freq, double rate) {
    const double w = 2 * M_PI * freq / rate, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double win = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
        const double s = double(x[i]) * win + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / (double(n) * 0.5);
}

fs::path speech_wav(const fs::path& dir) {
    const fs::path out = dir / "speech.wav";
    const std::string cmd = "espeak-ng -w '" + out.string() +
                            "' 'Good morning everyone, thanks for joining us. Let us look at the budget.' 2>/dev/null";
    if (std::system(cmd.c_str()) == 0 && fs::exists(out)) return out;
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.2f * float(std::sin(2 * M_PI * 300.0 * double(i) / 48000));
    (void)hal::write_wav(out, hal::WavData{48000, 1, tone});
    return out;
}

std::string sentence_text(std::size_t n) {
    static const char* kWords[] = {"the",    "budget", "for", "next", "quarter", "needs", "review", "by",
                                   "Friday", "and",    "the", "team", "agrees",  "on",    "scope"};
    std::string out = "Sentence " + std::to_string(n);
    for (std::size_t w = 0; w < 5; ++w) out += std::string(" ") + kWords[(n * 3 + w) % 15];
    return out + ".";
}

int run(const Options& o) {
    char tmpl[] = "/tmp/parlanto-speak-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    for (auto d : {"home", "config", "cache", "data", "run", "world"}) fs::create_directories(dir / d);
    fs::permissions(dir / "run", fs::perms::owner_all);
    const fs::path world = dir / "world";
    hal::WorldOptions wo;
    wo.dir = world;
    wo.clock = hal::ClockMode::Passive;
    wo.period_frames = 480;
    wo.base_rate = 48000;
    {
        auto w = hal::World::open(wo);
        if (!w) {
            std::fprintf(stderr, "world: %s\n", w.error().c_str());
            return 1;
        }
        hal::DeviceDesc mic{"SpeechMic", "Speech Microphone", hal::kTransportBuiltIn, 48000, 0, hal::InputDesc{}};
        mic.input->configs = {{1, 16000, 96000, hal::SampleFormat::F32}};
        mic.input->default_config = hal::InputStreamConfig{1, 48000, hal::SampleFormat::F32};
        mic.input->source.kind = hal::InputSource::Kind::Wav;
        mic.input->source.path = speech_wav(dir).string();
        if (!(*w)->add_device(mic) || !(*w)->set_default_input("SpeechMic")) {
            std::fprintf(stderr, "world: cannot add the microphone\n");
            return 1;
        }
    }

    // The stand-in: recognition script, translation, synthesis.
    standin::Options so;
    so.tls = true;
    auto s = standin::ServiceStandin::start(so);
    if (!s) {
        std::fprintf(stderr, "stand-in: %s\n", s.error().c_str());
        return 1;
    }
    auto& service = **s;
    constexpr double kIdleSeconds = 10, kPairSeconds = 4;
    standin::AsrScript script;
    script.keep_pcm = false;
    for (std::size_t k = 0; k < o.pairs; ++k) {
        const double t = kIdleSeconds + kPairSeconds * double(k);
        const std::string a = sentence_text(2 * k + 1), b = sentence_text(2 * k + 2);
        auto result = [](const std::string& text, bool final) {
            return Json{{"type", final ? "asr_final" : "asr_interim"},
                        {"text", text},
                        {"isFinal", final},
                        {"speechFinal", final},
                        {"confidence", 0.95},
                        {"wordConfidence", 0.95}}
                .dump();
        };
        script.steps.push_back(standin::AsrStep::send(std::uint64_t((t - 1) * kRate), result(a, false)));
        script.steps.push_back(standin::AsrStep::send(std::uint64_t(t * kRate), result(a + " " + b, true)));
    }
    const double stop_at = kIdleSeconds + kPairSeconds * double(o.pairs);
    script.steps.push_back(standin::AsrStep::send(std::uint64_t(stop_at * kRate), Json{{"type", "asr_final"},
                                                                                       {"text", "This one is stopped."},
                                                                                       {"isFinal", true},
                                                                                       {"speechFinal", true},
                                                                                       {"confidence", 0.95},
                                                                                       {"wordConfidence", 0.95}}
                                                                                      .dump()));
    auto asr = standin::AsrStreamService::attach(service, script);
    auto llm = standin::LlmTranslateService::attach(service);
    standin::ToneStream tones;
    tones.seconds = o.tone_ms / 1000.0;
    tones.speed = o.speed;
    tones.chunk = 100ms;
    const std::size_t sentences = 2 * o.pairs;
    for (std::size_t i = 0; i < sentences; ++i) tones.in_turn.push_back(kTones[i % 4]);
    standin::ToneStream last = tones;
    last.in_turn = {kStopTone};
    last.seconds = 30;
    auto sentence_tone = standin::tone_stream_handler(tones);
    auto stop_tone = standin::tone_stream_handler(last);
    auto requests = std::make_shared<std::atomic<std::size_t>>(0);
    service.on("POST", "/v1/tts/synthesize", [=](const standin::RecordedRequest& r) {
        return requests->fetch_add(1) < sentences ? sentence_tone(r) : stop_tone(r);
    });
    const std::string base = service.base_url();
    const Json deployment = parlanto::testing::deployment_document(base);
    service.on("GET", "/.well-known/parlanto-client.json",
               standin::Reply::text(200, deployment.dump(), "application/json"));

    // The application.
    const fs::path sock = dir / "headless.sock";
    std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                              {"XDG_CONFIG_HOME", (dir / "config").string()},
                                              {"XDG_CACHE_HOME", (dir / "cache").string()},
                                              {"XDG_DATA_HOME", (dir / "data").string()},
                                              {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                              {"PARLANTO_HEADLESS_SOCKET", sock.string()},
                                              {"PARLANTO_DEV_DEPLOYMENT_BASELINE", deployment.dump()},
                                              {"PARLANTO_SIMHAL_WORLD", world.string()},
                                              {"SSL_CERT_FILE", service.ca_file().string()},
                                              {"DISPLAY", ""},
                                              // The first synthesis request's delivery is observed block by block.
                                              {"PARLANTO_TTS_DELIVERY_OBSERVE_REQUEST", "next"}};
    Child app({o.parlanto}, env, [](const std::string& l) {
        return l.starts_with("[latency]") || l.starts_with("[capture-timing]") || l.starts_with("[tts-delivery]");
    });
    Link link;
    if (!link.connect(sock)) {
        std::fprintf(stderr, "no headless socket\n");
        for (auto& l : app.tail()) std::fprintf(stderr, "| %s\n", l.c_str());
        return 1;
    }
    link.call("set_server_auth_token", {{"token", "bench"}});
    auto mic = link.call("ensure_process_virtual_mic", {{"monitorEnabled", false}});
    if (!mic.contains("ok")) {
        std::fprintf(stderr, "ensure_process_virtual_mic: %s\n", mic.dump().c_str());
        return 1;
    }
    const fs::path recording = dir / "meeting.wav";
    Child meeting({o.sim_meeting_app, "--world", world.string(), "--bundle-id", "us.zoom.xos", "--name", "Zoom",
                   "--record", "Parlanto Microphone", "--out", recording.string(), "--seconds", "3600"},
                  {}, [](const std::string& l) { return l.starts_with("[sim-meeting-app]"); });
    if (!meeting.wait_line("first frame monotonic_ns=", 10s)) {
        std::fprintf(stderr, "sim-meeting-app is not recording\n");
        return 1;
    }

    // The application at rest, meeting microphone ready: its baseline.
    constexpr double kBaseline = 5;
    const double base0 = cpu_seconds(app.pid());
    CpuSplit base_split(app.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(kBaseline));
    const double base_cpu = cpu_seconds(app.pid()) - base0;
    const auto base_groups = base_split.since_start();

    const Json config = {
        {"source_lang", "en"},          {"target_lang", "zh"},     {"capture_device", "Speech Microphone"},
        {"voice_gender", "female"},     {"voice_speed", "normal"}, {"monitor_speaker", false},
        {"asr_keyterms", Json::array()}};
    auto started = link.call("start_speak_pipeline", {{"config", config}});
    if (!started.contains("ok")) {
        std::fprintf(stderr, "start_speak_pipeline: %s\n", started.dump().c_str());
        for (auto& l : app.tail()) std::fprintf(stderr, "| %s\n", l.c_str());
        return 1;
    }
    // Listening only: capture, forwarder and recognition send.
    const double idle_window = kIdleSeconds - 2;
    std::this_thread::sleep_for(1s);
    const double idle0 = cpu_seconds(app.pid());
    CpuSplit idle_split(app.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_window));
    const double idle_cpu = cpu_seconds(app.pid()) - idle0;
    const auto idle_groups = idle_split.since_start();
    const double session0 = cpu_seconds(app.pid());
    CpuSplit session_split(app.pid());
    const auto session_t0 = Clock::now();

    // The sentences, then the long one.
    if (!link.wait_count("playback-done", sentences, std::chrono::seconds(std::uint64_t(stop_at + 60)))) {
        std::fprintf(stderr, "only %zu of %zu sentences played\n", link.count("playback-done"), sentences);
        for (auto& l : app.tail()) std::fprintf(stderr, "| %s\n", l.c_str());
        return 1;
    }
    const double session_cpu = cpu_seconds(app.pid()) - session0;
    const auto session_groups = session_split.since_start();
    const double session_seconds = std::chrono::duration<double>(Clock::now() - session_t0).count();
    // Two seconds into the long sentence's playback, stop.
    auto first_frames = [&] {
        std::size_t n = 0;
        for (const auto& l : app.lines()) n += l.find("\"stage\":\"playback_first_frame\"") != std::string::npos;
        return n;
    };
    const auto until = Clock::now() + 30s;
    while (first_frames() <= sentences && Clock::now() < until) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(2s);
    const std::uint64_t stop_sent = monotonic_ns();
    link.call("stop_speak_pipeline");
    const std::uint64_t stop_answered = monotonic_ns();
    link.wait_count("realtime-stopped", 1, 5s);
    std::this_thread::sleep_for(1500ms);
    meeting.stop();
    app.stop();

    // The records.
    std::map<std::string, std::uint64_t> consumer_received, first_frame;
    std::vector<std::string> order;  // traces in the order the consumer took them
    std::uint64_t underruns = 0, buffer_reports = 0;
    double zero_fill_ms = 0;
    std::uint64_t asr_dropped = 0, dropped_full = 0;
    std::string observed_trace;
    std::uint64_t observed_anchor = 0;
    std::optional<std::uint64_t> observed_received;  // ns after the anchor
    for (const auto& l : app.lines()) {
        auto j = record_of(l);
        if (!j.is_object()) continue;
        const std::string stage = j.value("stage", "");
        const std::string trace = j.value("trace_id", "");
        if (l.starts_with("[tts-delivery]")) {
            for (const auto& e : j.value("events", Json::array()))
                if (e.value("stage", "") == "consumer_received" && !observed_received)
                    observed_received = e.value("elapsed_ns", 0ull);
        } else if (stage == "tts_delivery_anchor") {
            observed_trace = trace;
            observed_anchor = j.value("delivery_anchor_monotonic_ns", 0ull);
        } else if (l.starts_with("[capture-timing]")) {
            if (stage == "asr_send") asr_dropped += j.value("dropped_frames", 0ull);
            if (stage == "source") dropped_full += j.value("dropped_full", 0ull);
        } else if (stage == "playback_pcm_received" && !consumer_received.count(trace)) {
            consumer_received[trace] = j.value("observed_monotonic_ns", 0ull);
            order.push_back(trace);
        } else if (stage == "playback_first_frame") {
            first_frame[trace] = j.value("native_monotonic_ns", 0ull);
        } else if (stage == "playback_buffer_stats") {
            underruns += j.value("underrun_episodes", 0ull);
            zero_fill_ms += j.value("zero_fill_ms", 0.0);
            ++buffer_reports;
        }
    }
    std::uint64_t rec_first_ns = 0;
    for (const auto& l : meeting.lines())
        if (auto at = l.find("first frame monotonic_ns="); at != std::string::npos)
            rec_first_ns = std::stoull(l.substr(at + 25));
    auto heard = hal::read_wav(recording);
    if (!heard || rec_first_ns == 0) {
        std::fprintf(stderr, "no recording: %s\n", heard ? "no first frame" : heard.error().c_str());
        return 1;
    }
    std::vector<float> mono;
    for (std::size_t i = 0; i < heard->samples.size(); i += heard->channels) mono.push_back(heard->samples[i]);
    const double rate = heard->sample_rate;
    auto ns_at = [&](std::size_t index) { return double(rec_first_ns) + double(index) / rate * 1e9; };
    auto index_at = [&](std::uint64_t ns) {
        return ns <= rec_first_ns ? std::size_t(0)
                                  : std::min(mono.size(), std::size_t(double(ns - rec_first_ns) / 1e9 * rate));
    };

    // Tone onsets in order: coarse windows of 10 ms, then to the sample: the
    // first sample of the tone's window above the level, refined backwards
    // to where the previous sound (silence or the previous tone) ends.
    const std::size_t win = std::size_t(rate / 100), hop = win / 4;
    constexpr double kOn = 0.08;
    constexpr float kSilent = 1e-4f;
    std::vector<std::size_t> onsets;
    std::vector<double> gaps_back_to_back;
    std::size_t from = 0;
    for (std::size_t i = 0; i < sentences; ++i) {
        const double hz = kTones[i % 4];
        std::size_t found = mono.size();
        for (std::size_t at = from; at + win <= mono.size(); at += hop)
            if (tone_level(mono.data() + at, win, hz, rate) > kOn) {
                found = at;
                break;
            }
        if (found == mono.size()) break;
        // The onset to the sample: after silence (a run of at least 8 silent
        // samples, not a zero crossing), the first sound after it; back to
        // back, the detection window's start.
        std::size_t onset = found, run = 0;
        for (std::size_t k = found; k < found + win && k < mono.size(); ++k) {
            run = std::abs(mono[k]) < kSilent ? run + 1 : 0;
            if (run >= 8) onset = k + 1;
        }
        // The gap before the second sentence of a pair: the silent run
        // between the two tones.
        if (i % 2 == 1 && !onsets.empty()) {
            std::size_t run = 0, longest = 0;
            for (std::size_t q = onsets.back(); q < onset + win && q < mono.size(); ++q) {
                run = std::abs(mono[q]) < kSilent ? run + 1 : 0;
                longest = std::max(longest, run);
            }
            gaps_back_to_back.push_back(double(longest) / rate * 1000);
        }
        onsets.push_back(onset);
        from = found + std::size_t(rate * 0.3);  // past this tone's start
    }

    Stats to_first_frame, to_first_frame_silence, to_first_frame_b2b, to_onset, to_onset_silence, to_onset_b2b, gap;
    for (std::size_t i = 0; i < order.size() && i < sentences; ++i) {
        const auto& trace = order[i];
        const double received = double(consumer_received[trace]);
        if (first_frame.count(trace) && first_frame[trace]) {
            const double ms = (double(first_frame[trace]) - received) / 1e6;
            to_first_frame.add(ms);
            (i % 2 ? to_first_frame_b2b : to_first_frame_silence).add(ms);
        }
        if (i < onsets.size()) {
            const double ms = (ns_at(onsets[i]) - received) / 1e6;
            to_onset.add(ms);
            (i % 2 ? to_onset_b2b : to_onset_silence).add(ms);
        }
    }
    for (double g : gaps_back_to_back) gap.add(g);
    // Stop-to-silence: the last sound at the tap after the stop was sent.
    std::size_t last_sound = index_at(stop_sent);
    for (std::size_t q = index_at(stop_sent); q < mono.size(); ++q)
        if (std::abs(mono[q]) >= kSilent) last_sound = q + 1;
    const double stop_tone_level = [&] {
        const std::size_t at = index_at(stop_sent > 200'000'000 ? stop_sent - 200'000'000 : 0);
        return at + win <= mono.size() ? tone_level(mono.data() + at, win, kStopTone, rate) : 0.0;
    }();

    std::printf(
        "speak end to end: %zu sentences (%zu pairs), tones of %u ms, NDJSON at %.1fx real time, SimHAL P = %.0f ms, "
        "parlanto=%s\n",
        sentences, o.pairs, o.tone_ms, o.speed, 1000.0 * wo.period_frames / wo.base_rate, o.parlanto.c_str());
    std::printf("  playbacks completed %zu, consumer traces %zu, first frames %zu, onsets found at the tap %zu\n",
                link.count("playback-done"), order.size(), first_frame.size(), onsets.size());
    // The stand-in for "consumer_received" above is the sentence's first
    // "playback_pcm_received", written right after it; the one observed
    // request shows how far apart the two are.
    if (observed_received && observed_anchor && consumer_received.count(observed_trace))
        std::printf("  observed request: consumer_received %.3f ms before the first playback_pcm_received record\n",
                    (double(consumer_received[observed_trace]) - double(observed_anchor + *observed_received)) / 1e6);
    else
        std::printf("  observed request: no consumer_received in the delivery report\n");
    to_first_frame.print("consumer_received -> playback_first_frame");
    to_first_frame_silence.print("  after silence");
    to_first_frame_b2b.print("  back to back");
    to_onset.print("consumer_received -> onset at the tap");
    to_onset_silence.print("  after silence");
    to_onset_b2b.print("  back to back");
    gap.print("gap at the tap within a pair (ms)");
    std::printf("  underrun episodes %llu over %llu playbacks, zero-filled %.1f ms\n", (unsigned long long)underruns,
                (unsigned long long)buffer_reports, zero_fill_ms);
    std::printf(
        "  stop: answered after %.1f ms; the tap silent %.1f ms after the stop was sent (tone before the stop %.2f)\n",
        double(stop_answered - stop_sent) / 1e6, (ns_at(last_sound) - double(stop_sent)) / 1e6, stop_tone_level);
    std::printf("  CPU per audio second, at rest before the start: %.1f ms (%.2f s over %.0f s)\n",
                base_cpu / kBaseline * 1000, base_cpu, kBaseline);
    std::printf("  CPU per audio second, listening only: %.1f ms (%.2f s over %.0f s); above rest: %.1f ms\n",
                idle_cpu / idle_window * 1000, idle_cpu, idle_window,
                (idle_cpu / idle_window - base_cpu / kBaseline) * 1000);
    std::printf("  CPU per audio second, whole session with synthesis and playback: %.1f ms (%.2f s over %.0f s)\n",
                session_cpu / session_seconds * 1000, session_cpu, session_seconds);
    std::printf("  by thread group, at rest: %s\n", CpuSplit::describe(base_groups, kBaseline, "wall s").c_str());
    std::printf("  by thread group, listening only: %s\n",
                CpuSplit::describe(idle_groups, idle_window, "audio s").c_str());
    std::printf("  by thread group, whole session: %s\n",
                CpuSplit::describe(session_groups, session_seconds, "audio s").c_str());
    std::printf("  capture dropped_full=%llu, recognition frames dropped=%llu\n", (unsigned long long)dropped_full,
                (unsigned long long)asr_dropped);
    return 0;
}

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--pairs")
            o.pairs = std::stoul(next());
        else if (a == "--tone-ms")
            o.tone_ms = unsigned(std::stoul(next()));
        else if (a == "--speed")
            o.speed = std::stod(next());
        else if (a == "--parlanto")
            o.parlanto = next();
        else if (a == "--sim-meeting-app")
            o.sim_meeting_app = next();
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return false;
        }
    }
    return o.pairs > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(o);
}
