/*
 * Turns renderer commands and events into JSON lines and back, and moves PCM frames over a file
 * descriptor in a little-endian binary layout. A writer builds the complete line in memory before
 * sending it; a reader collects bytes up to the newline, and the parse functions then check the
 * object, its `type` tag and the fields, in that order. Audio frames carry a fixed header and raw
 * 32-bit float samples, with an eight-byte magic telling whole utterances from stream chunks. No
 * state is kept between calls, so frames or lines written to one descriptor from several threads
 * must be serialized by the callers.
 */
#include "audio_platform/macos/renderer_protocol.h"

#include <sys/socket.h>

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/console.h"
#include "support/fd.h"
#include "support/json_strict.h"
#include "support/utf8.h"

namespace parlanto::audio_platform::macos::renderer {

namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Merges several lambdas into one visitor, and overload resolution picks the lambda by the type of
// the active alternative. With no catch-all lambda in the set, a new alternative that no lambda
// accepts stops the build at the std::visit call.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets `Overloaded{...}` deduce its base types from the lambdas, whose types cannot be written
// out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Keeps the key in the message with an explicit null when there is no value, so "not known" stays
// distinct from 0.
OJson opt_u64(const std::optional<std::uint64_t>& v) { return v ? OJson(*v) : OJson(nullptr); }

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the order on
// the wire. read_stats requires each of these keys, so a rename has to be made in both places.
OJson callback_stats_json(const CallbackStats& s) {
    OJson j;
    j["enabled"] = s.enabled;
    j["callbacks"] = s.callbacks;
    j["samples"] = s.samples;
    j["first_ns"] = s.first_ns;
    j["last_ns"] = s.last_ns;
    j["max_gap_ns"] = s.max_gap_ns;
    j["lock_misses"] = s.lock_misses;
    j["lock_zero_samples"] = s.lock_zero_samples;
    j["first_lock_miss_ns"] = s.first_lock_miss_ns;
    j["last_lock_miss_ns"] = s.last_lock_miss_ns;
    j["dropped_events"] = s.dropped_events;
    return j;
}

namespace {

OJson stats_json(const CallbackStats& s) { return callback_stats_json(s); }

// Sets the tag before the caller adds fields, which makes `type` the first key of the message.
OJson typed(std::string_view type) {
    OJson j;
    j["type"] = type;
    return j;
}

std::string dump(const OJson& j) { return json::dump_compact(j); }

// ---- reading -------------------------------------------------------------

std::string variant_list(std::span<const std::string_view> names) {
    // Builds the tail of the unknown-variant error: the names pause and stop give "one of `pause`,
    // `stop`".
    std::string out = "one of ";
    bool first = true;
    for (auto n : names) {
        out += fmt::format("{}`{}`", first ? "" : ", ", n);
        first = false;
    }
    return out;
}

// Used for error text alone. parse_command decides by its own comparisons, so a new command has to
// be added there, here and in type_name.
constexpr std::string_view kCommandTypes[] = {"authenticate",    "pause",     "resume",  "stop",
                                              "setOutputDevice", "heartbeat", "shutdown"};
constexpr std::string_view kEventTypes[] = {"authenticated", "ready", "started",   "bufferStats",  "completed",
                                            "interrupted",   "error", "heartbeat", "callbackStats"};

// The message's type after the object checks.
Result<std::string> message_type(const Json& v, std::string_view enum_name) {
    // Has to come before the lookup: find() on an array or a number returns end(), which would be
    // reported as a missing `type`.
    if (!v.is_object())
        return err(fmt::format("invalid type: {}, expected internally tagged enum {}", json::describe(v), enum_name));
    auto it = v.find("type");
    if (it == v.end()) return err("missing field `type`");
    // Checked before get<std::string>(), which throws on a value of another type.
    if (!it->is_string()) return err(fmt::format("invalid type: {}, expected variant identifier", json::describe(*it)));
    return it->get<std::string>();
}

// The results of the single required() calls are not looked at; finish() gives the verdict, so the
// filled struct counts only once that has succeeded.
Result<CallbackStats> read_stats(const Json& v) {
    CallbackStats s;
    json::RecordReader r(v, "CallbackStats",
                         {"enabled", "callbacks", "samples", "first_ns", "last_ns", "max_gap_ns", "lock_misses",
                          "lock_zero_samples", "first_lock_miss_ns", "last_lock_miss_ns", "dropped_events"},
                         json::Unknown::Ignore, false);
    r.required("enabled", s.enabled, json::as_bool);
    r.required("callbacks", s.callbacks, json::as_u64);
    r.required("samples", s.samples, json::as_u64);
    r.required("first_ns", s.first_ns, json::as_u64);
    r.required("last_ns", s.last_ns, json::as_u64);
    r.required("max_gap_ns", s.max_gap_ns, json::as_u64);
    r.required("lock_misses", s.lock_misses, json::as_u64);
    r.required("lock_zero_samples", s.lock_zero_samples, json::as_u64);
    r.required("first_lock_miss_ns", s.first_lock_miss_ns, json::as_u64);
    r.required("last_lock_miss_ns", s.last_lock_miss_ns, json::as_u64);
    r.required("dropped_events", s.dropped_events, json::as_u64);
    if (auto st = r.finish(); !st) return err(st.error());
    return s;
}

Result<BufferGap> read_gap(const Json& v) {
    BufferGap g;
    json::RecordReader r(v, "BufferGap", {"start_sample", "end_sample", "resumed_with_audio"}, json::Unknown::Ignore,
                         false);
    r.required("start_sample", g.start_sample, json::as_u64);
    r.required("end_sample", g.end_sample, json::as_u64);
    r.required("resumed_with_audio", g.resumed_with_audio, json::as_bool);
    if (auto st = r.finish(); !st) return err(st.error());
    return g;
}

// Keeps the order of the elements and gives up at the first bad one, so a single malformed gap
// rejects the whole list. An empty array is valid and gives an empty vector.
Result<std::vector<BufferGap>> read_gaps(const Json& v) {
    if (!v.is_array()) return err(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
    std::vector<BufferGap> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto g = read_gap(e);
        if (!g) return err(g.error());
        out.push_back(*g);
    }
    return out;
}

// Unknown keys have to be ignored here because the `type` tag is still in the object but is not in
// the field lists the callers pass.
json::RecordReader reader(const Json& v, std::string name, std::vector<std::string> fields) {
    return json::RecordReader(v, std::move(name), std::move(fields), json::Unknown::Ignore, false);
}

// Callers name T explicitly, as in done<RendererCommand>(r, a), so that the concrete struct
// converts to the variant on the way in. The value is returned only if finish() reports no error.
template <class T>
Result<T> done(json::RecordReader& r, T value) {
    if (auto st = r.finish(); !st) return err(st.error());
    return value;
}

Result<std::string> read_utf8_error(std::string_view bytes) {
    // Position of the first ill-formed sequence, for the error text.
    std::size_t good = 0;
    // Steps over whole sequences until one fails. For the bytes 61 62 FF 63, the first two pass,
    // FF claims four bytes where two are left, and the loop stops with index 2.
    while (good < bytes.size()) {
        // A stray continuation byte (80 to BF) keeps the length 1 and then fails the validity
        // check, so it ends the loop as well.
        std::size_t len = 1;
        const auto b = static_cast<unsigned char>(bytes[good]);
        if (b >= 0xF0)
            len = 4;
        else if (b >= 0xE0)
            len = 3;
        else if (b >= 0xC0)
            len = 2;
        // A sequence cut off by the end of the text counts as ill-formed, and the index points at
        // its first byte.
        if (good + len > bytes.size() || !support::valid_utf8(bytes.substr(good, len))) break;
        good += len;
    }
    return err(fmt::format("invalid utf-8 sequence from index {}", good));
}

// Compares the exact text that read_bounded_line returns at end of input. If that wording changes,
// this must follow, or read_line stops reporting a closed socket as such.
bool is_eof_error(const std::string& e) { return e == "unexpected end of file"; }

}  // namespace

std::string_view type_name(const RendererCommand& c) {
    // Indexed by the variant's index, so the names must stand in the same order as the
    // alternatives of RendererCommand. Reordering one side alone would send commands under the
    // wrong tag.
    static constexpr std::string_view names[] = {"authenticate",    "pause",     "resume",  "stop",
                                                 "setOutputDevice", "heartbeat", "shutdown"};
    return names[c.index()];
}

std::string_view type_name(const RendererEvent& e) {
    // The same rule as for commands: the order here must follow the alternatives of RendererEvent.
    static constexpr std::string_view names[] = {"authenticated", "ready", "started",   "bufferStats",  "completed",
                                                 "interrupted",   "error", "heartbeat", "callbackStats"};
    return names[e.index()];
}

std::string encode_command(const RendererCommand& c) {
    // The tag comes from type_name and the visitor adds the fields of the active alternative. The
    // result has no newline; write_command adds it through write_line.
    OJson j = typed(type_name(c));
    std::visit(
        Overloaded{
            [&](const command::Authenticate& a) { j["token"] = a.token; },
            [&](const command::Pause& p) { j["playback_id"] = p.playback_id; },
            [&](const command::Resume& p) { j["playback_id"] = p.playback_id; },
            [&](const command::Stop& p) { j["playback_id"] = p.playback_id; },
            [&](const command::SetOutputDevice& s) { j["device"] = s.device ? OJson(*s.device) : OJson(nullptr); },
            [&](const command::Heartbeat&) {},
            [&](const command::Shutdown&) {},
        },
        c);
    return dump(j);
}

std::string encode_event(const RendererEvent& e) {
    // The keys added below must match the ones parse_event reads for the same tag.
    OJson j = typed(type_name(e));
    std::visit(Overloaded{
                   [&](const event::Authenticated&) {},
                   [&](const event::Ready& r) {
                       j["sample_rate"] = r.sample_rate;
                       j["channels"] = r.channels;
                       j["device_id"] = r.device_id;
                       j["device_name"] = r.device_name;
                   },
                   [&](const event::Started& s) {
                       j["playback_id"] = s.playback_id;
                       j["native_at_unix_ms"] = s.native_at_unix_ms;
                       j["native_monotonic_ns"] = s.native_monotonic_ns;
                       j["callback_stats"] = stats_json(s.callback_stats);
                   },
                   [&](const event::BufferStats& b) {
                       j["playback_id"] = b.playback_id;
                       j["underruns"] = b.underruns;
                       j["missing_samples"] = b.missing_samples;
                       j["min_samples"] = opt_u64(b.min_samples);
                       j["sample_rate"] = b.sample_rate;
                       j["channels"] = b.channels;
                       // Starts as an explicit array, since a default-constructed value would be
                       // written as null when there are no gaps, and read_gaps refuses anything
                       // but an array.
                       OJson gaps = OJson::array();
                       for (const auto& g : b.gaps) {
                           OJson gj;
                           gj["start_sample"] = g.start_sample;
                           gj["end_sample"] = g.end_sample;
                           gj["resumed_with_audio"] = g.resumed_with_audio;
                           gaps.push_back(std::move(gj));
                       }
                       j["gaps"] = std::move(gaps);
                       j["gaps_truncated"] = b.gaps_truncated;
                       j["last_append_sample"] = opt_u64(b.last_append_sample);
                       j["finish_sample"] = opt_u64(b.finish_sample);
                       j["append_backpressure_ms"] = b.append_backpressure_ms;
                       j["append_backpressure_retries"] = b.append_backpressure_retries;
                       j["callback_stats"] = stats_json(b.callback_stats);
                   },
                   [&](const event::Completed& c) { j["playback_id"] = c.playback_id; },
                   [&](const event::Interrupted& i) { j["playback_id"] = i.playback_id; },
                   [&](const event::Error& er) {
                       // Null here marks an error that carries no playback id.
                       j["playback_id"] = opt_u64(er.playback_id);
                       j["message"] = er.message;
                   },
                   [&](const event::Heartbeat&) {},
                   [&](const event::CallbackStatsReport& s) { j["stats"] = stats_json(s.stats); },
               },
               e);
    return dump(j);
}

// Goes through three stages: JSON syntax, then the tag, then the fields of that one command. The
// first stage that fails supplies the error text.
Result<RendererCommand> parse_command(std::string_view line) {
    auto v = json::parse_strict(line);
    if (!v) return err(v.error());
    auto type = message_type(*v, "RendererCommand");
    if (!type) return err(type.error());
    const std::string& t = *type;
    if (t == "authenticate") {
        command::Authenticate a;
        auto r = reader(*v, "Authenticate", {"token"});
        r.required("token", a.token, json::as_string);
        return done<RendererCommand>(r, a);
    }
    // These three carry the same single field, so they share one reader, with the tag itself as
    // the record name. The last return can only be reached for "stop".
    if (t == "pause" || t == "resume" || t == "stop") {
        std::uint64_t id = 0;
        auto r = reader(*v, t, {"playback_id"});
        r.required("playback_id", id, json::as_u64);
        if (t == "pause") return done<RendererCommand>(r, command::Pause{id});
        if (t == "resume") return done<RendererCommand>(r, command::Resume{id});
        return done<RendererCommand>(r, command::Stop{id});
    }
    if (t == "setOutputDevice") {
        command::SetOutputDevice s;
        auto r = reader(*v, "SetOutputDevice", {"device"});
        r.optional("device", s.device, json::as_string);
        return done<RendererCommand>(r, s);
    }
    // Commands without fields skip the reader, so additional keys in them are ignored without an
    // error.
    if (t == "heartbeat") return RendererCommand(command::Heartbeat{});
    if (t == "shutdown") return RendererCommand(command::Shutdown{});
    return err(fmt::format("unknown variant `{}`, expected {}", t, variant_list(kCommandTypes)));
}

Result<RendererEvent> parse_event(std::string_view line) {
    auto v = json::parse_strict(line);
    if (!v) return err(v.error());
    auto type = message_type(*v, "RendererEvent");
    if (!type) return err(type.error());
    const std::string& t = *type;
    // Shared by the started, bufferStats and callbackStats branches, which all carry a nested
    // statistics object.
    auto stats_reader = [](const Json& j) { return read_stats(j); };
    if (t == "authenticated") return RendererEvent(event::Authenticated{});
    if (t == "heartbeat") return RendererEvent(event::Heartbeat{});
    if (t == "ready") {
        event::Ready e;
        auto r = reader(*v, "Ready", {"sample_rate", "channels", "device_id", "device_name"});
        r.required("sample_rate", e.sample_rate, json::as_u32);
        r.required("channels", e.channels, json::as_u16);
        r.required("device_id", e.device_id, json::as_u32);
        r.required("device_name", e.device_name, json::as_string);
        return done<RendererEvent>(r, e);
    }
    if (t == "started") {
        event::Started e;
        auto r = reader(*v, "Started", {"playback_id", "native_at_unix_ms", "native_monotonic_ns", "callback_stats"});
        r.required("playback_id", e.playback_id, json::as_u64);
        r.required("native_at_unix_ms", e.native_at_unix_ms, json::as_u64);
        r.required("native_monotonic_ns", e.native_monotonic_ns, json::as_u64);
        r.required("callback_stats", e.callback_stats, stats_reader);
        return done<RendererEvent>(r, e);
    }
    if (t == "bufferStats") {
        event::BufferStats e;
        auto r = reader(*v, "BufferStats",
                        {"playback_id", "underruns", "missing_samples", "min_samples", "sample_rate", "channels",
                         "gaps", "gaps_truncated", "last_append_sample", "finish_sample", "append_backpressure_ms",
                         "append_backpressure_retries", "callback_stats"});
        r.required("playback_id", e.playback_id, json::as_u64);
        r.required("underruns", e.underruns, json::as_u64);
        r.required("missing_samples", e.missing_samples, json::as_u64);
        // Read as optional to match opt_u64 on the writing side, as are the two sample positions
        // further down.
        r.optional("min_samples", e.min_samples, json::as_u64);
        r.required("sample_rate", e.sample_rate, json::as_u32);
        r.required("channels", e.channels, json::as_u16);
        r.required("gaps", e.gaps, [](const Json& j) { return read_gaps(j); });
        r.required("gaps_truncated", e.gaps_truncated, json::as_u64);
        r.optional("last_append_sample", e.last_append_sample, json::as_u64);
        r.optional("finish_sample", e.finish_sample, json::as_u64);
        r.required("append_backpressure_ms", e.append_backpressure_ms, json::as_u64);
        r.required("append_backpressure_retries", e.append_backpressure_retries, json::as_u64);
        r.required("callback_stats", e.callback_stats, stats_reader);
        return done<RendererEvent>(r, e);
    }
    // Both carry just the id, so one reader serves them; the tag picks the event afterwards.
    if (t == "completed" || t == "interrupted") {
        std::uint64_t id = 0;
        auto r = reader(*v, t, {"playback_id"});
        r.required("playback_id", id, json::as_u64);
        if (t == "completed") return done<RendererEvent>(r, event::Completed{id});
        return done<RendererEvent>(r, event::Interrupted{id});
    }
    if (t == "error") {
        event::Error e;
        auto r = reader(*v, "Error", {"playback_id", "message"});
        r.optional("playback_id", e.playback_id, json::as_u64);
        r.required("message", e.message, json::as_string);
        return done<RendererEvent>(r, e);
    }
    if (t == "callbackStats") {
        event::CallbackStatsReport e;
        auto r = reader(*v, "CallbackStats", {"stats"});
        r.required("stats", e.stats, stats_reader);
        return done<RendererEvent>(r, e);
    }
    return err(fmt::format("unknown variant `{}`, expected {}", t, variant_list(kEventTypes)));
}

bool token_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes a single length for both buffers, so the sizes must agree before it is
    // called.
    if (a.size() != b.size()) return false;
    // An empty view may hold a null pointer, so the comparison is skipped for it.
    if (a.empty()) return true;
    // Runs over the full length instead of stopping at the first difference, so the time taken
    // does not show how many leading bytes matched.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- socket I/O ------------------------------------------------------------

namespace {
// The whole buffer written, or the system's text.
Status write_whole(int fd, const void* data, std::size_t size) {
    // A nonzero result is used as an errno value; 0 means that the whole buffer went out.
    if (int e = support::write_all(fd, data, size)) return err(std::strerror(e));
    return {};
}
}  // namespace

// A stream may return fewer bytes than asked for, so this loops: a request for 8 may arrive as 3
// and then 5. A size of 0 succeeds without reading.
Status read_exact(int fd, void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0) {
            // Interrupted by a signal before any byte came; pointer and remaining size are
            // unchanged, so the same read is repeated.
            if (errno == EINTR) continue;
            return err(std::strerror(errno));
        }
        // End of input is an error even after part of the data has arrived, and those bytes are
        // not handed back as a shorter result.
        if (n == 0) return err("unexpected end of file");
        p += n;
        size -= std::size_t(n);
    }
    return {};
}

