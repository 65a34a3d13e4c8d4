// Whole streams against the streamed-speech stand-in over HTTPS: the fault
// table, the WAV fallback, speech translation, time-outs, back-pressure and
// the delivery records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "diagnostics/latency_delivery.h"
#include "infra/auth_secrets.h"
#include "infra/tts.h"
#include "infra/tts_delivery.h"
#include "infra/tts_stream.h"
#include "platform/secrets/secret_store.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "standin_tts_stream.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/env.h"
#include "support/error_keys.h"

namespace parlanto::infra::tts {
namespace {

using namespace std::chrono_literals;
namespace nd = standin::ndjson;
using standin::StreamPiece;
using standin::StreamReply;

// The result of one stream seen from both ends: status is what the provider returned, the two
// lists are what the consumer took from the queue. The consumer's thread fills the lists, so they
// may be read only after it has been joined.
struct Outcome {
    Status status;
    std::vector<TtsPcm> blocks;
    std::vector<std::string> errors;  // error items seen by the consumer
    // Counts single samples over the channels, not frames.
    std::size_t samples() const {
        std::size_t n = 0;
        for (const auto& b : blocks) n += b.samples.size();
        return n;
    }
};

// Drains a PCM queue on its own thread, optionally after a pause.
class Consumer {
public:
    // The thread starts in the initialiser and writes to out without a lock, so out must outlive
    // the consumer and stay untouched until join(). The receiver moves into the lambda and lives
    // as long as the thread's function.
    Consumer(runtime::Receiver<PcmItem> rx, std::chrono::milliseconds delay, Outcome& out)
        : thread_([this, rx = std::move(rx), delay, &out]() mutable {
              std::this_thread::sleep_for(delay);
              for (;;) {
                  if (drop_.load()) return;  // rx goes out of scope: receiver gone
                  // The short wait bounds how long a drop() can go unnoticed. An empty result may
                  // mean that nothing came within 20 ms or that the senders are gone, and
                  // is_drained() below tells the two apart.
                  auto item = rx.blocking_receive(20ms);
                  if (item) {
                      if (auto* p = std::get_if<TtsPcm>(&*item))
                          out.blocks.push_back(std::move(*p));
                      else
                          out.errors.push_back(std::get<Error>(*item));
                  } else if (rx.is_drained()) {
                      return;
                  }
              }
          }) {}
    // Just raises the flag; the receiver closes when the thread sees it at its next turn and
    // returns.
    void drop() { drop_.store(true); }
    // Waits without asking the thread to stop, so it returns once the queue has drained or drop()
    // was called. A sender that is still alive somewhere would keep it waiting. Calling it before
    // the destructor does so again is fine because of the joinable() test.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    ~Consumer() { join(); }

private:
    // Must stay above thread_: members are initialised in declaration order, and the thread reads
    // this flag as soon as it runs.
    std::atomic<bool> drop_{false};
    std::thread thread_;
};

// Gives each test its own server, its own ServerAuth and an empty secret store, so tokens and
// scripted replies do not carry over. Tests script a path, run a stream through synth() or
// directly on rt_, and then look at the Outcome and the recorded requests.
class StreamTest : public ::testing::Test {
protected:
    // The server has to start first because its certificate file goes into SSL_CERT_FILE, and that
    // must be set before provider() creates an HTTP client. options_ is read here, so a derived
    // fixture has to change it in its constructor.
    void SetUp() override {
        auto s = standin::TtsStreamStandin::start(options_);
        ASSERT_TRUE(s) << s.error();
        standin_ = std::move(*s);
        ::setenv("SSL_CERT_FILE", standin_->ca_file().c_str(), 1);
        auth_secrets::set_store(std::make_shared<platform::secrets::MemoryStore>());
        auth_ = std::make_shared<ServerAuth>(std::chrono::milliseconds(300));
        // An empty environment keeps delivery observation off, whatever is set on the machine
        // running the tests. The observation tests put their own one in.
        diagnostics::latency::set_delivery_target_env(support::env_from({}));
    }
    void TearDown() override { diagnostics::latency::set_delivery_target_env(nullptr); }

    // Uses one time limit for both the provider's settings and the HTTP client, so a test that
    // shortens it shortens both. The slash added to the address must not show up as a double slash
    // in the recorded path.
    std::unique_ptr<RemoteBackedTtsProvider> provider(std::uint64_t request_timeout_ms = 3000,
                                                      RemoteProviderMode mode = RemoteProviderMode::Remote) {
        TtsProviderSettings settings;
        settings.server_url = standin_->base_url() + "/";
        settings.request_timeout_ms = request_timeout_ms;
        settings.mode = mode;
        HttpClientOptions options;
        options.timeout = std::chrono::milliseconds(request_timeout_ms);
        auto client = HttpClient::create(options);
        EXPECT_TRUE(client) << client.error();
        return std::make_unique<RemoteBackedTtsProvider>(settings, *client, auth_, 77);
    }

