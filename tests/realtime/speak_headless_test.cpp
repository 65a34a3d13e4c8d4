// Live speak end to end through the headless socket: the built application,
// the stand-in tool as a child (scripted recognition over WSS, translation
// and streamed NDJSON synthesis over HTTPS, a tone of its own per sentence),
// a real-time SimHAL world whose microphone plays spoken English, the real
// renderer helper, and a sim-meeting-app child recording "Parlanto
// Microphone" as the meeting hears it.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../audio_platform/sim_fixture.h"
#include "headless_app.h"
#include "platform/simhal/simhal.h"
#include "platform/simhal/wav.h"
#include "sim_process.h"

namespace {

namespace fs = std::filesystem;
namespace hal = parlanto::platform::simhal;
namespace at = parlanto::audio_platform::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

const Json kDeployment = {{"schemaVersion", 1},
                          {"revision", 1},
                          {"apiBaseUrl", "{{base_url}}"},
                          {"websiteUrl", "{{base_url}}"},
                          {"identity", {{"issuer", "https://identity.invalid/test-pool"}, {"clientId", "abcdefghijklmnopqrstuvwxyz"}}}};

Json asr_step(std::uint64_t after, std::string_view text, bool final) {
    // The step is tied to an amount of audio, not to a clock: 16000 samples are one second at 16
    // kHz. A final is also a speech final, so its text is released without waiting for a boundary.
    return {{"after_samples", after},
            {"json",
             {{"type", final ? "asr_final" : "asr_interim"}, {"text", text}, {"isFinal", final},
              {"speechFinal", final}, {"confidence", 0.9}, {"wordConfidence", 0.9}}}};
}

// CLOCK_MONOTONIC is shared by all processes of the machine, so these instants can be compared
// with the first-frame time printed by the recording child.
std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

// Spoken English from espeak-ng; a 300 Hz tone when it is not installed.
fs::path speech_wav(const fs::path& dir) {
    // What is said does not matter to the results, since the recognised text comes from the
    // scenario. The file only has to give the microphone something audible.
    const fs::path out = dir / "speech.wav";
    const std::string cmd = "espeak-ng -w '" + out.string() + "' 'Good morning everyone, thanks for joining us.' 2>/dev/null";
    // Both the exit status and the file are checked, so a missing program leads to the tone below
    // instead of an error.
    if (std::system(cmd.c_str()) == 0 && fs::exists(out)) return out;
    // One second of mono at 48 kHz with a peak of 0.2.
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * float(std::sin(2 * M_PI * 300.0 * double(i) / 48000));
    // An EXPECT, because the ASSERT macros return without a value and can't be used in a function
    // that returns a path.
    EXPECT_TRUE(hal::write_wav(out, hal::WavData{48000, 1, tone}));
    return out;
}

struct Sentence {
    std::string original, translated;
    double hz;
};

class SpeakHeadless : public ::testing::Test {
protected:
    // The children's output is lost with the fixture, so a failed test prints it here, while app_
    // still exists.
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "--- application output ---\n%s\n%s\n", app_.out_buf.c_str(), app_.err_buf.c_str());
    }

    // The stand-in tool with `scenario`, a world whose default microphone
    // speaks, the application on its headless socket with the meeting
    // microphone ready, and the meeting recording it.
    void launch(Json scenario) {
        // The scenario is taken by value, so adding the deployment document does not touch the
        // caller's object.
        scenario["deployment_document"] = kDeployment;
        const fs::path file = home_.root() / "scenario.json";
        // The stream is a temporary and is closed at the end of this statement, so the file is
        // complete before the child is started with it.
        std::ofstream(file) << scenario.dump();
        standin_.emplace(parlanto::test::spawn_child({PARLANTO_STANDIN_EXE, "--tls", "--scenario", file.string()}));
        std::string base, ca;
        // Reads up to the ready line, or to the end of the output if the tool exits early. The
        // offsets 19 and 18 are the lengths of the two prefixes.
        for (std::string line; read_line(standin_->out_fd, line) && line != "[standin] ready";) {
            if (line.starts_with("[standin] base_url=")) base = line.substr(19);
            if (line.starts_with("[standin] ca_file=")) ca = line.substr(18);
        }
        // A fatal assertion leaves only launch(), not the test that called it. Callers must check
        // HasFatalFailure() before going on.
        ASSERT_FALSE(base.empty()) << "the stand-in tool did not start";

        const fs::path world = home_.root() / "world";
        fs::create_directories(world);
        {
            // The world handle lives only in this block. It is released before the application and
            // the meeting open the same world through its directory.
            hal::WorldOptions o;
            o.dir = world;
            o.clock = hal::ClockMode::Passive;
            auto w = hal::World::open(o);
            ASSERT_TRUE(w) << w.error();
            // "SpeechMic" is the id used to make it the default; "Speech Microphone" is the name
            // the test passes as capture_device.
            hal::DeviceDesc mic{"SpeechMic", "Speech Microphone", hal::kTransportBuiltIn, 48000, 0, hal::InputDesc{}};
            mic.input->configs = {{1, 16000, 96000, hal::SampleFormat::F32}};
            // 48000 lies inside the 16000 to 96000 range declared above, so the default is one of
            // the supported configurations.
            mic.input->default_config = hal::InputStreamConfig{1, 48000, hal::SampleFormat::F32};
            mic.input->source.kind = hal::InputSource::Kind::Wav;
            mic.input->source.path = speech_wav(home_.root()).string();
            ASSERT_TRUE((*w)->add_device(mic));
            ASSERT_TRUE((*w)->set_default_input("SpeechMic"));
        }

        auto env = home_.env();
        Json doc = kDeployment;
        // The application gets the real address, where the scenario kept the placeholders.
        doc["apiBaseUrl"] = doc["websiteUrl"] = base;
        env["PARLANTO_HEADLESS_SOCKET"] = (home_.root() / "headless.sock").string();
        env["PARLANTO_DEV_DEPLOYMENT_BASELINE"] = doc.dump();
        env["PARLANTO_SIMHAL_WORLD"] = world.string();
        env["SSL_CERT_FILE"] = ca;
        app_ = parlanto::testing::HeadlessProcess::spawn(PARLANTO_EXE, env);
        // app_ is passed along, and its error output is added to the message, since a start-up
        // failure would otherwise show only as a missing socket.
        ASSERT_TRUE(client_.connect(home_.root() / "headless.sock", app_)) << "no headless socket:\n" << app_.err_buf;
        EXPECT_EQ(call("set_server_auth_token", {{"token", "tok-speak"}}).dump(), R"({"ok":null})");
        // Has to succeed before the meeting starts, because the meeting opens "Parlanto
        // Microphone" by name.
        auto ready = call("ensure_process_virtual_mic", {{"monitorEnabled", false}});
        ASSERT_TRUE(ready.contains("ok")) << ready.dump();

        // The 120 seconds are only an upper limit; recording() ends the child earlier with
        // SIGTERM.
        meeting_.emplace(parlanto::test::spawn_child({PARLANTO_SIM_MEETING_APP, "--world", world.string(), "--bundle-id",
                                                      "us.zoom.xos", "--name", "Zoom", "--record", "Parlanto Microphone",
                                                      "--out", (home_.root() / "meeting.wav").string(), "--seconds", "120"}));
        std::string line;
        // Blocks until the child reports ready, so the pipeline is not started while the meeting
        // is still coming up.
        ASSERT_TRUE(read_line(meeting_->out_fd, line) && line.starts_with("[sim-meeting-app] ready pid=")) << line;
    }

    // Ends the recording: the meeting's audio and the monotonic time of its
    // first frame.
    std::optional<hal::WavData> recording(std::uint64_t& first_frame_ns) {
        ::kill(meeting_->pid, SIGTERM);
        // Output is read to its end before the child is reaped: a child blocked on a full pipe
        // would never exit. The WAV file is opened only after wait(), when the child can no longer
        // be writing it.
        const std::string rest = meeting_->read_all();
        meeting_->wait();
        const auto at = rest.find("first frame monotonic_ns=");
        EXPECT_NE(at, std::string::npos) << rest;
        if (at == std::string::npos) return std::nullopt;
        // 25 is the length of the searched text. stoull stops at the first character that is no
        // digit, so more output may follow the number.
        first_frame_ns = std::stoull(rest.substr(at + 25));
        auto wav = hal::read_wav(home_.root() / "meeting.wav");
        EXPECT_TRUE(wav) << (wav ? "" : wav.error());
        if (!wav) return std::nullopt;
        return std::move(*wav);
    }

    // Reads byte by byte so that nothing beyond the newline is consumed; recording() later reads
    // the rest from the same descriptor. End of output and a read error both return false, with a
    // partial line left in `line`.
    static bool read_line(int fd, std::string& line) {
        line.clear();
        for (char c; ::read(fd, &c, 1) == 1;) {
            if (c == '\n') return true;
            line += c;
        }
        return false;
    }

    OJson call(const char* cmd, const OJson& args = OJson::object()) {
        auto r = client_.call("main", cmd, args, &app_, 60s);
        if (!r.is_object()) {
            // Records the failure and returns an empty object, so callers that compare the dump
            // fail cleanly instead of reading from a null answer.
            ADD_FAILURE() << cmd << ": no answer";
            return OJson::object();
        }
        // The id differs from call to call; without it the answer can be compared as fixed text.
        r.erase("id");
        return r;
    }

    std::vector<OJson> events(std::string_view name) const {
        // Walks through all lines received since the start, so the result is cumulative and in
        // order of arrival.
        std::vector<OJson> out;
        for (const auto& m : client_.other_lines)
            if (m.value("event", "") == name && m.value("window", "") == "main") out.push_back(m["payload"]);
        return out;
    }
    bool wait_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
        // `count` is a total since launch, not a number of new events: waiting for 4 segments
        // succeeds at once if 4 have already come.
        const auto deadline = Clock::now() + timeout;
        while (events(name).size() < count && Clock::now() < deadline) client_.collect(50ms, &app_);
        return events(name).size() >= count;
    }
    // Position of the first main-window event `name` whose payload `match`
    // admits, among every line received; the count of lines when none.
    template <class Match>
    std::size_t position(std::string_view name, Match match) const {
        // Indexes refer to the one list of all lines, so events of different names can be ordered
        // against each other. A missing event yields the list's size and so compares as later than
        // any event found.
        const auto& lines = client_.other_lines;
        for (std::size_t n = 0; n < lines.size(); ++n)
            if (lines[n].value("event", "") == name && lines[n].value("window", "") == "main" && match(lines[n]["payload"]))
                return n;
        return lines.size();
    }
    // The "[latency]" stages the application printed.
    std::vector<std::string> latency_stages() const {
        std::vector<std::string> out;
        for (const auto& l : parlanto::testing::HeadlessProcess::lines_of(app_.out_buf + app_.err_buf, "[latency]")) {
            // Parsing with exceptions off gives a discarded value for malformed text, which fails
            // is_object() and is skipped. Standard output and error are joined one after the
            // other, so the stages are fit for counting, not for ordering.
            auto j = Json::parse(l.substr(l.find('{')), nullptr, false);
            if (j.is_object() && j.contains("stage") && j["stage"].is_string()) out.push_back(j["stage"]);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the home directory, declared first, outlives the
    // process objects whose files lie in it.
    parlanto::testing::HeadlessHome home_;
    std::optional<parlanto::test::ChildProcess> standin_;
    std::optional<parlanto::test::ChildProcess> meeting_;
    parlanto::testing::HeadlessProcess app_;
    parlanto::testing::HeadlessClient client_;
};

TEST_F(SpeakHeadless, SentencesAreSpokenIntoTheMeetingInOrderAndStopSilencesIt) {
    // Listed in the order they are to be spoken; the loops below rely on the index for the script,
    // the events and the onsets in the recording.
    const std::vector<Sentence> sentences = {{"Good morning everyone.", "大家早上好。", 500},
                                             {"Thanks for joining us.", "感谢大家的参与。", 800},
                                             {"Let's begin now.", "我们现在开始吧。", 1250},
                                             // Long enough to be cut short by the stop.
                                             {"Here is the agenda.", "这是今天的议程。", 330}};
    Json steps = Json::array(), answers = Json::object(), tones = Json::object();
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const auto& s = sentences[i];
        // Sentence i starts at second 3i + 1: interims at 16000, 64000, 112000 and 160000 samples,
        // each final 16000 later.
        const std::uint64_t at = (i * 3 + 1) * 16000;
        // The interim is just the first word, "Good" for the first sentence.
        steps.push_back(asr_step(at, s.original.substr(0, s.original.find(' ')), false));
        steps.push_back(asr_step(at + 16000, s.original, true));
        answers[s.original] = s.translated;
        // The first three give only a frequency and take the common length of 1.0 second set
        // below. The last asks for 20 seconds, so it can't finish before the stop.
        tones[s.translated] = i + 1 < sentences.size() ? Json(s.hz) : Json{{"hz", s.hz}, {"seconds", 20}};
    }
    launch({{"asr", {{"delay_ms", 20u}, {"steps", steps}}},
            {"translate", {{"answers", answers}}},
            {"tts_stream", {{"tones", tones}, {"seconds", 1.0}, {"speed", 1.5}, {"chunk_ms", 100}}}});
    // Needed because an assertion that failed inside launch() returned only from there.
    if (HasFatalFailure()) return;

    const OJson config = {{"source_lang", "en"},        {"target_lang", "zh"},       {"capture_device", "Speech Microphone"},
                          {"voice_gender", "female"},   {"voice_speed", "normal"},   {"monitor_speaker", false},
                          {"asr_keyterms", Json::array()}};
    ASSERT_EQ(call("start_speak_pipeline", {{"config", config}}).dump(), R"({"ok":null})");
    EXPECT_EQ(call("get_pipeline_status").dump(), R"({"ok":{"listen_active":false,"speak_active":true}})");

    // Three sentences played to the end; the fourth starts playing.
    ASSERT_TRUE(wait_events("playback-done", 3, 60s));
    // Also guarantees the four entries that the loop over `segments` reads by index.
    ASSERT_TRUE(wait_events("speak-transcript-segment", 4, 20s));
    // Taken when the fourth segment has arrived, then followed by 1.5 s of collecting, so that its
    // tone reaches the meeting before the stop.
    const auto fourth_at = monotonic_ns();
    client_.collect(1500ms, &app_);

    EXPECT_FALSE(events("speak-voice-level").empty());
    EXPECT_FALSE(events("speak-transcript-interim").empty());
    // Levels come from captured frames alone, while an interim first needs recognition to answer,
    // so the first level has to come earlier.
    EXPECT_LT(position("speak-voice-level", [](const OJson&) { return true; }),
              position("speak-transcript-interim", [](const OJson&) { return true; }));
    const auto segments = events("speak-transcript-segment");
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        // OJson keeps the order written here, so the dump also checks the order of the payload's
        // keys.
        EXPECT_EQ(segments[i].dump(), (OJson{{"mode", "live"},
                                             {"original", sentences[i].original},
                                             {"sourceLang", "en"},
                                             {"targetLang", "zh"},
                                             {"translated", sentences[i].translated}})
                                          .dump());
    }
    // Each segment comes before its sentence's playback ends, and the
    // playbacks end in order, completed, owned by the pipeline.
    const auto done = events("playback-done");
    ASSERT_EQ(done.size(), 3u) << "the fourth sentence is still playing";
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(done[i]["owner"], "speakPipeline");
        EXPECT_EQ(done[i]["reason"], "completed");
        // Found by its text, while the playback is found by its id; comparing the two positions
        // puts events of different kinds in order.
        const auto segment = position("speak-transcript-segment",
                                      [&](const OJson& p) { return p["original"] == sentences[i].original; });
        const auto ended = position("playback-done", [&](const OJson& p) { return p["playbackId"] == done[i]["playbackId"]; });
        EXPECT_LT(segment, ended) << i;
        if (i > 0) EXPECT_LT(done[i - 1]["playbackId"].get<std::uint64_t>(), done[i]["playbackId"].get<std::uint64_t>());
    }
    const auto stages = latency_stages();
    // At least three, not exactly: the fourth sentence has begun and may have added its own buffer
    // and first-frame stages.
    for (const char* stage : {"playback_buffer_ready", "playback_first_frame", "playback_finished"})
        EXPECT_GE(std::count(stages.begin(), stages.end(), stage), 3) << stage;

    // Stop while the fourth sentence plays: the pipeline says so and the
    // meeting hears nothing more.
    EXPECT_EQ(call("stop_speak_pipeline").dump(), R"({"ok":null})");
    // Taken after the answer, so from this instant on the stop has been acknowledged.
    const auto stopped_at = monotonic_ns();
    ASSERT_TRUE(wait_events("realtime-stopped", 1, 5s));
    EXPECT_EQ(events("realtime-stopped")[0].dump(), R"({"direction":"speak"})");
    EXPECT_EQ(call("get_pipeline_status").dump(), R"({"ok":{"listen_active":false,"speak_active":false}})");
    // Gives late events time to arrive and lets the recording run on, so there is a stretch after
    // the stop to measure.
    client_.collect(1500ms, &app_);
    const auto after = events("playback-done");
    // The interrupted playback may still report its end, but not as completed.
    for (std::size_t i = 3; i < after.size(); ++i) EXPECT_NE(after[i]["reason"], "completed") << after[i].dump();

    std::uint64_t first_ns = 0;
    auto heard = recording(first_ns);
    ASSERT_TRUE(heard);
    // The first channel of what the meeting recorded.
    std::vector<float> mono;
    for (std::size_t i = 0; i < heard->samples.size(); i += heard->channels) mono.push_back(heard->samples[i]);
    const double rate = heard->sample_rate;
    // At 48 kHz this is 2400 samples.
    const std::size_t window = heard->sample_rate / 20;  // 50 ms
    auto level = [&](std::size_t from, double hz) {
        // `from + window` must not exceed the size of `mono`; the loop below keeps to that.
        std::vector<float> part(mono.begin() + std::ptrdiff_t(from), mono.begin() + std::ptrdiff_t(from + window));
        return at::tone_level(part, 1, 0, hz, rate);
    };
    auto index_at = [&](std::uint64_t ns) {
        // Half a second after the first frame is index 24000 at 48 kHz. Earlier instants give 0,
        // since the unsigned subtraction would wrap, and later ones are held to the recording's
        // length.
        return ns <= first_ns ? 0 : std::min(mono.size(), std::size_t(double(ns - first_ns) / 1e9 * rate));
    };
    // Each sentence's tone first sounds after the previous one's.
    std::vector<std::size_t> onsets;
    for (const auto& s : sentences) {
        // The size stands for "not heard", which the expectation after the search tests for.
        std::size_t onset = mono.size();
        // Windows overlap by half, moving 25 ms at a time, so an onset late in one window is
        // caught by the next.
        for (std::size_t from = 0; from + window <= mono.size(); from += window / 2)
            if (level(from, s.hz) > 0.1) {
                onset = from;
                break;
            }
        EXPECT_LT(onset, mono.size()) << "the meeting never heard " << s.hz << " Hz";
        if (!onsets.empty()) EXPECT_GT(onset, onsets.back()) << s.hz << " Hz";
        onsets.push_back(onset);
    }
    EXPECT_LT(onsets.back(), index_at(stopped_at)) << "the fourth sentence did not sound before the stop";
    // Would fail if the recording had ended before the fourth segment, since both instants would
    // then be clamped to the same index.
    EXPECT_GT(index_at(stopped_at), index_at(fourth_at));
    // From shortly after the stop: silence.
    const std::size_t quiet_from = index_at(stopped_at + 300'000'000);
    // Makes sure more than one window remains; over an empty stretch the peak would stay 0 and
    // prove nothing.
    ASSERT_LT(quiet_from + window, mono.size()) << "the recording ended before the stop";
    float peak = 0;
    for (std::size_t i = quiet_from; i < mono.size(); ++i) peak = std::max(peak, std::abs(mono[i]));
    // 0.01 of full scale is -40 dB, a tenth of the level that counts as an onset above.
    EXPECT_LT(peak, 0.01f) << "the meeting still hears the pipeline after the stop";
}

}  // namespace
