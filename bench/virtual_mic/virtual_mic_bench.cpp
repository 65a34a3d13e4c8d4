// First-audio latency of the virtual microphone on a real-time SimHAL world:
// the real renderer helper, "Parlanto Microphone" recorded by sim-meeting-app
// as a meeting would. For each period P it streams 50 utterances (24 kHz
// mono, 4096-sample chunks at 1.5x real time, silence between) and reports
//   stream_pcm of chunk 0 -> onset in the recording   (p50/p95/p99/max)
// split at the helper's "started" (its first rendered frame), underruns from
// the helper's buffer statistics, and the cold start-up time of each stage.
//
//   virtual_mic_bench PARLANTO_EXE SIM_MEETING_APP [UTTERANCES [PERIOD_FRAMES...]]
//
// A lost SimHAL period (the clock thread woke more than five periods late)
// shifts the recording's timeline by one period for every later utterance;
// the report prints how many were lost.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/playback_manager.h"
#include "audio_platform/macos/virtual_mic.h"
#include "diagnostics/latency.h"
#include "platform/shell/app.h"
#include "platform/simhal/simhal.h"
#include "platform/simhal/wav.h"
#include "support/console.h"

extern char** environ;

namespace fs = std::filesystem;
namespace hal = parlanto::platform::simhal;
using namespace parlanto;
using namespace std::chrono_literals;

namespace {

// Send times taken here are subtracted from the recorder's and the helper's monotonic stamps, so
// all three have to come from the same clock.
std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

// Percentile with linear interpolation between neighbouring ranks. For 50 values and p = 95 the
// rank is 46.55, so the result lies 55% of the way from the 47th to the 48th smallest. The vector
// is taken by value so that sorting leaves the caller's order alone; an empty one gives NaN.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const double rank = p / 100.0 * double(v.size() - 1);
    const auto lo = std::size_t(std::floor(rank)), hi = std::size_t(std::ceil(rank));
    return v[lo] + (v[hi] - v[lo]) * (rank - double(lo));
}

void report(const char* what, const std::vector<double>& ms) {
    std::printf("  %-34s n=%zu p50=%.1f p95=%.1f p99=%.1f max=%.1f ms\n", what, ms.size(), pct(ms, 50), pct(ms, 95),
                pct(ms, 99), ms.empty() ? NAN : *std::max_element(ms.begin(), ms.end()));
}