    // Scripts the synthesis path with a reply built from the request id.
    void on_synth(std::function<StreamReply(const std::string& id)> reply) {
        // The handler runs after on_synth has returned, so it holds its own copy of the reply
        // function. The id is known only once the request has arrived, which is why replies are
        // functions of the id and not ready-made values.
        standin_->on("/v1/tts/synthesize",
                     [reply](const standin::RecordedRequest& r) { return reply(standin::request_id_of(r)); });
    }

    Outcome synth(RemoteBackedTtsProvider& p, std::size_t capacity = 8,
                  std::chrono::milliseconds consumer_delay = 0ms) {
        Outcome out;
        auto [tx, rx] = runtime::make_channel<PcmItem>(capacity);
        // The consumer must be running before the stream starts. With more blocks than the queue
        // has room for, the stream would otherwise wait for a reader while this thread waits for
        // the stream.
        Consumer consumer(std::move(rx), consumer_delay, out);
        // The sender moves into the call, so none is left here when the stream ends. That lets the
        // queue count as drained and makes the join() below return.
        out.status = rt_.block_on(p.synthesize_stream(request_, std::move(tx)));
        consumer.join();
        return out;
    }

    standin::TtsStreamStandin::Options options_;
    std::unique_ptr<standin::TtsStreamStandin> standin_;
    std::shared_ptr<ServerAuth> auth_;
    runtime::Runtime rt_{runtime::RuntimeOptions{2, 2}};
    TtsRequest request_{"Good morning", "en", "female", "normal", std::nullopt, std::string("en")};
};

// A complete correct reply of chunks + 2 lines. Each block continues the ramp where the previous
// one stopped: with 512 samples per block they start at 0, 512 and 1024, so joining them gives one
// unbroken ramp, and a lost or swapped block would show.
std::vector<std::string> normal_lines(const std::string& id, std::size_t chunks = 3, std::size_t per = 512) {
    std::vector<std::string> lines = {nd::start(id)};
    for (std::size_t i = 0; i < chunks; ++i) lines.push_back(nd::audio(id, i, nd::ramp(per, i * per)));
    lines.push_back(nd::done(id, chunks));
    return lines;
}

// Blanks after the JSON value are legal, so the line stays valid at any size. length does not
// count the line feed: 65536 gives a string of 65537 bytes. It must be at least the size of the
// unpadded event, since the subtraction is unsigned.
std::string padded_start(const std::string& id, std::size_t length) {
    std::string s = nd::start(id);
    s.pop_back();  // the line feed
    s.append(length - s.size(), ' ');
    return s + "\n";
}

// One scripted reply and what must come of it. The blocks count matters for failures too, because
// audio decoded before the fault has already been handed to the consumer.
struct FaultCase {
    const char* name;
    std::function<StreamReply(const std::string& id)> reply;
    std::string error;   // empty: success
    std::size_t blocks;  // blocks the consumer receives
    bool error_is_prefix = false;
    // The error's keys for a window (support/error_keys.h): a service's
    // reply keeps its status and code.
    std::string keys = {};
};

std::vector<FaultCase> fault_cases() {
    // Turns a function that makes lines into one that makes a whole reply, for the rows that
    // change nothing but the lines.
    auto lines = [](std::function<std::vector<std::string>(const std::string&)> f) {
        return [f](const std::string& id) { return StreamReply::ndjson(f(id)); };
    };
    return {
        {"normal", lines([](const std::string& id) { return normal_lines(id); }), "", 3},
        {"charset_parameter",
         [](const std::string& id) {
             auto r = StreamReply::ndjson(normal_lines(id));
             r.headers = {{"Content-Type", "application/x-ndjson; charset=utf-8"}};
             return r;
         },
         "", 3},
        {"wrong_request_id", lines([](const std::string&) { return normal_lines("req_someone_else"); }),
         "TTS stream request ID mismatch", 0},
        {"sequence_gap", lines([](const std::string& id) {
             // Block 1 is missing. Block 0 was correct and is delivered, then block 2 ends the
             // stream, which gives one block and an error.
             return std::vector<std::string>{nd::start(id), nd::audio(id, 0, nd::ramp(8)),
                                             nd::audio(id, 2, nd::ramp(8))};
         }),
         "TTS stream sequence mismatch", 1},
        {"line_of_65536_bytes", lines([](const std::string& id) {
             auto l = normal_lines(id, 1);
             // Exactly at the limit: 65536 bytes without the line feed still decode. The next row
             // adds one blank and fails on its first line, before there is audio.
             l[0] = padded_start(id, 65536);
             return l;
         }),
         "", 1},
        {"line_of_65537_bytes", lines([](const std::string& id) {
             auto l = normal_lines(id, 1);
             l[0] = padded_start(id, 65537);
             return l;
         }),
         "remote TTS stream frame too large", 0},
        {"unterminated_data_past_the_cap", lines([](const std::string& id) {
             // The 70000 blanks have no line feed behind them. The expected error is about size
             // and not about a missing end, so the limit also holds for bytes still waiting for
             // their line to finish.
             return std::vector<std::string>{nd::start(id), std::string(70000, ' ')};
         }),
         "remote TTS stream frame too large", 0},
        {"blank_line", lines([](const std::string& id) {
             auto l = normal_lines(id, 2);
             // Index 2 lies behind the start event and the first audio event, so one block gets
             // through before the empty line is refused.
             l.insert(l.begin() + 2, "\n");
             return l;
         }),
         "invalid TTS stream JSON", 1},
        {"crlf_lines", lines([](const std::string& id) {
             auto l = normal_lines(id, 2);
             // Puts the carriage return in front of the line feed that ends the string.
             for (auto& x : l) x.insert(x.end() - 1, '\r');
             return l;
         }),
         "", 2},
        {"end_before_done", lines([](const std::string& id) {
             auto l = normal_lines(id, 2);
             // Without the done event the body ends cleanly but too early. Both blocks have been
             // played by then, and the stream must still count as failed.
             l.pop_back();
             return l;
         }),
         "remote TTS stream ended before done", 2},
        {"error_event", lines([](const std::string& id) {
             // An error event inside a 200 reply: the keys carry the service's code but no
             // httpStatus, unlike the row with the 503.
             return std::vector<std::string>{nd::start(id), nd::audio(id, 0, nd::ramp(8)),
                                             nd::error(id, "TTS_PROVIDER", "voice unavailable")};
         }),
         "TTS_PROVIDER: voice unavailable", 1, false, R"(,"serverCode":"TTS_PROVIDER")"},
        {"line_split_across_writes",
         [](const std::string& id) {
             StreamReply r = StreamReply::ndjson({});
             std::string all;
             for (const auto& l : normal_lines(id, 2)) all += l;
             const std::size_t cut = all.size() / 2 + 3;  // inside the first audio event
             // The pause makes it likely that the first part is read alone, so the beginning of an
             // event has to be kept until the rest arrives.
             r.pieces = {StreamPiece{all.substr(0, cut), 0ms}, StreamPiece{all.substr(cut), 150ms}};
             return r;
         },
         "", 2},
        {"every_event_in_one_piece",
         [](const std::string& id) {
             StreamReply r = StreamReply::ndjson({});
             std::string all;
             for (const auto& l : normal_lines(id, 4)) all += l;
             // The opposite of the split line: six events, from start to done, may come out of a
             // single read and must be handled one after the other.
             r.pieces = {StreamPiece{all, 0ms}};
             r.framing = standin::Framing::Close;
             return r;
         },
         "", 4},
        {"connection_dropped_mid_body",
         [](const std::string& id) {
             auto l = normal_lines(id, 2);
             l.pop_back();
             auto r = StreamReply::ndjson(l);
             // Here the connection breaks instead of ending in order, so the message is that of a
             // failed read. Its tail comes from the transport, hence the comparison by prefix.
             r.end = standin::StreamEnd::Abort;
             return r;
         },
         "remote TTS stream read failed: ", 2, true},
        {"unsupported_content_type",
         [](const std::string& id) {
             auto r = StreamReply::ndjson(normal_lines(id));
             // The lines themselves are correct, so zero blocks shows that the type is judged
             // before a line is decoded.
             r.headers = {{"Content-Type", "text/plain"}};
             return r;
         },
         "remote TTS returned unsupported stream format", 0},
        {"content_type_in_capitals",
         [](const std::string& id) {
             auto r = StreamReply::ndjson(normal_lines(id));
             // The type is compared with its case, so this spelling is refused just like
             // text/plain. Parameters after a semicolon are allowed, as the charset row shows.
             r.headers = {{"Content-Type", "Application/X-NDJSON"}};
             return r;
         },
         "remote TTS returned unsupported stream format", 0},
        {"http_error_with_envelope",
         [](const std::string&) {
             return StreamReply::json(503, {{"error", {{"code", "BUSY"}, {"message", "try later"}}}});
         },
         "BUSY: try later", 0, false, R"(,"httpStatus":503,"serverCode":"BUSY")"},
        {"http_error_without_envelope",
         [](const std::string&) {
             StreamReply r = StreamReply::json(500, nullptr);
             r.headers = {{"Content-Type", "text/html"}};
             // The body is not JSON and has no code or message to offer, so the text is made from
             // the status and the keys hold nothing but httpStatus.
             r.pieces = {StreamPiece{"<html>oops</html>", 0ms}};
             return r;
         },
         "remote TTS returned HTTP 500 Internal Server Error", 0, false, R"(,"httpStatus":500)"},
    };
}

// Runs the rows one after another on a single provider, so a broken stream must not hinder the one
// that follows. The trace adds the row's name to a failure message.
TEST_F(StreamTest, FaultTable) {
    auto p = provider();
    for (const auto& c : fault_cases()) {
        SCOPED_TRACE(c.name);
        on_synth(c.reply);
        Outcome out = synth(*p);
        if (c.error.empty()) {
            EXPECT_TRUE(out.status) << out.status.error();
        } else {
            ASSERT_FALSE(out.status);
            if (c.error_is_prefix) {
                EXPECT_TRUE(out.status.error().starts_with(c.error)) << out.status.error();
            } else {
                EXPECT_EQ(out.status.error(), c.error);
            }
            // For faults found by the client itself the expected text is empty; only an answer
            // from the service adds a status or a code.
            EXPECT_EQ(error_keys_text(out.status.error()), c.keys);
        }
        EXPECT_EQ(out.blocks.size(), c.blocks);
        EXPECT_TRUE(out.errors.empty());  // failures come back as the result, not as queue items
        for (std::size_t i = 0; i < out.blocks.size(); ++i) {
            EXPECT_EQ(out.blocks[i].channels, 1);
            EXPECT_EQ(out.blocks[i].sample_rate, 24000u);
        }
    }
}

// Five blocks of 300 samples must join to the ramp of 1500, which shows order and completeness at
// once. The second half checks the one request that was sent for them.
TEST_F(StreamTest, AudioArrivesInOrderAndTheRequestIsWellFormed) {
    auto p = provider();
    on_synth([](const std::string& id) { return StreamReply::ndjson(normal_lines(id, 5, 300)); });
    Outcome out = synth(*p);
    ASSERT_TRUE(out.status) << out.status.error();
    std::vector<float> all;
    for (const auto& b : out.blocks) all.insert(all.end(), b.samples.begin(), b.samples.end());
    EXPECT_EQ(all, nd::ramp(1500));

    auto reqs = standin_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.path, "/v1/tts/synthesize");
    EXPECT_EQ(r.header("accept"), "application/x-ndjson");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Observation is off in this fixture, so the header that announces it must be missing.
    EXPECT_FALSE(r.header("x-parlanto-tts-observe"));
    const std::string id = standin::request_id_of(r);
    EXPECT_TRUE(id.starts_with("req_desktop_tts_")) << id;
    EXPECT_EQ(r.header("x-request-id"), id);
    EXPECT_TRUE(r.body.starts_with(R"({"format":"wav","gender":"female","idempotencyKey":")")) << r.body;
    // Accept, the four identity headers, Content-Type, in that order.
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers) names.push_back(n);
    // Gives the position of a header in the order received. The names are compared with their case
    // here, while r.header() also finds "Accept" under "accept".
    auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("Accept"), at("x-client-protocol-version"));
    EXPECT_LT(at("x-device-id"), at("Content-Type"));
}

