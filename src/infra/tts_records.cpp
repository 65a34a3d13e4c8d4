// Records of the synthesis client: the request body in its two forms, the
// reply envelope reader and the texts built from replies.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "infra/remote_transport.h"
#include "infra/tts.h"
#include "support/json_strict.h"
#include "support/url.h"
#include "support/utf8.h"

namespace parlanto::infra::tts {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using support::ascii_space;

// Trims Unicode white space (the ASCII set, NEL, NBSP and the Zs/Zl/Zp
// characters) at both ends.
std::size_t leading_space_len(std::string_view s);
std::size_t trailing_space_len(std::string_view s);

// Decodes one UTF-8 sequence at `i` (well-formed input); returns the code
// point and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The lead byte alone picks the length: 110xxxxx means two bytes, 1110xxxx three, and whatever
    // else lies above 0x7F is taken as four.
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    // A sequence that would run past the end is read as a single byte, which keeps the loop below
    // inside the view and still moves `i` forward.
    if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each continuation byte adds its low six bits. For C2 85 the lead gives 2, and (2 << 6) | 5
    // is 0x85, NEL.
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return cp;
}

// Shared by the trimming helpers and the body preview, so a change here alters both the language
// sent to the service and the logged text.
bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t leading_space_len(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        if (!unicode_space(next_code_point(s, j))) break;
        // `i` moves only past characters known to be white space, so on leaving the loop it is the
        // byte length of the leading blanks, and the whole size for an all-blank string.
        i = j;
    }
    return i;
}

std::size_t trailing_space_len(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Starts at the last byte and walks back over continuation bytes (10xxxxxx) to a lead
        // byte, at most four bytes in all, the longest UTF-8 sequence.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t j = start;
        // The decoded character must end exactly at `end`; a tail that does not line up counts as
        // content. For "a" followed by E3 80 80, `start` goes from 3 to 1, U+3000 is decoded,
        // `end` becomes 1 and the result is 3.
        if (!unicode_space(next_code_point(s, j)) || j != end) break;
        end = start;
    }
    return s.size() - end;
}

std::string_view trim_unicode(std::string_view s) {
    // The front goes first, and the tail is then measured on what is left. An all-blank string is
    // already empty by then, so its bytes are not removed twice.
    s.remove_prefix(leading_space_len(s));
    s.remove_suffix(trailing_space_len(s));
    return s;
}

// Either field may be missing; remote_error_message() copes with each combination. The record is
// handed out after finish() has given the reader's verdict.
Result<RemoteApiError> read_error(const Json& v) {
    json::RecordReader r(v, "RemoteApiError", {"code", "message"}, json::Unknown::Ignore);
    RemoteApiError e;
    r.optional("code", e.code, json::as_string);
    r.optional("message", e.message, json::as_string);
    if (auto st = r.finish(); !st) return err(st.error());
    return e;
}

// Unlike the error record, each of the six fields is required. `audio` is kept as the Base64 text
// received; decoding is left to later steps.
Result<RemoteTtsResponse> read_response(const Json& v) {
    json::RecordReader r(v, "RemoteTtsResponse",
                         {"audio", "audioFormat", "sampleRate", "durationMs", "provider", "model"},
                         json::Unknown::Ignore);
    RemoteTtsResponse out;
    r.required("audio", out.audio, json::as_string);
    r.required("audioFormat", out.audio_format, json::as_string);
    r.required("sampleRate", out.sample_rate, json::as_u32);
    r.required("durationMs", out.duration_ms, json::as_u64);
    r.required("provider", out.provider, json::as_string);
    r.required("model", out.model, json::as_string);
    if (auto st = r.finish(); !st) return err(st.error());
    return out;
}

Result<diagnostics::latency::RemoteTiming> read_timing(const Json& v) {
    return diagnostics::latency::RemoteTiming::from_json(v);
}

}  // namespace

RemoteTtsRequest RemoteTtsRequest::from_tts_request(const TtsRequest& request, std::string_view request_id) {
    RemoteTtsRequest r;
    r.protocol_version = std::string(remote_transport::kClientProtocolVersion);
    // The id is copied here and again as the idempotency key below, so both carry the same value.
    // Callers serialise the request once, which makes a resend repeat the same key.
    r.request_id = std::string(request_id);
    r.role = "speak";
    r.target_language = request.target_lang;
    r.text = request.text;
    r.voice_id = request.voice_id;
    r.gender = request.gender;
    r.speed = request.speed;
    if (request.language) {
        // The view points into the caller's request and is copied before it is kept. A language of
        // blanks alone leaves `r.language` unset, so the key is left out of the body.
        std::string_view trimmed = trim_unicode(*request.language);
        if (!trimmed.empty()) r.language = std::string(trimmed);
    }
    r.format = "wav";
    r.sample_rate = 24000;
    r.idempotency_key = std::string(request_id);
    return r;
}