Result<std::uint32_t> read_u32(int fd) {
    std::uint8_t b[4];
    if (auto st = read_exact(fd, b, 4); !st) return err(st.error());
    // Little-endian: the bytes 80 BB 00 00 give 48000. Each byte is widened before the shift,
    // because a top byte of 80 or more shifted by 24 would not fit a signed int.
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

Result<std::uint64_t> read_u64(int fd) {
    std::uint8_t b[8];
    if (auto st = read_exact(fd, b, 8); !st) return err(st.error());
    std::uint64_t v = 0;
    // Runs from the last byte, the most significant, to the first: 02 01 followed by six zeros
    // gives 258.
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
}

namespace {
template <class F>
Status write_line(int fd, F encode) {
    std::string line;
    // Encoding finishes before anything is written, so an exception becomes an error status and
    // leaves no partial line on the descriptor.
    try {
        line = encode();
    } catch (const std::exception& e) {
        return err(e.what());
    }
    // The newline ends the frame for read_bounded_line. The text itself must hold no raw newline,
    // which JSON ensures by escaping them inside strings.
    line.push_back('\n');
    return write_whole(fd, line.data(), line.size());
}

// Reads one line byte by byte; `too_large` past the limit.
Result<std::string> read_bounded_line(int fd, const char* too_large) {
    std::string line;
    for (;;) {
        // One byte per read keeps whatever follows the newline in the descriptor for the next
        // call; a larger read would swallow the start of the next line.
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(std::strerror(errno));
        }
        if (n == 0) return err("unexpected end of file");
        if (c == '\n') return line;
        // The newline does not count, so a line of exactly kMaxControlLine bytes still passes.
        // After this error the rest of the line is unread, and the next read would begin in the
        // middle of it.
        if (line.size() >= kMaxControlLine) return err(too_large);
        line.push_back(c);
    }
}
}  // namespace

