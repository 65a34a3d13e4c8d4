/*
 * Turns JSON text into a checked client configuration, picks the one a run uses and refreshes the
 * cached copy. At start load() weighs the compiled-in document against client-config.json in the
 * data directory, and the first init() puts its argument in a process-wide slot that get() reads.
 * fetch_and_save() writes that same file but leaves the slot alone, so a fetched document counts
 * only once a later load() picks it up. Both paths go through parse(), so text it refuses is
 * neither used nor cached.
 */
#include "app/remote_config.h"

#include <fmt/format.h>
#include <unicode/ucnv.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "commands/person_texts.h"
#include "infra/http_client.h"
#include "support/console.h"
#include "support/files.h"
#include "support/json_strict.h"
#include "support/url.h"
#include "support/utf8.h"

namespace parlanto::app {

namespace fs = std::filesystem;
using json::Json;
using json::RecordReader;
using json::Unknown;

namespace {

// Both bounds are inclusive: 0 is refused, 1 and kMaxQueueCapacity pass. A value of another type
// has already failed in as_u64.
Result<std::uint64_t> as_capacity(const Json& v) {
    auto n = json::as_u64(v);
    if (!n) return n;
    if (*n < 1 || *n > kMaxQueueCapacity)
        return err(
            fmt::format("invalid value: integer `{}`, expected a queue capacity from 1 to {}", *n, kMaxQueueCapacity));
    return n;
}

// Sections: every key optional with its own default; unknown keys ignored.
template <class T, class Fill>
auto section(const char* name, std::vector<std::string> fields, Fill fill) {
    // The converter runs after section() has returned, so it owns fields and fill. It keeps only
    // the pointer of name, which must therefore outlive it; the callers pass string literals.
    return [name, fields = std::move(fields), fill](const Json& v) -> Result<T> {
        T out;
        RecordReader r(v, name, fields, Unknown::Ignore);
        fill(r, out);
        if (auto s = r.finish(); !s) return err(s.error());
        return out;
    };
}

// An address that may also be null.
Result<std::optional<std::string>> as_optional_string(const Json& v) {
    // Success has two shapes here: null gives a good result holding no address, a string gives one
    // holding it. A number, say 5, is an error.
    if (v.is_null()) return std::optional<std::string>();
    auto s = json::as_string(v);
    if (!s) return err(s.error());
    return std::optional<std::string>(*s);
}

}  // namespace

Result<ClientConfig> ClientConfig::parse(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return err(doc.error());
    // The member initializers serve as the defaults. A document without hangover_frames therefore
    // yields 50, not the 100 written in the built-in document.
    ClientConfig c;
    RecordReader r(*doc, "ClientConfig",
                   {"version", "server_ws_url", "remote_config_url", "vad", "channels", "capture", "features"},
                   Unknown::Ignore);
    r.with_default("version", c.version, json::as_u64);
    r.with_default("server_ws_url", c.server_ws_url, as_optional_string);
    r.with_default("remote_config_url", c.remote_config_url, as_optional_string);
    r.with_default("vad", c.vad,
                   section<VadConfig>("VadConfig", {"rms_threshold", "rms_exit_threshold", "hangover_frames"},
                                      [](RecordReader& s, VadConfig& v) {
                                          s.with_default("rms_threshold", v.rms_threshold, json::as_f32);
                                          s.with_default("rms_exit_threshold", v.rms_exit_threshold, json::as_f32);
                                          s.with_default("hangover_frames", v.hangover_frames, json::as_u64);
                                      }));
    r.with_default("channels", c.channels,
                   section<ChannelConfig>("ChannelConfig", {"audio_tx_raw", "audio_tx_asr", "result_tx", "tts_tx"},
                                          [](RecordReader& s, ChannelConfig& v) {
                                              s.with_default("audio_tx_raw", v.audio_tx_raw, as_capacity);
                                              s.with_default("audio_tx_asr", v.audio_tx_asr, as_capacity);
                                              s.with_default("result_tx", v.result_tx, as_capacity);
                                              s.with_default("tts_tx", v.tts_tx, as_capacity);
                                          }));
    r.with_default("capture", c.capture,
                   section<CaptureBounds>("CaptureBounds", {"max_rate"}, [](RecordReader& s, CaptureBounds& v) {
                       s.with_default("max_rate", v.max_rate, json::as_u32);
                   }));
    r.with_default(
        "features", c.features,
        section<FeatureFlags>("FeatureFlags", {"speak_pipeline", "debug_audio_samples", "debug_forward_stats"},
                              [](RecordReader& s, FeatureFlags& v) {
                                  s.with_default("speak_pipeline", v.speak_pipeline, json::as_bool);
                                  s.with_default("debug_audio_samples", v.debug_audio_samples, json::as_bool);
                                  s.with_default("debug_forward_stats", v.debug_forward_stats, json::as_bool);
                              }));
    // The with_default calls above return nothing that is checked, so a bad key surfaces only
    // here. Returning c without this call would hide it.
    if (auto s = r.finish(); !s) return err(s.error());
    return c;
}

realtime::PipelineSettings ClientConfig::pipeline_settings() const {
    realtime::PipelineSettings out;
    // This list and the one for queues are filled by position. The values share types, so swapping
    // two of them would still compile.
    out.voice_gate = {vad.rms_threshold, vad.rms_exit_threshold, vad.hangover_frames};
    out.queues = {channels.audio_tx_raw, channels.audio_tx_asr, channels.result_tx, channels.tts_tx};
    out.capture_max_rate = capture.max_rate;
    out.debug_forward_stats = features.debug_forward_stats;
    return out;
}

// The fallback ClientConfig{} also carries version 4, so the version comparison in load() comes
// out the same whichever branch is taken.
ClientConfig ClientConfig::builtin() {
    auto c = parse(kBuiltinClientConfig);
    if (!c) {
        console::error("[remote_config] 解析内嵌默认配置失败（代码bug）: {}，使用 Default", c.error());
        return ClientConfig{};
    }
    return *c;
}

ClientConfig ClientConfig::load(const std::optional<fs::path>& data_dir) {
    ClientConfig builtin_config = builtin();
    if (!data_dir) return builtin_config;
    fs::path path = *data_dir / "client-config.json";
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is reported
    // as a read failure below. A status that cannot be determined counts as absent; ec is not
    // examined.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        console::out("[remote_config] 无本地缓存，使用内嵌默认值 v{}", builtin_config.version);
        return builtin_config;
    }
    auto text = support::read_file(path, 1 << 20);
    // Bad UTF-8 is turned into an error value so that the branch below handles it like a failed
    // read.
    if (text && !support::valid_utf8(*text)) text = err("stream did not contain valid UTF-8");
    if (!text) {
        console::error("[remote_config] 读取本地缓存失败: {}，使用内嵌默认值", text.error());
        return builtin_config;
    }
    auto cached = parse(*text);
    if (!cached) {
        console::error("[remote_config] 本地缓存解析失败: {}，使用内嵌默认值", cached.error());
        return builtin_config;
    }
    // Only a strictly older cache loses. With a built-in version of 4, a cached 3 is dropped while
    // a cached 4 or 5 is used, so raising the built-in version retires old caches.
    if (cached->version < builtin_config.version) {
        console::out("[remote_config] 本地缓存 v{} 低于内嵌 v{}，使用内嵌默认值", cached->version,
                     builtin_config.version);
        return builtin_config;
    }
    console::out("[remote_config] 使用本地缓存 v{} (cache={})", cached->version, path.string());
    return *cached;
}

