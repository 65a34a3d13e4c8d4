// The whole listen road, timed from outside: the built `parlanto` on its
// headless socket, a `sim-meeting-app` child playing "Zoom" into a shared
// real-time SimHAL world, and the service stand-in inside this process (WSS
// recognition and HTTPS translation), so the instant each scripted result is
// sent is known here.
//
// The latency session's meeting plays a WAV file: 8 s of silence, then one
// sentence per 4 s of a tone, and 6 s of silence after every fourth. The
// script: per sentence three growing interims (at 1, 2 and 3 s of its tone)
// and a final at 3.5 s, each sent once the service has received that much of
// the audio the voice gate lets through (the gate's hangover included), after
// a fixed delay L_asr. Every fourth final has neither speech-final nor a
// sentence end, so it commits on the caption timer once the silence has
// closed the gate. Translations answer after a fixed L_llm. The multiple and
// RSS runs play a steady tone and every final is speech-final; there the
// services answer in meeting time (L_asr and L_llm divided by the multiple).
//
// Figures (p50/p95/p99, milliseconds):
//   capture-to-wire          `source_age_ms` of every "[asr-send-timing]" record
//   result-to-caption        stand-in send -> "realtime-caption-drafts" on the
//                            socket, split by "[asr-delivery]" into send ->
//                            received (wire and WebSocket read), received ->
//                            dequeued (result queue) and dequeued -> socket
//                            (caption task, event, headless shell)
//   audio-in -> draft        audio-in of the result's last sample (when the
//                            capture produced its frame) to the draft event,
//                            minus L_asr. Send records give audio-in for the
//                            samples sent so far (send instant minus
//                            source_age_ms); with the meeting's layout each
//                            gives the meeting's start, and their median
//                            places every sample ("placement error": each
//                            record's distance from it)
//   audio-in -> commit       ... to "realtime-segment-pending", speech-final
//                            finals and timer commits apart, minus L_asr
//   audio-in -> translation  ... to "realtime-segment", minus L_asr and L_llm,
//                            both paths apart
// and the process CPU per audio second (/proc), the "[latency]" stage
// durations, the last "translation_stats" line, the largest real-time multiple
// (SimHAL "clock_speed") with zero `dropped_full` and zero asr drops, and the
// RSS each simulated minute of a long session at the largest clean multiple
// (at most 8) with the result-to-caption cost of its first and last ten minutes.
//
//   listen_e2e_bench [--minutes M=3] [--multiples 1,2,4,...] [--rss-hours H=2] [--rss-speed N=0 (largest clean, at most 8)]
//                    [--l-asr MS=20] [--l-llm MS=200] [--parlanto PATH] [--sim-meeting-app PATH]
//                    [--log FILE (every line the program prints)]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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
using parlanto::bench::rss_mib;
using parlanto::bench::Stats;