Status write_command(int fd, const RendererCommand& c) {
    return write_line(fd, [&] { return encode_command(c); });
}

Status write_event(int fd, const RendererEvent& e) {
    return write_line(fd, [&] { return encode_event(e); });
}

Result<std::string> read_line(int fd) {
    auto line = read_bounded_line(fd, "renderer control frame is too large");
    // Renames end of input, including one that cuts a line short, and passes other errors through
    // unchanged.
    if (!line) return err(is_eof_error(line.error()) ? std::string("renderer socket closed") : line.error());
    if (!support::valid_utf8(*line)) return read_utf8_error(*line);
    return line;
}

// Unlike read_line, this returns the bytes without a UTF-8 check and keeps the plain end-of-file
// text.
Result<std::string> read_ipc_line(int fd) { return read_bounded_line(fd, "renderer IPC frame too large"); }

namespace {
// Shifts instead of copying memory, so the byte order is the same on any host. The caller provides
// four writable bytes.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
// Copies the bit pattern of each float, so values arrive exactly as they were, NaN included. The
// target needs four bytes per sample.
void put_samples(std::uint8_t* p, std::span<const float> samples) {
    for (float f : samples) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put_u32(p, bits);
        p += 4;
    }
}
// Fills the 32 bytes common to both frame kinds: magic at 0, id at 8, rate at 16, channels at 20,
// count at 24. Channels are widened to 32 bits, and read_frame reads them back as such.
void put_header(std::uint8_t* p, std::string_view magic, std::uint64_t id, std::uint32_t rate, std::uint16_t channels,
                std::uint64_t count) {
    std::memcpy(p, magic.data(), 8);
    put_u64(p + 8, id);
    put_u32(p + 16, rate);
    put_u32(p + 20, channels);
    put_u64(p + 24, count);
}
}  // namespace

