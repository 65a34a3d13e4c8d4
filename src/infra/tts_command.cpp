/*
 * Turns a text into one Base64 WAV for the web UI and turns away audio that runs far longer than
 * the text should take. The bound command gathers the arguments, text_to_speech chooses a path by
 * engine name, and the guard loop asks the provider, decodes the reply just to measure it, and
 * returns the Base64 text itself. A reply that cannot be measured counts as zero seconds and so
 * passes the guard. Nothing is kept between calls: the coroutines take their arguments by value,
 * so these outlive each suspension.
 */
#include "infra/tts_command.h"

#include <cstring>

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "commands/person_texts.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/utf8.h"

namespace parlanto::infra::tts {

namespace {

// Builds a little-endian value byte by byte, so neither host byte order nor alignment matters.
// There is no bounds check: the caller must make sure that at + 3 is inside the buffer.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The duration from the byte rate of the last "fmt " before the first
// "data" chunk; 0 when the bytes are not such a WAV.
double wav_duration(const std::vector<std::uint8_t>& b) {
    const std::size_t len = b.size();
    // 44 bytes is the RIFF header (12), a plain "fmt " chunk (24) and a "data" chunk header (8).
    // The length test comes first because it keeps the fixed-offset comparisons in range.
    if (len < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return 0.0;
    std::uint64_t at = 12;
    std::uint32_t byte_rate = 0;
    // The check on `next` below keeps `at` no greater than `len`, so this unsigned subtraction
    // cannot wrap. Eight bytes are a whole chunk header, which also keeps `body` within `len`.
    while (len - at >= 8) {
        const auto pos = static_cast<std::size_t>(at);
        const std::uint32_t size = u32_at(b, pos + 4);
        const std::uint64_t body = at + 8;
        const std::uint64_t remaining = len - body;
        if (std::memcmp(b.data() + pos, "fmt ", 4) == 0) {
            if (remaining < 16 || size < 16) return 0.0;
            byte_rate = u32_at(b, static_cast<std::size_t>(body + 8));
        } else if (std::memcmp(b.data() + pos, "data", 4) == 0) {
            if (byte_rate == 0) return 0.0;
            // The smaller value wins because a header may declare more data than is present. With
            // a byte rate of 48000 and 96000 bytes left, a declared size of 0xFFFFFFFF still gives
            // 2.0 seconds.
            return static_cast<double>(std::min<std::uint64_t>(size, remaining)) / static_cast<double>(byte_rate);
        }
        // RIFF pads odd chunks to an even length, so a chunk of 5 bytes is stepped over as 6. The
        // 64-bit sum cannot wrap even for the largest 32-bit size.
        const std::uint64_t next = body + size + (size & 1u);
        if (next > len) return 0.0;
        at = next;
    }
    return 0.0;
}

// A text in the debug form of the logs: "text" with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // Each `continue` in this switch goes on with the while loop, so the code after the switch
        // sees just the bytes that have no short escape.
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\0':
                out += "\\0";
                ++i;
                continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
            ++i;
            continue;
        }
        // C1 controls (U+0080..U+009F) are written as escapes too.
        if (c == 0xC2 && i + 1 < s.size()) {
            auto c2 = static_cast<unsigned char>(s[i + 1]);
            if (c2 >= 0x80 && c2 <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", c2);
                i += 2;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    out += "\"";
    return out;
}

}  // namespace

WavMeasure measure_wav_base64(std::string_view wav_base64) {
    auto bytes = support::base64_decode(wav_base64);
    if (!bytes) return {};
    return WavMeasure{wav_duration(*bytes), bytes->size()};
}

double wav_base64_duration_sec(std::string_view wav_base64) { return measure_wav_base64(wav_base64).seconds; }

double speed_factor(std::string_view speed) {
    if (speed == "slow") return 0.6;
    if (speed == "fast") return 1.2;
    return 1.0;
}

runtime::Task<Result<std::string>> synthesize_with_duration_guard(TtsProviderPtr provider, TtsRequest request) {
    const double factor = speed_factor(request.speed);
    const auto chars = support::char_count(request.text);
    // Ten characters at "slow" give 10 * 0.3 / 0.6 = 5.0 seconds, so up to 40 seconds is accepted;
    // at "fast" it is 2.5 and 20. A count of zero makes the limit 0, and then any measurable audio
    // is too long.
    const double estimated = (1.0 / factor) * (static_cast<double>(chars) * kSecondsPerChar);
    const double max_allowed = estimated * kLimitFactor;
    console::out("[tts] duration check: estimated={:.1f}s, max_allowed={:.1f}s (chars={})", estimated, max_allowed,
                 chars);
    for (int attempt = 1;; ++attempt) {
        // The request is lent again on every attempt, so it must not be moved from inside this
        // loop.
        auto out = co_await provider->synthesize(request);
        // An error from the provider ends the call at once; just overlong audio is retried.
        if (!out) co_return err(std::move(out.error()));
        const WavMeasure m = measure_wav_base64(out->wav_base64);
        console::out("[tts] attempt {}: audio duration={:.1f}s, bytes={}", attempt, m.seconds, m.bytes);
        // Audio exactly at the limit is accepted, as is a measured 0.0.
        if (!(m.seconds > max_allowed)) {
            console::out("[tts] cartesia success, audio_size={}", out->wav_base64.size());
            co_return std::move(out->wav_base64);
        }
        std::string reason = fmt::format("音频时长 {:.1f}s 超出合理上限 {:.1f}s", m.seconds, max_allowed);
        if (attempt < kMaxAttempts) {
            console::out("!!!!!!!! [tts] WARNING: duration abnormal, retrying ({}/{}) - {}", attempt, kMaxAttempts,
                         reason);
            continue;
        }
        console::out("!!!!!!!! [tts] FAILED after {} attempts: {}", kMaxAttempts, reason);
        co_return err(commands::person_error("VOICE_GENERATION_LOOPED", reason));
    }
}

runtime::Task<Result<std::string>> text_to_speech(TtsProviderPtr provider, std::string text, std::string engine,
                                                  std::string target_lang, std::string gender, std::string speed,
                                                  std::optional<std::string> voice_id,
                                                  std::optional<std::string> language) {
    // Logged before the arguments are moved away below. The length here is in bytes, whereas the
    // guard's estimate works from char_count.
    console::out(
        "[tts] text_to_speech called, engine={}, target_lang={}, gender={}, speed={}, language={}, text_len={}", engine,
        target_lang, gender, speed, language ? "Some(" + debug_quoted(*language) + ")" : "None", text.size());
    if (engine == "default") {
        if (!provider) co_return err("TTSProvider state is not registered");
        // The values follow the field order of TtsRequest. Its first four fields are all strings,
        // so a changed order would still compile and silently swap them.
        TtsRequest request{std::move(text),  std::move(target_lang), std::move(gender),
                           std::move(speed), std::move(voice_id),    std::move(language)};
        co_return co_await synthesize_with_duration_guard(std::move(provider), std::move(request));
    }
    if (engine == "premium") co_return err(kPremiumUnavailable);
    co_return err(commands::person_error("TTS_ENGINE_UNKNOWN", engine));
}

void bind_tts_commands(commands::Dispatcher& d) {
    using commands::Call;
    using Json = nlohmann::json;
    d.register_state<TTSProvider>("TTSProvider");
    // The lambda captures nothing and takes the call by value, so the coroutine does not depend on
    // the lambda object after it suspends.
    d.bind_async("text_to_speech", [](Call c) -> runtime::Task<Result<Json>> {
        auto provider = c.state<TTSProvider>();
        auto r =
            co_await text_to_speech(std::move(provider), c.text("text"), c.text("engine"), c.text("targetLang"),
                                    c.text("gender"), c.text("speed"), c.opt_text("voiceId"), c.opt_text("language"));
        if (!r) co_return err(std::move(r.error()));
        co_return Json(std::move(*r));
    });
}

}  // namespace parlanto::infra::tts
