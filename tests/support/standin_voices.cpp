/*
 * Answers voice library requests from a JSON catalog held in memory and changed in place, so a
 * test sees its own creations, renames and deletions. install reads the catalog, then binds the
 * Impl methods to routes that share one Impl. A voice made by create_route starts as "creating",
 * and voice_route turns it "ready" as single reads of it add up. The list, create and single-voice
 * routes check the token first and then take the one mutex that guards the catalog and the maps
 * beside it. Changes are not written back to the catalog file.
 */
#include "standin_voices.h"

#include <map>
#include <mutex>
#include <string>

#include "support/codec.h"
#include "support/files.h"
#include "standin_tts.h"

namespace parlanto::standin {

namespace {

using Json = nlohmann::json;

Reply service_error(unsigned status, std::string_view code, std::string message) {
    return Reply::json(status, {{"error", {{"code", code}, {"message", std::move(message)}}}});
}

// Turns %XX escapes into bytes, so "a%20b" gives "a b". A '%' with fewer than two characters after
// it is copied as it stands, and '+' is not treated as a space.
std::string url_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

constexpr std::size_t kMaxAudioBytes = 16 * 1024 * 1024;

}  // namespace

// mu guards the members declared after it. gate is a reference, so the TokenGate must outlive the
// routes.
struct VoiceService::Impl {
    TokenGate& gate;
    std::mutex mu;
    Json catalog;
    std::map<std::string, long long> reads;
    std::map<std::string, std::string> audio;       // voice id -> decoded bytes
    std::map<std::string, std::string> operations;  // operation id -> voice id
    int created = 0;

    Impl(TokenGate& g, Json c) : gate(g), catalog(std::move(c)) {}

    // Gives the 401 reply to send, or nothing when the caller may go on. It touches no guarded
    // state, so the routes call it before locking mu.
    std::optional<Reply> refuse(const RecordedRequest& r) const {
        auto token = request_token(r.headers);
        if (!token || !*token || !gate.accepts(**token))
            return service_error(401, "AUTH_REQUIRED", "Sign in to continue.");
        return std::nullopt;
    }

    // Call with mu held. The pointer leads into the catalog's array, so adding or erasing a voice
    // may leave it dangling.
    Json* find(const std::string& id) {
        for (auto& v : catalog["voices"])
            if (v.value("id", std::string()) == id) return &v;
        return nullptr;
    }

    static Json shown(const Json& v) {
        Json out = v;
        out.erase("readyAfterReads");
        return out;
    }

    Json listing() {
        Json voices = Json::array();
        for (const auto& v : catalog["voices"]) voices.push_back(shown(v));
        Json result = {{"voices", voices}, {"model", catalog.value("model", std::string("standin-voices-1"))}};
        if (catalog.contains("quota")) result["quota"] = catalog["quota"];
        return result;
    }

    Reply list_route(const RecordedRequest& r) {
        if (auto refused = refuse(r)) return *refused;
        std::lock_guard lock(mu);
        return Reply::json(200, {{"result", listing()}});
    }

    Reply voice_route(const RecordedRequest& r) {
        if (auto refused = refuse(r)) return *refused;
        std::string_view rest = std::string_view(r.path).substr(std::string_view("/v1/voices/").size());
        bool remove = false;
        // The suffix is taken off before decoding, so "abc/delete" removes "abc", while an id that
        // holds an encoded slash, as in "abc%2Fdelete", stays an id.
        if (rest.ends_with("/delete")) {
            remove = true;
            rest.remove_suffix(7);
        }
        std::string id = url_decode(rest);
        std::lock_guard lock(mu);
        Json* voice = find(id);
        if (!voice) return service_error(404, "VOICE_NOT_FOUND", "Unknown voice.");
        if (r.method == "GET") {
            // With readyAfterReads at 3, the first two reads answer "creating" and the third
            // already answers "ready". Reads through the list do not count.
            long long n = ++reads[id];
            if ((*voice).value("status", std::string()) == "creating" && n >= (*voice).value("readyAfterReads", 1LL))
                (*voice)["status"] = "ready";
            return Reply::json(200, {{"result", shown(*voice)}});
        }
        if (remove) {
            // Worked out before the erase, since voice points into the array being changed. Only a
            // clone that was not imported gives its slot back, and the attempts used stay as they
            // are.
            const bool own = (*voice).value("origin", std::string()) != "imported" &&
                             (*voice).value("kind", std::string()) == "clone";
            auto& list = catalog["voices"];
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it->value("id", std::string()) == id) {
                    list.erase(it);
                    break;
                }
            audio.erase(id);
            if (own && catalog.contains("quota") && catalog["quota"].value("selfUsed", 0) > 0)
                catalog["quota"]["selfUsed"] = catalog["quota"].value("selfUsed", 0) - 1;
            return Reply::json(200, {{"result", {{"id", id}, {"deleted", true}}}});
        }
        Json body = Json::parse(r.body, nullptr, false);
        std::string name = body.is_object() ? body.value("name", std::string()) : std::string();
        if (name.empty() || name.size() > 240 || (*voice).value("status", std::string()) != "ready")
            return service_error(400, "VOICE_INVALID", "A ready voice and a name are required.");
        (*voice)["name"] = name;
        return Reply::json(200, {{"result", shown(*voice)}});
    }