// To be called before send_audio, which does not apply these limits itself. A count equal to the
// limit passes; read_frame refuses a larger one, after which the frame's body would be left
// unread.
Status check_whole_frame(std::uint32_t sample_rate, std::size_t count) {
    if (count > kMaxWholeSamples)
        return err(fmt::format("PCM frame of {} values is above the renderer's limit of {}", count, kMaxWholeSamples));
    if (sample_rate < kMinSourceRate)
        return err(
            fmt::format("PCM source rate {}Hz is below the renderer's minimum of {}Hz", sample_rate, kMinSourceRate));
    return {};
}

// Header and samples go out in separate writes, so no other writer may use the descriptor in
// between. After a failure the frame may be incomplete, and the reader would take later bytes as
// its remainder.
Status send_audio(int fd, std::uint64_t playback_id, std::uint32_t sample_rate, std::uint16_t channels,
                  std::span<const float> samples) {
    std::uint8_t header[kWholeHeaderBytes];
    put_header(header, kWholeMagic, playback_id, sample_rate, channels, samples.size());
    if (auto st = write_whole(fd, header, sizeof header); !st) return st;
    // The samples in pieces of 64 KiB.
    std::vector<std::uint8_t> buf;
    constexpr std::size_t kPiece = 16384;
    // The last piece is shorter: 40,000 samples go out as 16,384, 16,384 and 7,232. With no
    // samples the header alone makes the frame.
    for (std::size_t at = 0; at < samples.size(); at += kPiece) {
        auto part = samples.subspan(at, std::min(kPiece, samples.size() - at));
        buf.resize(part.size() * 4);
        put_samples(buf.data(), part);
        if (auto st = write_whole(fd, buf.data(), buf.size()); !st) return st;
    }
    return {};
}

