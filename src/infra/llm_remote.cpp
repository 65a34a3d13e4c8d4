/*
 * Turns translation and recap requests into authorised JSON POSTs, and the replies back into text
 * or an error. A public call first picks its route by mode; the remote operations then build a
 * body and a request id and meet in remote_post, which sends, converts the reply to UTF-8, reads
 * it strictly and yields the result record. The constructor prepares one HTTP client for
 * translations and another for recaps. In auto mode a failed remote call is only logged, and the
 * caller gets the local-unavailable text.
 */
#include "infra/llm_remote.h"

#include <boost/beast/http/status.hpp>

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "infra/auth_secrets.h"
#include "infra/glossary_context.h"
#include "infra/remote_dns.h"
#include "infra/remote_transport.h"
#include "support/console.h"
#include "support/elapsed.h"
#include "support/json_strict.h"
#include "support/url.h"
#include "support/utf8.h"

namespace parlanto::infra::llm {

namespace latency = diagnostics::latency;
using json::Json;
using Clock = std::chrono::steady_clock;
using support::char_count;
using support::millis_since;

namespace {

constexpr std::string_view kPrefix = "[llm:remote]";
// ASCII blanks only, for header parameters and URLs; translated text goes through trim_unicode.
constexpr std::string_view kBlank = " \t\n\r\f\v";
// Counted in code points, not bytes, and without the closing "..." and the quotes.
constexpr std::size_t kPreviewChars = 500;

std::string trim(std::string_view s) {
    // All-blank input finds no first character and gives an empty string. For "  ab " the first
    // hit is 2 and the last is 3, so 3 - 2 + 1 = 2 characters are kept.
    auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(kBlank) - first + 1));
}