TEST_F(StreamTest, UnauthorizedIsResentOnceWithAFreshToken) {
    auth_->set_token("old-token");
    // The callback is stored in the ServerAuth it refers to. A shared_ptr in the capture would
    // make the object own itself and keep it alive, so a weak one is used.
    auth_->set_refresh_requester([weak = std::weak_ptr<ServerAuth>(auth_)] {
        if (auto auth = weak.lock()) auth->set_token("new-token");
    });
    auto p = provider();
    standin_->on("/v1/tts/synthesize", [](const standin::RecordedRequest& r) {
        // Answers by the token and not by a count of calls, so success proves that the second
        // request really carried the new one. The total of two below shows that it was sent again
        // just once.
        if (r.header("authorization") != "Bearer new-token") return StreamReply::json(401, {{"error", nullptr}});
        return StreamReply::ndjson(normal_lines(standin::request_id_of(r), 1));
    });
    Outcome out = synth(*p);
    ASSERT_TRUE(out.status) << out.status.error();
    EXPECT_EQ(standin_->requests().size(), 2u);
    EXPECT_EQ(out.blocks.size(), 1u);
}

TEST_F(StreamTest, TimeOuts) {
    // A 1.2 s bound: the header delay and the stall pass it, the paced
    // stream's 200 ms gaps stay well inside it on a starved machine.
    auto p = provider(1200);
    on_synth([](const std::string& id) {
        auto r = StreamReply::ndjson(normal_lines(id, 1));
        r.delay_before_headers = 2s;
        return r;
    });
    // The reply head is held back for 2 s against a limit of 1.2 s, so the message must name the
    // header and not the idle wait.
    Outcome head = synth(*p);
    ASSERT_FALSE(head.status);
    EXPECT_EQ(head.status.error(), "remote TTS stream header timed out");

    on_synth([](const std::string& id) {
        auto l = normal_lines(id, 2);
        l.pop_back();
        auto r = StreamReply::ndjson(l);
        // After two blocks the connection stays open and silent for 3 s. The idle limit must end
        // the stream about 1.2 s after the last data.
        r.end = standin::StreamEnd::Stall;
        r.stall = 3s;
        return r;
    });
    const auto started = std::chrono::steady_clock::now();
    Outcome idle = synth(*p);
    ASSERT_FALSE(idle.status);
    EXPECT_EQ(idle.status.error(), "remote TTS stream idle timed out");
    EXPECT_EQ(idle.blocks.size(), 2u);
    // Less than the stall of 3 s, so the client cannot simply have waited until the server moved
    // again; the rest above 1.2 s is slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

    // Pieces 200 ms apart: each wait restarts the idle bound, so a slow but
    // steady stream is not cut.
    on_synth([](const std::string& id) {
        auto r = StreamReply::ndjson(normal_lines(id, 4));
        for (auto& piece : r.pieces) piece.delay = 200ms;
        return r;
    });
    Outcome paced = synth(*p);
    EXPECT_TRUE(paced.status) << paced.status.error();
    EXPECT_EQ(paced.blocks.size(), 4u);
}