void encode_stream_frame(std::vector<std::uint8_t>& out, std::uint64_t playback_id, std::uint32_t sample_rate,
                         std::uint16_t channels, std::span<const float> samples, std::uint64_t sequence, bool final) {
    // Sets the exact frame size and overwrites every part, so a caller can reuse the vector and
    // keep its capacity. 480 samples take the header plus 1,920 bytes.
    out.resize(kChunkHeaderBytes + samples.size() * 4);
    put_header(out.data(), kChunkMagic, playback_id, sample_rate, channels, samples.size());
    // The chunk header goes on after the common 32 bytes with the sequence at 32 and the final
    // flag at 40. read_frame expects samples straight after the flag, so kChunkHeaderBytes has to
    // be 41.
    put_u64(out.data() + 32, sequence);
    out[40] = final ? 1 : 0;
    put_samples(out.data() + kChunkHeaderBytes, samples);
}

Status send_stream_audio(int fd, std::uint64_t playback_id, std::uint32_t sample_rate, std::uint16_t channels,
                         std::span<const float> samples, std::uint64_t sequence, bool final) {
    std::vector<std::uint8_t> frame;
    encode_stream_frame(frame, playback_id, sample_rate, channels, samples, sequence, final);
    return write_whole(fd, frame.data(), frame.size());
}