    Reply create_route(const RecordedRequest& r) {
        if (auto refused = refuse(r)) return *refused;
        Json body = Json::parse(r.body, nullptr, false);
        std::lock_guard lock(mu);
        if (!body.is_object()) return service_error(400, "VOICE_INVALID", "A JSON body is required.");
        std::string op = body.value("operationId", std::string());
        // A repeated operation id is answered before validation and quota, so a retry costs no
        // attempt. If its voice was deleted meanwhile, find gives null and the request goes on as
        // a new creation.
        if (auto it = operations.find(op); !op.empty() && it != operations.end())
            if (Json* voice = find(it->second)) return Reply::json(200, {{"result", shown(*voice)}});
        std::string name = body.value("name", std::string());
        std::string language = body.value("language", std::string());
        auto decoded = support::base64_decode(body.value("audio", std::string()));
        if (name.empty() || language.empty() || !body.value("consent", false) || !decoded || decoded->empty() ||
            decoded->size() > kMaxAudioBytes)
            return service_error(400, "VOICE_INVALID", "A recording up to 16 MB, a name and consent are required.");
        Json& quota = catalog["quota"];
        // Without a quota object there is no limit. Missing limits count as one voice and three
        // attempts, and either one used up is enough for 429: 0 of 1 voices with 3 of 3 attempts
        // is refused.
        if (quota.is_object() && (quota.value("selfUsed", 0) >= quota.value("selfLimit", 1) ||
                                  quota.value("creationAttemptsUsed", 0) >= quota.value("creationAttemptsLimit", 3)))
            return service_error(429, "VOICE_LIMIT", "Voice limit reached.");
        // The counter moves only for accepted requests and is not lowered by a delete, so ids made
        // here do not repeat.
        std::string id = "clone-created-" + std::to_string(++created);
        Json voice = {{"id", id},
                      {"name", name},
                      {"language", language},
                      {"kind", "clone"},
                      {"origin", "app"},
                      {"status", "creating"},
                      {"version", 1},
                      {"readyAfterReads", catalog.value("createReadyAfterReads", 1LL)}};
        catalog["voices"].push_back(voice);
        audio[id] = std::string(decoded->begin(), decoded->end());
        if (!op.empty()) operations[op] = id;
        if (quota.is_object()) {
            quota["selfUsed"] = quota.value("selfUsed", 0) + 1;
            quota["creationAttemptsUsed"] = quota.value("creationAttemptsUsed", 0) + 1;
        }
        return Reply::json(200, {{"result", shown(voice)}});
    }

    // The library's preview request: a second of tone in the asked sample rate.
    Reply preview_route(const RecordedRequest& r) {
        if (auto refused = refuse(r)) return *refused;
        Json body = Json::parse(r.body, nullptr, false);
        if (!body.is_object() || body.value("text", std::string()).empty())
            return service_error(400, "INVALID_REQUEST", "text is required");
        // A rate outside 8000 to 48000 is replaced by 24000 rather than refused, so asking for
        // 96000 gets a tone at 24000.
        const auto rate = body.value("sampleRate", 24000u);
        return tts_reply(1.0, rate >= 8000 && rate <= 48000 ? rate : 24000);
    }

    // Finds only recordings sent through create_route; voices that came with the catalog file, and
    // deleted ones, get 404.
    Reply audio_route(const RecordedRequest& r) {
        std::string id =
            url_decode(std::string_view(r.path).substr(std::string_view("/__control/voice-audio/").size()));
        std::lock_guard lock(mu);
        auto it = audio.find(id);
        if (it == audio.end()) return Reply::text(404, "no audio kept for this voice");
        return Reply::text(200, it->second, "audio/wav");
    }
};

Result<std::shared_ptr<VoiceService>> VoiceService::install(ServiceStandin& standin, TokenGate& gate,
                                                            const std::filesystem::path& catalog_file) {
    auto text = support::read_file(catalog_file, 4 * 1024 * 1024, support::Links::Follow);
    if (!text) return std::unexpected(text.error());
    Json catalog = Json::parse(*text, nullptr, false);
    if (!catalog.is_object() || !catalog.contains("voices") || !catalog["voices"].is_array())
        return std::unexpected("voice catalog file is not a catalog: " + catalog_file.string());
    auto impl = std::make_shared<Impl>(gate, std::move(catalog));
    // Each handler holds its own shared pointer to the Impl, so the routes keep working after the
    // caller drops the returned VoiceService.
    auto route = [impl](Reply (Impl::*member)(const RecordedRequest&)) {
        return [impl, member](const RecordedRequest& r) { return ((*impl).*member)(r); };
    };
    standin.on("GET", "/v1/voices", route(&Impl::list_route));
    standin.on("POST", "/v1/voices", route(&Impl::create_route));
    standin.on_prefix("GET", "/v1/voices/", route(&Impl::voice_route));
    standin.on_prefix("POST", "/v1/voices/", route(&Impl::voice_route));
    standin.on_prefix("GET", "/__control/voice-audio/", route(&Impl::audio_route));
    standin.on("POST", "/v1/tts/synthesize", route(&Impl::preview_route));
    return std::make_shared<VoiceService>(impl);
}

}  // namespace parlanto::standin
