// The renderer wire: control lines to exact bytes and back, the readers'
// refusals, line limits on both sides and PCM frames.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio_platform/macos/renderer_protocol.h"
#include "support/console.h"
#include "support/fd.h"

namespace parlanto::audio_platform::macos::renderer {
namespace {

// The tests write to `a` and read from `b`. The destructor closes both ends, so a pair has to
// outlive any thread that still writes to it.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

// Writes `bytes` from another thread (they may exceed the socket buffer),
// then ends the writing direction.
struct Writer {
    std::thread t;
    Writer(SocketPair& p, std::string bytes) {
        // The thread holds the pair by reference but owns the bytes. A Writer therefore has to be
        // declared after its SocketPair: locals are destroyed in reverse order, so the join comes
        // before the close.
        t = std::thread([&p, bytes = std::move(bytes)] {
            (void)support::write_all(p.a, bytes.data(), bytes.size());
            ::shutdown(p.a, SHUT_WR);
        });
    }
    // If the reader gives up early, the rest of the bytes stays unread while `b` is still open. It
    // then has to fit the socket buffer, or this join would wait forever.
    ~Writer() { t.join(); }
};

// The encoding of a default CallbackStats, nested as the last field of its event. Users add the
// outer closing brace themselves.
const std::string kStats =
    R"({"enabled":false,"callbacks":0,"samples":0,"first_ns":0,"last_ns":0,"max_gap_ns":0,"lock_misses":0,)"
    R"("lock_zero_samples":0,"first_lock_miss_ns":0,"last_lock_miss_ns":0,"dropped_events":0})";

TEST(RendererProtocol, CommandsEncodeToExactBytesAndReadBack) {
    // The resume id is the largest 64-bit value, which a detour through a double would not
    // preserve. The device names show that quotes are escaped, other UTF-8 text is written as it
    // is, and an unset device becomes null instead of being left out.
    const std::vector<std::pair<RendererCommand, std::string>> table = {
        {command::Authenticate{"ab12"}, R"({"type":"authenticate","token":"ab12"})"},
        {command::Pause{7}, R"({"type":"pause","playback_id":7})"},
        {command::Resume{18446744073709551615ull}, R"({"type":"resume","playback_id":18446744073709551615})"},
        {command::Stop{9}, R"({"type":"stop","playback_id":9})"},
        {command::SetOutputDevice{"Studio \"A\" 耳机"}, R"({"type":"setOutputDevice","device":"Studio \"A\" 耳机"})"},
        {command::SetOutputDevice{std::nullopt}, R"({"type":"setOutputDevice","device":null})"},
        {command::Heartbeat{}, R"({"type":"heartbeat"})"},
        {command::Shutdown{}, R"({"type":"shutdown"})"},
    };
    for (const auto& [cmd, bytes] : table) {
        EXPECT_EQ(encode_command(cmd), bytes);
        auto back = parse_command(bytes);
        ASSERT_TRUE(back) << bytes << ": " << back.error();
        // Comparing the parsed command as well catches a mistake made on the reading side alone,
        // which the byte comparison can't show.
        EXPECT_EQ(*back, cmd) << bytes;
    }
}

TEST(RendererProtocol, EventsEncodeToExactBytesAndReadBack) {
    // finish_sample is left unset on purpose, so that the encoding shows an empty optional as null
    // next to optionals that are set.
    event::BufferStats stats;
    stats.playback_id = 3;
    stats.underruns = 1;
    stats.missing_samples = 960;
    stats.min_samples = 0;
    stats.sample_rate = 48000;
    stats.channels = 2;
    stats.gaps = {{100, 1060, true}};
    stats.last_append_sample = 5000;
    stats.append_backpressure_ms = 20;
    stats.append_backpressure_retries = 2;
    // The callback statistics in the last row count up from 1 to 10, so two fields swapped in
    // writing or reading would show.
    const std::vector<std::pair<RendererEvent, std::string>> table = {
        {event::Authenticated{}, R"({"type":"authenticated"})"},
        {event::Ready{48000, 2, 101, "Built-in Speakers"},
         R"({"type":"ready","sample_rate":48000,"channels":2,"device_id":101,"device_name":"Built-in Speakers"})"},
        {event::Started{4, 1700000000000, 123456789, {}},
         R"({"type":"started","playback_id":4,"native_at_unix_ms":1700000000000,"native_monotonic_ns":123456789,)"
         R"("callback_stats":)" +
             kStats + "}"},
        {stats,
         R"({"type":"bufferStats","playback_id":3,"underruns":1,"missing_samples":960,"min_samples":0,)"
         R"("sample_rate":48000,"channels":2,"gaps":[{"start_sample":100,"end_sample":1060,"resumed_with_audio":true}],)"
         R"("gaps_truncated":0,"last_append_sample":5000,"finish_sample":null,"append_backpressure_ms":20,)"
         R"("append_backpressure_retries":2,"callback_stats":)" +
             kStats + "}"},
        {event::Completed{5}, R"({"type":"completed","playback_id":5})"},
        {event::Interrupted{6}, R"({"type":"interrupted","playback_id":6})"},
        {event::Error{std::nullopt, "renderer audio authentication failed"},
         R"({"type":"error","playback_id":null,"message":"renderer audio authentication failed"})"},
        {event::Error{8, "renderer stream sequence mismatch"},
         R"({"type":"error","playback_id":8,"message":"renderer stream sequence mismatch"})"},
        {event::Heartbeat{}, R"({"type":"heartbeat"})"},
        {event::CallbackStatsReport{CallbackStats{true, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
         R"({"type":"callbackStats","stats":{"enabled":true,"callbacks":1,"samples":2,"first_ns":3,"last_ns":4,)"
         R"("max_gap_ns":5,"lock_misses":6,"lock_zero_samples":7,"first_lock_miss_ns":8,"last_lock_miss_ns":9,)"
         R"("dropped_events":10}})"},
    };
    for (const auto& [ev, bytes] : table) {
        EXPECT_EQ(encode_event(ev), bytes);
        auto back = parse_event(bytes);
        ASSERT_TRUE(back) << bytes << ": " << back.error();
        EXPECT_EQ(*back, ev) << bytes;
    }
}

TEST(RendererProtocol, ReadersTakeAnyOrderSpacesAndUnknownKeys) {
    // JSON counts a trailing carriage return as white space, so a line that ends in CR LF still
    // parses after the line feed is cut off.
    auto a = parse_command("{ \"token\" : \"x\", \"extra\": [1,2], \"type\":\"authenticate\" }\r");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(std::get<command::Authenticate>(*a).token, "x");
    // A missing device reads the same as an explicit null. Only optional fields may be left out
    // like this; a missing required one is an error, as ParseErrors shows.
    auto s = parse_command(R"({"type":"setOutputDevice"})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(std::get<command::SetOutputDevice>(*s).device);
    auto e = parse_event(R"({"type":"error","message":"m"})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_FALSE(std::get<event::Error>(*e).playback_id);
    // min_samples, last_append_sample and finish_sample are all absent here, and the line is still
    // accepted.
    auto b = parse_event(R"({"type":"bufferStats","playback_id":1,"underruns":0,"missing_samples":0,"sample_rate":1,)"
                         R"("channels":1,"gaps":[],"gaps_truncated":0,"append_backpressure_ms":0,)"
                         R"("append_backpressure_retries":0,"callback_stats":)" +
                         kStats + "}");
    ASSERT_TRUE(b) << b.error();
    EXPECT_FALSE(std::get<event::BufferStats>(*b).min_samples);
}

TEST(RendererProtocol, ParseErrors) {
    struct Case {
        bool command;
        std::string line;
        std::string error;  // prefix of the error
    };
    // Type names are matched with their case, a repeated key is refused even with an equal value,
    // and 65536 is the first number too large for the 16-bit channel count.
    const std::vector<Case> table = {
        {true, R"({"type":"pause","type":"pause","playback_id":1})", "duplicate field `type`"},
        {true, R"({"type":"stop","playback_id":1,"playback_id":2})", "duplicate field `playback_id`"},
        {false, R"({"type":"Ready","sample_rate":1,"channels":1,"device_id":1,"device_name":"x"})",
         "unknown variant `Ready`, expected one of `authenticated`, `ready`,"},
        {true, R"({"type":"Heartbeat"})", "unknown variant `Heartbeat`, expected one of `authenticate`,"},
        {false, R"({"type":"ready","sample_rate":1,"channels":65536,"device_id":1,"device_name":"x"})",
         "invalid value: integer `65536`, expected u16"},
        {true, R"({"type":"pause","playback_id":-1})", "invalid value: integer `-1`, expected u64"},
        {true, R"({"type":"pause","playback_id":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {true, R"({"type":"pause","playback_id":"1"})", "invalid type: string \"1\", expected u64"},
        {true, R"({"type":"pause"})", "missing field `playback_id`"},
        {true, R"({"playback_id":1})", "missing field `type`"},
        {false, R"({"type":"ready","sample_rate":1,"channels":1,"device_id":1})", "missing field `device_name`"},
        {true, "", "parse error"},
        {true, "[1]", "invalid type: sequence"},
    };
    for (const auto& c : table) {
        // Stays empty when the line parses, so a line that is wrongly accepted fails the
        // comparison below instead of passing unnoticed.
        std::string e;
        if (c.command) {
            auto r = parse_command(c.line);
            if (!r) e = r.error();
        } else {
            auto r = parse_event(c.line);
            if (!r) e = r.error();
        }
        // Only the start of the message is compared, so the table needn't repeat the full list of
        // variants or the parser's position details.
        EXPECT_EQ(e.substr(0, c.error.size()), c.error) << c.line << " -> " << e;
    }
}

TEST(RendererProtocol, LineLimitsOnBothSides) {
    // The limit counts the text without its line feed: 8192 characters, 8193 bytes on the wire,
    // are still accepted, and one more is refused.
    for (std::size_t body : {std::size_t(8192), std::size_t(8193)}) {
        for (bool helper : {true, false}) {
            SocketPair p;
            Writer w(p, std::string(body, 'x') + "\n");
            // Both ends of the channel have their own reader with the same limit but different
            // error texts, so each size goes through both.
            auto r = helper ? read_line(p.b) : read_ipc_line(p.b);
            if (body == 8192) {
                ASSERT_TRUE(r) << r.error();
                EXPECT_EQ(r->size(), 8192u);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), helper ? "renderer control frame is too large" : "renderer IPC frame too large");
            }
        }
    }
}

TEST(RendererProtocol, LineReaderEndAndUtf8) {
    struct Case {
        bool helper;
        std::string bytes;
        std::string error;
    };
    // A line cut off before its line feed is reported as a closed socket and never returned as a
    // short line. In the second case the bytes 0 and 1 are valid, so the error names index 2.
    for (const auto& c :
         {Case{true, "{\"type\":", "renderer socket closed"},
          Case{true, "ab\xff\n", "invalid utf-8 sequence from index 2"}, Case{false, "", "unexpected end of file"}}) {
        SocketPair p;
        Writer w(p, c.bytes);
        auto r = c.helper ? read_line(p.b) : read_ipc_line(p.b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(RendererProtocol, StreamFrameBytes) {
    std::vector<std::uint8_t> bytes;
    const float samples[] = {1.0f, -0.5f};
    // Each byte of the id differs, so its order in the frame is visible. Numbers are
    // little-endian: 24000 is 0x5DC0 and is written as C0 5D.
    encode_stream_frame(bytes, 0x0102030405060708ull, 24000, 1, samples, 3, true);
    const std::vector<std::uint8_t> want = {
        'V',  'R',  'A',  'U',  'D', 'I', 'O', '2',  //
        8,    7,    6,    5,    4,   3,   2,   1,    // id
        0xC0, 0x5D, 0,    0,                         // 24000
        1,    0,    0,    0,                         // channels
        2,    0,    0,    0,    0,   0,   0,   0,    // count
        3,    0,    0,    0,    0,   0,   0,   0,    // sequence
        1,                                           // final
        0,    0,    0x80, 0x3F,                      // 1.0
        0,    0,    0,    0xBF,                      // -0.5
    };
    EXPECT_EQ(bytes, want);
    // The whole-playback frame: same header without sequence and final.
    SocketPair p;
    ASSERT_TRUE(send_audio(p.a, 0x0102030405060708ull, 24000, 1, samples));
    // The header without sequence and final takes 8 + 8 + 4 + 4 + 8 = 32 bytes, and two floats add
    // 8, which makes 40.
    std::vector<std::uint8_t> got(40);
    ASSERT_TRUE(read_exact(p.b, got.data(), got.size()));
    std::vector<std::uint8_t> want1(want.begin(), want.begin() + 32);
    // Byte 7 is the digit at the end of the magic, which alone tells the two kinds of frame apart.
    // The samples are then copied from the last eight bytes of the streamed frame.
    want1[0 + 7] = '1';
    want1.insert(want1.end(), want.end() - 8, want.end());
    EXPECT_EQ(got, want1);
}

// An authentication line and a frame sent in one write: the line reader
// stops at the line feed and the frame reader finds the frame intact.
TEST(RendererProtocol, AuthLineAndFrameInOneWrite) {
    SocketPair p;
    std::vector<std::uint8_t> frame;
    const float samples[] = {0.25f, 0.5f, 0.75f};
    encode_stream_frame(frame, 9, 24000, 1, samples, 0, false);
    // The frame is read from the same descriptor afterwards. A line reader that fetched a larger
    // block would swallow the frame's first bytes, so it may not read past the line feed.
    std::string all = encode_command(command::Authenticate{"t0k"}) + "\n" + std::string(frame.begin(), frame.end());
    ASSERT_EQ(support::write_all(p.a, all.data(), all.size()), 0);
    auto line = read_line(p.b);
    ASSERT_TRUE(line) << line.error();
    auto cmd = parse_command(*line);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(std::get<command::Authenticate>(*cmd).token, "t0k");
    PcmFrame f;
    ASSERT_TRUE(read_frame(p.b, f));
    EXPECT_TRUE(f.streamed);
    EXPECT_EQ(f.playback_id, 9u);
    EXPECT_EQ(f.source_rate, 24000u);
    EXPECT_EQ(f.source_channels, 1u);
    EXPECT_EQ(f.sequence, 0u);
    EXPECT_FALSE(f.final);
    EXPECT_EQ(f.samples, std::vector<float>(std::begin(samples), std::end(samples)));
}

// Counts at and past the limits: accepted ones go on to read the body,
// refused ones stop before it.
TEST(RendererProtocol, FrameCountLimits) {
    struct Case {
        bool streamed;
        std::uint64_t count;
        bool refused;
    };
    // Each limit is tried at its exact value and one above it: 65536 samples for a stream chunk
    // and 100,000,000 for a whole playback.
    for (const Case c : {Case{true, 65536, false}, Case{true, 65537, true}, Case{false, 100'000'000, false},
                         Case{false, 100'000'001, true}}) {
        SocketPair p;
        std::vector<std::uint8_t> bytes;
        if (c.streamed) {
            // A refused frame carries no body. The reader stops after the header, and a large
            // unread body could block the Writer and with it the join.
            std::vector<float> samples(c.refused ? 0 : c.count, 0.5f);
            encode_stream_frame(bytes, 1, 48000, 2, samples, 0, true);
            // Writes the tested count over the encoded one at offset 24, behind magic, id, rate
            // and channels. It makes a difference only for the refused chunk, whose encoded count
            // is 0.
            for (int i = 0; i < 8; ++i) bytes[24 + i] = std::uint8_t(c.count >> (8 * i));
        } else {
            // A header alone: an accepted count then runs out of body.
            bytes.assign(32, 0);
            std::memcpy(bytes.data(), "VRAUDIO1", 8);
            bytes[8] = 1;
            bytes[16] = 0x80, bytes[17] = 0xBB;  // 48000
            bytes[20] = 2;
            for (int i = 0; i < 8; ++i) bytes[24 + i] = std::uint8_t(c.count >> (8 * i));
        }
        Writer w(p, std::string(bytes.begin(), bytes.end()));
        console::Capture cap;
        PcmFrame f;
        const bool ok = read_frame(p.b, f);
        EXPECT_EQ(
            cap.contains(fmt::format("[renderer:audio] rejected oversized PCM frame playback=1 samples={}", c.count)),
            c.refused)
            << c.count;
        // Only the accepted stream chunk succeeds. The whole frame at its limit passes the check
        // on the count but fails later, because its body never arrives.
        EXPECT_EQ(ok, c.streamed && !c.refused) << c.count;
        if (ok) {
            EXPECT_EQ(f.samples.size(), c.count);
        }
        if (!c.streamed && !c.refused) {
            // The announced 100,000,000 floats would take 400 MB. The buffer has to grow with the
            // data received, so a bare header can't reserve more than 2^20 values, or 4 MiB.
            EXPECT_TRUE(f.samples.capacity() <= (std::size_t(1) << 20));  // only what arrived was held
            EXPECT_TRUE(cap.contains(fmt::format(
                "[renderer:audio] PCM body read failed playback=1 samples={}: unexpected end of file", c.count)));
        }
    }
}

TEST(RendererProtocol, BadMagicAndFinalByte) {
    {
        SocketPair p;
        // Only the last digit of the magic differs from the valid ones, so the reader has to
        // compare all eight bytes.
        Writer w(p, "VRAUDIO3xxxxxxxxxxxxxxxxxxxxxxxxxxxx");
        console::Capture cap;
        PcmFrame f;
        EXPECT_FALSE(read_frame(p.b, f));
        EXPECT_TRUE(cap.contains("[renderer:audio] invalid PCM frame magic"));
    }
    {
        SocketPair p;
        std::vector<std::uint8_t> frame;
        encode_stream_frame(frame, 1, 48000, 1, {}, 0, true);
        // The final byte follows 8 + 8 + 4 + 4 + 8 + 8 = 40 bytes of header, so it has index 40. A
        // value of 2 is refused, not taken as true.
        frame[40] = 2;
        Writer w(p, std::string(frame.begin(), frame.end()));
        console::Capture cap;
        PcmFrame f;
        EXPECT_FALSE(read_frame(p.b, f));
        // Unlike a bad magic or an oversized count, this refusal writes no line to the console.
        EXPECT_TRUE(cap.lines().empty());
    }
}

TEST(RendererProtocol, TokensCompareAsBytes) {
    EXPECT_TRUE(token_equal("abcdef", "abcdef"));
    EXPECT_FALSE(token_equal("abcdef", "abcdeF"));
    // A token that is merely the beginning of the other doesn't match, so the lengths count as
    // well as the bytes.
    EXPECT_FALSE(token_equal("abcdef", "abcde"));
    EXPECT_TRUE(token_equal("", ""));
}

}  // namespace
}  // namespace parlanto::audio_platform::macos::renderer
