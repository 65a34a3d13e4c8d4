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
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../audio_platform/sim_fixture.h"
#include "headless_realtime.h"
#include "platform/simhal/wav.h"
#include "sim_devices.h"
#include "sim_process.h"
#include "sound_match.h"

namespace {

namespace fs = std::filesystem;
namespace hal = parlanto::platform::simhal;
namespace at = parlanto::audio_platform::test;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using parlanto::testing::asr_step;
using Json = nlohmann::json;

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

struct Sentence {
    std::string original, translated;
    double hz;
};

class SpeakHeadless : public parlanto::testing::HeadlessRealtimeTest {
protected:
    // The stand-in tool with `scenario`, a world whose default microphone
    // speaks, and the application on its headless socket with the meeting
    // microphone ready.
    void start_speaking(Json scenario) {
        ASSERT_TRUE(start_standin_tool(std::move(scenario)));
        ASSERT_TRUE(parlanto::test::speaking_world(
            world(), parlanto::test::speech_wav(home_.root(), "Good morning everyone, thanks for joining us.")));
        ASSERT_TRUE(start_app(world(), standin_base_, standin_ca_, "tok-speak"));
        auto ready = call("ensure_process_virtual_mic", {{"monitorEnabled", false}});
        ASSERT_TRUE(ready.contains("ok")) << ready.dump();
    }
    fs::path world() const { return home_.root() / "world"; }

    // start_speaking, and the meeting recording the meeting microphone.
    void launch(Json scenario) {
        start_speaking(std::move(scenario));
        if (HasFatalFailure()) return;
        meeting_.emplace(parlanto::test::spawn_child(
            {PARLANTO_SIM_MEETING_APP, "--world", world().string(), "--bundle-id", "us.zoom.xos", "--name", "Zoom",
             "--record", "Parlanto Microphone", "--out", (home_.root() / "meeting.wav").string(), "--seconds", "120"}));
        std::string line;
        ASSERT_TRUE(meeting_->read_line(line) && line.starts_with("[sim-meeting-app] ready pid=")) << line;
        // Recording from its first frame on, whose time places the moments
        // below in the recording.
        const std::string first = "[sim-meeting-app] first frame monotonic_ns=";
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (first_frame_ns_ == 0 && meeting_->read_line(line, until))
            if (line.starts_with(first)) first_frame_ns_ = std::stoull(line.substr(first.size()));
        ASSERT_NE(first_frame_ns_, 0u) << "the meeting recorded nothing";
    }

    // Ends the recording: the meeting's audio.
    std::optional<hal::WavData> recording() {
        ::kill(meeting_->pid, SIGTERM);
        (void)meeting_->read_all();
        meeting_->wait();
        auto wav = hal::read_wav(home_.root() / "meeting.wav");
        EXPECT_TRUE(wav) << (wav ? "" : wav.error());
        if (!wav) return std::nullopt;
        return std::move(*wav);
    }

    // Position of the first main-window event `name` whose payload `match`
    // admits, among every line received; the count of lines when none.
    template <class Match>
    std::size_t position(std::string_view name, Match match) const {
        const auto& lines = client_.other_lines;
        for (std::size_t n = 0; n < lines.size(); ++n)
            if (lines[n].value("event", "") == name && lines[n].value("window", "") == "main" &&
                match(lines[n]["payload"]))
                return n;
        return lines.size();
    }
    // The "[latency]" stages the application printed.
    std::vector<std::string> latency_stages() const {
        std::vector<std::string> out;
        for (const auto& l : parlanto::testing::HeadlessProcess::lines_of(app_.out_buf + app_.err_buf, "[latency]")) {
            auto j = Json::parse(l.substr(l.find('{')), nullptr, false);
            if (j.is_object() && j.contains("stage") && j["stage"].is_string()) out.push_back(j["stage"]);
        }
        return out;
    }

    // Waits until the main window has had `count` "realtime-error" events,
    // answering each request for a fresh sign-in token on the way as the
    // page does (the service refuses the fresh one too).
    bool wait_errors_answering_refresh(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (events("realtime-error").size() < count && std::chrono::steady_clock::now() < deadline) {
            client_.collect(50ms, &app_);
            while (events("server-auth-refresh-required").size() > refreshes_answered_) {
                const std::string fresh = "tok-fresh-" + std::to_string(++refreshes_answered_);
                EXPECT_EQ(call("set_server_auth_token", {{"token", fresh}}).dump(), R"({"ok":null})");
            }
        }
        return events("realtime-error").size() >= count;
    }

