// The listen road end to end through the headless socket: the built
// application, the stand-in tool as a child (scripted recognition over WSS and
// translation over HTTPS) and a sim-meeting-app child playing into a shared
// real-time SimHAL world.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_realtime.h"
#include "sim_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;
using parlanto::testing::asr_step;

const Json kListenConfig = {{"source_lang", "en"}, {"target_lang", "ja"}, {"capture_device", "us.zoom.xos"}};

class ListenHeadless : public parlanto::testing::HeadlessRealtimeTest {
protected:
    // Starts the stand-in tool with `scenario`, Zoom playing a tone, and the
    // application on its headless socket.
    void launch(Json scenario) {
        ASSERT_TRUE(start_standin_tool(std::move(scenario)));
        const fs::path world = home_.root() / "world";
        fs::create_directories(world);
        zoom_.emplace(parlanto::test::spawn_child({PARLANTO_SIM_MEETING_APP, "--world", world.string(), "--bundle-id",
                                                   "us.zoom.xos", "--name", "Zoom", "--tone", "440"}));
        ASSERT_TRUE(zoom_->wait_for_line("[sim-meeting-app] ready pid="));
        ASSERT_TRUE(start_app(world, standin_base_, standin_ca_, "tok-listen"));
    }

    std::size_t output_lines_with(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& l : parlanto::testing::HeadlessProcess::lines_of(app_.out_buf + app_.err_buf, ""))
            n += l.find(text) != std::string::npos;
        return n;
    }

    // Collects events until `done` holds (at most `timeout`).
    template <class Pred>
    bool collect_until(Pred done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done() && Clock::now() < deadline) client_.collect(20ms, &app_);
        return done();
    }

    void fail_with_captions_pending(const Json& ending, std::string_view error);

    // How long a recognition stream may take to end as a failure after the
    // last thing the service sent: the client's watch fails it after 10 s,
    // and a loaded machine gets 5 s more.
    static constexpr auto kFailureBound = 15s;

    std::optional<parlanto::test::ChildProcess> zoom_;
};

TEST_F(ListenHeadless, ThreeSentencesBecomeTranslatedSegmentsAndPauseStopsCapture) {
    const std::vector<std::pair<std::string, std::string>> sentences = {
        {"Good morning everyone.", "皆さん、おはようございます。"},
        {"Thanks for joining us.", "ご参加ありがとうございます。"},
        {"Let's begin now.", "では始めましょう。"}};
    Json steps = Json::array();
    Json answers = Json::object();
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        steps.push_back(asr_step(4000 + 16000 * i, sentences[i].first, false));
        steps.push_back(asr_step(12000 + 16000 * i, sentences[i].first, true));
        answers[sentences[i].first] = sentences[i].second;
    }
    launch({{"asr", {{"delay_ms", 20u}, {"steps", steps}}}, {"translate", {{"delay_ms", 100u}, {"answers", answers}}}});

    EXPECT_EQ(call("start_listen_pipeline", {{"config", kListenConfig}}).dump(), R"({"ok":null})");
    ASSERT_TRUE(wait_events("realtime-segment", 3, 30s));

    // Per sentence: a draft holding it, then its pending id, then its
    // translated segment under the same id.
    const auto& lines = client_.other_lines;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const std::string id = "listen-1-" + std::to_string(i + 1);
        auto position = [&](const char* event, auto&& match) {
            for (std::size_t n = 0; n < lines.size(); ++n)
                if (lines[n].value("event", "") == event && lines[n].value("window", "") == "main" &&
                    match(lines[n]["payload"]))
                    return n;
            return lines.size();
        };
        const auto draft = position("realtime-caption-drafts", [&](const OJson& p) {
            for (const auto& seg : p["segments"])
                if (seg["original"] == sentences[i].first) return true;
            return false;
        });
        const auto pending = position("realtime-segment-pending", [&](const OJson& p) { return p["id"] == id; });
        const auto segment = position("realtime-segment", [&](const OJson& p) { return p["id"] == id; });
        ASSERT_LT(segment, lines.size()) << id;
        EXPECT_LT(draft, pending) << id;
        EXPECT_LT(pending, segment) << id;
        EXPECT_EQ(lines[pending]["payload"]["original"], sentences[i].first);
        EXPECT_EQ(lines[segment]["payload"]["original"], sentences[i].first);
        EXPECT_EQ(lines[segment]["payload"]["translated"], sentences[i].second);
    }

    EXPECT_EQ(call("pause_listen_processing").dump(), R"({"ok":null})");
    const auto answered = Clock::now();
    auto stopped_capture = [&] {
        return output_lines_with("[realtime:Listen] capture thread stopping") == 1 &&
               output_lines_with(R"("stage":"source")") == 1;
    };
    // The pause stops the capture. How soon is not timed here: a loaded
    // machine delays the application's output lines by half a second.
    while (!stopped_capture() && Clock::now() < answered + 10s) app_.pump(5ms);
    ASSERT_TRUE(stopped_capture());
    for (const auto& l : parlanto::testing::HeadlessProcess::lines_of(app_.out_buf, "[capture-timing]"))
        if (l.find(R"("stage":"source")") != std::string::npos) {
            auto record = Json::parse(l.substr(l.find('{')));
            EXPECT_EQ(record["dropped_full"], 0);
            EXPECT_GT(record["sent_samples"].get<std::uint64_t>(), 44000u);
        }
    ASSERT_TRUE(wait_events("realtime-stopped", 1, 2s));
    EXPECT_EQ(events("realtime-stopped")[0].dump(), R"({"direction":"listen","unfinished":[]})");
}