// Uses a port on the local host where no server is expected. The address must not appear in the
// message, so the test searches for its scheme.
TEST_F(StreamTest, ConnectionRefusedIsASendError) {
    TtsProviderSettings settings;
    settings.server_url = "https://127.0.0.1:1";
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    RemoteBackedTtsProvider p(settings, *client, auth_, 1);
    Outcome out = synth(p);
    ASSERT_FALSE(out.status);
    EXPECT_TRUE(out.status.error().starts_with("remote TTS stream request failed: ")) << out.status.error();
    EXPECT_EQ(out.status.error().find("https://"), std::string::npos);
}

// These calls must fail from their settings or arguments alone. The check at the end that the
// server has seen no request covers them together.
TEST_F(StreamTest, SetupErrors) {
    TtsProviderSettings blank;
    blank.server_url = "  ";
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    RemoteBackedTtsProvider no_url(blank, *client, auth_, 1);
    Outcome a = synth(no_url);
    ASSERT_FALSE(a.status);
    EXPECT_EQ(a.status.error(), "remote TTS server URL is not configured");

    auto local = provider(3000, RemoteProviderMode::Local);
    Outcome b = synth(*local);
    ASSERT_FALSE(b.status);
    EXPECT_EQ(b.status.error(), kLocalTtsUnavailable);

    LlmTranslationRequest tr;
    tr.role = LlmRole::Speak;
    auto [tx, rx] = runtime::make_channel<PcmItem>(4);
    // tx is passed as a copy because the call on the remote provider needs it again. Nobody reads
    // rx, which does no harm as long as both calls fail before sending audio.
    auto c = rt_.block_on(local->translate_stream(tr, request_, 1000, std::nullopt, tx));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), kStreamingNeedsRemote);

    auto remote = provider();
    // The role is the one thing wrong here: this provider is in Remote mode with a working
    // address, so the refusal comes from the check of the role.
    tr.role = LlmRole::Listen;
    auto d = rt_.block_on(remote->translate_stream(tr, request_, 1000, std::nullopt, tx));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "Speech streaming requires speak role");
    EXPECT_TRUE(standin_->requests().empty());
}