    std::optional<parlanto::test::ChildProcess> meeting_;
    std::size_t refreshes_answered_ = 0;
    std::uint64_t first_frame_ns_ = 0;
};

TEST_F(SpeakHeadless, SentencesAreSpokenIntoTheMeetingInOrderAndStopSilencesIt) {
    const std::vector<Sentence> sentences = {{"Good morning everyone.", "大家早上好。", 500},
                                             {"Thanks for joining us.", "感谢大家的参与。", 800},
                                             {"Let's begin now.", "我们现在开始吧。", 1250},
                                             // Long enough to be cut short by the stop.
                                             {"Here is the agenda.", "这是今天的议程。", 330}};
    Json steps = Json::array(), answers = Json::object(), tones = Json::object();
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const auto& s = sentences[i];
        const std::uint64_t at = (i * 3 + 1) * 16000;
        steps.push_back(asr_step(at, s.original.substr(0, s.original.find(' ')), false));
        steps.push_back(asr_step(at + 16000, s.original, true));
        answers[s.original] = s.translated;
        tones[s.translated] = i + 1 < sentences.size() ? Json(s.hz) : Json{{"hz", s.hz}, {"seconds", 20}};
    }
    launch({{"asr", {{"delay_ms", 20u}, {"steps", steps}}},
            {"translate", {{"answers", answers}}},
            {"tts_stream", {{"tones", tones}, {"seconds", 1.0}, {"speed", 1.5}, {"chunk_ms", 100}}}});
    if (HasFatalFailure()) return;

    const OJson config = {
        {"source_lang", "en"},          {"target_lang", "zh"},     {"capture_device", "Speech Microphone"},
        {"voice_gender", "female"},     {"voice_speed", "normal"}, {"monitor_speaker", false},
        {"asr_keyterms", Json::array()}};
    ASSERT_EQ(call("start_speak_pipeline", {{"config", config}}).dump(), R"({"ok":null})");
    EXPECT_EQ(call("get_pipeline_status").dump(), R"({"ok":{"listen_active":false,"speak_active":true}})");

    // Three sentences played to the end; the fourth starts playing. The
    // meeting has heard it once it has heard more than the first three
    // tones' 3 s of sound, however late its device clock delivers it.
    ASSERT_TRUE(wait_events("playback-done", 3, 60s));
    ASSERT_TRUE(wait_events("speak-transcript-segment", 4, 20s));
    const auto fourth_at = monotonic_ns();
    ASSERT_TRUE(at::wait_heard(*meeting_, 3.5, 0.0, 60s));
    client_.collect(200ms, &app_);

    EXPECT_FALSE(events("speak-voice-level").empty());
    EXPECT_FALSE(events("speak-transcript-interim").empty());
    EXPECT_LT(position("speak-voice-level", [](const OJson&) { return true; }),
              position("speak-transcript-interim", [](const OJson&) { return true; }));
    const auto segments = events("speak-transcript-segment");
    for (std::size_t i = 0; i < sentences.size(); ++i) {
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
        const auto segment = position("speak-transcript-segment",
                                      [&](const OJson& p) { return p["original"] == sentences[i].original; });
        const auto ended =
            position("playback-done", [&](const OJson& p) { return p["playbackId"] == done[i]["playbackId"]; });
        EXPECT_LT(segment, ended) << i;
        if (i > 0) {
            EXPECT_LT(done[i - 1]["playbackId"].get<std::uint64_t>(), done[i]["playbackId"].get<std::uint64_t>());
        }
    }
    const auto stages = latency_stages();
    for (const char* stage : {"playback_buffer_ready", "playback_first_frame", "playback_finished"})
        EXPECT_GE(std::count(stages.begin(), stages.end(), stage), 3) << stage;

    // Stop while the fourth sentence plays: the pipeline says so and the
    // meeting hears nothing more.
    EXPECT_EQ(call("stop_speak_pipeline").dump(), R"({"ok":null})");
    const auto stopped_at = monotonic_ns();
    ASSERT_TRUE(wait_events("realtime-stopped", 1, 5s));
    EXPECT_EQ(events("realtime-stopped")[0].dump(), R"({"direction":"speak"})");
    EXPECT_EQ(call("get_pipeline_status").dump(), R"({"ok":{"listen_active":false,"speak_active":false}})");
    client_.collect(1500ms, &app_);
    const auto after = events("playback-done");
    for (std::size_t i = 3; i < after.size(); ++i) EXPECT_NE(after[i]["reason"], "completed") << after[i].dump();