TEST_F(ListenHeadless, ProviderErrorStopsOnceAndRefusesResume) {
    const Json failure = {{"after_samples", 16000u},
                          {"json", {{"type", "provider_error"}, {"message", "down"}, {"retryable", false}}}};
    launch({{"asr", {{"steps", Json::array({failure})}}}});
    EXPECT_EQ(call("start_listen_pipeline", {{"config", kListenConfig}}).dump(), R"({"ok":null})");
    ASSERT_TRUE(wait_events("realtime-stopped", 1, 30s));
    EXPECT_EQ(events("realtime-error").size(), 1u);
    EXPECT_EQ(
        call("resume_listen_processing").dump(),
        R"({"err":"AUDIO_CAPTURE_ERROR: stopped: 请重新启动听译","code":"LISTEN_RESTART_NEEDED","details":[],"kind":"stopped"})");
    EXPECT_EQ(call("pause_listen_processing").dump(), R"({"ok":null})");
    client_.collect(300ms, &app_);
    EXPECT_EQ(events("realtime-stopped").size(), 1u);
    EXPECT_EQ(events("realtime-error").size(), 1u);
}

// Recognition ends under a sentence waiting for its translation and a draft
// on screen: the session fails once, with the recognition error starting
// with `error`, within the bound after the service's last result; the
// headless socket answers meanwhile; and the stop that follows saves what
// the person saw as unconfirmed segments without a second
// "realtime-stopped". `ending` is the recognition script's last step.
void ListenHeadless::fail_with_captions_pending(const Json& ending, std::string_view error) {
    // The translation stays pending for as long as the failure may take.
    app_env_["PARLANTO_REMOTE_LLM_TIMEOUT_MS"] = "60000";
    launch({{"asr",
             {{"steps", Json::array({asr_step(4000, "Where is the station?", false),
                                     asr_step(12000, "Where is the station?", true),
                                     asr_step(20000, "And how far is it", false), ending})}}},
            {"translate", {{"delay_ms", 30000u}, {"answers", {{"Where is the station?", "駅はどこですか？"}}}}}});
    EXPECT_EQ(call("set_auto_save", {{"enabled", true}}).dump(), R"({"ok":null})");
    EXPECT_EQ(call("start_listen_pipeline", {{"config", kListenConfig}}).dump(), R"({"ok":null})");

    // The service's last result is on screen: from here the session must
    // fail within the bound.
    auto last_draft_shown = [&] {
        for (const auto& p : events("realtime-caption-drafts"))
            for (const auto& seg : p["segments"])
                if (seg["original"] == "And how far is it") return true;
        return false;
    };
    ASSERT_TRUE(collect_until(last_draft_shown, 30s));
    const auto last_result = Clock::now();
    // The socket answers while the stream is failing.
    const auto status = call("get_pipeline_status");
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    const bool failed_already = !events("realtime-error").empty();
    ASSERT_TRUE(collect_until([&] { return !events("realtime-error").empty(); }, kFailureBound + 5s));
    const auto took = Clock::now() - last_result;
    EXPECT_LT(took, kFailureBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto failure = events("realtime-error").front();
    EXPECT_EQ(failure["direction"], "listen");
    EXPECT_EQ(failure["stage"], "asr");
    EXPECT_TRUE(failure["message"].get<std::string>().starts_with(error)) << failure.dump();
    if (!failed_already) {  // still listening when it answered
        EXPECT_EQ(status.dump(), R"({"ok":{"listen_active":true,"speak_active":false}})");
    }
    ASSERT_TRUE(wait_events("realtime-stopped", 1, 10s));
    EXPECT_EQ(events("realtime-error").size(), 1u);
    EXPECT_EQ(call("get_pipeline_status").dump(), R"({"ok":{"listen_active":false,"speak_active":false}})");

    // What the person saw when the session failed: the sentences still
    // waiting for a translation, then the last drafts.
    std::vector<std::string> shown;
    for (const auto& p : events("realtime-segment-pending")) shown.push_back(p["original"]);
    const auto drafts = events("realtime-caption-drafts");
    ASSERT_FALSE(drafts.empty());
    for (const auto& seg : drafts.back()["segments"]) shown.push_back(seg["original"]);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), "Where is the station?");
    EXPECT_TRUE(events("realtime-segment").empty());

    // The page stops listening with a pause, which is a full stop.
    EXPECT_EQ(call("pause_listen_processing").dump(), R"({"ok":null})");
    client_.collect(500ms, &app_);
    EXPECT_EQ(events("realtime-stopped").size(), 1u);

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(home_.app_data() / "transcripts"))
        if (e.path().extension() == ".md") files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0]);
    const std::string transcript((std::istreambuf_iterator<char>(in)), {});
    std::size_t at = 0;
    for (const auto& text : shown) {
        const auto found = transcript.find("> [Unconfirmed] " + text + "\n", at);
        ASSERT_NE(found, std::string::npos) << text << "\n" << transcript;
        at = found;
    }
    EXPECT_NE(transcript.find("<!-- session_end: segments="), std::string::npos) << transcript;
}