// A 16-bit PCM WAV in Base64.
std::string wav_base64(std::uint16_t channels, std::uint32_t rate, std::size_t frames) {
    std::string out;
    // Copies the integers as they lie in memory. WAV fields are little-endian, so the helper
    // relies on a little-endian machine.
    auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data = static_cast<std::uint32_t>(frames * channels * 2);
    out += "RIFF";
    // The RIFF size leaves out its first 8 bytes. Of the 44 header bytes 36 remain, and 10000
    // stereo frames of 2 x 2 bytes add 40000, which makes 40036.
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // Bytes per second: 22050 frames of two 16-bit channels are 22050 x 2 x 2 = 88200. The next
    // field is the size of one frame, here 4.
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out += "data";
    u32(data);
    for (std::size_t i = 0; i < frames * channels; ++i) u16(static_cast<std::uint16_t>(i % 1000));
    return support::base64_encode(out);
}

// A synthesis answered with one JSON object instead of event lines must still fill the queue. The
// WAV's 10000 stereo frames come out as 4096, 4096 and 1808 frames, which is twice as many samples
// per block. Channels and rate are those of the WAV, not the mono 24000 of the event streams.
TEST_F(StreamTest, JsonReplyIsPlayedThroughTheWavFallback) {
    auto p = provider();
    on_synth([](const std::string&) {
        return StreamReply::json(200, {{"result",
                                        {{"audio", wav_base64(2, 22050, 10000)},
                                         {"audioFormat", "wav"},
                                         {"sampleRate", 22050},
                                         {"durationMs", 453},
                                         {"provider", "standin"},
                                         {"model", "m"}}},
                                       {"timing", {{"routeElapsedMs", 5}, {"providerElapsedMs", 4}}}});
    });
    Outcome out = synth(*p);
    ASSERT_TRUE(out.status) << out.status.error();
    ASSERT_EQ(out.blocks.size(), 3u);
    EXPECT_EQ(out.blocks[0].samples.size(), 8192u);
    EXPECT_EQ(out.blocks[1].samples.size(), 8192u);
    EXPECT_EQ(out.blocks[2].samples.size(), 3616u);
    EXPECT_EQ(out.blocks[0].channels, 2);
    EXPECT_EQ(out.blocks[0].sample_rate, 22050u);

    struct Bad {
        nlohmann::json body;
        std::string error;
    };
    // The rows go step by step deeper into the reply: no result, an error block, a result of the
    // wrong type, audio that has a RIFF start but no chunks, and a readable WAV whose rate of 4000
    // is below the accepted range. Each step has its own message.
    const std::vector<Bad> bad = {
        {nlohmann::json::object(), "remote TTS returned empty result"},
        {{{"error", {{"code", "NOPE"}}}}, "NOPE"},
        {{{"result", 5}}, "remote TTS response parse failed"},
        {{{"result",
           {{"audio", support::base64_encode(std::string("RIFF....WAVE"))},
            {"audioFormat", "wav"},
            {"sampleRate", 1},
            {"durationMs", 1},
            {"provider", "p"},
            {"model", "m"}}}},
         "不是有效的 WAV 文件"},
        {{{"result",
           {{"audio", wav_base64(1, 4000, 10)},
            {"audioFormat", "wav"},
            {"sampleRate", 4000},
            {"durationMs", 1},
            {"provider", "p"},
            {"model", "m"}}}},
         "invalid TTS WAV format"},
    };
    for (const auto& b : bad) {
        // The body is copied into the handler, so the handler does not refer to the loop's row.
        on_synth([body = b.body](const std::string&) { return StreamReply::json(200, body); });
        Outcome o = synth(*p);
        ASSERT_FALSE(o.status) << b.body.dump();
        EXPECT_EQ(o.status.error(), b.error);
    }
}