namespace {

// The body as text, decoded with the charset of the Content-Type (UTF-8 when
// none is named); undecodable bytes become U+FFFD.
std::string decode_body(const infra::HttpResponse& response) {
    std::string charset;
    if (auto ct = response.header("Content-Type")) {
        std::string lower;
        // Lowercasing makes the search for the parameter ignore case. The cast to unsigned char is
        // needed because std::tolower is undefined for negative values.
        for (char ch : *ct) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto p = lower.find("charset="); p != std::string::npos) {
            // 8 is the length of "charset=". For Charset="UTF-8"; x=1 the rest is "utf-8"; x=1,
            // the cut at the semicolon leaves "utf-8" in quotes, and the quotes go last.
            charset = lower.substr(p + 8);
            if (auto e = charset.find_first_of("; "); e != std::string::npos) charset.resize(e);
            if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
                charset = charset.substr(1, charset.size() - 2);
        }
    }
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return support::utf8_lossy(response.body);
    UErrorCode status = U_ZERO_ERROR;
    // Room for four bytes, the longest UTF-8 sequence, per input byte. A body at the 64 KiB limit
    // set in fetch_and_save needs 262148 bytes, well within the int32_t casts.
    std::string out(response.body.size() * 4 + 4, '\0');
    int32_t n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                             response.body.data(), static_cast<int32_t>(response.body.size()), &status);
    // A charset name the converter does not know ends up here too, and the body is then read as
    // UTF-8.
    if (U_FAILURE(status)) return support::utf8_lossy(response.body);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Counts redirects, not requests: hops 0 to 10 allow eleven requests. A redirect answered at hop
// 10 is kept as the final response and fails the status check.
constexpr int kMaxRedirects = 10;

// Resolves a Location header against the request address (absolute URLs and
// absolute paths).
std::optional<std::string> redirect_target(const std::string& current, std::string_view location) {
    if (auto abs = support::parse_url(location)) return abs->serialize();
    auto base = support::parse_url(current);
    // A relative path such as next.json gives no target, and the caller then stops at the redirect
    // response.
    if (!base || location.empty() || location.front() != '/') return std::nullopt;
    // A location starting with two slashes names its own host and borrows only the scheme. It must
    // be caught before the plain path case, which would keep the current host.
    if (location.size() > 1 && location[1] == '/') {
        auto u = support::parse_url(base->scheme + ":" + std::string(location));
        return u ? std::optional(u->serialize()) : std::nullopt;
    }
    std::string s = base->origin() + std::string(location);
    auto u = support::parse_url(s);
    return u ? std::optional(u->serialize()) : std::nullopt;
}

}  // namespace

