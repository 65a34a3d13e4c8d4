/*
 * Builds what a remote recognition session sends and reads what it gets back. Going out, a
 * configured server URL becomes a WebSocket URL and then a handshake request, the session settings
 * become a JSON start message, and float samples become 16-bit PCM bytes. Coming in, a text
 * message is parsed strictly, its "type" picks the record to read, and a transcript is then
 * converted to the result the pipelines use. Nothing is kept between calls, and failures come back
 * as error text.
 */
#include "infra/asr/asr_protocol.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "infra/remote_transport.h"
#include "infra/server_auth.h"
#include "support/json_strict.h"
#include "support/url.h"
#include "support/utf8.h"

namespace parlanto::infra::asr {

namespace {

using json::Json;
using json::RecordReader;

// substr clamps to the length of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr std::string_view kSchemeError = "remote ASR server URL must start with http://, https://, ws://, or wss://";

// The word is returned only after finish() succeeds, so a half-read record never gets out. A word
// needs its text and confidence; the timings may be absent.
Result<RemoteAsrWordTiming> read_word(const Json& v) {
    RemoteAsrWordTiming w;
    RecordReader r(v, "RemoteAsrWordTiming", {"word", "punctuatedWord", "startSecs", "endSecs", "confidence"},
                   json::Unknown::Ignore, false);
    r.required("word", w.word, json::as_string);
    r.optional("punctuatedWord", w.punctuated_word, json::as_string);
    r.optional("startSecs", w.start_secs, json::as_f64);
    r.optional("endSecs", w.end_secs, json::as_f64);
    r.required("confidence", w.confidence, json::as_f64);
    if (auto ok = r.finish(); !ok) return err(ok.error());
    return w;
}

// One bad entry fails the whole list, and with it the transcript that holds it.
Result<std::vector<RemoteAsrWordTiming>> as_word_list(const Json& v) {
    if (!v.is_array()) return err(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
    std::vector<RemoteAsrWordTiming> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto w = read_word(item);
        if (!w) return err(w.error());
        out.push_back(std::move(*w));
    }
    return out;
}

// Reads both transcript types, which share their fields. `final_type` records which type arrived
// and is kept apart from the "isFinal" field, so the two may differ in one message.
Result<RemoteAsrServerMessage> read_transcript(const Json& v, bool final_type) {
    RemoteAsrTranscriptMessage m;
    m.is_final_type = final_type;
    RecordReader r(v, "RemoteAsrTranscriptMessage",
                   {"text", "isFinal", "speechFinal", "utteranceEndSecs", "confidence", "wordConfidence",
                    "audioStartSecs", "audioDurationSecs", "detectedLanguages", "words"},
                   json::Unknown::Ignore, false);
    r.required("text", m.text, json::as_string);
    r.required("isFinal", m.is_final, json::as_bool);
    r.required("speechFinal", m.speech_final, json::as_bool);
    r.optional("utteranceEndSecs", m.utterance_end_secs, json::as_f64);
    r.required("confidence", m.confidence, json::as_f64);
    r.required("wordConfidence", m.word_confidence, json::as_f64);
    r.optional("audioStartSecs", m.audio_start_secs, json::as_f64);
    r.optional("audioDurationSecs", m.audio_duration_secs, json::as_f64);
    // Unlike the required fields above, these two lists may be left out of the message.
    r.with_default("detectedLanguages", m.detected_languages, json::as_string_list);
    r.with_default("words", m.words, as_word_list);
    if (auto ok = r.finish(); !ok) return err(ok.error());
    return m;
}

}  // namespace

const char* role_name(AsrRole role) { return role == AsrRole::Speak ? "speak" : "listen"; }

Result<std::string> remote_asr_ws_url(const std::optional<std::string>& server_url) {
    // A missing or blank URL is reported as not configured, while a text of slashes only, such as
    // "//", passes this test and gets the scheme error below.
    if (!server_url || support::trim_ascii(*server_url).empty()) return err("remote ASR server URL is not configured");
    std::string_view base = support::trim_ascii(*server_url);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.empty()) return err(std::string(kSchemeError));
    std::string out;
    if (starts_with(base, "http://")) {
        out = "ws://" + std::string(base.substr(7));
    } else if (starts_with(base, "https://")) {
        out = "wss://" + std::string(base.substr(8));
    } else if (starts_with(base, "ws://") || starts_with(base, "wss://")) {
        out = std::string(base);
    } else {
        return err(std::string(kSchemeError));
    }
    out += kStreamPath;
    return out;
}

