// Scenario documents of the stand-in.
//
// {
//   "deployment_document": { ... },            // GET /.well-known/parlanto-client.json, 200
//   "client_config": {"path": "/client-config.json", "document": { ... }},
//   "routes": [
//     {"method": "GET", "path": "/x", "reply": REPLY},
//     {"method": "POST", "path": "/y", "replies": [REPLY, REPLY]}   // in turn, last repeats
//     {"method": "GET", "path_prefix": "/v1/voices/", "reply": REPLY}  // every path under it
//   ]
// }
//
// A route may also carry "require_headers": {"Name": "value" | true}, checked
// by presence (true) and value only, as a page's request is: a request that
// misses one is answered 400 {"error":{"code":"bad_headers",...}}. Routes for
// "OPTIONS" replace the built-in CORS preflight on their paths.
//
// REPLY: {"status": 200, "reason": "OK", "headers": [["Name", "value"]] or {"Name": "value"},
//         "body": "exact text" | "json": VALUE | "body_size": N (N bytes of "x"),
//         "delay_before_headers_ms": 0, "delay_mid_body_ms": 0,
//         "drop": "before_headers" | "after_headers" | "mid_body", "chunked": false,
//         "raw": false (send head and body exactly as given, then close)}
//
// "{{base_url}}" in bodies and header values becomes the stand-in's base URL.
//
// Recognition and translation services:
//   "asr": {"steps": [{"after_samples": N, "text": "..." | "json": VALUE}],   // sent once N samples arrived
//                    ({"after_samples": N, "drop": true} drops the connection without a close frame,
//                     {"after_samples": N, "stall": true} stops reading and writing and holds it open)
//           "on_finalize": ["..." | VALUE], "delay_ms": 0,                    // delay before each step
//           "pcm_dir": "/dir"}                       // each session's audio saved as "{requestId}.pcm"
//   "asr": {"sessions": [[STEP, ...], [STEP, ...]], ...}   // steps per session in turn, the last repeats
//   "translate": {"answers": {"input": "translation"}, "delay_ms": 0}        // others: "[{target}] {input}"
//   "translate": {"replies": {"input": REPLY}}                               // that input answered so
//
// Streamed synthesis ("/v1/tts/synthesize" as NDJSON), a tone per sentence:
//   "tts_stream": {"tones": {"text": HZ | {"hz": HZ, "seconds": S}},        // by text (and its own length),
//                  "frequencies": [HZ, ...],                                 // else in turn (the last repeats)
//                  "tone_hz": 440, "amplitude": 0.2, "seconds": 1.0,         // otherwise; each reply's length
//                  "sample_rate": 24000, "chunk_ms": 100, "speed": 0,        // audio pieces; speed x real time (0: at once)
//                  "delay_ms": 0,                                            // before the headers
//                  "replies": {"text": REPLY}}                               // that text answered so
#include <strings.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "standin.h"
#include "standin_llm.h"
#include "standin_tts_stream.h"
#include "standin_ws.h"
#include "support/files.h"