// The arguments are taken by value because the coroutine suspends and the caller's objects may be
// gone when it resumes. Failing to cache is only logged; the parsed configuration is still
// returned.
boost::asio::awaitable<Result<ClientConfig>> ClientConfig::fetch_and_save(std::string address,
                                                                          std::optional<fs::path> data_dir) {
    infra::HttpClientOptions options;
    options.timeout = std::chrono::seconds(10);
    options.max_body = 64 * 1024;
    auto client = infra::HttpClient::create(options);
    if (!client) co_return err(commands::person_error("HTTP_CLIENT_FAILED", client.error()));

    std::string url = address;
    infra::HttpResponse response;
    for (int hop = 0;; ++hop) {
        // Checked on each hop, so a redirect target passes the same test as the first address.
        if (!support::parse_url(url)) co_return err(commands::person_error("REMOTE_REQUEST_FAILED", "invalid URL"));
        infra::HttpRequest request;
        request.url = url;
        request.headers = {{"Cache-Control", "no-cache"}};
        auto reply = co_await client->async_send(request);
        if (!reply) {
            if (reply.error().too_large || reply.error().body)
                co_return err(commands::person_error("REMOTE_RESPONSE_READ_FAILED", reply.error().message));
            co_return err(commands::person_error("REMOTE_REQUEST_FAILED", reply.error().message));
        }
        response = std::move(*reply);
        // Other 3xx answers, such as 304, are not followed and end as a status error below.
        bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                        response.status == 307 || response.status == 308;
        if (!redirect || hop == kMaxRedirects) break;
        auto location = response.header("Location");
        auto next = location ? redirect_target(url, *location) : std::nullopt;
        if (!next) break;
        url = *next;
    }
    if (response.status < 200 || response.status > 299)
        co_return err(commands::person_error("REMOTE_STATUS", response.status, response.reason));

    // This decoded text is what gets cached, not the raw body, because load() refuses a file that
    // is not valid UTF-8.
    std::string text = decode_body(response);
    // Parsing comes before writing, so a bad answer leaves the previous cache in place.
    auto parsed = parse(text);
    if (!parsed) co_return err(commands::person_error("REMOTE_CONFIG_PARSE_FAILED", parsed.error()));

    if (data_dir) {
        if (auto made = support::ensure_dir(*data_dir); !made) {
            console::error("[remote_config] 创建缓存目录失败: {}", made.error());
        } else {
            fs::path path = *data_dir / "client-config.json";
            // Replaced atomically so a start never reads a half-written cache.
            if (auto w = support::write_atomic(path, text, 0600); !w)
                console::error("[remote_config] 写入缓存失败: {}", w.error());
            else
                console::out("[remote_config] 远端配置 v{} 已缓存到 {}", parsed->version, path.string());
        }
    }
    console::out("[remote_config] 远端配置 v{} 拉取成功", parsed->version);
    co_return *parsed;
}

namespace remote_config {

namespace {
// The once flag cannot be queried, so g_ready tells readers that g_config is filled.
std::once_flag g_once;
std::optional<ClientConfig> g_config;
std::atomic<bool> g_ready{false};
}  // namespace

// Only the first call stores anything; the argument of a later one is dropped.
void init(ClientConfig config) {
    std::call_once(g_once, [&] {
        g_config = std::move(config);
        // Must follow the assignment: the release store pairs with the acquire load in
        // initialized(), so a thread that sees true also sees the complete configuration.
        g_ready.store(true, std::memory_order_release);
    });
}

bool initialized() { return g_ready.load(std::memory_order_acquire); }

const ClientConfig& get() {
    if (!initialized()) {
        console::error("ClientConfig 未初始化：请在应用启动时调用 remote_config::init()");
        std::abort();
    }
    // No lock is needed, since init() does not write the slot again once g_ready is set.
    // References handed out stay valid during the run.
    return *g_config;
}

realtime::PipelineSettings pipeline_settings() { return get().pipeline_settings(); }

// The search finds nothing for an empty address as well as for one of blanks only. The fetched
// configuration is discarded here; its lasting effect is the cache file, and a failure is just
// logged.
boost::asio::awaitable<void> background_fetch(std::string address, std::optional<fs::path> data_dir) {
    if (address.find_first_not_of(" \t\r\n\f\v") == std::string::npos) co_return;
    console::out("[remote_config] 后台拉取远端配置...");
    console::out("[remote_config] 从远端拉取: {}", address);
    auto r = co_await ClientConfig::fetch_and_save(address, std::move(data_dir));
    if (!r) console::error("[remote_config] 远端拉取失败（使用本地配置）: {}", r.error());
}

}  // namespace remote_config
}  // namespace parlanto::app