namespace {

// Both forms hold the same keys; an ordered object keeps the declaration
// order, a plain one sorts them when written out.
template <class J>
J request_json(const RemoteTtsRequest& r) {
    J j = J::object();
    j["protocolVersion"] = r.protocol_version;
    j["requestId"] = r.request_id;
    j["role"] = r.role;
    j["targetLanguage"] = r.target_language;
    j["text"] = r.text;
    // An unset voice id, like an unset language below, drops its key altogether instead of writing
    // null.
    if (r.voice_id) j["voiceId"] = *r.voice_id;
    j["gender"] = r.gender;
    j["speed"] = r.speed;
    if (r.language) j["language"] = *r.language;
    j["format"] = r.format;
    j["sampleRate"] = r.sample_rate;
    j["idempotencyKey"] = r.idempotency_key;
    return j;
}

}  // namespace

std::string RemoteTtsRequest::to_bytes() const {
    // Texts come from the command interface and are valid UTF-8; replace
    // anything else rather than fail the request.
    return request_json<OrderedJson>(*this).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Gives a value that can still be changed before it is written; the streaming request body is
// built on it.
nlohmann::json RemoteTtsRequest::to_value() const { return request_json<Json>(*this); }

// Success means only that the body is JSON of the expected shape. Since the three members are read
// as optional, the result may hold neither a result nor an error, and callers must test `error`
// and then `result` before using them.
Result<RemoteTtsEnvelope> parse_remote_tts_envelope(std::string_view body) {
    auto doc = json::parse_strict(body);
    if (!doc) return err(doc.error());
    json::RecordReader r(*doc, "RemoteApiEnvelope", {"result", "error", "timing"}, json::Unknown::Ignore);
    RemoteTtsEnvelope env;
    r.optional("result", env.result, read_response);
    r.optional("error", env.error, read_error);
    r.optional("timing", env.timing, read_timing);
    if (auto st = r.finish(); !st) return err(st.error());
    return env;
}

std::string remote_error_message(const RemoteApiError& error) {
    // With code "BUSY" and message "try later" the text is "BUSY: try later". With one of the two
    // it is that one alone, and with neither a fixed text.
    if (error.code && error.message) return fmt::format("{}: {}", *error.code, *error.message);
    if (error.code) return *error.code;
    if (error.message) return *error.message;
    return std::string(kUnknownRemoteError);
}

std::string remote_body_preview(std::string_view body) {
    // The limit counts code points, not bytes, and includes the single blanks that stand for runs
    // of white space.
    constexpr std::size_t kKeep = 500;
    std::string joined;
    std::size_t chars = 0;
    bool more = false;
    bool pending_blank = false;
    std::size_t i = 0;
    while (i < body.size()) {
        std::size_t start = i;
        char32_t cp = next_code_point(body, i);
        if (unicode_space(cp)) {
            // Blanks are remembered rather than written. Leading ones are dropped because `joined`
            // is still empty, and trailing ones because nothing visible follows to flush them.
            pending_blank = !joined.empty();
            continue;
        }
        if (pending_blank) {
            // Reached when visible text follows a blank. 500 letters and then spaces give no
            // ellipsis, while 500 letters, a space and "x" end here with `more` set.
            if (chars == kKeep) {
                more = true;
                break;
            }
            joined.push_back(' ');
            ++chars;
            pending_blank = false;
        }
        if (chars == kKeep) {
            more = true;
            break;
        }
        // Copies the source bytes as they stand, so malformed input reaches the JSON writer
        // unchanged.
        joined.append(body.substr(start, i - start));
        ++chars;
    }
    if (more) joined += "...";
    try {
        // Writing it as a JSON string adds the quotes and escapes control characters, keeping the
        // preview on one log line. dump() throws on invalid UTF-8, which the handler turns into a
        // fixed placeholder.
        return Json(joined).dump();
    } catch (...) {
        return "\"<unprintable>\"";
    }
}

std::string http_status_text(unsigned status) {
    static constexpr std::pair<unsigned, std::string_view> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // A plain scan of the table: 404 gives "404 Not Found", and a code without an entry, such as
    // 299, gives "299 <unknown status code>".
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return fmt::format("{} {}", status, phrase);
    return fmt::format("{} <unknown status code>", status);
}

bool loopback_bypasses_proxy(const std::optional<std::string>& server_url) {
    // A missing, blank or unparsable address, or one without a host, answers false.
    if (!server_url) return false;
    std::string_view base = *server_url;
    while (!base.empty() && ascii_space(base.front())) base.remove_prefix(1);
    while (!base.empty() && ascii_space(base.back())) base.remove_suffix(1);
    if (base.empty()) return false;
    auto url = support::parse_url(base);
    if (!url || !url->host || url->host->empty()) return false;
    // inet_pton() does not accept the brackets of a URL's IPv6 literal, so "[::1]" must become
    // "::1" first.
    std::string_view host = *url->host;
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    std::string h(host);
    std::string lower = h;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        unsigned char first = 0;
        std::memcpy(&first, &v4.s_addr, 1);  // network order: the first octet comes first
        return first == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

}  // namespace parlanto::infra::tts
