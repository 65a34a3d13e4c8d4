// Recognition sessions over WSS against the loopback stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infra/asr/asr_protocol.h"
#include "infra/asr/asr_remote.h"
#include "infra/asr/ws_client.h"
#include "runtime/runtime.h"
#include "standin.h"
#include "standin_ws.h"
#include "test_ca.h"
#include "support/console.h"

namespace parlanto::infra::asr {
namespace {

using namespace std::chrono_literals;
using standin::AsrScript;
using standin::AsrStep;
using standin::AsrStreamService;
using Clock = std::chrono::steady_clock;

// Builds one service message as JSON text. `extra` is pasted in right before the closing brace, so
// it has to be empty or begin with a comma, as in `,"audioStartSecs":0.6`. The text is inserted
// without escaping, so it must not hold quotes or backslashes.
std::string transcript(std::string_view type, std::string_view text, bool is_final, bool speech_final,
                       std::string_view extra = "") {
    return fmt::format(
        R"({{"type":"{}","text":"{}","isFinal":{},"speechFinal":{},"confidence":0.9,"wordConfidence":0.8{}}})", type,
        text, is_final, speech_final, extra);
}

// A 16-bit mono WAV file, written and read back as a capture would read it.
std::vector<float> wav_round_trip(const std::filesystem::path& file, std::size_t samples) {
    std::string data;
    for (std::size_t i = 0; i < samples; ++i) {
        // A 440 Hz tone at 16000 samples a second. The peak of 12000 stays well inside the 16-bit
        // range, so the cast cannot overflow.
        auto v = static_cast<std::int16_t>(12000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
        // WAV samples are little-endian: the low byte goes first.
        data.push_back(static_cast<char>(v & 0xff));
        data.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    // Each `char(...)` keeps just the lowest eight bits of the shifted value, which yields the
    // bytes in little-endian order whatever the host's own order is.
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // The RIFF size leaves out its own first 8 bytes, so it is the remaining 36 header bytes plus
    // the data. For 16000 samples the data is 32000 bytes and the size 32036. The byte rate of
    // 32000 is 16000 samples of 2 bytes each.
    std::string wav = "RIFF" + u32(static_cast<std::uint32_t>(36 + data.size())) + "WAVEfmt " + u32(16) + u16(1) +
                      u16(1) + u32(16000) + u32(32000) + u16(2) + u16(16) + "data" +
                      u32(static_cast<std::uint32_t>(data.size())) + data;
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before it is opened again for reading below.
    std::ofstream(file, std::ios::binary) << wav;

    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    std::vector<float> out;
    // The samples start after the 44-byte header written above. Testing `at + 1` keeps a lone last
    // byte from being read as half a sample.
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
        // Going through `uint8_t` stops a negative `char` from sign-extending. Without it a low
        // byte of 0x80 or more would overwrite the high byte with ones.
        auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                           (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
        // Dividing by a power of two is exact for 16-bit values in a float, so no precision is
        // lost here and the PCM that reaches the service can be compared byte for byte.
        out.push_back(static_cast<float>(v) / 32768.0f);
    }
    return out;
}

// What one call of `run` produced. `ending` stays empty when nobody stopped the session or closed
// the audio while it was running.
struct Outcome {
    Status status;
    std::vector<AsrResult> results;
    Clock::duration took{};                 // the whole call
    std::optional<Clock::duration> ending;  // from the stop or the close of the audio to the return
};

// What the caller does once the stand-in has received `after_frames` audio
// frames of the session (so the session is streaming for sure).
enum class Then { Nothing, CloseAudio, Stop };

// `keep_audio_open` matters only with `Then::Nothing`. With the other two actions the audio stays
// open at the start anyway, because the acting thread needs a live session to act on.
struct RunOptions {
    bool keep_audio_open = false;
    Then then = Then::Nothing;
    std::size_t after_frames = 1;
    bool drop_results = false;
};

class AsrSession : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = standin::start_trusted();
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
        service_ = AsrStreamService::attach(*standin_);
        auth_ = std::make_shared<ServerAuth>(500ms);
        auth_->set_token("good");
        settings_.server_url = standin_->base_url();
        // Generous: the handshake shares two loaded cores with the stand-in.
        settings_.timeout_ms = 10000;
        settings_.mode = RemoteProviderMode::Remote;
        config_.source_language = "en";
        config_.keyterms = {"Parlanto"};
        console::set_echo(false);
    }
    // The environment belongs to the process and outlives the fixture, so the certificate
    // variables are cleared here. Otherwise a directory set by one test would still be in force
    // for the next one.
    void TearDown() override {
        console::set_echo(true);
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }

    // Built anew for each call, so a change to `settings_` made between two runs takes effect. The
    // device id is a fixed 64 characters, which a test can look for in the handshake header.
    RemoteBackedAsrProvider provider() const {
        return RemoteBackedAsrProvider(settings_, AsrRole::Listen, auth_,
                                       [] { return Result<std::string>(std::string(64, 'a')); });
    }

    // True once a session opened after the first `before` has received
    // `frames` binary messages (waits at most 30 s).
    bool wait_for_frames(std::size_t before, std::size_t frames) const {
        auto until = Clock::now() + 30s;
        while (Clock::now() < until) {
            auto sessions = service_->sessions();
            for (std::size_t i = before; i < sessions.size(); ++i)
                if (sessions[i].binary_messages >= frames) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Runs one session with `frames` already queued.
    Outcome run(std::vector<AsrAudioFrame> frames, RunOptions opt = {}) {
        // The frames are queued before anything reads them, so the channel has to be large enough
        // for the whole input. The results channel is emptied only after the session has returned.
        auto [atx, arx] = runtime::make_channel<AsrAudioFrame>(4096);
        auto [rtx, rrx] = runtime::make_channel<AsrResult>(64);
        for (auto& f : frames) EXPECT_EQ(atx.try_send(std::move(f)), runtime::SendResult::Ok);
        // Held in an optional so that the sender can be destroyed at a chosen moment. Destroying
        // it is what closes the audio.
        std::optional<runtime::Sender<AsrAudioFrame>> audio_tx(std::move(atx));
        // With nothing left to do later, the audio is closed before the session starts. The frames
        // are already in the channel, so the session sees them first and then the end.
        if (!opt.keep_audio_open && opt.then == Then::Nothing) audio_tx.reset();
        std::optional<runtime::Receiver<AsrResult>> results_rx(std::move(rrx));
        if (opt.drop_results) results_rx.reset();
        runtime::Watch<bool> stop(false);
        // Written by the acting thread without a lock. That is sound because it is read only after
        // the join below.
        std::optional<Clock::time_point> acted_at;
        // Declared after the sender, the stop watch and `acted_at`, all of which its thread uses
        // by reference. Locals are destroyed in reverse order, so the thread is joined before they
        // go, even on an early exit.
        std::jthread actor;
        if (opt.then != Then::Nothing) {
            // Counted before the thread and the session start, so the new session is sure to have
            // an index of `before` or higher.
            std::size_t before = service_->sessions().size();
            actor = std::jthread([&, before] {
                // When the frames do not arrive in time, the thread leaves without acting and
                // `ending` stays empty, which the tests that measure it check for.
                if (!wait_for_frames(before, opt.after_frames)) return;
                // Taken before the action, so the measured ending covers the whole stop sequence
                // and can come out slightly long but not short.
                acted_at = Clock::now();
                if (opt.then == Then::Stop)
                    stop.send(true);
                else
                    audio_tx.reset();
            });
        }
        auto p = provider();
        Outcome out;
        auto started = Clock::now();
        // Blocks the test's own thread until the session is over. The provider is a named local so
        // that it outlives the running call.
        out.status = rt_.block_on(p.recognize_stream(config_, std::move(arx), std::move(rtx), stop.subscribe()));
        auto ended = Clock::now();
        out.took = ended - started;
        if (actor.joinable()) actor.join();
        if (acted_at) out.ending = ended - *acted_at;
        // No waiting is needed: the session has ended, so whatever it delivered is already in the
        // channel.
        if (results_rx)
            while (auto r = results_rx->try_receive()) out.results.push_back(std::move(*r));
        return out;
    }

    // The request id of the last session started, from its "[asr-connect]" record.
    static std::string last_request_id(const console::Capture& cap) {
        // Returns an empty string when no connect was recorded. The prefix is 14 characters long,
        // counting its trailing space, and the JSON follows it, hence the `substr(14)`.
        auto records = cap.with_prefix("[asr-connect] ");
        if (records.empty()) return {};
        return nlohmann::json::parse(records.back().substr(14)).value("request_id", "");
    }

    std::optional<standin::AsrSessionRecord> session_of(const std::string& rid) const {
        for (auto& s : service_->sessions())
            if (s.start_message && nlohmann::json::parse(*s.start_message).value("requestId", "") == rid) return s;
        return std::nullopt;
    }

    runtime::Runtime rt_{runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
    std::unique_ptr<standin::ServiceStandin> standin_;
    std::shared_ptr<AsrStreamService> service_;
    std::shared_ptr<ServerAuth> auth_;
    AsrProviderSettings settings_;
    AsrConfig config_;
};

// Cuts the samples into frames of `per_frame`, which must be greater than zero or the loop would
// not advance. The last frame takes what is left: 700 samples at 320 give frames of 320, 320 and
// 60.
std::vector<AsrAudioFrame> frames_of(const std::vector<float>& samples, std::size_t per_frame) {
    std::vector<AsrAudioFrame> out;
    for (std::size_t at = 0; at < samples.size(); at += per_frame) {
        AsrAudioFrame f;
        f.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(at),
                         samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + per_frame)));
        out.push_back(std::move(f));
    }
    return out;
}

// Frames of 320 zero samples, which is 20 ms each at 16 kHz.
std::vector<AsrAudioFrame> silence(std::size_t frames) {
    std::vector<AsrAudioFrame> out(frames);
    for (auto& f : out) f.samples.assign(320, 0.0f);
    return out;
}

TEST_F(AsrSession, StreamsAWavAndStopsWhenTheAudioEnds) {
    // The process id in the name keeps test processes running side by side out of each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("asr-wav-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto samples = wav_round_trip(dir / "tone.wav", 16000);
    ASSERT_EQ(samples.size(), 16000u);

    AsrScript script;
    script.pcm_dir = dir;
    script.steps.push_back(AsrStep::send(4800, transcript("asr_interim", "hel", false, false)));
    script.steps.push_back(AsrStep::send(
        9600,
        transcript(
            "asr_final", "hello", true, true,
            R"(,"audioStartSecs":0,"audioDurationSecs":0.6,"detectedLanguages":["EN"],)"
            R"("words":[{"word":"hello","punctuatedWord":"Hello","startSecs":0.1,"endSecs":0.5,"confidence":0.9}])")));
    // This final is held back until the client asks to finalize. Its arrival as the third result
    // shows that the client goes on reading and delivering after the audio has ended.
    script.on_finalize.push_back(
        transcript("asr_final", "world", true, false, R"(,"audioStartSecs":0.6,"audioDurationSecs":0.4)"));
    service_->set_script(script);

    // Has to exist before the run, since the request id is later taken from the lines it captured.
    console::Capture cap;
    // 16000 samples at 320 per frame make 50 frames. Waiting for all 50 before closing keeps the
    // upload time out of `ending`.
    auto out = run(frames_of(samples, 320), {.then = Then::CloseAudio, .after_frames = 50});
    ASSERT_TRUE(out.status) << out.status.error();

    ASSERT_TRUE(service_->wait_for_done(1, 10s));
    auto session = service_->sessions().at(0);
    std::string rid = last_request_id(cap);
    ASSERT_TRUE(rid.starts_with("req_desktop_asr_")) << rid;
    // Compared as text, not as parsed JSON, so the order of the keys and the number format are
    // pinned as well.
    EXPECT_EQ(*session.start_message,
              fmt::format(R"({{"type":"start","protocolVersion":"2026-09-14.phase1","requestId":"{}","role":"listen",)"
                          R"("sampleRate":16000,"channels":1,"encoding":"linear16",)"
                          R"("language":{{"sourceLanguage":"en","targetLanguage":"unknown","languageMode":"linked"}},)"
                          R"("keyterms":["Parlanto"],"punctuate":true,"interimResults":true}})",
                          rid));
    EXPECT_EQ(session.pcm.size(), 2 * samples.size());
    EXPECT_EQ(session.pcm, frames_to_i16le(samples));
    EXPECT_EQ(session.binary_messages, 50u);
    // The order matters: finalize asks for the outstanding results, and only then does stop end
    // the session.
    EXPECT_EQ(session.texts, (std::vector<std::string>{R"({"type":"finalize"})", R"({"type":"stop"})"}));
    EXPECT_TRUE(session.client_closed);
    EXPECT_EQ(session.handshake.header("x-request-id"), rid);
    EXPECT_EQ(session.handshake.header("x-parlanto-auth-token"), "good");
    EXPECT_EQ(session.handshake.header("x-device-id"), std::string(64, 'a'));
    std::ifstream saved(dir / (rid + ".pcm"), std::ios::binary);
    std::string saved_pcm((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_EQ(saved_pcm.size(), 32000u);

    ASSERT_EQ(out.results.size(), 3u);
    EXPECT_EQ(out.results[0].text, "hel");
    EXPECT_EQ(out.results[1].text, "hello");
    EXPECT_EQ(out.results[2].text, "world");
    // The service sent `EN`; the client is expected to hand language codes on in lower case.
    EXPECT_EQ(out.results[1].detected_languages, std::vector<std::string>{"en"});
    // Starting from 0 with a strict comparison demands a first sequence number of at least 1 and
    // no repeats after it.
    std::uint64_t last_seq = 0;
    for (const auto& r : out.results) {
        ASSERT_TRUE(r.delivery);
        EXPECT_GT(r.delivery->asr_sequence, last_seq);
        last_seq = r.delivery->asr_sequence;
        EXPECT_TRUE(r.delivery->slot_ready_at);
        // The same 64 slots that `run` gives the results channel.
        EXPECT_EQ(r.delivery->max_capacity, 64u);
    }
    // Only final results carry a trace; the interim one does not.
    EXPECT_FALSE(out.results[0].trace);
    EXPECT_TRUE(out.results[1].trace);
    EXPECT_TRUE(out.results[2].trace);
    // The end of the one word in the message's `words` list, not the end of the audio at 0.6.
    EXPECT_EQ(out.results[1].delivery->word_end_secs, 0.5);

    const std::string head = fmt::format("[asr:remote] mode=remote role=listen request_id={} ", rid);
    EXPECT_TRUE(cap.contains(head + "status=stopping reason=audio channel closed"));
    EXPECT_TRUE(cap.contains(head + "status=stopped reason=audio channel closed"));
    EXPECT_TRUE(cap.contains(head + "status=closed reason=finalized"));
    EXPECT_EQ(cap.with_prefix("[asr:remote] audio send #").size(), 4u);  // frames 1 to 3 and 50
    // One record for the start of the connect and one for its end.
    EXPECT_EQ(cap.with_prefix("[asr-connect] ").size(), 2u);
    EXPECT_EQ(cap.with_prefix(head + "elapsed_ms=").size(), 5u);  // ready, connected, three results
    // The stop sequence is bounded at 1.5 s by the client itself; the line
    // above says it finished inside the bound. Generous slack for load.
    ASSERT_TRUE(out.ending);
    EXPECT_LT(*out.ending, 1500ms + 1500ms);
    std::filesystem::remove_all(dir);
}

// The stream's TLS trusts what the platform store holds: the system's own
// store lacks the stand-in's CA and is refused before any upgrade; the CA in
// a hashed directory (as a system adds one) is trusted.
TEST_F(AsrSession, TrustsTheServiceOnlyThroughAnAuthorityInTheStore) {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    auto refused = run(silence(1));
    ASSERT_FALSE(refused.status);
    EXPECT_TRUE(refused.status.error().starts_with("remote ASR connection failed: ")) << refused.status.error();
    EXPECT_NE(refused.status.error().find("certificate verify failed"), std::string::npos) << refused.status.error();
    EXPECT_EQ(refused.status.error().kind(), "connect_failed");
    EXPECT_TRUE(service_->sessions().empty());

    auto dir = standin::make_temp_dir();
    ASSERT_TRUE(dir);
    std::ifstream in(standin_->ca_file(), std::ios::binary);
    std::string ca_pem((std::istreambuf_iterator<char>(in)), {});
    // OpenSSL looks up an authority in a directory by a file name made from the hash of its
    // subject, so a plain copy of the PEM file under its own name would not be found.
    ASSERT_TRUE(standin::write_hashed_ca(*dir / "certs", ca_pem));
    ::setenv("SSL_CERT_DIR", (*dir / "certs").c_str(), 1);
    auto trusted = run(silence(3));
    EXPECT_TRUE(trusted.status) << trusted.status.error();
    ASSERT_TRUE(service_->wait_for_done(1, 10s));
    // Just one in total: the refused attempt left no session behind.
    EXPECT_EQ(service_->sessions().size(), 1u);
    std::filesystem::remove_all(*dir);
}

TEST_F(AsrSession, RefreshesTheTokenOnceAfter401) {
    AsrScript script;
    script.valid_tokens = {"fresh"};
    service_->set_script(script);
    auth_->set_token("stale");
    // The callback is stored in the very object it refers to. A `shared_ptr` captured here would
    // make that object own itself, and it would never be freed.
    auth_->set_refresh_requester([weak = std::weak_ptr<ServerAuth>(auth_)] {
        if (auto auth = weak.lock()) auth->set_token("fresh");
    });
    console::Capture cap;
    auto ok = run(silence(2));
    ASSERT_TRUE(ok.status) << ok.status.error();
    auto sessions = service_->sessions();
    // A handshake answered with 401 is recorded as a session too, so the refused try is at index 0
    // and the retry at index 1.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].handshake.header("x-parlanto-auth-token"), "fresh");
    EXPECT_EQ(cap.with_prefix("[asr:remote] retrying after 401 with refreshed token").size(), 1u);

    // A second 401: one refresh, then the failure; one end record.
    script.valid_tokens = {"never"};
    service_->set_script(script);
    auth_->set_token("stale");
    auth_->set_refresh_requester([weak = std::weak_ptr<ServerAuth>(auth_)] {
        // The refresh itself works but yields another token the service refuses, so the second try
        // fails as well and must not set off a third.
        if (auto auth = weak.lock()) auth->set_token("also-stale");
    });
    // Drops the lines of the first run, so that the counts below are about the second one alone.
    cap.clear();
    auto failed = run(silence(1));
    ASSERT_FALSE(failed.status);
    EXPECT_EQ(failed.status.error(), "remote ASR connection failed: HTTP error: 401 Unauthorized");
    EXPECT_EQ(failed.status.error().http_status(), 401u);
    EXPECT_EQ(cap.with_prefix("[asr:remote] retrying after 401").size(), 1u);
    auto records = cap.with_prefix("[asr-connect] ");
    // The retry happens inside one connect: two handshakes, but still a single start record and a
    // single end record.
    ASSERT_EQ(records.size(), 2u);
    auto end = nlohmann::json::parse(records[1].substr(14));
    EXPECT_EQ(end["status"], "error");
    EXPECT_EQ(end["timed_out"], false);
    // Two handshakes from each of the two runs. A further retry would make it five.
    EXPECT_EQ(service_->sessions().size(), 4u);
}

TEST_F(AsrSession, FailsBeforeStreaming) {
    struct Case {
        std::string name;
        AsrScript script;
        std::string error;
    };
    AsrScript no_ready;
    // Left out of the table below because it needs a shorter time-out and has two acceptable
    // errors.
    no_ready.send_ready = false;
    AsrScript early_final;
    early_final.before_ready = {transcript("asr_final", "x", true, true)};
    AsrScript refused;
    refused.handshake_status = 503;
    AsrScript early_close;
    early_close.send_ready = false;
    early_close.steps.push_back(AsrStep{0, AsrStep::Action::Close, "", 1008, "policy"});
    AsrScript early_error;
    early_error.before_ready = {R"({"type":"provider_error","code":"quota","message":"exhausted"})"};
    AsrScript bad_ready;
    // The sample rate is written as 16000.0, which is a floating-point number in JSON. The
    // expected outcome is a parse failure and no session.
    bad_ready.ready_text = R"({"type":"asr_ready","provider":"p","model":"m","sampleRate":16000.0})";
    const Case cases[] = {
        {"transcript first", early_final, "remote ASR returned transcript before ready"},
        {"refused", refused, "remote ASR connection failed: HTTP error: 503 Service Unavailable"},
        {"closed", early_close, "remote ASR closed before ready: code=Some(Policy), reason=Some(\"policy\")"},
        {"provider error", early_error, "quota: exhausted"},
        {"bad ready", bad_ready, "remote ASR ready response parse failed: "},
    };
    for (const auto& c : cases) {
        service_->set_script(c.script);
        auto out = run(silence(1));
        ASSERT_FALSE(out.status) << c.name;
        // Compared by its start, since a parse failure goes on with the parser's own words.
        EXPECT_TRUE(out.status.error().starts_with(c.error)) << c.name << ": " << out.status.error();
        // The service's own code goes beside the words.
        EXPECT_EQ(out.status.error().server_code(), c.name == "provider error" ? "quota" : "") << c.name;
        // So does the status of a handshake the service refused.
        EXPECT_EQ(out.status.error().http_status(), c.name == "refused" ? 503u : 0u) << c.name;
        // A stream the service would not take is a failed connect, told by its kind.
        EXPECT_EQ(out.status.error().kind(), c.name == "refused" ? "connect_failed" : "") << c.name;
    }

    // No "asr_ready": the wait is bounded by the time-out, counted from the
    // start message (the handshake got its own bound before it).
    service_->set_script(no_ready);
    // Picked up by the provider that the next `run` builds. The table above used the generous
    // value.
    settings_.timeout_ms = 1500;
    console::Capture cap;
    auto out = run(silence(1));
    ASSERT_FALSE(out.status);
    // Both time-outs count as a failed connect, whichever of the two was hit.
    EXPECT_EQ(out.status.error().kind(), "connect_failed");
    if (out.status.error() != "remote ASR connection timed out") {  // a handshake slower than 1.5 s under load
        EXPECT_EQ(out.status.error(), "remote ASR provider readiness timed out");
        // The connect record covers the handshake only. It succeeded, so its status is `ok`
        // although the session then fails.
        auto end = nlohmann::json::parse(cap.with_prefix("[asr-connect] ").back().substr(14));
        EXPECT_EQ(end["status"], "ok");
        EXPECT_GE(out.took, 1500ms);
    }
}

TEST_F(AsrSession, EndsOnWhatTheServiceDoesMidStream) {
    // An empty `error` stands for a session that ends well, and an empty `line` for no log line to
    // look for.
    struct Case {
        std::string name;
        std::vector<AsrStep> steps;
        std::string error;  // empty: success
        std::string line;   // expected after the request id prefix
    };
    // All steps run at position 0, so the service acts at once. The oversized entry is a
    // well-formed `closed` message with 2 MiB of filler: if the client accepted its size, the
    // session would end as a success and the case would fail.
    std::vector<Case> cases = {
        {"provider error",
         {AsrStep::send(0, R"({"type":"provider_error","message":"down","retryable":true})")},
         "down (retryable=true)",
         ""},
        {"unknown type",
         {AsrStep::send(0, R"({"type":"weird"})")},
         "remote ASR response parse failed: unknown variant `weird`",
         ""},
        {"closed message", {AsrStep::send(0, R"({"type":"closed"})")}, "", "status=closed reason=server_closed"},
        {"close frame",
         {AsrStep{0, AsrStep::Action::Close, "", 1000, "bye"}},
         "",
         "status=closed code=Some(Normal) reason=Some(\"bye\")"},
        {"bare close frame",
         {AsrStep{0, AsrStep::Action::Close, "", std::nullopt, ""}},
         "",
         "status=closed code=None reason=None"},
        // The TCP connection goes without a close frame: an abnormal closure.
        {"dropped",
         {AsrStep{0, AsrStep::Action::Drop, "", std::nullopt, ""}},
         "remote ASR socket error: WebSocket protocol error: Connection reset without closing handshake",
         ""},
        {"oversized",
         {AsrStep::send(0, std::string(R"({"type":"closed","reason":")") + std::string(2 << 20, 'x') + "\"}")},
         "remote ASR socket error: ",
         ""},
    };
    for (const auto& c : cases) {
        AsrScript script;
        script.steps = c.steps;
        service_->set_script(script);
        console::Capture cap;
        // With the audio left open and no stop signal, only the service can end the session.
        auto out = run(silence(1), {.keep_audio_open = true});
        if (c.error.empty()) {
            EXPECT_TRUE(out.status) << c.name << ": " << out.status.error();
        } else {
            ASSERT_FALSE(out.status) << c.name;
            EXPECT_TRUE(out.status.error().starts_with(c.error)) << c.name << ": " << out.status.error();
            // Told by its kind: the service ended the stream, or it broke off.
            EXPECT_EQ(out.status.error().kind(), c.name == "provider error" ? "provider_error" : "stream_interrupted")
                << c.name;
        }
        EXPECT_TRUE(cap.with_prefix("[asr:remote] mode=remote role=listen request_id=").size() >= 2) << c.name;
        // `status=stopping` marks a stop begun by the client. When the service ends the stream,
        // the finalize and stop sequence must not be started.
        bool stopping = false;
        for (const auto& l : cap.lines()) stopping = stopping || l.find("status=stopping") != std::string::npos;
        EXPECT_FALSE(stopping) << c.name;
        if (!c.line.empty()) {
            std::string rid = last_request_id(cap);
            EXPECT_TRUE(cap.contains(fmt::format("[asr:remote] mode=remote role=listen request_id={} {}", rid, c.line)))
                << c.name;
        }
    }
}

TEST_F(AsrSession, StopSignalFinalizesAndAStalledServiceHitsTheDeadline) {
    console::Capture cap;
    // The audio stays open here, so the stop signal alone has to end the session.
    auto stopped = run(silence(3), {.then = Then::Stop, .after_frames = 3});
    ASSERT_TRUE(stopped.status) << stopped.status.error();
    std::string rid = last_request_id(cap);
    EXPECT_TRUE(cap.contains(
        fmt::format("[asr:remote] mode=remote role=listen request_id={} status=stopping reason=stop signal", rid)));
    EXPECT_TRUE(cap.contains(
        fmt::format("[asr:remote] mode=remote role=listen request_id={} status=stopped reason=stop signal", rid)));

    AsrScript silent;
    silent.silent_on_finalize = true;
    service_->set_script(silent);
    // Without this the log of the first session would still be there when the second one is
    // examined.
    cap.clear();
    auto stalled = run(silence(3), {.then = Then::CloseAudio, .after_frames = 3});
    // Running into the deadline is no error: the audio was sent, and the session ends as a success
    // without the last results.
    ASSERT_TRUE(stalled.status) << stalled.status.error();
    rid = last_request_id(cap);
    EXPECT_TRUE(cap.contains(
        fmt::format("[asr:remote] mode=remote role=listen request_id={} status=stopped reason=finalize deadline", rid)))
        << fmt::format("{}", fmt::join(cap.lines(), "\n"));
    ASSERT_TRUE(stalled.ending);
    // The clock was started before the audio was closed, so anything under 1.5 s means that the
    // client gave up early.
    EXPECT_GE(*stalled.ending, 1500ms);
    EXPECT_LT(*stalled.ending, 1500ms + 1500ms);
    ASSERT_TRUE(service_->wait_for_done(2, 10s));
    // The bound starts just before the finalize and the reading window just
    // after it, so the bound ends first: no stop text, no close frame.
    auto session = session_of(rid);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->texts, std::vector<std::string>{R"({"type":"finalize"})"});
    EXPECT_FALSE(session->client_closed);
}

// A quiet stream (the audio open, nothing to send) keeps the socket alive
// with a keepalive every interval and answers the client's pings, and audio
// sent after them still goes out: the deadline's wake-up leaves the wait for
// audio intact.
TEST_F(AsrSession, KeepsAQuietStreamAliveAndStillTakesAudio) {
    service_->set_script(AsrScript{});
    auto audio = runtime::make_channel<AsrAudioFrame>(16);
    auto results = runtime::make_channel<AsrResult>(16);
    auto& atx = audio.first;
    for (auto& f : silence(2)) ASSERT_EQ(atx.try_send(std::move(f)), runtime::SendResult::Ok);
    runtime::Watch<bool> stop(false);
    // Taken before the session starts; both `session` and `wait_for_frames` find the new session
    // by it.
    const std::size_t before = service_->sessions().size();
    // Returns the current record of this test's session, or nothing while it has not been opened
    // yet.
    auto session = [&]() -> std::optional<standin::AsrSessionRecord> {
        auto all = service_->sessions();
        if (all.size() <= before) return std::nullopt;
        return all[before];
    };
    // When the stand-in read each keepalive.
    auto keepalives = [](const standin::AsrSessionRecord& s) {
        // `texts` and `text_at` run in parallel: the time at an index belongs to the text at the
        // same index.
        std::vector<Clock::time_point> at;
        for (std::size_t i = 0; i < s.texts.size(); ++i)
            if (s.texts[i] == kKeepaliveText) at.push_back(s.text_at[i]);
        return at;
    };
    std::optional<standin::AsrSessionRecord> quiet;  // the session once three keepalives came
    bool later_audio = false;
    std::jthread actor([&] {
        const auto until = Clock::now() + 60s;
        for (; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
            auto s = session();
            if (s && s->binary_messages >= 2 && keepalives(*s).size() >= 3) {
                // Keeps the record as it was before the later audio goes out. The test's thread
                // reads it only after the join.
                quiet = s;
                break;
            }
        }
        // Also reached when the 60 s pass without three keepalives. The stop below is then still
        // sent, so the session ends and the test reports the failure instead of hanging.
        for (auto& f : silence(2)) (void)atx.try_send(std::move(f));
        // The two frames from the start plus the two just queued.
        later_audio = wait_for_frames(before, 4);
        stop.send(true);
    });
    auto p = provider();
    auto status =
        rt_.block_on(p.recognize_stream(config_, std::move(audio.second), std::move(results.first), stop.subscribe()));
    actor.join();
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(quiet) << "no three keepalives on a quiet stream";
    // Two intervals between the keepalives as the stand-in read them: a late
    // read of one (0.55 s seen on two starved cores) shifts the span by that
    // much, while a keepalive every 7 s or less falls short of 15 s.
    const auto at = keepalives(*quiet);
    const auto span = at[2] - at[0];
    EXPECT_GE(span, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
    // Two intervals in 20 s allow an average of 10 s each.
    EXPECT_LE(span, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
    // Nothing came from the service meanwhile: the client pinged, and the
    // answers kept the stream open.
    EXPECT_GE(quiet->pings.size(), 2u);
    EXPECT_TRUE(later_audio) << "audio after the keepalives did not go out";
    auto s = session();
    ASSERT_TRUE(s);
    // Exactly four, so no frame was lost or sent twice around the quiet spell.
    EXPECT_EQ(s->binary_messages, 4u);
}

// A service that stops reading and writing (TCP and TLS up) fails the
// session: an unanswered ping at most 10 s after the service's last message,
// or a write that does not complete within 5 s when the audio fills the
// connection first.
TEST_F(AsrSession, AStalledStreamFailsTheSession) {
    struct Case {
        std::string name;
        std::vector<AsrAudioFrame> audio;
        std::string error;
    };
    // 300 frames of 16000 samples come to 9.6 million bytes as 16-bit PCM. The count is also well
    // below the 4096 slots of the audio channel.
    std::vector<AsrAudioFrame> flood;  // far more than the loopback buffers hold, queued at once
    for (int i = 0; i < 300; ++i) {
        AsrAudioFrame f;
        f.samples.assign(16000, 0.25f);
        flood.push_back(std::move(f));
    }
    std::vector<Case> cases;
    cases.push_back({"quiet", silence(1), "remote ASR socket error: WebSocket ping timed out: no answer within 5 s"});
    cases.push_back({"audio flowing", std::move(flood),
                     "remote ASR audio send failed: IO error: send timed out: a message was not written within 5 s"});
    for (auto& c : cases) {
        AsrScript script;
        script.steps.push_back(AsrStep{0, AsrStep::Action::Stall, "", std::nullopt, ""});
        service_->set_script(script);
        console::Capture cap;
        // The frames are moved out of the case, which is why the loop takes it by a reference that
        // is not const.
        auto out = run(std::move(c.audio), {.keep_audio_open = true});
        // Read right after the return, so that looking up the record does not count as time the
        // client took.
        const auto ended = Clock::now();
        ASSERT_FALSE(out.status) << c.name;
        EXPECT_EQ(out.status.error(), c.error) << c.name;
        auto session = session_of(last_request_id(cap));
        ASSERT_TRUE(session && session->stalled_at) << c.name;
        // 10 s by the watch; the rest is slack for a loaded machine.
        EXPECT_LT(ended - *session->stalled_at, 15s) << c.name;
        bool stopping = false;
        for (const auto& l : cap.lines()) stopping = stopping || l.find("status=stopping") != std::string::npos;
        EXPECT_FALSE(stopping) << c.name;
    }
}

TEST_F(AsrSession, DownstreamGoneFailsTheSession) {
    AsrScript script;
    script.steps.push_back(AsrStep::send(0, transcript("asr_interim", "", false, false)));
    service_->set_script(script);
    console::Capture cap;
    // The receiver is gone before the session starts. Holding the audio open rules out a normal
    // ending, which could otherwise come before the expected error.
    auto out = run(silence(1), {.keep_audio_open = true, .drop_results = true});
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error(), "ASR result downstream closed");
    EXPECT_EQ(cap.with_prefix("[asr:remote] mode=remote role=listen request_id=").size() >= 3, true);
}

TEST_F(AsrSession, ModesAndEarlyStop) {
    settings_.mode = RemoteProviderMode::Local;
    console::Capture cap;
    auto local = run(silence(1));
    ASSERT_FALSE(local.status);
    EXPECT_EQ(local.status.error(), kLocalUnavailable);
    // Local mode gives up without writing a single line, so not even a connect was begun.
    EXPECT_TRUE(cap.lines().empty());

    settings_.mode = RemoteProviderMode::Auto;
    AsrScript refused;
    refused.handshake_status = 500;
    service_->set_script(refused);
    auto fallback = run(silence(1));
    ASSERT_FALSE(fallback.status);
    // In this mode the caller gets the error of the local fallback. The reason the remote service
    // failed appears only in the log line checked next.
    EXPECT_EQ(fallback.status.error(), kLocalUnavailable);
    EXPECT_TRUE(
        cap.contains("[asr:remote] mode=auto role=listen status=fallback error=remote ASR connection failed: "
                     "HTTP error: 500 Internal Server Error"));

    // Already stopped: nothing contacted.
    settings_.mode = RemoteProviderMode::Remote;
    std::size_t before = standin_->requests().size();
    // `run` creates its stop watch unset, so this case builds its own channels. The other ends
    // stay alive to the end of the test, so only the stop can explain the early return.
    auto [atx, arx] = runtime::make_channel<AsrAudioFrame>(4);
    auto [rtx, rrx] = runtime::make_channel<AsrResult>(4);
    runtime::Watch<bool> stop(true);
    auto p = provider();
    auto st = rt_.block_on(p.recognize_stream(config_, std::move(arx), std::move(rtx), stop.subscribe()));
    EXPECT_TRUE(st);
    EXPECT_EQ(standin_->requests().size(), before);
}

// A peer that completes the WebSocket handshake and then reads nothing: a
// message larger than the loopback buffers never finishes writing. Aborting
// the task that waits on it still ends the task, and a send queued behind it
// is answered when the connection goes.
TEST(WsConnectionSend, AbortEndsATaskWaitingOnAStalledWrite) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    using tcp = asio::ip::tcp;
    asio::io_context server_io;
    // Port 0 lets the system pick a free port. The acceptor listens from here on, so the client
    // can connect even before the server thread reaches `accept`.
    tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    std::promise<void> release;
    std::thread server([&] {
        tcp::socket sock(server_io);
        acceptor.accept(sock);
        websocket::stream<tcp::socket> ws(std::move(sock));
        boost::system::error_code ec;
        ws.accept(ec);
        release.get_future().wait();  // holds the socket, never reads
    });

    runtime::Runtime rt{runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
    // Keeps the connection alive after the aborted task is gone, so that a second send can be
    // queued on it.
    std::shared_ptr<WsConnection> keep;
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};
    // The coroutine uses its captures through this lambda object, so the lambda has to be a named
    // local that outlives the task.
    auto sender = [&]() -> runtime::Task<void> {
        WsHandshakeRequest req;
        req.host = "127.0.0.1";
        req.port = port;
        req.target = "/";
        auto conn = co_await WsConnection::connect(std::move(req));
        // On a failed connect `waiting` stays false. The polling loop below then stops as soon as
        // the task is finished, and the assertion after it fails.
        if (!conn) co_return;
        // Stored before `waiting` is set. The test's thread reads `keep` only after it has seen
        // that flag, which orders the two accesses.
        keep = *conn;
        std::string bytes(std::size_t{64} << 20, 'a');  // 64 MiB
        auto send = (*conn)->send_binary(std::move(bytes));
        waiting = true;  // the abort is delivered after the task parks below
        co_await std::move(send);
        // Reached only if the send completes. It must stay false, as the abort has to end the task
        // at the wait above.
        returned = true;
    };
    auto h = rt.spawn_abortable(sender(), "sender");
    // At most 2000 rounds of 5 ms, so about 10 s.
    for (int i = 0; i < 2000 && !waiting && !h.is_finished(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(waiting.load());
    h.abort();
    EXPECT_TRUE(h.join(10s));
    EXPECT_EQ(h.outcome(), runtime::TaskOutcome::Aborted);
    EXPECT_FALSE(returned.load());

    std::string late;
    std::atomic<bool> late_waiting{false};
    std::atomic<bool> late_done{false};
    // Takes a plain pointer on purpose: a `shared_ptr` held by this task would keep the connection
    // alive past the `reset` below. The pointer is not used after `late_waiting` is set, so the
    // connection may go from then on.
    auto queued = [&](WsConnection* c) -> runtime::Task<void> {
        std::string bytes(16, 'b');
        auto send = c->send_binary(std::move(bytes));
        late_waiting = true;
        auto r = co_await std::move(send);
        late = r ? "sent" : r.error();
        // The release store pairs with the acquire loads below and makes the plain string `late`
        // visible to the test's thread.
        late_done.store(true, std::memory_order_release);
    };
    rt.spawn(queued(keep.get()), "queued");
    for (int i = 0; i < 2000 && !late_waiting; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(late_waiting.load());
    keep.reset();  // the connection goes
    for (int i = 0; i < 2000 && !late_done.load(std::memory_order_acquire); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(late_done.load(std::memory_order_acquire));
    EXPECT_EQ(late, "connection dropped");
    // The server keeps its socket open until this point, so the answer to the queued send came
    // from dropping the connection and not from the peer closing it.
    release.set_value();
    // A `std::thread` that is still joinable when destroyed ends the program, and this one can
    // finish only after the release above.
    server.join();
}

}  // namespace
}  // namespace parlanto::infra::asr