TEST_F(StreamTest, SpeechTranslationSendsTheSubtitleFirst) {
    auto p = provider();
    standin_->on("/v1/speech/translate", [](const standin::RecordedRequest& r) {
        const std::string id = standin::request_id_of(r);
        auto lines = normal_lines(id, 2);
        // The translation has to come before the start event, since speech streams refuse audio
        // without it. The blanks around the text are deliberate: the subtitle must arrive with
        // them, untrimmed.
        lines.insert(lines.begin(), nd::translation(id, "  Good morning  "));
        return StreamReply::ndjson(lines);
    });
    LlmTranslationRequest tr;
    tr.role = LlmRole::Speak;
    tr.source_language = "zh";
    tr.target_language = "en";
    tr.input_text = "早上好";
    auto [sub_tx, sub_rx] = runtime::make_oneshot<std::string>();
    Outcome out;
    auto [tx, rx] = runtime::make_channel<PcmItem>(4);
    {
        // The inner scope joins the consumer through its destructor, so out.blocks is complete
        // before the assertions read it.
        Consumer consumer(std::move(rx), 0ms, out);
        out.status = rt_.block_on(p->translate_stream(tr, request_, 2000, std::move(sub_tx), std::move(tx)));
    }
    ASSERT_TRUE(out.status) << out.status.error();
    EXPECT_EQ(out.blocks.size(), 2u);
    // A read without waiting is enough, as the stream has already ended and the text was sent
    // before the audio.
    EXPECT_EQ(sub_rx.try_receive(), std::optional<std::string>("  Good morning  "));
    auto reqs = standin_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/speech/translate");
    EXPECT_TRUE(reqs[0].body.starts_with(R"({"contextPackPrompt":null,"gender":"female","glossaryContext":null,)"))
        << reqs[0].body;

    // A closed subtitle receiver, and the JSON reply that only synthesis accepts.
    auto [sub2_tx, sub2_rx] = runtime::make_oneshot<std::string>();
    // Closed before the call, so delivering the subtitle fails. That must end the stream with an
    // error, although the server's reply is a good one.
    sub2_rx.close();
    auto [tx2, rx2] = runtime::make_channel<PcmItem>(4);
    auto closed = rt_.block_on(p->translate_stream(tr, request_, 2000, std::move(sub2_tx), tx2));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "speech subtitle receiver closed");

    standin_->on("/v1/speech/translate", [](const standin::RecordedRequest&) {
        // As a synthesis reply this would be read as JSON and judged by its result. The speech
        // route takes nothing but event lines, so it is refused for its type.
        return StreamReply::json(200, {{"result", nullptr}});
    });
    auto json = rt_.block_on(p->translate_stream(tr, request_, 2000, std::nullopt, tx2));
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), "remote TTS returned unsupported stream format");

    standin_->on("/v1/speech/translate", [](const standin::RecordedRequest&) {
        return StreamReply::json(429, {{"error", {{"message", "slow down"}}}});
    });
    auto limited = rt_.block_on(p->translate_stream(tr, request_, 2000, std::nullopt, tx2));
    ASSERT_FALSE(limited);
    // The service sent a message without a code, so the text gets a default one. The keys below
    // list just the status, because that default did not come from the service.
    EXPECT_EQ(limited.error(), "SPEECH_LLM_ERROR: slow down");
    EXPECT_EQ(error_keys_text(limited.error()), R"(,"httpStatus":429)");

    standin_->on("/v1/speech/translate", [](const standin::RecordedRequest& r) {
        auto reply = StreamReply::ndjson(normal_lines(standin::request_id_of(r)));
        // The head comes after 1500 ms, within the provider's own 3000 ms but beyond the 200 ms
        // passed to the call. The time-out therefore has to come from the call's argument.
        reply.delay_before_headers = 1500ms;
        return reply;
    });
    auto late = rt_.block_on(p->translate_stream(tr, request_, 200, std::nullopt, tx2));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "SPEECH_LLM_ERROR: remote speech header timed out");
}