std::uint64_t ns_of(Clock::time_point t) {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

struct Options {
    double minutes = 3;
    std::vector<unsigned> multiples = {1, 2, 4, 8, 16, 32, 64, 128, 256};
    double rss_hours = 2;
    unsigned rss_speed = 0;
    unsigned l_asr = 20, l_llm = 200;
    std::string parlanto = PARLANTO_EXE, sim_meeting_app = SIM_MEETING_APP_EXE;
    std::string log;  // every line the program prints, appended here
};

// One scripted sentence.
struct Sentence {
    std::size_t number = 0;          // "Sentence N ..."
    std::string text;                // the final's text
    bool timer = false;              // its final carries no speech-final nor a sentence end
    std::uint64_t final_sample = 0;  // the final's step threshold (samples sent)
    std::size_t final_step = 0;
};

// A stretch of the meeting's audio that reaches the service: the samples sent
// from `sent` on are the meeting's from second `at` on.
struct Stretch {
    std::uint64_t sent = 0;
    double at = 0;
};

constexpr std::uint64_t kRate = 16000;

struct Script {
    standin::AsrScript asr;
    std::vector<Sentence> sentences;
    std::vector<std::string> step_text;      // per step
    std::vector<std::uint64_t> step_sample;  // per step
    std::map<std::string, std::size_t> step_of_text;
    std::vector<Stretch> stretches;  // ascending; one stretch when nothing is held back
    double seconds = 0;              // the meeting's length

    // The meeting second of a sent sample.
    double meeting_seconds(std::uint64_t sample) const {
        auto it = std::upper_bound(stretches.begin(), stretches.end(), sample,
                                   [](std::uint64_t s, const Stretch& r) { return s < r.sent; });
        const Stretch& r = it == stretches.begin() ? stretches.front() : *std::prev(it);
        return r.at + (double(sample) - double(r.sent)) / double(kRate);
    }
    // The meeting second at which the first `count` sent samples end.
    double end_seconds(std::uint64_t count) const {
        return count == 0 ? stretches.front().at : meeting_seconds(count - 1) + 1.0 / double(kRate);
    }
};

// Sentence number of a caption text ("Sentence N ..."), 0 when none.
std::size_t sentence_number(const std::string& text) {
    auto at = text.find("Sentence ");
    return at == std::string::npos ? 0 : std::size_t(std::strtoul(text.c_str() + at + 9, nullptr, 10));
}

// The meeting: one sentence per 4 s of a 440 Hz tone. With `timer_every` N,
// every Nth sentence's final has neither speech-final nor a sentence end and
// 6 s of silence follow it, so it commits on the caption timer once the voice
// gate has closed (the gate sends `hangover` silent 10 ms frames after speech,
// then nothing until the tone comes back); the audio then opens with
// `lead_in` seconds of silence, so the capture starts on a sentence boundary
// whenever it starts within them (the gate starts open, so the first
// hangover of silence is sent too). Without, the tone never stops and every
// sample is sent. Steps are keyed to the samples sent.
struct Meeting {
    double lead_in = 0;
    std::size_t timer_every = 0;
};

Script make_script(double audio_seconds, std::chrono::microseconds l_asr, const Meeting& m,
                   std::uint64_t hangover_frames) {
    static const char* kWords[] = {"the",    "budget", "for", "next", "quarter", "needs", "review", "by",
                                   "Friday", "and",    "the", "team", "agrees",  "on",    "scope"};
    constexpr double kTone = 4, kSilence = 6;
    const std::uint64_t hangover = hangover_frames * kRate / 100;
    Script s;
    s.asr.result_delay = std::chrono::duration_cast<std::chrono::milliseconds>(l_asr);
    s.asr.keep_pcm = false;
    double meeting = m.lead_in;  // meeting second of the sentence's start
    std::uint64_t sent = 0;      // samples sent before it
    if (m.lead_in > 0) {
        // The gate starts open: the first hangover of the lead-in is sent
        // (from whenever the capture began; placed here as if just before).
        s.stretches.push_back({0, meeting - double(hangover) / kRate});
        sent = hangover;
    }
    s.stretches.push_back({sent, meeting});
    for (std::size_t i = 1; meeting + kTone < audio_seconds; ++i) {
        Sentence sent_;
        sent_.number = i;
        sent_.timer = m.timer_every && i % m.timer_every == 0;
        std::vector<std::string> words = {"Sentence", std::to_string(i)};
        for (std::size_t w = 0; w < 7; ++w) words.push_back(kWords[(i * 3 + w) % 15]);
        auto upto = [&](std::size_t n) {
            std::string out;
            for (std::size_t w = 0; w < n; ++w) out += (w ? " " : "") + words[w];
            return out;
        };
        sent_.text = upto(words.size()) + (sent_.timer ? "" : ".");
        auto add = [&](double at, const std::string& text, bool final, bool speech_final) {
            Json r = {{"type", final ? "asr_final" : "asr_interim"},
                      {"text", text},
                      {"isFinal", final},
                      {"speechFinal", speech_final},
                      {"confidence", 0.95},
                      {"wordConfidence", 0.95}};
            const auto sample = sent + std::uint64_t(at * kRate);
            s.asr.steps.push_back(standin::AsrStep::send(sample, r.dump()));
            s.step_text.push_back(text);
            s.step_sample.push_back(sample);
            s.step_of_text[text] = s.step_text.size() - 1;
        };
        add(1.0, upto(3), false, false);
        add(2.0, upto(6), false, false);
        add(3.0, upto(8), false, false);
        add(3.5, sent_.text, true, !sent_.timer);
        sent_.final_sample = s.step_sample.back();
        sent_.final_step = s.step_text.size() - 1;
        s.sentences.push_back(sent_);
        meeting += kTone;
        sent += std::uint64_t(kTone * kRate);
        if (sent_.timer) {
            // The gate's hangover is sent; the rest of the silence is not.
            sent += hangover;
            meeting += kSilence;
            s.stretches.push_back({sent, meeting});
        }
    }
    s.seconds = meeting + 1;
    return s;
}

// The meeting's audio as 16 kHz mono: the lead-in, then per sentence 4 s of
// tone and, after timer sentences, 6 s of silence; a second of silence ends it.
hal::WavData meeting_wav(const Script& s, const Meeting& m) {
    hal::WavData w{std::uint32_t(kRate), 1, {}};
    auto silence = [&](double secs) { w.samples.resize(w.samples.size() + std::size_t(secs * kRate), 0.0f); };
    silence(m.lead_in);
    for (const auto& sent : s.sentences) {
        for (std::size_t i = 0; i < 4 * kRate; ++i)
            w.samples.push_back(float(0.25 * std::sin(2 * M_PI * 440.0 * double(i) / kRate)));
        if (sent.timer) silence(6);
    }
    silence(1);
    return w;
}

// One run: a fresh world with `speed`, the stand-in, Zoom and the application.
struct Run {
    fs::path dir;
    std::unique_ptr<standin::ServiceStandin> service;
    std::shared_ptr<standin::AsrStreamService> asr;
    std::unique_ptr<Child> zoom, app;
    std::unique_ptr<Link> link;
    Script script;
    Meeting meeting;
    unsigned speed = 1;
    Clock::time_point playing;  // Zoom's audio began about then

    ~Run() {
        link.reset();
        if (app) app->stop();
        if (zoom) zoom->stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

bool keep_record(const std::string& l) {
    return l.starts_with("[capture-timing]") || l.starts_with("[asr-send-timing]") || l.starts_with("[asr-delivery]") ||
           l.starts_with("[latency]") || l.find("translation_stats") != std::string::npos ||
           l.starts_with("[app] remote config");
}

std::unique_ptr<Run> start_run(const Options& o, unsigned speed, double audio_seconds, Meeting meeting = {}) {
    auto run = std::make_unique<Run>();
    run->speed = speed;
    run->meeting = meeting;
    char tmpl[] = "/tmp/parlanto-listen-bench-XXXXXX";
    run->dir = ::mkdtemp(tmpl);
    for (auto d : {"home", "config", "cache", "data", "run", "world"}) fs::create_directories(run->dir / d);
    fs::permissions(run->dir / "run", fs::perms::owner_all);
    const fs::path world = run->dir / "world";
    {
        hal::WorldOptions wo;
        wo.dir = world;
        wo.clock = hal::ClockMode::Passive;
        auto w = hal::World::open(wo);
        if (!w) {
            std::fprintf(stderr, "world: %s\n", w.error().c_str());
            return nullptr;
        }
    }
    {
        std::ifstream in(world / "config.json");
        Json config = Json::parse(in);
        config["clock_speed"] = speed;
        std::ofstream(world / "config.json") << config.dump(2) << "\n";
    }

    standin::Options so;
    so.tls = true;
    auto s = standin::ServiceStandin::start(so);
    if (!s) {
        std::fprintf(stderr, "stand-in: %s\n", s.error().c_str());
        return nullptr;
    }
    run->service = std::move(*s);
    // The audio does not depend on the gate's hangover; the script, keyed to
    // samples sent, does and is set once the program has said it.
    // The services answer in meeting time: at N times real time, N times sooner.
    const auto l_asr = std::chrono::microseconds(o.l_asr * 1000 / speed);
    const auto l_llm = std::chrono::milliseconds(o.l_llm / speed);
    run->script = make_script(audio_seconds, l_asr, meeting, 0);
    run->asr = standin::AsrStreamService::attach(*run->service, run->script.asr);
    auto llm = standin::LlmTranslateService::attach(*run->service);
    const std::string base = run->service->base_url();
    const Json deployment = parlanto::testing::deployment_document(base);
    run->service->on("GET", "/.well-known/parlanto-client.json",
                     standin::Reply::text(200, deployment.dump(), "application/json"));
    run->service->on("POST", "/v1/translate", [llm, l_llm](const standin::RecordedRequest& r) {
        standin::Reply reply = llm->answer(r);
        reply.delay_before_headers = l_llm;
        return reply;
    });

    std::vector<std::string> zoom = {o.sim_meeting_app, "--world", world.string(), "--bundle-id",
                                     "us.zoom.xos",     "--name",  "Zoom"};
    if (meeting.lead_in > 0) {
        const fs::path wav = run->dir / "meeting.wav";
        if (auto w = hal::write_wav(wav, meeting_wav(run->script, meeting)); !w) {
            std::fprintf(stderr, "meeting audio: %s\n", w.error().c_str());
            return nullptr;
        }
        zoom.insert(zoom.end(), {"--wav", wav.string(), "--no-loop"});
    } else {
        zoom.insert(zoom.end(), {"--tone", "440"});
    }
    run->zoom = std::make_unique<Child>(zoom, std::map<std::string, std::string>{},
                                        [](const std::string& l) { return l.find("ready pid=") != std::string::npos; });
    if (!run->zoom->wait_line("ready pid=", 10s)) {
        std::fprintf(stderr, "sim-meeting-app did not start\n");
        return nullptr;
    }
    run->playing = Clock::now();
    const fs::path sock = run->dir / "headless.sock";
    std::map<std::string, std::string> env = {{"HOME", (run->dir / "home").string()},
                                              {"XDG_CONFIG_HOME", (run->dir / "config").string()},
                                              {"XDG_CACHE_HOME", (run->dir / "cache").string()},
                                              {"XDG_DATA_HOME", (run->dir / "data").string()},
                                              {"XDG_RUNTIME_DIR", (run->dir / "run").string()},
                                              {"PARLANTO_HEADLESS_SOCKET", sock.string()},
                                              {"PARLANTO_DEV_DEPLOYMENT_BASELINE", deployment.dump()},
                                              {"PARLANTO_SIMHAL_WORLD", world.string()},
                                              {"SSL_CERT_FILE", run->service->ca_file().string()},
                                              {"DISPLAY", ""}};
    run->app = std::make_unique<Child>(std::vector<std::string>{o.parlanto}, env, keep_record, o.log);
    run->link = std::make_unique<Link>();
    if (!run->link->connect(sock)) {
        std::fprintf(stderr, "no headless socket\n");
        for (auto& l : run->app->tail()) std::fprintf(stderr, "| %s\n", l.c_str());
        return nullptr;
    }
    run->link->call("set_server_auth_token", {{"token", "bench"}});
    run->app->wait_line("[app] remote config", 5s);
    std::uint64_t hangover = 0;
    for (const auto& l : run->app->take()) {
        auto at = l.find("hangover=");
        if (l.starts_with("[app] remote config") && at != std::string::npos) hangover = std::stoull(l.substr(at + 9));
    }
    if (meeting.timer_every && hangover == 0) {
        std::fprintf(stderr, "the program did not say its voice gate's hangover\n");
        return nullptr;
    }
    run->script = make_script(audio_seconds, l_asr, meeting, hangover);
    run->asr->set_script(run->script.asr);
    return run;
}

bool start_listening(Run& run) {
    auto r =
        run.link->call("start_listen_pipeline",
                       {{"config", {{"source_lang", "en"}, {"target_lang", "zh"}, {"capture_device", "us.zoom.xos"}}}});
    if (!r.is_object() || !r.contains("ok")) {
        std::fprintf(stderr, "start_listen_pipeline: %s\n", r.dump().c_str());
        for (auto& l : run.app->tail()) std::fprintf(stderr, "| %s\n", l.c_str());
        return false;
    }
    const double in = std::chrono::duration<double>(Clock::now() - run.playing).count() * run.speed;
    if (run.meeting.lead_in > 0 && in > run.meeting.lead_in - 0.5) {
        std::fprintf(stderr, "listening began %.1f s into the meeting, after its %.1f s lead-in\n", in,
                     run.meeting.lead_in);
        return false;
    }
    return true;
}

// Drops as the capture records report them at the end of a session.
struct Drops {
    std::uint64_t dropped_full = 0, asr_dropped = 0, sent_samples = 0;
    bool seen = false;
};
Drops drops_of(const std::vector<std::string>& lines) {
    Drops d;
    for (const auto& l : lines) {
        if (!l.starts_with("[capture-timing]")) continue;
        auto j = record_of(l);
        if (!j.is_object()) continue;
        if (j.value("stage", "") == "source") {
            d.dropped_full += j.value("dropped_full", 0ull);
            d.sent_samples += j.value("sent_samples", 0ull);
            d.seen = true;
        } else if (j.value("stage", "") == "asr_send") {
            d.asr_dropped += j.value("dropped_frames", 0ull);
        }
    }
    return d;
}

// Pauses, waits for the end-of-session records and returns every kept line.
std::vector<std::string> finish(Run& run) {
    run.link->call("pause_listen_processing");
    run.app->wait_line("\"stage\":\"source\"", 5s);
    std::this_thread::sleep_for(300ms);
    return run.app->take();
}

// The figures of one latency session.
void analyse(const Options& o, Run& run, const std::vector<std::string>& lines, double audio_seconds, double cpu,
             bool latency_split) {
    // Audio-in: when the capture produced the frame that ends at a sent
    // sample. Send records are sampled (every 250th frame and slow ones);
    // each gives, for the samples sent so far, the instant the capture
    // produced their last frame (send instant minus `source_age_ms`), and so,
    // through the meeting's layout, the instant the meeting's audio began.
    // Their median places every sent sample.
    const auto& script = run.script;
    const double ns_per_meeting_second = 1e9 / double(run.speed);
    Stats wire, sent_to_received, received_to_dequeued, dequeued_to_socket, origin_spread;
    std::vector<double> origins;
    std::map<std::string, Stats> stage_ms;
    std::string stats_line;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> delivery;  // (received_ns, dequeued_ns) in order
    for (const auto& l : lines) {
        if (l.starts_with("[asr-send-timing]")) {
            auto j = record_of(l);
            if (!j.is_object() || !j["source"].is_object()) continue;
            const double age = j["source"].value("source_age_ms", 0.0);
            const double send_start = double(j.value("sent_ns", 0ull)) - j.value("send_wait_ms", 0.0) * 1e6;
            wire.add(age);
            origins.push_back(send_start - age * 1e6 -
                              script.end_seconds(j.value("sent_samples", 0ull)) * ns_per_meeting_second);
        } else if (l.starts_with("[asr-delivery]")) {
            auto j = record_of(l);
            if (!j.is_object()) continue;
            if (j.value("stage", "") == "dequeued")
                delivery.emplace_back(j.value("received_ns", 0ull), j.value("at_ns", 0ull));
        } else if (l.starts_with("[latency]")) {
            auto j = record_of(l);
            if (j.is_object() && j.contains("stage") && j.contains("elapsed_ms") && j["elapsed_ms"].is_number())
                stage_ms[j["stage"].get<std::string>()].add(j["elapsed_ms"].get<double>());
        } else if (l.find("translation_stats") != std::string::npos) {
            stats_line = l;
        }
    }
    std::optional<double> origin;
    if (!origins.empty()) {
        std::vector<double> sorted = origins;
        std::sort(sorted.begin(), sorted.end());
        origin = sorted[sorted.size() / 2];
        for (double x : origins) origin_spread.add(std::abs(x - *origin) / 1e6);
    }
    auto audio_in = [&](std::uint64_t sample) -> std::optional<double> {
        if (!origin) return std::nullopt;
        return *origin + script.end_seconds(sample) * ns_per_meeting_second;
    };

    std::map<std::size_t, Clock::time_point> sent_at;
    for (const auto& session : run.asr->sessions())
        for (const auto& [step, at] : session.steps_sent) sent_at[step] = at;

    Stats result_to_caption, to_draft, commit_speech, commit_timer, translation_speech, translation_timer;
    std::map<std::size_t, bool> draft_seen;
    std::map<std::size_t, const Sentence*> by_number;
    for (const auto& s : script.sentences) by_number[s.number] = &s;
    std::map<std::string, const Sentence*> by_id;
    const double l_asr = o.l_asr, l_llm = o.l_llm;
    for (const auto& e : run.link->events()) {
        const double at = double(ns_of(e.at));
        if (e.name == "realtime-caption-drafts") {
            for (const auto& seg : e.payload.value("segments", Json::array())) {
                auto it = script.step_of_text.find(seg.value("original", ""));
                if (it == script.step_of_text.end() || draft_seen[it->second]) continue;
                draft_seen[it->second] = true;
                auto sent = sent_at.find(it->second);
                if (sent != sent_at.end()) {
                    result_to_caption.add((at - double(ns_of(sent->second))) / 1e6);
                    // The matching delivery: the first received after the send.
                    auto d = std::lower_bound(delivery.begin(), delivery.end(),
                                              std::make_pair(ns_of(sent->second), std::uint64_t(0)));
                    if (latency_split && d != delivery.end() && double(d->second) <= at) {
                        sent_to_received.add(double(d->first - ns_of(sent->second)) / 1e6);
                        received_to_dequeued.add(double(d->second - d->first) / 1e6);
                        dequeued_to_socket.add((at - double(d->second)) / 1e6);
                    }
                }
                if (auto in = audio_in(script.step_sample[it->second])) to_draft.add((at - *in) / 1e6 - l_asr);
            }
        } else if (e.name == "realtime-segment-pending") {
            auto it = by_number.find(sentence_number(e.payload.value("original", "")));
            if (it == by_number.end()) continue;
            by_id[e.payload.value("id", "")] = it->second;
            if (auto in = audio_in(it->second->final_sample))
                (it->second->timer ? commit_timer : commit_speech).add((at - *in) / 1e6 - l_asr);
        } else if (e.name == "realtime-segment") {
            auto it = by_id.find(e.payload.value("id", ""));
            if (it == by_id.end()) continue;
            if (auto in = audio_in(it->second->final_sample))
                (it->second->timer ? translation_timer : translation_speech).add((at - *in) / 1e6 - l_asr - l_llm);
        }
    }
    wire.print("capture-to-wire (source_age_ms)");
    result_to_caption.print("result-to-caption");
    if (latency_split) {
        sent_to_received.print("  send -> received");
        received_to_dequeued.print("  received -> dequeued");
        dequeued_to_socket.print("  dequeued -> drafts on socket");
    }
    to_draft.print("audio-in -> draft - L_asr");
    commit_speech.print("audio-in -> commit (speech-final) - L_asr");
    commit_timer.print("audio-in -> commit (timer) - L_asr");
    translation_speech.print("audio-in -> translation (sf) - L");
    translation_timer.print("audio-in -> translation (timer) - L");
    origin_spread.print("(audio-in placement error)");
    std::printf("  CPU per audio second: %.1f ms (%.2f s CPU over %.0f s audio)\n", cpu / audio_seconds * 1000, cpu,
                audio_seconds);
    for (auto& [stage, st] : stage_ms) st.print(("[latency] " + stage).c_str());
    if (!stats_line.empty()) std::printf("  last stats: %s\n", stats_line.c_str());
    const auto d = drops_of(lines);
    std::printf(
        "  dropped_full=%llu asr_drop=%llu sentences=%zu (%zu on the timer) segments=%zu\n",
        (unsigned long long)d.dropped_full, (unsigned long long)d.asr_dropped, script.sentences.size(),
        std::size_t(std::count_if(script.sentences.begin(), script.sentences.end(), [](auto& s) { return s.timer; })),
        run.link->count("realtime-segment"));
}

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--minutes")
            o.minutes = std::stod(next());
        else if (a == "--rss-hours")
            o.rss_hours = std::stod(next());
        else if (a == "--rss-speed")
            o.rss_speed = unsigned(std::stoul(next()));
        else if (a == "--l-asr")
            o.l_asr = unsigned(std::stoul(next()));
        else if (a == "--l-llm")
            o.l_llm = unsigned(std::stoul(next()));
        else if (a == "--parlanto")
            o.parlanto = next();
        else if (a == "--sim-meeting-app")
            o.sim_meeting_app = next();
        else if (a == "--log")
            o.log = next();
        else if (a == "--multiples") {
            o.multiples.clear();
            std::stringstream ss(next());
            for (std::string m; std::getline(ss, m, ',');) o.multiples.push_back(unsigned(std::stoul(m)));
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("listen end to end: L_asr=%u ms, L_llm=%u ms, parlanto=%s\n", o.l_asr, o.l_llm, o.parlanto.c_str());

    // 1. Latency at real time.
    {
        const Meeting meeting{.lead_in = 8, .timer_every = 4};
        auto run = start_run(o, 1, o.minutes * 60, meeting);
        if (!run || !start_listening(*run)) return 1;
        const auto t0 = Clock::now();
        const double cpu0 = cpu_seconds(run->app->pid());
        CpuSplit split(run->app->pid());
        std::this_thread::sleep_until(run->playing + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(run->script.seconds)));
        const double cpu = cpu_seconds(run->app->pid()) - cpu0;
        const auto groups = split.since_start();
        const double audio = std::chrono::duration<double>(Clock::now() - t0).count();
        auto lines = finish(*run);
        std::printf("\n1x, %.0f s of meeting (every %zuth sentence ends on the caption timer after 6 s of silence):\n",
                    run->script.seconds, meeting.timer_every);
        analyse(o, *run, lines, audio, cpu, true);
        std::printf("  by thread group: %s\n", CpuSplit::describe(groups, audio, "audio s").c_str());
        std::size_t translations = 0;
        for (const auto& r : run->service->requests()) translations += r.path == "/v1/translate";
        std::printf("  service connections accepted: %llu (for %zu translation requests and the recognition stream)\n",
                    (unsigned long long)run->service->connections_accepted(), translations);
    }

    // 2. The largest clean multiple: 60 s of audio at each, and at least
    // 20 s of wall time (a second of wall time hides a slow drain).
    unsigned clean = 0;
    std::printf(
        "\nreal-time multiples (max(60 s, 20 s wall) of audio each; steady tone, every sentence speech-final):\n");
    for (unsigned m : o.multiples) {
        const double audio = std::max(60.0, 20.0 * m);
        auto run = start_run(o, m, audio);
        if (!run) return 1;
        if (m == o.multiples.front()) {
            // What the program costs before it listens.
            CpuSplit idle(run->app->pid());
            std::this_thread::sleep_for(5s);
            std::printf("  idle before listening: %s\n", CpuSplit::describe(idle.since_start(), 5, "wall s").c_str());
        }
        if (!start_listening(*run)) return 1;
        const auto t0 = Clock::now();
        const double cpu0 = cpu_seconds(run->app->pid());
        CpuSplit split(run->app->pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(audio / m + 0.5));
        const double cpu = cpu_seconds(run->app->pid()) - cpu0;
        const auto groups = split.since_start();
        const double played = std::chrono::duration<double>(Clock::now() - t0).count() * m;
        auto lines = finish(*run);
        const auto d = drops_of(lines);
        const bool ok = d.seen && d.dropped_full == 0 && d.asr_dropped == 0;
        std::printf(
            "  %3ux: %5.0f s audio, dropped_full=%llu asr_drop=%llu, CPU %.1f ms per audio s, %zu/%zu segments %s\n", m,
            played, (unsigned long long)d.dropped_full, (unsigned long long)d.asr_dropped, cpu / played * 1000,
            run->link->count("realtime-segment"), run->script.sentences.size(), ok ? "clean" : "LOSS");
        std::printf("        by thread group: %s\n", CpuSplit::describe(groups, played, "audio s").c_str());
        if (!ok) break;
        clean = m;
    }
    std::printf("  largest clean multiple: %ux\n", clean);

    // 3. RSS over a long session at a high multiple. The recognition client
    // keeps its audio timeline for 120 s of wall time, which at N times real
    // time holds 120 N s of audio: at 8x (16 min) the plateau shows well
    // within the two hours.
    const unsigned speed = o.rss_speed ? o.rss_speed : std::clamp(clean, 1u, 8u);
    if (o.rss_hours > 0) {
        const double audio = o.rss_hours * 3600;
        std::printf("\nRSS over %.1f h of audio at %ux (%.1f min wall):\n", o.rss_hours, speed, audio / speed / 60);
        auto run = start_run(o, speed, audio);
        if (!run || !start_listening(*run)) return 1;
        const auto t0 = Clock::now();
        std::vector<double> rss;
        for (int minute = 1; minute <= int(audio / 60); ++minute) {
            std::this_thread::sleep_until(
                t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(60.0 * minute / speed)));
            rss.push_back(rss_mib(run->app->pid()));
            if (minute % 10 == 0) {
                std::printf("  minutes %4d-%4d RSS MiB:", minute - 9, minute);
                for (int i = minute - 10; i < minute; ++i) std::printf(" %.1f", rss[std::size_t(i)]);
                std::printf("\n");
            }
        }
        auto lines = finish(*run);
        const auto d = drops_of(lines);
        // Result-to-caption in the first and last ten minutes of audio. A
        // step may be sent in more than one recognition session: a caption
        // is timed from the latest send of its step before it.
        std::map<std::size_t, std::vector<Clock::time_point>> sent_at;
        for (const auto& session : run->asr->sessions())
            for (const auto& [step, at] : session.steps_sent) sent_at[step].push_back(at);
        for (auto& [step, times] : sent_at) std::sort(times.begin(), times.end());
        Stats first, last;
        std::map<std::size_t, bool> seen;
        const std::uint64_t ten = 600 * kRate, end = std::uint64_t(audio * kRate);
        for (const auto& e : run->link->events()) {
            if (e.name != "realtime-caption-drafts") continue;
            for (const auto& seg : e.payload.value("segments", Json::array())) {
                auto it = run->script.step_of_text.find(seg.value("original", ""));
                if (it == run->script.step_of_text.end() || seen[it->second]) continue;
                auto sends = sent_at.find(it->second);
                if (sends == sent_at.end()) continue;
                auto after = std::upper_bound(sends->second.begin(), sends->second.end(), e.at);
                if (after == sends->second.begin()) continue;
                seen[it->second] = true;
                const double ms = (double(ns_of(e.at)) - double(ns_of(*std::prev(after)))) / 1e6;
                const auto sample = run->script.step_sample[it->second];
                if (sample < ten)
                    first.add(ms);
                else if (sample + ten >= end)
                    last.add(ms);
            }
        }
        if (!rss.empty())
            std::printf(
                "  RSS first %.1f MiB, last %.1f MiB, max %.1f MiB; dropped_full=%llu asr_drop=%llu, %zu segments\n",
                rss.front(), rss.back(), *std::max_element(rss.begin(), rss.end()), (unsigned long long)d.dropped_full,
                (unsigned long long)d.asr_dropped, run->link->count("realtime-segment"));
        first.print("result-to-caption, first 10 min");
        last.print("result-to-caption, last 10 min");
    }
    return 0;
}