// Reads the fields in the order put_header lays them out. On false the frame may be half filled
// and the descriptor may stand in the middle of a frame; there is no search for the next magic, so
// reading cannot simply go on.
bool read_frame(int fd, PcmFrame& f) {
    char magic[8];
    // A peer that closes between two frames ends up here, hence the ordinary output instead of an
    // error message.
    if (auto st = read_exact(fd, magic, 8); !st) {
        console::out("[renderer:audio] channel closed while reading frame magic: {}", st.error());
        return false;
    }
    const std::string_view m(magic, 8);
    if (m != kWholeMagic && m != kChunkMagic) {
        console::error("[renderer:audio] invalid PCM frame magic");
        return false;
    }
    f.streamed = m == kChunkMagic;
    auto id = read_u64(fd);
    if (!id) {
        console::error("[renderer:audio] playback id read failed: {}", id.error());
        return false;
    }
    f.playback_id = *id;
    auto rate = read_u32(fd);
    if (!rate) {
        console::error("[renderer:audio] source rate read failed playback={}: {}", f.playback_id, rate.error());
        return false;
    }
    f.source_rate = *rate;
    auto channels = read_u32(fd);
    if (!channels) {
        console::error("[renderer:audio] source channels read failed playback={}: {}", f.playback_id, channels.error());
        return false;
    }
    f.source_channels = *channels;
    auto count = read_u64(fd);
    if (!count) {
        console::error("[renderer:audio] sample count read failed playback={}: {}", f.playback_id, count.error());
        return false;
    }
    // A whole utterance has neither field on the wire, so it is presented as a single chunk,
    // number 0 and final.
    f.sequence = 0;
    f.final = true;
    if (f.streamed) {
        auto seq = read_u64(fd);
        if (!seq) return false;
        std::uint8_t fin = 0;
        // The flag must be exactly 0 or 1; another value fails the frame.
        if (!read_exact(fd, &fin, 1) || fin > 1) return false;
        f.sequence = *seq;
        f.final = fin == 1;
    }
    // Checked before any body memory is set aside. The limit depends on the frame kind, and the
    // count covers the values of all channels together.
    if (*count > (f.streamed ? kMaxChunkSamples : kMaxWholeSamples)) {
        console::error("[renderer:audio] rejected oversized PCM frame playback={} samples={}", f.playback_id, *count);
        return false;
    }
    // The body in pieces, so the buffer grows only with bytes that arrived.
    constexpr std::size_t kPieceSamples = (1u << 20) / 4;
    f.samples.clear();
    std::vector<std::uint8_t> piece;
    std::uint64_t left = *count;
    // A count of 0 skips the loop, so an empty frame succeeds with no samples, which lets a chunk
    // carry the final flag alone.
    while (left > 0) {
        // The minimum is taken in 64 bits before narrowing. A count of 300,000 is read as 262,144
        // and then 37,856 samples.
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left, kPieceSamples));
        piece.resize(n * 4);
        if (auto st = read_exact(fd, piece.data(), piece.size()); !st) {
            console::error("[renderer:audio] PCM body read failed playback={} samples={}: {}", f.playback_id, *count,
                           st.error());
            return false;
        }
        const std::size_t at = f.samples.size();
        f.samples.resize(at + n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* b = &piece[i * 4];
            std::uint32_t bits =
                std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
            // Assembles the little-endian bits and copies them into the float, the reverse of
            // put_samples.
            std::memcpy(&f.samples[at + i], &bits, 4);
        }
        left -= n;
    }
    return true;
}

}  // namespace parlanto::audio_platform::macos::renderer