    const std::uint64_t first_ns = first_frame_ns_;
    auto heard = recording();
    ASSERT_TRUE(heard);
    // The first channel of what the meeting recorded.
    const std::vector<float> mono = parlanto::test::channel0(*heard);
    const double rate = heard->sample_rate;
    const std::size_t window = heard->sample_rate / 20;  // 50 ms
    auto level = [&](std::size_t from, double hz) {
        std::vector<float> part(mono.begin() + std::ptrdiff_t(from), mono.begin() + std::ptrdiff_t(from + window));
        return at::tone_level(part, 1, 0, hz, rate);
    };
    auto index_at = [&](std::uint64_t ns) {
        return ns <= first_ns ? 0 : std::min(mono.size(), std::size_t(double(ns - first_ns) / 1e9 * rate));
    };
    // Each sentence's tone first sounds after the previous one's.
    std::vector<std::size_t> onsets;
    for (const auto& s : sentences) {
        std::size_t onset = mono.size();
        for (std::size_t from = 0; from + window <= mono.size(); from += window / 2)
            if (level(from, s.hz) > 0.1) {
                onset = from;
                break;
            }
        EXPECT_LT(onset, mono.size()) << "the meeting never heard " << s.hz << " Hz";
        if (!onsets.empty()) {
            EXPECT_GT(onset, onsets.back()) << s.hz << " Hz";
        }
        onsets.push_back(onset);
    }
    EXPECT_LT(onsets.back(), index_at(stopped_at)) << "the fourth sentence did not sound before the stop";
    EXPECT_GT(index_at(stopped_at), index_at(fourth_at));
    // From shortly after the stop: silence.
    const std::size_t quiet_from = index_at(stopped_at + 300'000'000);
    ASSERT_LT(quiet_from + window, mono.size()) << "the recording ended before the stop";
    float peak = 0;
    for (std::size_t i = quiet_from; i < mono.size(); ++i) peak = std::max(peak, std::abs(mono[i]));
    EXPECT_LT(peak, 0.01f) << "the meeting still hears the pipeline after the stop";
}

// A refusal of the translation or the synthesis service while speaking
// reaches the windows whole: the speak road's "realtime-error" carries the
// reply's HTTP status and the service's own code as the error's record
// ("personText"), from which the page tells a rate limit from a sign-in
// problem. The codes are none the page knows: the status alone tells them.
TEST_F(SpeakHeadless, EachServicesRefusalCarriesItsStatusAndCode) {
    struct Case {
        std::string said;
        bool synthesis;  // else the translation refuses
        unsigned status;
        std::string code, message;
    };
    const std::vector<Case> cases = {
        {"Please send the report today.", false, 429, "rate_limited", "Too many requests"},
        {"The meeting starts at noon.", false, 401, "unauthorized", "missing or unknown token"},
        {"We agreed on the budget.", true, 429, "rate_limited", "Too many requests"},
        {"Thanks for your time today.", true, 401, "unauthorized", "missing or unknown token"},
    };
    // One recognition session per start, each saying its sentence.
    Json sessions = Json::array(), answers = Json::object(), refused = Json::object(), unsaid = Json::object();
    for (const auto& c : cases) {
        sessions.push_back(Json::array({asr_step(16000, c.said, true)}));
        const Json reply = {{"status", c.status}, {"json", {{"error", {{"code", c.code}, {"message", c.message}}}}}};
        if (c.synthesis) {
            answers[c.said] = "译：" + c.said;
            unsaid["译：" + c.said] = reply;
        } else {
            refused[c.said] = reply;
        }
    }
    start_speaking({{"asr", {{"delay_ms", 20u}, {"sessions", sessions}}},
                    {"translate", {{"answers", answers}, {"replies", refused}}},
                    {"tts_stream", {{"seconds", 1.0}, {"replies", unsaid}}}});
    if (HasFatalFailure()) return;

    const OJson config = {
        {"source_lang", "en"},          {"target_lang", "zh"},     {"capture_device", "Speech Microphone"},
        {"voice_gender", "female"},     {"voice_speed", "normal"}, {"monitor_speaker", false},
        {"asr_keyterms", Json::array()}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.said);
        ASSERT_EQ(call("start_speak_pipeline", {{"config", config}}).dump(), R"({"ok":null})");
        ASSERT_TRUE(wait_errors_answering_refresh(i + 1));
        const OJson error = events("realtime-error")[i];
        EXPECT_EQ(error["direction"], "speak");
        EXPECT_EQ(error["stage"], c.synthesis ? "tts" : "llm");
        EXPECT_EQ(error["message"], c.code + ": " + c.message);
        EXPECT_EQ(error.value("personText", OJson()).dump(),
                  (OJson{{"httpStatus", c.status}, {"serverCode", c.code}}).dump())
            << error.dump();
        EXPECT_EQ(call("stop_speak_pipeline").dump(), R"({"ok":null})");
        ASSERT_TRUE(wait_events("realtime-stopped", i + 1, 10s));
    }
    // Each 401 asked the page for a fresh token once before it was told.
    EXPECT_EQ(refreshes_answered_, 2u);
}

}  // namespace