// With a time limit of 10 s and a server silent for 8 s, the network cannot end this stream early.
// A return within 3 s means that the wait for data also watches whether the receiver is still
// there.
TEST_F(StreamTest, ClosedPlaybackEndsTheStreamWithoutWaitingForTheNetwork) {
    auto p = provider(10000);
    on_synth([](const std::string& id) {
        auto l = normal_lines(id, 1);
        l.pop_back();
        auto r = StreamReply::ndjson(l);
        r.end = standin::StreamEnd::Stall;
        r.stall = 8s;
        return r;
    });
    Outcome out;
    auto [tx, rx] = runtime::make_channel<PcmItem>(4);
    Consumer consumer(std::move(rx), 0ms, out);
    std::thread dropper([&] {
        // Gives the stream time to deliver its one block and settle into waiting, so the receiver
        // disappears during a pending read and not at the start.
        std::this_thread::sleep_for(400ms);
        consumer.drop();
    });
    const auto started = std::chrono::steady_clock::now();
    out.status = rt_.block_on(p->synthesize_stream(request_, std::move(tx)));
    const auto took = std::chrono::steady_clock::now() - started;
    // The dropper refers to the consumer, so it is joined first.
    dropper.join();
    consumer.join();
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error(), "TTS playback stream closed");
    EXPECT_LT(took, 3s);
}

class BackPressureTest : public StreamTest {
protected:
    // Set in the constructor because SetUp() starts the server with these options. A small send
    // buffer keeps the socket from swallowing much of the body, which would hide the stall the
    // test looks for.
    BackPressureTest() { options_.send_buffer = 16 * 1024; }
};