// Trims Unicode white space at both ends (the translated text may end in an
// ideographic space or a no-break space).
std::string trim_unicode(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t begin = 0;
    // The macro moves a trial offset, and begin follows only once the character proves to be white
    // space. An ideographic space thus moves begin by its three bytes. An ill-formed sequence
    // gives a negative c and stops the trim, so it stays in the text.
    while (begin < n) {
        std::int32_t at = begin;
        UChar32 c = 0;
        U8_NEXT(p, at, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = at;
    }
    std::int32_t end = n;
    // The backward scan never passes begin. For all-blank text begin already equals n, so this
    // loop does not run and the result is empty.
    while (end > begin) {
        std::int32_t at = end;
        UChar32 c = 0;
        U8_PREV(p, begin, at, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = at;
    }
    return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// ---- envelope readers -------------------------------------------------------

// A short positional array misses fields that have no default in that form.
bool short_array(const Json& v, std::size_t fields, std::string_view record, json::RecordReader& r) {
    // Only arrays are checked here; objects go on to the field reads. The failure is stored in the
    // reader, and true tells the caller to skip those reads, so the length error is what finish()
    // reports. One element for RemoteApiError gives "invalid length 1, expected struct
    // RemoteApiError with 2 elements".
    if (v.is_array() && v.size() < fields) {
        r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, fields));
        return true;
    }
    return false;
}

Result<RemoteApiError> read_error(const Json& v) {
    RemoteApiError e;
    json::RecordReader r(v, "RemoteApiError", {"code", "message"}, json::Unknown::Ignore);
    if (!short_array(v, 2, "RemoteApiError", r)) {
        // Both fields may be absent, so an empty object is still an error record;
        // remote_error_message then supplies kUnknownError.
        r.optional("code", e.code, json::as_string);
        r.optional("message", e.message, json::as_string);
    }
    // The field reads above return nothing that is checked, so finish() has to be asked before the
    // record may be used.
    if (auto st = r.finish(); !st) return err(st.error());
    return e;
}

Result<RemoteSafetyItem> read_safety_item(const Json& v) {
    RemoteSafetyItem item;
    json::RecordReader r(v, "RemoteSafetyItem", {"kind", "source", "translated"}, json::Unknown::Ignore);
    if (!short_array(v, 3, "RemoteSafetyItem", r)) {
        // In object form only the kind must be present; in array form short_array has already
        // demanded all three positions.
        r.required("kind", item.kind, json::as_string);
        r.with_default("source", item.source, json::as_string_list);
        r.with_default("translated", item.translated, json::as_string_list);
    }
    if (auto st = r.finish(); !st) return err(st.error());
    return item;
}

Result<std::vector<RemoteSafetyItem>> read_safety_items(const Json& v) {
    if (!v.is_array()) return err(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
    std::vector<RemoteSafetyItem> out;
    for (const auto& item : v) {
        // The first bad item fails the whole list, so a caller never sees part of the safety
        // items. An empty array is a valid empty list.
        auto one = read_safety_item(item);
        if (!one) return err(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

// The unnamed pointer is never read: it only selects the overload, because functions cannot be
// overloaded on their return type alone.
Result<RemoteTranslateResponse> read_result(const Json& v, RemoteTranslateResponse*) {
    RemoteTranslateResponse out;
    json::RecordReader r(v, "RemoteTranslateResponse", {"glossary", "translatedText", "safetyItems"},
                         json::Unknown::Ignore);
    if (!short_array(v, 3, "RemoteTranslateResponse", r)) {
        // A value other than null is kept as it came, without a look at its shape;
        // translate_common only tests whether there is one.
        if (const Json* g = r.field("glossary", false); g && !g->is_null()) out.glossary = *g;
        r.required("translatedText", out.translated_text, json::as_string);
        r.with_default("safetyItems", out.safety_items, read_safety_items);
    }
    if (auto st = r.finish(); !st) return err(st.error());
    return out;
}

Result<RemoteRecapResponse> read_result(const Json& v, RemoteRecapResponse*) {
    RemoteRecapResponse out;
    json::RecordReader r(v, "RemoteRecapResponse", {"content", "transcriptTruncated"}, json::Unknown::Ignore);
    if (!short_array(v, 2, "RemoteRecapResponse", r)) {
        r.required("content", out.content, json::as_string);
        r.with_default("transcriptTruncated", out.transcript_truncated, json::as_bool);
    }
    if (auto st = r.finish(); !st) return err(st.error());
    return out;
}

template <class T>
Result<RemoteApiEnvelope<T>> read_envelope(std::string_view body) {
    auto doc = json::parse_strict(body);
    if (!doc) return err(doc.error());
    // A reference into doc, so doc has to live until the last field has been read.
    const Json& v = *doc;
    RemoteApiEnvelope<T> out;
    json::RecordReader r(v, "RemoteApiEnvelope", {"result", "error", "timing"}, json::Unknown::Ignore);
    if (!short_array(v, 3, "RemoteApiEnvelope", r)) {
        // The typed null pointer picks the read_result overload for T. A reply with neither result
        // nor error is still a well-formed envelope; remote_post decides what that means together
        // with the HTTP status.
        r.optional("result", out.result, [](const Json& x) { return read_result(x, static_cast<T*>(nullptr)); });
        r.optional("error", out.error, read_error);
        r.optional("timing", out.timing, latency::RemoteTiming::from_json);
    }
    if (auto st = r.finish(); !st) return err(st.error());
    return out;
}

// ---- charsets -----------------------------------------------------------------

std::string lower_ascii(std::string_view s) {
    // Works on ASCII letters alone and ignores the locale, so bytes of multi-byte characters pass
    // unchanged.
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The charset parameter of a Content-Type value, lower-cased, unquoted.
std::optional<std::string> charset_of(std::string_view content_type) {
    // Starts at the first semicolon, which skips the media type, and at marks the semicolon before
    // the parameter being read. For text/html; Charset="GBK" the parameter name is lowered to
    // charset, the quotes are dropped and "gbk" is returned.
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = content_type.substr(at + 1);
        std::size_t next = rest.find(';');
        std::string param = trim(rest.substr(0, next));
        auto eq = param.find('=');
        if (eq != std::string::npos && lower_ascii(trim(param.substr(0, eq))) == "charset") {
            std::string value = trim(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // The first charset parameter wins; later ones are not looked at.
            return lower_ascii(value);
        }
        // next counts from the start of rest, which lies one past at. In "a;b=1;charset=x" at is 1
        // and next is 3, so the new at is 5, the second semicolon.
        at = next == std::string_view::npos ? std::string_view::npos : at + 1 + next;
    }
    return std::nullopt;
}

std::optional<std::string> decode_with_icu(std::string_view bytes, const std::string& charset) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(charset.c_str(), &status);
    // A charset name ICU does not know ends here, and decode_body falls back to UTF-8.
    if (U_FAILURE(status) || !conv) return std::nullopt;
    // Ill-formed input becomes U+FFFD (the converter's default substitution).
    std::vector<UChar> wide(bytes.size() * 2 + 16);
    int32_t n = ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &status);
    // On overflow ICU still returns the full length needed, so a second pass with exactly that
    // size, plus one unit for the terminator, is enough. The status must be cleared first, because
    // ICU functions do nothing when they are entered with a failure code.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        wide.resize(static_cast<std::size_t>(n) + 1);
        n = ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                          static_cast<int32_t>(bytes.size()), &status);
    }
    ucnv_close(conv);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    // Three bytes per UTF-16 unit is the upper bound: a single unit needs at most three bytes in
    // UTF-8, and a surrogate pair needs four for its two units.
    out.reserve(static_cast<std::size_t>(n) * 3);
    for (int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U16_NEXT(wide.data(), i, n, c);
        // An unpaired surrogate has no UTF-8 form, so it is replaced before the append, which
        // would otherwise refuse it.
        if (U_IS_SURROGATE(c)) c = 0xFFFD;
        char buf[4];
        int32_t len = 0;
        UBool unencodable = false;
        U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, c, unencodable);
        if (unencodable) continue;
        out.append(buf, static_cast<std::size_t>(len));
    }
    return out;
}

// ---- the request ----------------------------------------------------------------

// What the sender saw of the reply of its latest attempt: the head arrives
// before the body, so a failure after it is a failed read.
struct Exchange {
    std::optional<HttpResponseHead> head;
};

// Runs one attempt and gathers head and body into one response. All parameters are taken by value,
// so the coroutine frame owns them however long the send is suspended.
runtime::Task<HttpResult<HttpResponse>> send_whole(HttpClient client, HttpRequest request,
                                                   std::shared_ptr<Exchange> seen) {
    // A resend shares the same Exchange. Without this reset, a 401 head from the first attempt
    // would make a failed connection on the second look like a failed body read.
    seen->head.reset();
    auto out = std::make_shared<HttpResponse>();
    BodySink sink{
        [out, seen](const HttpResponseHead& head) {
            // Assigns only the head part of the response and leaves its body alone.
            static_cast<HttpResponseHead&>(*out) = head;
            seen->head = head;
            return true;
        },
        [out](std::string_view chunk) {
            out->body.append(chunk);
            return true;
        },
    };
    auto head = co_await client.async_stream(std::move(request), std::move(sink));
    // The partly filled response is dropped on failure; only the head kept in seen outlives it.
    if (!head) co_return std::unexpected(std::move(head.error()));
    co_return std::move(*out);
}

bool success_status(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

// Gives outside callers a plain function for this record type, since the template and its readers
// have internal linkage.
Result<RemoteApiEnvelope<RemoteTranslateResponse>> read_translate_envelope(std::string_view body) {
    return read_envelope<RemoteTranslateResponse>(body);
}

Result<RemoteApiEnvelope<RemoteRecapResponse>> read_recap_envelope(std::string_view body) {
    return read_envelope<RemoteRecapResponse>(body);
}

std::string remote_error_message(const RemoteApiError& error) {
    // Presence decides, not content: an empty code next to a message still gives ": " and the
    // message.
    if (error.code && error.message) return fmt::format("{}: {}", *error.code, *error.message);
    if (error.code) return *error.code;
    if (error.message) return *error.message;
    return std::string(kUnknownError);
}

std::string remote_body_preview(std::string_view body) {
    // Made valid UTF-8 first, because the strict dump at the end throws on ill-formed bytes.
    const std::string text = support::valid_utf8(body) ? std::string(body) : support::utf8_lossy(body);
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::string out;
    std::size_t chars = 0;
    bool cut = false;
    bool pending_blank = false;
    for (std::int32_t i = 0; i < n;) {
        std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            // A run of white space is only remembered here and written as one space when a visible
            // character follows. Leading runs are dropped because out is still empty, trailing
            // ones because nothing follows them.
            pending_blank = !out.empty();
            continue;
        }
        // The held space and the next character are counted together. With 499 characters written
        // and a space pending, 499 + 2 is over 500, so the space alone fills place 500 and the
        // text is cut.
        std::size_t need = pending_blank ? 2 : 1;
        if (chars + need > kPreviewChars) {
            // The blank alone may still fit; the next piece does not.
            if (pending_blank && chars < kPreviewChars) {
                out.push_back(' ');
                ++chars;
            }
            cut = true;
            break;
        }
        if (pending_blank) out.push_back(' ');
        pending_blank = false;
        // Copies the original bytes from start to i, so a multi-byte character goes in whole or
        // not at all.
        out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        chars += need;
    }
    // Set only when a visible character did not fit, so a body of exactly 500 characters followed
    // by blanks gets no dots.
    if (cut) out += "...";
    try {
        // Compact output with non-ASCII characters left unescaped. The strict handler throws on
        // bad UTF-8, and the catch below returns a quoted literal so that the result is a JSON
        // string either way.
        return Json(out).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return "\"<unprintable>\"";
    }
}

std::string status_text(unsigned status) {
    namespace http = boost::beast::http;
    auto code = http::int_to_status(status);
    // Codes without a known reason phrase share the placeholder text, padded to three digits: 7
    // becomes "007 <unknown status code>".
    if (code == http::status::unknown || status < 100 || status > 999)
        return fmt::format("{:03} <unknown status code>", status);
    auto reason = http::obsolete_reason(code);
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::string content_type_text(const HttpResponseHead& head) {
    auto value = head.header("content-type");
    if (!value) return "unknown";
    // One byte outside the range discards the whole value. The result goes into log lines and
    // error texts, where a line break or control byte would spoil the line.
    for (char c : *value) {
        // Plain char may be signed, so without the cast bytes from 0x80 up could compare as
        // negative numbers.
        auto u = static_cast<unsigned char>(c);
        if (!((u >= 0x20 && u < 0x7f) || c == '\t')) return "unknown";
    }
    return std::string(*value);
}

std::string decode_body(std::string_view bytes, const HttpResponseHead& head) {
    auto type = head.header("content-type");
    if (type) {
        // UTF-8 needs no conversion and skips ICU. A failed conversion is not an error: control
        // falls through to the UTF-8 path below.
        if (auto charset = charset_of(*type); charset && *charset != "utf-8" && *charset != "utf8") {
            if (auto decoded = decode_with_icu(bytes, *charset)) return *decoded;
        }
    }
    return support::valid_utf8(bytes) ? std::string(bytes) : support::utf8_lossy(bytes);
}

Result<std::string> safe_translation_text(const std::string& translation, const std::vector<RemoteSafetyItem>& items) {
    try {
        // The ordered type writes keys in insertion order, so the order of the assignments below
        // is the order in the output.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& item : items) {
            nlohmann::ordered_json one = nlohmann::ordered_json::object();
            one["kind"] = item.kind;
            one["source"] = item.source;
            one["translated"] = item.translated;
            list.push_back(std::move(one));
        }
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["safety_items"] = std::move(list);
        out["translation"] = translation;
        // Ill-formed UTF-8 in any of the strings throws here and becomes an error result. With no
        // items and "Hola" the text is {"safety_items":[],"translation":"Hola"}.
        return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return err(fmt::format("remote LLM safety response encode failed: {}", e.what()));
    }
}

bool names_loopback_host(const std::optional<std::string>& server_url) {
    if (!server_url) return false;
    std::string base = trim(*server_url);
    if (base.empty()) return false;
    auto url = support::parse_url(base);
    if (!url || !url->host || url->host->empty()) return false;
    // An IPv6 host can carry the brackets of its URL form, and make_address accepts only the bare
    // address, so "[::1]" has to become "::1".
    std::string host = *url->host;
    while (!host.empty() && host.front() == '[') host.erase(0, 1);
    while (!host.empty() && host.back() == ']') host.pop_back();
    if (lower_ascii(host) == "localhost") return true;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    // A host name other than localhost is not an address and ends here as false; no name lookup
    // takes place.
    if (ec) return false;
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// ---- the provider -------------------------------------------------------------------

RemoteBackedLlmProvider::RemoteBackedLlmProvider(LlmProviderSettings settings, std::shared_ptr<ServerAuth> auth,
                                                 DeviceIdSource device_id)
    : server_url_(std::move(settings.remote_llm_server_url)),
      timeout_ms_(settings.remote_llm_timeout_ms),
      mode_(settings.remote_llm_mode),
      auth_(std::move(auth)),
      device_id_(std::move(device_id)) {
    // Has to read the member, because the URL in settings was moved from in the initialiser list.
    bypass_proxy_ = names_loopback_host(server_url_);
    HttpClientOptions options;
    options.resolver = RemoteDns::resolver();
    options.timeout = std::chrono::milliseconds(timeout_ms_);
    // Connecting is part of the whole request, so it may not be allowed more time than the request
    // has.
    options.connect_timeout = std::min(options.connect_timeout, options.timeout);
    options.max_body = kMaxReplyBytes;
    // Copied before keep_alive is switched on below, so that setting reaches the translation
    // client only. The reply cap and the resolver are shared.
    HttpClientOptions recap = options;
    recap.timeout = std::chrono::milliseconds(kRecapTimeoutMs);
    // The copy carries a connect time-out that may have been shortened to the translation limit;
    // recaps get the default back.
    recap.connect_timeout = HttpClientOptions{}.connect_timeout;
    // Translations come one after another through a session: their
    // connection stays open between them.
    options.keep_alive = true;
    // If the configured client cannot be built, one with default options is tried. If that fails
    // too, client_ stays empty, construction still succeeds and each remote_post reports the
    // missing client.
    if (auto c = HttpClient::create(options))
        client_ = std::move(*c);
    else if (auto d = HttpClient::create())
        client_ = std::move(*d);
    if (auto c = HttpClient::create(recap))
        recap_client_ = std::move(*c);
    else
        recap_client_ = client_;
    client_id_ = remote_transport::next_client_id();
    // Calling an empty std::function throws, so this default lets remote_post call the source
    // without a test.
    if (!device_id_) device_id_ = [] { return auth_secrets::desktop_installation_id_hash(); };
}

// Tests only that the URL is not blank; one that is malformed still counts as usable here and
// fails later in the send.
bool RemoteBackedLlmProvider::server_url_usable() const { return server_url_ && !trim(*server_url_).empty(); }

bool RemoteBackedLlmProvider::routes_translation_remotely() const {
    switch (mode_) {
        // True even without a URL: this mode has no other route, and the call itself then fails
        // with kServerUrlMissing.
        case RemoteProviderMode::Remote: return true;
        case RemoteProviderMode::Auto: return server_url_usable();
        case RemoteProviderMode::Local: return false;
    }
    return false;
}

boost::asio::awaitable<Result<std::string>> RemoteBackedLlmProvider::complete(std::string, std::string) {
    // Free-form completion has no remote endpoint here, so nothing is sent in any mode and only
    // the error text differs.
    if (mode_ == RemoteProviderMode::Remote) co_return err(std::string(kRemoteCompletionDisabled));
    co_return err(std::string(kLocalUnavailable));
}

boost::asio::awaitable<Result<std::string>> RemoteBackedLlmProvider::complete_with_options(std::string, std::string,
                                                                                           LlmCompletionOptions) {
    if (mode_ == RemoteProviderMode::Remote) co_return err(std::string(kRemoteCompletionDisabled));
    co_return err(std::string(kLocalUnavailable));
}

boost::asio::awaitable<Result<std::string>> RemoteBackedLlmProvider::translate_text(LlmTranslationRequest request) {
    if (mode_ == RemoteProviderMode::Remote) co_return co_await remote_translate(std::move(request));
    if (mode_ == RemoteProviderMode::Auto && server_url_usable()) {
        // Copied out before the request is moved into the call, because the fallback line below
        // still needs them.
        const std::string role(role_wire_text(request.role));
        const std::string kind(kind_wire_text(request.kind));
        auto r = co_await remote_translate(std::move(request));
        // Only a success leaves here. After a failure the remote error survives in the log line
        // alone, whereas remote mode returns it to the caller unchanged.
        if (r) co_return r;
        console::out("{} mode=auto status=fallback role={} kind={} error={}", kPrefix, role, kind, r.error());
    }
    co_return err(std::string(kLocalUnavailable));
}

boost::asio::awaitable<Result<std::string>> RemoteBackedLlmProvider::translate_speak_safe(
    LlmTranslationRequest request) {
    if (mode_ == RemoteProviderMode::Remote) co_return co_await remote_translate_safe(std::move(request));
    if (mode_ == RemoteProviderMode::Auto && server_url_usable()) {
        const std::string role(role_wire_text(request.role));
        auto r = co_await remote_translate_safe(std::move(request));
        if (r) co_return r;
        console::out("{} mode=auto status=fallback role={} kind=speak_safe error={}", kPrefix, role, r.error());
    }
    co_return err(std::string(kLocalUnavailable));
}

boost::asio::awaitable<Result<std::string>> RemoteBackedLlmProvider::generate_recap(LlmRecapRequest request) {
    if (mode_ == RemoteProviderMode::Remote) co_return co_await remote_recap(std::move(request));
    if (mode_ == RemoteProviderMode::Auto && server_url_usable()) {
        auto r = co_await remote_recap(std::move(request));
        if (r) co_return r;
        console::out("{} mode=auto status=fallback role=recap kind=recap error={}", kPrefix, r.error());
    }
    co_return err(std::string(kLocalUnavailable));
}

boost::asio::awaitable<Result<std::string>> RemoteBackedLlmProvider::remote_translate(LlmTranslationRequest request) {
    // Not a coroutine itself: it moves the request into the frame of translate_common and hands
    // that awaitable on.
    return translate_common(std::move(request), false);
}

boost::asio::awaitable<Result<std::string>> RemoteBackedLlmProvider::remote_translate_safe(
    LlmTranslationRequest request) {
    return translate_common(std::move(request), true);
}

boost::asio::awaitable<Result<std::string>> RemoteBackedLlmProvider::translate_common(LlmTranslationRequest request,
                                                                                      bool safe) {
    // Two layers: an error means the context could not be parsed and nothing is sent; an empty
    // optional means there is no glossary, which is fine.
    auto glossary = infra::glossary_context::parse_transport(request.context_pack_prompt);
    if (!glossary) co_return err(glossary.error());
    const bool carries_glossary = glossary->has_value();

    // The same id goes into the JSON body and, through remote_post, into the identity headers, so
    // the two agree.
    std::string request_id = remote_transport::next_request_id(remote_transport::Service::Llm);
    RemoteTranslateRequest body = RemoteTranslateRequest::from_translation_request(request, request_id);
    if (safe) body.safety_check = true;
    const auto started = Clock::now();
    const std::string role(role_wire_text(request.role));
    const std::string kind = safe ? std::string("speak_safe") : std::string(kind_wire_text(request.kind));

    std::string path("/v1/translate");
    std::string payload = body.to_body();
    auto reply = co_await remote_post<RemoteTranslateResponse>(std::move(path), std::move(payload), request_id, role,
                                                               kind, false, request.traces);
    if (!reply) co_return err(reply.error());
    // The reply must hold a glossary value when one was sent. Without it the translation is
    // refused even if its text is present, because the chosen glossary may not have been applied.
    if (carries_glossary && !reply->glossary) co_return err(std::string(kGlossaryUnsupported));
    // Trimmed before the test, so a reply of nothing but ideographic or no-break spaces counts as
    // empty.
    std::string translated = trim_unicode(reply->translated_text);
    if (translated.empty()) co_return err(std::string(kEmptyTranslation));

    if (!safe) {
        console::out("{} mode={} elapsed_ms={} status=ok role={} kind={} output_chars={}", kPrefix, to_string(mode_),
                     millis_since(started), role, kind, char_count(translated));
        co_return translated;
    }
    console::out("{} mode={} elapsed_ms={} status=ok role={} kind=speak_safe output_chars={} safety_items={}", kPrefix,
                 to_string(mode_), millis_since(started), role, char_count(translated), reply->safety_items.size());
    // The safe variant returns a JSON string with the items and the text, not the bare
    // translation.
    co_return safe_translation_text(translated, reply->safety_items);
}

boost::asio::awaitable<Result<std::string>> RemoteBackedLlmProvider::remote_recap(LlmRecapRequest request) {
    std::string request_id = remote_transport::next_request_id(remote_transport::Service::Llm);
    RemoteRecapRequest body = RemoteRecapRequest::from_recap_request(request, request_id);
    const auto started = Clock::now();
    std::string path("/v1/recap");
    std::string payload = body.to_body();
    std::string role("recap");
    std::string kind("recap");
    // The true argument selects the recap client with its own time-out. Role and kind can be moved
    // because the log line below spells them out.
    auto reply = co_await remote_post<RemoteRecapResponse>(std::move(path), std::move(payload), request_id,
                                                           std::move(role), std::move(kind), true, request.traces);
    if (!reply) co_return err(reply.error());
    console::out(
        "{} mode={} elapsed_ms={} status=ok role=recap kind=recap segments={} transcript_truncated={} "
        "output_chars={}",
        kPrefix, to_string(mode_), millis_since(started), request.segments.size(),
        reply->transcript_truncated ? "true" : "false", char_count(reply->content));
    // Handed over as received, without trimming; an empty content is a success here, unlike an
    // empty translation.
    co_return std::move(reply->content);
}

// Tells failures apart by stage: before sending, before the reply head, while reading the body,
// while parsing, and finally as reported by the service. Parameters are by value because the
// coroutine outlives the call expression that starts it.
template <class T>
boost::asio::awaitable<Result<T>> RemoteBackedLlmProvider::remote_post(std::string path, std::string body,
                                                                       std::string request_id, std::string role,
                                                                       std::string kind, bool recap,
                                                                       latency::TaskTraces traces) {
    // Checked before the timing starts, so a missing URL leaves no "llm_request" entry on the
    // traces.
    auto url = remote_transport::endpoint_url(server_url_, path);
    if (!url) co_return err(std::string(kServerUrlMissing));

    const auto started = Clock::now();
    latency::RemoteRequest timing = latency::RemoteRequest::start(traces, "llm_request", request_id);

    auto device = device_id_();
    // Without a device id the identity headers cannot be built, so the request ends before
    // anything is sent.
    if (!device) co_return err(device.error());

    timing.mark("request_prepared");
    auto transport = remote_transport::Request::start(client_id_, request_id, "llm");

    const std::optional<HttpClient>& client = recap ? recap_client_ : client_;
    if (!client) {
        HttpError e;
        e.message = "request failed: the HTTP client is unavailable";
        e = transport.error(std::move(e), *url);
        co_return err(fmt::format("remote LLM request failed: {}", e.message));
    }

    Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    for (auto& h : remote_transport::identity_headers(request_id, *device)) headers.push_back(std::move(h));
    // May run twice, since a 401 leads to a resend. It therefore copies target, headers and
    // payload into each request; moving them out would leave the second attempt empty.
    server_auth::RequestBuilder build = [target = *url, headers = std::move(headers),
                                         payload = std::move(body)]() -> Result<HttpRequest> {
        HttpRequest r;
        r.method = "POST";
        r.url = target;
        r.headers = headers;
        r.body = payload;
        return r;
    };
    auto seen = std::make_shared<Exchange>();
    // The lambda only starts send_whole and is no coroutine itself, so the running task owns its
    // client, request and Exchange and does not depend on the captures.
    server_auth::Sender<HttpResponse> send = [c = *client, seen](HttpRequest r) {
        return send_whole(c, std::move(r), seen);
    };
    // Capturing by reference works because timing lives in this frame, which stays suspended until
    // the send has finished.
    server_auth::Observer observe = [&timing](std::string_view step) { timing.mark(step); };

    HttpResult<HttpResponse> sent = co_await server_auth::send_with_auth_observed<HttpResponse>(
        auth_, std::move(build), std::move(send), std::move(observe));
    if (!sent) {
        // A head means the service had answered, so the fault lies in reading the body. A time-out
        // at that point is reported as a failed read too, not as a timed-out request.
        if (seen->head) {
            transport.headers(*seen->head);
            HttpError e = transport.error(std::move(sent.error()), *url);
            co_return err(fmt::format("remote LLM response read failed: {}", e.message));
        }
        HttpError e = transport.error(std::move(sent.error()), *url);
        if (e.timeout) co_return err(fmt::format("remote LLM request timed out: {}", e.message));
        co_return err(fmt::format("remote LLM request failed: {}", e.message));
    }

    HttpResponse& response = *sent;
    transport.headers(response);
    const unsigned status = response.status;
    const std::string content_type = content_type_text(response);
    const std::string text = decode_body(response.body, response);
    timing.mark("body_received");
    transport.log("complete");
    transport.set_finished();

    // Parsed whatever the status is, because a failing reply may carry an error record whose
    // message says more than its HTTP code.
    auto envelope = read_envelope<T>(text);
    if (!envelope) {
        const std::string preview = remote_body_preview(text);
        console::out(
            "{} mode={} elapsed_ms={} status=parse_error http_status={} content_type={} role={} kind={} "
            "error={} body_preview={}",
            kPrefix, to_string(mode_), millis_since(started), status_text(status), content_type, role, kind,
            envelope.error(), preview);
        Error error(
            fmt::format("remote LLM response parse failed: {}; http_status={}; content_type={}; "
                        "body_preview={}",
                        envelope.error(), status_text(status), content_type, preview));
        // The status is passed on only when it marks a failure itself: an HTML page sent with 502
        // gives 502, broken JSON sent with 200 gives 0.
        error.set_service_reply(success_status(status) ? 0 : status, "");
        co_return err(std::move(error));
    }

    timing.mark("response_parsed");
    const bool ok_status = success_status(status);
    // Counts as a success only with a 2xx status, no error record and a result present, the same
    // conditions under which a result is returned below.
    timing.finish(ok_status && !envelope->error && envelope->result.has_value(), envelope->timing);

    // An error record outweighs a 2xx status; a result sent beside it is ignored.
    if (ok_status && !envelope->error) {
        if (!envelope->result) co_return err(std::string(kEmptyResult));
        co_return std::move(*envelope->result);
    }
    // Without a record the status has to serve, as in "remote LLM returned HTTP 503 Service
    // Unavailable".
    const std::string message = envelope->error ? remote_error_message(*envelope->error)
                                                : fmt::format("remote LLM returned HTTP {}", status_text(status));
    console::out("{} mode={} elapsed_ms={} status=error http_status={} role={} kind={} error={}", kPrefix,
                 to_string(mode_), millis_since(started), status_text(status), role, kind, message);
    Error error(message);
    // An error "quota" sent with 200 is stored as 0 and "quota"; a bare 429 as 429 and an empty
    // code.
    error.set_service_reply(ok_status ? 0 : status,
                            envelope->error && envelope->error->code ? *envelope->error->code : "");
    co_return err(std::move(error));
}

std::shared_ptr<LLMProvider> create_remote_llm_provider(LlmProviderSettings settings) {
    // No device-id source is passed, so the constructor installs the installation-id hash.
    return std::make_shared<RemoteBackedLlmProvider>(std::move(settings), ServerAuth::shared());
}

}  // namespace parlanto::infra::llm