namespace parlanto::standin {

namespace {

constexpr const char* kDeploymentPath = "/.well-known/parlanto-client.json";

// Replaces each token in place. The search resumes behind the inserted URL, so inserted text is
// not scanned again: with a 20-character URL, a token found at 5 is replaced and the search goes
// on at 25.
std::string substitute(std::string text, const std::string& base_url) {
    static constexpr std::string_view kToken = "{{base_url}}";
    for (auto pos = text.find(kToken); pos != std::string::npos; pos = text.find(kToken, pos + base_url.size()))
        text.replace(pos, kToken.size(), base_url);
    return text;
}

// A missing key means no delay. Negative numbers, fractions and texts are refused, and so is a
// signed integer in a document built in C++, even a positive one, because only the unsigned JSON
// number type passes.
Result<std::chrono::milliseconds> millis(const nlohmann::json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return std::chrono::milliseconds(0);
    if (!it->is_number_unsigned()) return err(std::string("`") + key + "` must be a whole number of milliseconds");
    return std::chrono::milliseconds(it->get<std::uint64_t>());
}

// Checks the whole route before registering it, so a route that fails with an error leaves no
// handler behind.
Status add_route(ServiceStandin& standin, const nlohmann::json& route, const std::string& base_url) {
    if (!route.is_object()) return err("a route must be an object");
    auto method = route.find("method");
    auto path = route.find("path");
    auto prefix = route.find("path_prefix");
    // `path` wins when a route has both keys. The prefix takes over the `path` iterator, so the
    // check below covers either spelling, and by_prefix remembers which kind to register.
    const bool by_prefix = path == route.end() && prefix != route.end();
    if (by_prefix) path = prefix;
    if (method == route.end() || !method->is_string() || path == route.end() || !path->is_string())
        return err("a route needs text `method` and `path` (or `path_prefix`)");
    Headers required;
    if (auto req = route.find("require_headers"); req != route.end()) {
        if (!req->is_object()) return err("`require_headers` must be an object");
        for (const auto& [name, value] : req->items()) {
            // An empty value stands for "present, whatever it holds". That is why empty text is
            // refused below: it could not be told apart from true. A value of false is refused as
            // well.
            if (value.is_boolean() && value.get<bool>())
                required.emplace_back(name, "");
            else if (value.is_string() && !value.get<std::string>().empty())
                required.emplace_back(name, substitute(value.get<std::string>(), base_url));
            else
                return err("`require_headers` values must be true or non-empty text");
        }
    }
    std::vector<Reply> replies;
    // When a route has both keys, `reply` is used and `replies` is not looked at.
    if (auto one = route.find("reply"); one != route.end()) {
        auto r = reply_from_json(*one, base_url);
        if (!r) return err(r.error());
        replies.push_back(std::move(*r));
    } else if (auto many = route.find("replies"); many != route.end() && many->is_array() && !many->empty()) {
        for (const auto& item : *many) {
            auto r = reply_from_json(item, base_url);
            if (!r) return err(r.error());
            replies.push_back(std::move(*r));
        }
    } else {
        return err("a route needs `reply` or a non-empty `replies`");
    }
    // The counter and its mutex live behind a shared pointer because a mutex cannot be copied;
    // copies of the handler then also advance one common counter.
    auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
    Handler handler = [state, replies = std::move(replies)](const RecordedRequest&) {
        std::lock_guard lock(state->first);
        // The counter keeps growing while the index stops at the last reply: with two replies,
        // requests take 0, 1, 1 and so on. The list is never empty here, so size() - 1 cannot
        // wrap.
        std::size_t index = std::min(state->second, replies.size() - 1);
        ++state->second;
        return replies[index];
    };
    if (!required.empty()) handler = require_page_headers(std::move(required), std::move(handler));
    if (by_prefix)
        standin.on_prefix(method->get<std::string>(), path->get<std::string>(), std::move(handler));
    else
        standin.on(method->get<std::string>(), path->get<std::string>(), std::move(handler));
    return {};
}

// Text is sent as it stands, without quotes, and other values as compact JSON: "hi" gives hi,
// while {"a": 1} gives {"a":1}.
std::string text_or_json(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Fills an AsrScript from the scenario and attaches the service only at the end, so a mistake in
// any key attaches nothing.
Status add_asr(ServiceStandin& standin, const nlohmann::json& asr) {
    if (!asr.is_object()) return err("`asr` must be an object");
    AsrScript script;
    auto delay = millis(asr, "delay_ms");
    if (!delay) return err(delay.error());
    script.result_delay = *delay;
    // Appends to the list it is given, which lets the common steps and each session's steps share
    // one reader. It stops at the first bad step.
    auto read_steps = [](const nlohmann::json& steps, std::vector<AsrStep>& out) -> Status {
        if (!steps.is_array()) return err("`asr.steps` must be an array");
        for (const auto& step : steps) {
            // A step that is not an object gets end() for each key, so it reads as having none of
            // them and is refused by the check below instead of failing in find.
            auto after = step.is_object() ? step.find("after_samples") : step.end();
            auto text = step.is_object() ? step.find("text") : step.end();
            auto json = step.is_object() ? step.find("json") : step.end();
            auto drop = step.is_object() ? step.find("drop") : step.end();
            auto stall = step.is_object() ? step.find("stall") : step.end();
            // Only a JSON true counts. A step with "drop": false and a text is therefore still an
            // ordinary send step.
            const bool drops = drop != step.end() && *drop == true;
            const bool stalls = stall != step.end() && *stall == true;
            // Such a step needs no text, and one given beside it is ignored. If both flags are
            // true, the drop wins.
            if (after != step.end() && after->is_number_unsigned() && (drops || stalls)) {
                AsrStep d;
                d.after_samples = after->get<std::uint64_t>();
                d.action = drops ? AsrStep::Action::Drop : AsrStep::Action::Stall;
                out.push_back(std::move(d));
                continue;
            }
            if (after == step.end() || !after->is_number_unsigned() || (text == step.end() && json == step.end()))
                return err(
                    "an `asr` step needs `after_samples` and `text`, `json`, `\"drop\": true` or `\"stall\": true`");
            // `text` wins over `json`. The two differ for a JSON string: under `text` it goes out
            // bare, under `json` it keeps its quotes.
            out.push_back(
                AsrStep::send(after->get<std::uint64_t>(), text != step.end() ? text_or_json(*text) : json->dump()));
        }
        return {};
    };
    if (auto steps = asr.find("steps"); steps != asr.end())
        if (auto ok = read_steps(*steps, script.steps); !ok) return ok;
    if (auto sessions = asr.find("sessions"); sessions != asr.end()) {
        if (!sessions->is_array() || sessions->empty())
            return err("`asr.sessions` must be a non-empty array of step lists");
        // emplace_back adds an empty list and returns a reference to it, which read_steps fills in
        // place. The outer array must have an entry, but an inner list may be empty, giving a
        // session without steps.
        for (const auto& steps : *sessions)
            if (auto ok = read_steps(steps, script.session_steps.emplace_back()); !ok) return ok;
    }
    if (auto dir = asr.find("pcm_dir"); dir != asr.end()) {
        if (!dir->is_string() || dir->get<std::string>().empty()) return err("`asr.pcm_dir` must be a folder");
        script.pcm_dir = dir->get<std::string>();
    }
    if (auto fin = asr.find("on_finalize"); fin != asr.end()) {
        if (!fin->is_array()) return err("`asr.on_finalize` must be an array");
        for (const auto& t : *fin) script.on_finalize.push_back(text_or_json(t));
    }
    AsrStreamService::attach(standin, std::move(script));
    return {};
}

// Sets up a translation service from the scenario's tables. An input listed in both `answers` and
// `replies` gets its reply, because LlmTranslateService::answer looks there first.
Status add_translate(ServiceStandin& standin, const nlohmann::json& translate) {
    if (!translate.is_object()) return err("`translate` must be an object");
    auto delay = millis(translate, "delay_ms");
    if (!delay) return err(delay.error());
    auto service = std::make_shared<LlmTranslateService>();
    if (auto answers = translate.find("answers"); answers != translate.end()) {
        if (!answers->is_object()) return err("`translate.answers` must be an object");
        for (const auto& [input, out] : answers->items()) {
            if (!out.is_string()) return err("`translate.answers` values must be texts");
            service->set(input, out.get<std::string>());
        }
    }
    if (auto replies = translate.find("replies"); replies != translate.end()) {
        if (!replies->is_object()) return err("`translate.replies` must map inputs to replies");
        for (const auto& [input, reply] : replies->items()) {
            auto r = reply_from_json(reply, standin.base_url());
            if (!r) return err(r.error());
            service->set_reply(input, std::move(*r));
        }
    }
    // The handler owns the service through its shared pointer. LlmTranslateService::attach would
    // not do here: its route holds a weak pointer, and with no other owner the service would be
    // gone when this function returns.
    standin.on("POST", "/v1/translate", [service, d = *delay](const RecordedRequest& request) {
        Reply r = service->answer(request);
        r.delay_before_headers = d;
        return r;
    });
    return {};
}

}  // namespace

// Starts from a default Reply and changes only what the document names, returning an error at the
// first bad value. Keys it does not know are ignored. Routes, translation replies and
// streamed-speech replies are all read here, so a new key works in each of them.
Result<Reply> reply_from_json(const nlohmann::json& v, const std::string& base_url) {
    if (!v.is_object()) return err("a reply must be an object");
    Reply r;
    if (auto it = v.find("status"); it != v.end()) {
        // The range is checked on the 64-bit value, before it is narrowed to unsigned. Otherwise
        // 4294967496, which is 2^32 + 200, could pass as 200.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 100 || it->get<std::uint64_t>() > 999)
            return err("`status` must be a number from 100 to 999");
        r.status = it->get<unsigned>();
    }
    if (auto it = v.find("reason"); it != v.end()) {
        if (!it->is_string()) return err("`reason` must be text");
        r.reason = it->get<std::string>();
    }
    if (auto it = v.find("headers"); it != v.end()) {
        // The object form holds a name once and yields the names in sorted order. The array form
        // keeps the given order and allows repeats, which two Set-Cookie headers need.
        if (it->is_object()) {
            for (const auto& [name, value] : it->items()) {
                if (!value.is_string()) return err("header values must be text");
                r.headers.emplace_back(name, substitute(value.get<std::string>(), base_url));
            }
        } else if (it->is_array()) {
            for (const auto& pair : *it) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                    return err("`headers` entries must be [name, value] pairs of text");
                r.headers.emplace_back(pair[0].get<std::string>(), substitute(pair[1].get<std::string>(), base_url));
            }
        } else {
            return err("`headers` must be an object or an array of pairs");
        }
    }
    // Each contains() adds 0 or 1, so the sum is the number of body forms given. None at all is
    // allowed and leaves the default body.
    int bodies = v.contains("body") + v.contains("json") + v.contains("body_size");
    if (bodies > 1) return err("give only one of `body`, `json` and `body_size`");
    if (auto it = v.find("body"); it != v.end()) {
        if (!it->is_string()) return err("`body` must be text");
        r.body = substitute(it->get<std::string>(), base_url);
    } else if (auto it = v.find("json"); it != v.end()) {
        // The token survives dump(), since braces are not escaped in JSON, so it is replaced in
        // keys and values at any depth. The URL goes in unescaped and must not hold quotes or
        // backslashes.
        r.body = substitute(it->dump(), base_url);
        // The length test makes the 12-character comparison an exact match that ignores case. A
        // type given by the scenario in any spelling such as "content-type" thus keeps the default
        // from being added as a second header.
        bool typed = std::any_of(r.headers.begin(), r.headers.end(), [](const Header& h) {
            return h.first.size() == 12 && strncasecmp(h.first.c_str(), "content-type", 12) == 0;
        });
        if (!typed) r.headers.emplace_back("Content-Type", "application/json");
    } else if (auto it = v.find("body_size"); it != v.end()) {
        // The limit is checked before the text is allocated: 1073741824 bytes pass, one more is
        // refused.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > (std::uint64_t{1} << 30))
            return err("`body_size` must be a number of bytes up to 1 GiB");
        r.body.assign(it->get<std::size_t>(), 'x');
    }
    auto before = millis(v, "delay_before_headers_ms");
    if (!before) return err(before.error());
    auto mid = millis(v, "delay_mid_body_ms");
    if (!mid) return err(mid.error());
    r.delay_before_headers = *before;
    r.delay_mid_body = *mid;
    if (auto it = v.find("drop"); it != v.end()) {
        // A value that is not text becomes an empty string, which matches none of the names and
        // ends in the error below. "none" is accepted and keeps the default.
        std::string drop = it->is_string() ? it->get<std::string>() : "";
        if (drop == "before_headers")
            r.drop = Drop::BeforeHeaders;
        else if (drop == "after_headers")
            r.drop = Drop::AfterHeaders;
        else if (drop == "mid_body")
            r.drop = Drop::MidBody;
        else if (drop != "none")
            return err("`drop` must be \"none\", \"before_headers\", \"after_headers\" or \"mid_body\"");
    }
    if (auto it = v.find("raw"); it != v.end()) {
        if (!it->is_boolean()) return err("`raw` must be true or false");
        r.raw = it->get<bool>();
    }
    if (auto it = v.find("chunked"); it != v.end()) {
        if (!it->is_boolean()) return err("`chunked` must be true or false");
        r.chunked = it->get<bool>();
    }
    return r;
}

// Applies the sections in a fixed order and registers as it goes, so an error leaves the earlier
// sections in force. Registering a path again replaces its route, so the order decides conflicts:
// a `translate` section wins over an entry in `routes` for POST "/v1/translate", and `tts_stream`
// likewise for its path. The order in the JSON document plays no part.
Status ServiceStandin::load_scenario(const nlohmann::json& scenario) {
    if (!scenario.is_object()) return err("a scenario must be a JSON object");
    const std::string base = base_url();
    if (auto it = scenario.find("deployment_document"); it != scenario.end()) {
        Reply r;
        r.headers.emplace_back("Content-Type", "application/json");
        // A document given as text is served as that text, which lets a scenario send malformed
        // JSON under a JSON content type. Any other value is written out as JSON first.
        r.body = it->is_string() ? substitute(it->get<std::string>(), base) : substitute(it->dump(), base);
        on("GET", kDeploymentPath, std::move(r));
    }
    if (auto it = scenario.find("client_config"); it != scenario.end()) {
        auto path = it->is_object() ? it->find("path") : it->end();
        auto doc = it->is_object() ? it->find("document") : it->end();
        // The object test comes first and ends the check early, so the placeholder iterators of a
        // value that is not an object are never followed.
        if (!it->is_object() || path == it->end() || !path->is_string() || doc == it->end())
            return err("`client_config` needs `path` and `document`");
        Reply r;
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = doc->is_string() ? substitute(doc->get<std::string>(), base) : substitute(doc->dump(), base);
        on("GET", path->get<std::string>(), std::move(r));
    }
    if (auto it = scenario.find("routes"); it != scenario.end()) {
        if (!it->is_array()) return err("`routes` must be an array");
        for (const auto& route : *it)
            if (auto ok = add_route(*this, route, base); !ok) return ok;
    }
    if (auto it = scenario.find("asr"); it != scenario.end())
        if (auto ok = add_asr(*this, *it); !ok) return ok;
    if (auto it = scenario.find("translate"); it != scenario.end())
        if (auto ok = add_translate(*this, *it); !ok) return ok;
    if (auto it = scenario.find("tts_stream"); it != scenario.end()) {
        // tone_stream_from_json does not read `replies`; they are added below, where the base URL
        // is at hand. It has already refused anything but an object, so find is valid on the
        // value.
        auto tones = tone_stream_from_json(*it);
        if (!tones) return err(tones.error());
        if (auto replies = it->find("replies"); replies != it->end()) {
            if (!replies->is_object()) return err("`tts_stream.replies` must map texts to replies");
            for (const auto& [text, reply] : replies->items()) {
                auto r = reply_from_json(reply, base);
                if (!r) return err(r.error());
                tones->replies.insert_or_assign(text, std::move(*r));
            }
        }
        on("POST", "/v1/tts/synthesize", tone_stream_handler(std::move(*tones)));
    }
    return {};
}

// Reads, parses and applies a scenario. Errors in reading or parsing name the file; those from
// load_scenario are passed on unchanged, without it.
Status ServiceStandin::load_scenario_file(const std::filesystem::path& file) {
    auto text = support::read_file(file, std::size_t{64} << 20, support::Links::Follow);
    if (!text) return err(fmt::format("cannot read scenario {}: {}", file.string(), text.error()));
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into an error.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return err(fmt::format("scenario {} is not valid JSON", file.string()));
    return load_scenario(doc);
}

}  // namespace parlanto::standin