TEST_F(BackPressureTest, ASlowConsumerHoldsTheWriterBack) {
    // 4096 floats are 16384 bytes, the largest block the decoder takes, and 21848 characters in
    // Base64. 400 of them make 8739200 characters before the rest of the JSON.
    constexpr std::size_t kChunks = 400;  // ~8.7 MB of NDJSON
    constexpr std::size_t kPer = 4096;
    auto p = provider(20000);
    // The handler runs on the server's side while the test thread reads the size, hence an atomic,
    // and shared ownership because the server keeps the handler.
    auto body_size = std::make_shared<std::atomic<std::uint64_t>>(0);
    on_synth([body_size](const std::string& id) {
        auto lines = normal_lines(id, kChunks, kPer);
        std::uint64_t n = 0;
        for (const auto& l : lines) n += l.size();
        body_size->store(n);
        return StreamReply::ndjson(std::move(lines));
    });

    Outcome out;
    auto [tx, rx] = runtime::make_channel<PcmItem>(2);
    std::atomic<bool> play{false};
    // Holds the receiver from the start without reading. The queue therefore counts as open but
    // full, which is what has to slow the stream down; a destroyed receiver would end it instead.
    std::thread player([&, rx = std::move(rx)]() mutable {
        while (!play.load()) std::this_thread::sleep_for(5ms);
        Consumer consumer(std::move(rx), 0ms, out);
    });
    // Runs on its own thread because the test thread has to watch the server's byte count while
    // the stream is stuck.
    std::thread stream([&] { out.status = rt_.block_on(p->synthesize_stream(request_, std::move(tx))); });

    // Nobody plays: the writer gets going, then stalls.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (standin_->body_bytes_written() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::uint64_t plateau = standin_->body_bytes_written();
    for (;;) {
        std::this_thread::sleep_for(300ms);
        const std::uint64_t now = standin_->body_bytes_written();
        // Two equal readings 300 ms apart count as a stall. The deadline ends the loop if the
        // count keeps growing, and the size check further down then decides.
        if (now == plateau || std::chrono::steady_clock::now() > deadline) break;
        plateau = now;
    }
    // The handler stores the size before it returns its reply, so the value is there once body
    // bytes have been written.
    const std::uint64_t total = body_size->load();
    play = true;
    // The stream is joined first: its end releases the sender, and that is what lets the player's
    // consumer find the queue drained and finish.
    stream.join();
    player.join();

    ASSERT_TRUE(out.status) << out.status.error();
    // Holding the writer back must not lose data: 400 x 4096 = 1638400 samples have to arrive.
    EXPECT_EQ(out.samples(), kChunks * kPer);
    // The client holds two chunks in the queue, one waiting and at most a
    // line of bytes; the rest of what was written sits in socket buffers, so
    // the writer stalls far short of the whole body.
    EXPECT_GT(plateau, 0u);
    EXPECT_LT(plateau, total / 3) << "of " << total;
    // The writer's last completions may still be on their way.
    for (int i = 0; i < 100 && standin_->body_bytes_written() < total; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(standin_->body_bytes_written(), total);
}

TEST_F(StreamTest, DeliveryObservationRecordsTheStepsOfTheNextRequest) {
    // The setting "next" is used up by the first request that claims it. The claim outlasts a
    // single provider, so it is reset before the test and again afterwards for the sake of other
    // tests.
    tts_delivery::reset_claim_for_tests();
    diagnostics::latency::set_delivery_target_env(
        support::env_from({{"PARLANTO_TTS_DELIVERY_OBSERVE_REQUEST", "next"}}));
    console::Capture capture;
    auto p = provider();
    on_synth([](const std::string& id) { return StreamReply::ndjson(normal_lines(id, 2)); });
    Outcome first = synth(*p);
    ASSERT_TRUE(first.status) << first.status.error();
    Outcome second = synth(*p);
    ASSERT_TRUE(second.status) << second.status.error();
    tts_delivery::reset_claim_for_tests();

    auto reqs = standin_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The observed request tells the server its id in an extra header, and the second request,
    // which no longer matches "next", goes without it.
    EXPECT_EQ(reqs[0].header("x-parlanto-tts-observe"), standin::request_id_of(reqs[0]));
    EXPECT_FALSE(reqs[1].header("x-parlanto-tts-observe"));

    auto lines = capture.with_prefix("[tts-delivery] ");
    // Two streams ran but one was observed, so there is exactly one report.
    ASSERT_EQ(lines.size(), 1u);
    auto report = nlohmann::json::parse(lines[0].substr(std::strlen("[tts-delivery] ")));
    EXPECT_EQ(report["request_id"], standin::request_id_of(reqs[0]));
    EXPECT_EQ(report["termination"], "done");
    EXPECT_EQ(report["side"], "client");
    std::vector<std::string> stages;
    for (const auto& e : report["events"]) stages.push_back(e["stage"]);
    // Checks that these steps are present somewhere in the report, not their order or how often
    // they occur.
    for (const char* s : {"auth_ready", "send_start", "send_headers", "headers_http11", "http_wait_start",
                          "http_wait_return", "http_read", "line_ready", "decoded", "enqueue_start", "enqueued"})
        EXPECT_NE(std::find(stages.begin(), stages.end(), s), stages.end()) << s;
    for (const auto& e : report["events"]) {
        if (e["stage"] == "decoded" && e["seq"] == 1) {
            // The second block of 512 samples covers 512 up to but not including 1024. Its 2048
            // bytes are 512 floats of 4 bytes, so the decoded PCM is counted and not the Base64
            // text.
            EXPECT_EQ(e["sample_start"], 512);
            EXPECT_EQ(e["sample_end"], 1024);
            EXPECT_EQ(e["bytes"], 2048);
        }
    }
}

// A stream that fails must leave its report as well, with a termination that names the cause.
TEST_F(StreamTest, DeliveryObservationReportsAnEarlyEnd) {
    tts_delivery::reset_claim_for_tests();
    console::Capture capture;
    auto p = provider();
    on_synth([](const std::string& id) {
        auto l = normal_lines(id, 1);
        // Takes away the done event, so the body ends in order but too soon.
        l.pop_back();
        return StreamReply::ndjson(l);
    });
    // The id the client will draw next is unknown; "next" observes it.
    diagnostics::latency::set_delivery_target_env(
        support::env_from({{"PARLANTO_TTS_DELIVERY_OBSERVE_REQUEST", "next"}}));
    Outcome out = synth(*p);
    tts_delivery::reset_claim_for_tests();
    ASSERT_FALSE(out.status);
    auto lines = capture.with_prefix("[tts-delivery] ");
    ASSERT_EQ(lines.size(), 1u);
    auto report = nlohmann::json::parse(lines[0].substr(std::strlen("[tts-delivery] ")));
    EXPECT_EQ(report["termination"], "eof_before_done");
}

}  // namespace
}  // namespace parlanto::infra::tts