// The TCP connection closes without a close frame (an abnormal closure).
TEST_F(ListenHeadless, CaptionsPendingWhenTheRecognitionStreamDropsAreSavedByTheFollowingStop) {
    fail_with_captions_pending({{"after_samples", 36000u}, {"drop", true}}, "remote ASR socket error: ");
}

// The service stops reading and writing; TCP and TLS stay up.
TEST_F(ListenHeadless, CaptionsPendingWhenTheRecognitionStreamStallsAreSavedByTheFollowingStop) {
    fail_with_captions_pending({{"after_samples", 36000u}, {"stall", true}}, "remote ASR ");
}

TEST_F(ListenHeadless, CaptionsPendingAtARecognitionErrorAreSavedByTheFollowingStop) {
    fail_with_captions_pending(
        {{"after_samples", 36000u}, {"json", {{"type", "provider_error"}, {"message", "down"}, {"retryable", false}}}},
        "down (retryable=false)");
}

TEST_F(ListenHeadless, PauseWhileATranslationIsLateKeepsTheCaptionUnfinished) {
    launch({{"asr",
             {{"steps", Json::array({asr_step(4000, "Where is the station?", false),
                                     asr_step(12000, "Where is the station?", true)})}}},
            {"translate", {{"delay_ms", 3000u}, {"answers", {{"Where is the station?", "駅はどこですか？"}}}}}});
    EXPECT_EQ(call("start_listen_pipeline", {{"config", kListenConfig}}).dump(), R"({"ok":null})");
    ASSERT_TRUE(wait_events("realtime-segment-pending", 1, 30s));
    EXPECT_EQ(call("pause_listen_processing").dump(), R"({"ok":null})");
    ASSERT_TRUE(wait_events("realtime-stopped", 1, 2s));
    const auto stopped = events("realtime-stopped")[0];
    EXPECT_EQ(stopped["direction"], "listen");
    ASSERT_EQ(stopped["unfinished"].size(), 1u) << stopped.dump();
    EXPECT_EQ(stopped["unfinished"][0]["original"], "Where is the station?");
    // Past the translation's delay: it never becomes a segment.
    client_.collect(3500ms, &app_);
    EXPECT_TRUE(events("realtime-segment").empty());
}

TEST_F(ListenHeadless, ResumeAfterPauseAndStartWithoutProcessing) {
    launch(Json::object({{"asr", Json::object()}}));
    EXPECT_EQ(call("start_listen_pipeline", {{"config", kListenConfig}}).dump(), R"({"ok":null})");
    EXPECT_EQ(call("get_pipeline_status").dump(), R"({"ok":{"listen_active":true,"speak_active":false}})");
    EXPECT_EQ(call("pause_listen_processing").dump(), R"({"ok":null})");
    ASSERT_TRUE(wait_events("realtime-stopped", 1, 2s));
    EXPECT_EQ(call("resume_listen_processing").dump(),
              R"({"err":"听管道未运行，请先启动","code":"LISTEN_NOT_RUNNING","details":[]})");

    Json paused = kListenConfig;
    paused["start_processing"] = false;
    EXPECT_EQ(call("start_listen_pipeline", {{"config", paused}}).dump(), R"({"ok":null})");
    EXPECT_EQ(call("get_pipeline_status").dump(), R"({"ok":{"listen_active":false,"speak_active":false}})");
    EXPECT_EQ(call("resume_listen_processing").dump(),
              R"({"err":"听管道处理会话未运行，请重新启动","code":"LISTEN_SESSION_NOT_RUNNING","details":[]})");
    EXPECT_EQ(call("pause_listen_processing").dump(), R"({"ok":null})");
    ASSERT_TRUE(wait_events("realtime-stopped", 2, 2s));
}

}  // namespace