// Checks the URL completely before it adds headers, and returns at the first failure, so a caller
// gets either a full request or an error.
Result<WsHandshakeRequest> remote_asr_ws_request(const std::string& url, std::string_view request_id,
                                                 std::string_view device_id, const std::optional<std::string>& token) {
    auto parsed = support::parse_url(url);
    if (!parsed) return err("remote ASR request could not be built: " + parsed.error());
    if (parsed->scheme != "ws" && parsed->scheme != "wss")
        return err(fmt::format("remote ASR request could not be built: URL scheme not supported: {}", parsed->scheme));
    if (!parsed->host || parsed->host->empty()) return err("remote ASR request could not be built: URL has no host");
    if (!parsed->username.empty() || !parsed->password.empty())
        return err("remote ASR request could not be built: credentials in the URL are not supported");
    WsHandshakeRequest req;
    req.url = url;
    req.tls = parsed->scheme == "wss";
    req.host = parsed->host_name();
    req.port = parsed->port;
    req.target = parsed->request_target();
    // An HTTP request line needs a target, so an empty one becomes the root path.
    if (req.target.empty()) req.target = "/";
    req.headers.emplace_back("x-client-protocol-version", std::string(kProtocolVersion));
    req.headers.emplace_back("x-client-version", std::string(remote_transport::client_version()));
    // Both ids come from the caller and are checked before they are added, so a value that cannot
    // be a header fails here and not during the handshake.
    if (!valid_header_value(request_id))
        return err("remote ASR request id header failed: failed to parse header value");
    req.headers.emplace_back("x-request-id", std::string(request_id));
    if (!valid_header_value(device_id))
        return err("remote ASR installation id header failed: failed to parse header value");
    req.headers.emplace_back("x-device-id", std::string(device_id));
    if (auto ok = server_auth::insert_auth_headers(req.headers, token); !ok) return err(ok.error());
    return req;
}

// Appends two bytes per sample, low byte first, and keeps what `out` already holds. Samples are
// clamped to -1..1 and scaled by 32767: 1.0 gives 32767 (FF 7F), 0.5 gives 16383.5, cut to 16383
// (FF 3F), and -1.0 gives -32767 (01 80).
void append_i16le(std::span<const float> samples, std::string& out) {
    // The offset is taken before the resize and the pointer after it, since resizing can move the
    // buffer.
    std::size_t at = out.size();
    out.resize(at + samples.size() * 2);
    auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
    for (float s : samples) {
        float c = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);  // NaN passes through
        float scaled = c * 32767.0f;
        // Converting NaN to an integer is undefined in C++, so a NaN sample becomes silence.
        std::int32_t v = std::isnan(scaled) ? 0 : static_cast<std::int32_t>(scaled);
        if (v < -32768) v = -32768;
        if (v > 32767) v = 32767;
        // Going through the unsigned type keeps the two's complement bits and makes the shift
        // below work on a non-negative value.
        auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        *p++ = static_cast<unsigned char>(u & 0xff);
        *p++ = static_cast<unsigned char>(u >> 8);
    }
}

std::string frames_to_i16le(std::span<const float> samples) {
    std::string out;
    append_i16le(samples, out);
    return out;
}

// The ordered JSON type writes keys in the order they are set here, so moving a line changes the
// message text. "observation" comes first when there is one, and is left out otherwise.
std::string RemoteAsrStartMessage::to_json() const {
    nlohmann::ordered_json j;
    if (observation) j["observation"] = observation->to_json();
    j["type"] = "start";
    j["protocolVersion"] = kProtocolVersion;
    j["requestId"] = request_id;
    j["role"] = role;
    j["sampleRate"] = kAsrSampleRate;
    j["channels"] = 1;
    j["encoding"] = "linear16";
    nlohmann::ordered_json lang;
    lang["sourceLanguage"] = source_language;
    lang["targetLanguage"] = "unknown";
    lang["languageMode"] = "linked";
    j["language"] = std::move(lang);
    j["keyterms"] = keyterms;
    // Only the blank test trims; a model that is not blank is sent as given.
    if (!support::trim_ascii(model).empty()) j["model"] = model;
    j["punctuate"] = punctuate;
    j["interimResults"] = interim_results;
    std::string out;
    out.reserve(128);
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    out = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return out;
}

// Takes over the request id and observation but copies from the config, which the caller can go on
// using.
RemoteAsrStartMessage make_start_message(const AsrConfig& config, AsrRole role, std::string request_id,
                                         std::optional<presence::ObservationContext> observation) {
    RemoteAsrStartMessage m;
    m.observation = std::move(observation);
    m.request_id = std::move(request_id);
    m.role = role_name(role);
    m.source_language = config.source_language;
    m.keyterms = config.keyterms;
    m.model = config.model;
    m.punctuate = config.punctuate;
    m.interim_results = config.interim_results;
    return m;
}