// The meeting app as a child process, with its standard output sent to a log file. That log is the
// channel back: wait_ready() polls it for the first-frame line and first_frame_ns() reads the
// timestamp from it. There is no destructor, so stop() has to be called to end and reap the child.
struct Recorder {
    pid_t pid = -1;
    fs::path out, log;
    Recorder(const std::string& exe, const fs::path& world, const fs::path& dir)
        : out(dir / "rec.wav"), log(dir / "rec.log") {
        std::vector<std::string> args{exe,          "--world",   world.string(), "--bundle-id",         "us.zoom.xos",
                                      "--name",     "zoom.us",   "--record",     "Parlanto Microphone", "--out",
                                      out.string(), "--seconds", "600"};
        // These pointers refer to the strings in args, which must stay unchanged until posix_spawn
        // returns. The closing null marks the end of the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
    }
    std::string text() const {
        std::ifstream in(log);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool wait_ready() const {
        // Reads the whole log again every 10 ms, for about 5 seconds at most.
        for (int i = 0; i < 500; ++i) {
            if (text().find("first frame monotonic_ns=") != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::uint64_t first_frame_ns() const {
        auto t = text();
        auto at = t.find("first frame monotonic_ns=");
        // 25 is the length of the searched text, so parsing begins at the first digit. Zero stands
        // for "not found", and run_period treats it as a missing recording.
        return at == std::string::npos ? 0 : std::strtoull(t.c_str() + at + 25, nullptr, 10);
    }
    void stop() {
        ::kill(pid, SIGTERM);
        // Waiting for the exit matters: the WAV file is read right after this, when the child can
        // no longer be writing to it.
        int st = 0;
        ::waitpid(pid, &st, 0);
    }
};

// The JSON of every "[latency]" record with this stage.
std::vector<nlohmann::json> latency_records(const console::Capture& cap, const std::string& stage) {
    std::vector<nlohmann::json> out;
    for (const auto& l : cap.with_prefix("[latency] ")) {
        // Skips the 10 characters of the prefix. With exceptions turned off, malformed JSON yields
        // a discarded value, which is_object() then filters out.
        auto j = nlohmann::json::parse(l.substr(10), nullptr, false);
        if (j.is_object() && j.value("stage", "") == stage) out.push_back(j);
    }
    return out;
}

// Runs one period size from start to finish: open a world, time five cold starts, start one more
// microphone and the recorder, stream the utterances, then match send times against the recording.
// Returns 1 on a failure, which makes main skip the remaining periods.
int run_period(std::uint32_t period_frames, const std::string& exe, const std::string& meeting_app, int utterances) {
    // At 48 kHz a millisecond is 48 frames, so 480 frames are 10 ms and 1024 are 21.3 ms.
    const double period_ms = period_frames / 48.0;
    const auto root =
        fs::temp_directory_path() / ("vmic-bench-" + std::to_string(::getpid()) + "-" + std::to_string(period_frames));
    fs::remove_all(root);
    fs::create_directories(root / "world");
    hal::WorldOptions wo;
    wo.dir = root / "world";
    wo.clock = hal::ClockMode::RealTime;
    wo.period_frames = period_frames;
    auto world = hal::World::open(wo);
    if (!world) {
        std::fprintf(stderr, "world: %s\n", world.error().c_str());
        return 1;
    }
    // The variable set below is overwritten for each period, so child processes started from here
    // on inherit this run's world directory. The recorder is also given it as an argument.
    hal::ScopedWorld scoped(*world);
    ::setenv(hal::kWorldEnv, wo.dir->c_str(), 1);

    platform::shell::App app;  // not running: events are dropped
    app.manage(std::make_shared<audio::PlaybackManager>());
    audio_platform::macos::VirtualMicOptions o;
    o.base_dir = root / "run";
    o.executable = exe;
    console::set_echo(false);
    // The captured console lines are the data source for the start-up stages, the helper's start
    // times and the underrun counts; changing the format of those lines breaks the parsing below.
    console::Capture cap;

    std::printf("P = %.1f ms (%u frames at 48 kHz)\n", period_ms, wo.period_frames);
    // Cold start-ups: each stage's own time, over 5 starts.
    std::map<std::string, std::vector<double>> stages;
    std::vector<std::string> order;
    for (int i = 0; i < 5; ++i) {
        // A new manager for each round, destroyed at the end of it, so no round reuses the manager
        // of the one before.
        audio_platform::macos::VirtualMicManager mic(o);
        cap.clear();
        if (auto st = mic.ensure(app, false, std::nullopt); !st) {
            std::fprintf(stderr, "ensure: %s\n", st.error().c_str());
            return 1;
        }
        // elapsed_ms is handled as a running total, so a stage's own time is the difference from
        // the line before: 3, 10, 12 become 3, 7, 2.
        double prev = 0;
        for (const auto& l : cap.with_prefix("[virtual-mic:start] stage=\"")) {
            // 27 is the length of the prefix up to and including the opening quote, so the name
            // runs from there to the next quote.
            auto q = l.find('"', 27);
            auto name = l.substr(27, q - 27);
            double at = std::atof(l.c_str() + l.find("elapsed_ms=") + 11);
            // The map sorts by name, so the first round records the order in which the stages
            // appeared, for printing.
            if (i == 0) order.push_back(name);
            stages[name].push_back(at - prev);
            prev = at;
        }
        auto total = cap.with_prefix("[virtual-mic:start] session ready");
        if (!total.empty())
            stages["(total)"].push_back(std::atof(total[0].c_str() + total[0].find("elapsed_ms=") + 11));
    }
    order.push_back("(total)");
    std::printf(" cold ensure, ms (median of 5; elapsed_ms has whole-ms resolution):\n");
    for (const auto& n : order) std::printf("  %-46s %.0f\n", n.c_str(), pct(stages[n], 50));

    // Start-up is finished before anything is streamed, which keeps it out of the latency figures.
    audio_platform::macos::VirtualMicManager mic(o);
    if (auto st = mic.ensure(app, false, std::nullopt); !st) return 1;
    Recorder rec(meeting_app, *wo.dir, root);
    if (!rec.wait_ready()) {
        std::fprintf(stderr, "recorder did not start\n");
        return 1;
    }
    // Drops the start-up output, so that the records read later come from the streaming phase.
    cap.clear();

    // Each utterance: 0.8 s of a 300 Hz tone at full level from its first
    // sample, then 0.6 s of silence.
    constexpr std::uint32_t kRate = 24000;
    constexpr std::size_t kChunk = 4096;
    // Multiplying before dividing keeps this exact in integers: 19,200 samples.
    std::vector<float> utterance(kRate * 8 / 10);
    // The phase shift of a quarter turn starts the tone at its peak of 0.5 and not at zero, so its
    // very first sample is already above the 0.05 onset threshold.
    for (std::size_t i = 0; i < utterance.size(); ++i)
        utterance[i] = 0.5f * float(std::sin(2 * M_PI * 300 * double(i) / kRate + M_PI / 2));
    // A chunk lasts 170.7 ms, so at 1.5x one is sent about every 113.8 ms.
    const auto chunk_interval = std::chrono::nanoseconds(std::int64_t(1e9 * double(kChunk) / kRate / 1.5));
    std::vector<std::uint64_t> sent_ns, ids;
    for (int u = 0; u < utterances; ++u) {
        const std::uint64_t id = audio::next_playback_id();
        auto trace = diagnostics::latency::LatencyTrace::unanchored("speak");
        std::uint64_t seq = 0;
        auto next = std::chrono::steady_clock::now();
        // 19,200 samples make five chunks: four of 4096 and a last one of 2816, which carries the
        // end flag.
        for (std::size_t at = 0; at < utterance.size(); at += kChunk, ++seq) {
            const auto n = std::min(kChunk, utterance.size() - at);
            // Stamped right before the call, so the time spent inside stream_pcm counts towards
            // the latency. One entry is added per utterance, at the same index as its id in ids.
            if (seq == 0) sent_ns.push_back(now_ns());
            auto st = mic.stream_pcm(app, id, audio::PlaybackOwner::SpeakPipeline, kRate, 1,
                                     std::span<const float>(utterance).subspan(at, n), seq, at + n >= utterance.size(),
                                     false, seq == 0 ? std::optional(trace) : std::nullopt);
            if (!st) {
                std::fprintf(stderr, "stream_pcm: %s\n", st.error().c_str());
                return 1;
            }
            // Advances a fixed schedule instead of sleeping a fixed time after each call, so the
            // time stream_pcm takes does not add up over the chunks.
            next += chunk_interval;
            std::this_thread::sleep_until(next);
        }
        ids.push_back(id);
        // Sending ends about 569 ms after the first chunk, while the tone lasts 800 ms, so some
        // 231 ms are still to be played. Sleeping 866 ms covers that and leaves roughly 635 ms of
        // silence, less the playback latency. The onset search depends on this gap.
        std::this_thread::sleep_for(600ms + std::chrono::milliseconds(std::int64_t(800 / 1.5 / 2)));
    }
    std::this_thread::sleep_for(1s);
    // The recorder has to be stopped before its log and WAV file are read.
    rec.stop();
    const std::uint64_t first = rec.first_frame_ns();
    auto recorded = hal::read_wav(rec.out);
    if (!recorded || first == 0) {
        std::fprintf(stderr, "no recording\n");
        return 1;
    }
    std::vector<float> mono;
    // Keeps the first channel of each interleaved frame, so an index into mono is a frame number.
    for (std::size_t i = 0; i < recorded->samples.size(); i += recorded->channels) mono.push_back(recorded->samples[i]);
    const double rate = recorded->sample_rate;

    // Keyed by playback id, so that a start is matched to its utterance even if a record is
    // missing.
    std::map<std::uint64_t, std::uint64_t> started_ns;
    for (auto& r : latency_records(cap, "playback_first_frame"))
        started_ns[r["playback_id"].get<std::uint64_t>()] = r["native_monotonic_ns"].get<std::uint64_t>();
    std::uint64_t underruns = 0;
    const auto stats = latency_records(cap, "playback_buffer_stats");
    for (auto& r : stats) underruns += r["underrun_episodes"].get<std::uint64_t>();

    std::vector<double> total, to_started, started_to_onset;
    for (std::size_t u = 0; u < ids.size(); ++u) {
        // Turns the send time into a position in the recording: 2 s after the first frame at 48
        // kHz is index 96,000. A send before the first frame is clamped to 0. The scan then stops
        // at the first sample of 0.05 or more, so a previous tone still sounding here would be
        // taken for the onset.
        const double from = (double(sent_ns[u]) - double(first)) / 1e9 * rate;
        std::size_t k = std::size_t(std::max(0.0, from));
        while (k < mono.size() && std::fabs(mono[k]) < 0.05f) ++k;
        // An utterance with no onset up to the end of the recording is left out, which shows as a
        // smaller n in the report.
        if (k >= mono.size()) continue;
        const double onset_ns = double(first) + double(k) / rate * 1e9;
        total.push_back((onset_ns - double(sent_ns[u])) / 1e6);
        // Without a start record the utterance still counts in the total but not in the two
        // partial figures, so their n can be lower.
        if (auto s = started_ns.find(ids[u]); s != started_ns.end()) {
            to_started.push_back((double(s->second) - double(sent_ns[u])) / 1e6);
            started_to_onset.push_back((onset_ns - double(s->second)) / 1e6);
        }
    }
    std::printf(" first audio (%d utterances, 4096-sample chunks at 1.5x real time):\n", utterances);
    report("stream_pcm -> onset in recording", total);
    report("stream_pcm -> helper started", to_started);
    report("helper started -> onset", started_to_onset);
    // The aim is printed for comparison and does not affect the exit code. For P = 10 ms it is 35
    // ms.
    std::printf("  aim p95 <= 3P + 5 ms = %.1f ms (the pipeline's 100 ms pre-buffer comes on top)\n",
                3 * period_ms + 5);
    std::printf("  underrun episodes: %llu over %zu buffer reports; lost SimHAL periods: %llu\n\n",
                static_cast<unsigned long long>(underruns), stats.size(),
                static_cast<unsigned long long>((*world)->lost_periods()));
    // The microphone's working directory lies under root, so it is shut down before the tree is
    // deleted.
    mic.shutdown();
    fs::remove_all(root);
    return 0;
}

}  // namespace

// Exits with 2 on missing arguments, otherwise with the result of the first failing period, or 0.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: virtual_mic_bench PARLANTO_EXE SIM_MEETING_APP [UTTERANCES]\n");
        return 2;
    }
    const int n = argc > 3 ? std::atoi(argv[3]) : 50;
    // P = 5, 10 and 21.3 ms at 48 kHz unless given.
    std::vector<std::uint32_t> periods{240u, 480u, 1024u};
    // Periods are positional after the utterance count, so the count must be given in order to
    // choose them. They replace the defaults instead of adding to them.
    if (argc > 4) {
        periods.clear();
        for (int i = 4; i < argc; ++i) periods.push_back(std::uint32_t(std::atoi(argv[i])));
    }
    for (std::uint32_t p : periods)
        if (int rc = run_period(p, argv[1], argv[2], n); rc != 0) return rc;
    return 0;
}