// Works in steps: strict JSON, then an object with a string "type", then the reader for that type.
// Unknown fields in a known message are ignored, but an unknown type is an error.
Result<RemoteAsrServerMessage> parse_server_message(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return err(doc.error());
    const Json& v = *doc;
    if (!v.is_object())
        return err(
            fmt::format("invalid type: {}, expected internally tagged enum RemoteAsrServerMessage", json::describe(v)));
    auto type_it = v.find("type");
    if (type_it == v.end()) return err("missing field `type`");
    if (!type_it->is_string())
        return err(fmt::format("invalid type: {}, expected variant identifier", json::describe(*type_it)));
    // A reference into `doc`, which lives until the function returns, so the error at the end can
    // still print it.
    const auto& type = type_it->get_ref<const std::string&>();
    if (type == "asr_ready") {
        RemoteAsrReadyMessage m;
        RecordReader r(v, "RemoteAsrReadyMessage", {"provider", "model", "sampleRate"}, json::Unknown::Ignore, false);
        r.required("provider", m.provider, json::as_string);
        r.required("model", m.model, json::as_string);
        r.required("sampleRate", m.sample_rate, json::as_u32);
        if (auto ok = r.finish(); !ok) return err(ok.error());
        return RemoteAsrServerMessage(std::move(m));
    }
    if (type == "asr_interim") return read_transcript(v, false);
    if (type == "asr_final") return read_transcript(v, true);
    if (type == "provider_error") {
        RemoteAsrProviderError m;
        RecordReader r(v, "RemoteAsrProviderError", {"code", "message", "retryable", "provider"}, json::Unknown::Ignore,
                       false);
        // Every field is optional, so an error report without details still parses;
        // remote_asr_error_message supplies a text for it.
        r.optional("code", m.code, json::as_string);
        r.optional("message", m.message, json::as_string);
        r.optional("retryable", m.retryable, json::as_bool);
        r.optional("provider", m.provider, json::as_string);
        if (auto ok = r.finish(); !ok) return err(ok.error());
        return RemoteAsrServerMessage(std::move(m));
    }
    if (type == "closed") {
        RemoteAsrClosed m;
        RecordReader r(v, "RemoteAsrClosed", {"reason"}, json::Unknown::Ignore, false);
        r.optional("reason", m.reason, json::as_string);
        if (auto ok = r.finish(); !ok) return err(ok.error());
        return RemoteAsrServerMessage(std::move(m));
    }
    return err(fmt::format(
        "unknown variant `{}`, expected one of `asr_ready`, `asr_interim`, `asr_final`, `provider_error`, `closed`",
        type));
}

// Joins code and message when both are there, falls back to the one present, and then adds the
// details that are set. Code "E1", message "busy", provider "p" and retryable true give "E1: busy
// (provider=p, retryable=true)".
std::string remote_asr_error_message(const RemoteAsrProviderError& e) {
    std::string base;
    if (e.code && e.message)
        base = fmt::format("{}: {}", *e.code, *e.message);
    else if (e.message)
        base = *e.message;
    else if (e.code)
        base = *e.code;
    else
        base = "remote ASR returned an unknown error";
    if (e.provider && e.retryable)
        return fmt::format("{} (provider={}, retryable={})", base, *e.provider, *e.retryable);
    if (e.provider) return fmt::format("{} (provider={})", base, *e.provider);
    if (e.retryable) return fmt::format("{} (retryable={})", base, *e.retryable);
    return base;
}

// Finality comes from the message's "isFinal" field and not from its type. `delivery` and `trace`
// stay unset here.
AsrResult remote_event_to_asr_result(const RemoteAsrTranscriptMessage& m) {
    AsrResult r;
    r.text = m.text;
    r.is_final = m.is_final;
    r.speech_final = m.speech_final;
    r.confidence = m.confidence;
    r.word_confidence = m.word_confidence;
    r.audio_start_secs = m.audio_start_secs;
    r.audio_duration_secs = m.audio_duration_secs;
    r.utterance_end_secs = m.utterance_end_secs;
    r.words.reserve(m.words.size());
    for (const auto& w : m.words)
        r.words.push_back(AsrWordTiming{w.word, w.punctuated_word, w.start_secs, w.end_secs, w.confidence});
    r.detected_languages = normalize_detected_languages(m.detected_languages);
    return r;
}

// Trims and lowercases each entry, drops those left empty, and keeps order and duplicates: " EN ",
// "", "en" gives "en", "en".
std::vector<std::string> normalize_detected_languages(const std::vector<std::string>& languages) {
    std::vector<std::string> out;
    out.reserve(languages.size());
    for (const auto& entry : languages) {
        std::string_view t = support::trim_ascii(entry);
        std::string lower;
        bool ascii = true;
        // A single byte of 0x80 or above sends the entry to ICU; plain ASCII avoids the conversion
        // to UTF-16 and back.
        for (unsigned char c : t) ascii = ascii && c < 0x80;
        if (ascii) {
            lower.assign(t);
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        } else {
            auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<std::int32_t>(t.size())));
            // The root locale keeps the result the same on every machine; under a Turkish locale
            // "I" would become a dotless i.
            u.toLower(icu::Locale::getRoot());
            // toUTF8String appends to its argument, which is still empty on this branch.
            u.toUTF8String(lower);
        }
        if (!lower.empty()) out.push_back(std::move(lower));
    }
    return out;
}

}  // namespace parlanto::infra::asr
