/*
 * Serves a glossary from a catalog file, making up the term texts instead of storing them.
 * Installation loads and checks the file, then registers three routes that share one Impl holding
 * the parsed catalog and an ETag built from its library hash. The catalog route answers
 * conditional requests, the module route generates pages of numbered terms from the counts in the
 * catalog, and the prepare route echoes the version and hash it was sent with an expiry time. Each
 * route first requires a token the gate accepts.
 */
#include "standin_glossary.h"

#include <chrono>
#include <map>
#include <string>

#include "support/files.h"
#include "support/time_format.h"

namespace parlanto::standin {

namespace {

using Json = nlohmann::json;

Reply service_error(unsigned status, std::string_view code, std::string message) {
    return Reply::json(status, {{"error", {{"code", code}, {"message", std::move(message)}}}});
}

// Returns the first match as raw text, without percent-decoding. For "source=en&target=de" and
// "target", the first pass drops ten characters and the second returns "de". A missing parameter
// and an empty one both give an empty string, and a part without "=" is skipped.
std::string query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace

struct GlossaryService::Impl {
    TokenGate& gate;
    Json catalog;
    std::string etag;

    // The catalog is initialised with parentheses because braces can make nlohmann::json wrap the
    // value in a one-element array. The quotes belong to the ETag syntax: a libraryHash of abc
    // becomes "abc", quotes included.
    Impl(TokenGate& g, Json c) : gate(g), catalog(std::move(c)) {
        etag = '"';
        etag += catalog.value("libraryHash", std::string());
        etag += '"';
    }

    // Contradictory auth headers, a missing token and an unknown token all end in the same 401.
    // Identity headers are not checked here.
    std::optional<Reply> refuse(const RecordedRequest& r) const {
        auto token = request_token(r.headers);
        if (!token || !*token || !gate.accepts(**token))
            return service_error(401, "AUTH_REQUIRED", "Sign in to continue.");
        return std::nullopt;
    }

    Reply catalog_route(const RecordedRequest& r) {
        if (auto refused = refuse(r)) return *refused;
        // Without a releaseId the current catalog is served; a different id is an error.
        std::string release = query_value(r.query, "releaseId");
        if (!release.empty() && release != catalog.value("releaseId", std::string()))
            return service_error(404, "GLOSSARY_RELEASE_NOT_FOUND", "Unknown glossary release.");
        Reply reply;
        // An exact text comparison: a weak tag or a list of tags does not match and gets the full
        // catalog.
        if (r.header("if-none-match") == etag) {
            reply.status = 304;
        } else {
            reply = Reply::json(200, {{"result", catalog}});
        }
        // Added after the branch because the assignment above replaces the whole reply, headers
        // included. A cross-origin page script cannot read ETag unless it is exposed.
        reply.headers.emplace_back("ETag", etag);
        reply.headers.emplace_back("Access-Control-Expose-Headers", "ETag");
        return reply;
    }

    Reply module_route(const RecordedRequest& r) {
        if (auto refused = refuse(r)) return *refused;
        static constexpr std::string_view kPrefix = "/v1/glossary/releases/";
        // Relies on the prefix registration, as substr throws if the path is shorter than kPrefix.
        std::string_view rest = std::string_view(r.path).substr(kPrefix.size());
        auto slash = rest.find("/modules/");
        if (slash == std::string_view::npos) return service_error(404, "NOT_FOUND", "Unknown glossary route.");
        std::string release(rest.substr(0, slash));
        // Skips the nine characters of "/modules/": in "r1/modules/m1" the marker is at 2, so the
        // module id starts at 11.
        std::string module_id(rest.substr(slash + 9));
        if (release != catalog.value("releaseId", std::string()))
            return service_error(404, "GLOSSARY_RELEASE_NOT_FOUND", "Unknown glossary release.");
        std::string source = query_value(r.query, "source"), target = query_value(r.query, "target");
        // A missing or non-numeric offset becomes 0, the first page.
        long long offset = std::atoll(query_value(r.query, "offset").c_str());
        const Json* module = nullptr;
        for (const auto& m : catalog["modules"])
            if (m.value("id", std::string()) == module_id) module = &m;
        if (!module) return service_error(404, "GLOSSARY_MODULE_NOT_FOUND", "Unknown glossary module.");
        // Keeps -1 for a pair that is not listed, so that a listed pair with a count of 0 still
        // gets a normal, empty page.
        long long total = -1;
        for (const auto& p : (*module)["languagePairs"]) {
            std::string a = p.value("a", std::string()), b = p.value("b", std::string());
            // A listed pair serves both directions; the generated texts below follow the direction
            // requested.
            if ((a == source && b == target) || (a == target && b == source)) total = p.value("count", 0LL);
        }
        if (total < 0) return service_error(400, "GLOSSARY_PAIR_NOT_COVERED", "The module does not cover this pair.");
        Json terms = Json::array();
        // Pages hold at most 100 terms and ids count from 1. With a total of 250, offset 200
        // yields terms 201 to 250.
        for (long long i = offset; i < total && i < offset + 100; ++i) {
            std::string n = std::to_string(i + 1);
            terms.push_back({{"id", module_id + "#" + n},
                             {"source", {{"text", source + " term " + n}}},
                             {"target", {{"text", target + " term " + n}}},
                             {"preserve", false}});
        }
        // Null marks the last page. With a total of 200, offset 0 gives 100 and offset 100 gives
        // null, because 200 < 200 is false; a full last page is therefore not followed by an empty
        // one.
        Json next = offset + 100 < total ? Json(offset + 100) : Json(nullptr);
        return Reply::json(200, {{"result",
                                  {{"releaseId", release},
                                   {"libraryHash", catalog["libraryHash"]},
                                   {"moduleId", module_id},
                                   {"sourceLanguage", source},
                                   {"targetLanguage", target},
                                   {"offset", offset},
                                   {"total", total},
                                   {"moduleTotal", (*module).value("termCount", 0LL)},
                                   {"terms", terms},
                                   {"nextOffset", next}}}});
    }

    // The version and hash are checked for presence but not compared with the catalog, so an
    // outdated pair is confirmed too.
    Reply prepare_route(const RecordedRequest& r) {
        if (auto refused = refuse(r)) return *refused;
        Json body = Json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("libraryVersion") || !body.contains("libraryHash"))
            return service_error(400, "INVALID_REQUEST", "libraryVersion and libraryHash are required");
        auto expires = std::chrono::system_clock::now() + std::chrono::hours(4);
        return Reply::json(200, {{"result",
                                  {{"releaseId", body["libraryVersion"]},
                                   {"libraryHash", body["libraryHash"]},
                                   {"expiresAt", support::rfc3339_utc_millis(expires)}}}});
    }
};

// Read and format errors are returned before a route is registered. Only the modules array is
// verified here; most other fields are read with fallbacks by the routes.
Result<std::shared_ptr<GlossaryService>> GlossaryService::install(ServiceStandin& standin, TokenGate& gate,
                                                                  const std::filesystem::path& catalog_file) {
    auto text = support::read_file(catalog_file, 4 * 1024 * 1024, support::Links::Follow);
    if (!text) return std::unexpected(text.error());
    Json catalog = Json::parse(*text, nullptr, false);
    if (!catalog.is_object() || !catalog.contains("modules") || !catalog["modules"].is_array())
        return std::unexpected("glossary catalog file is not a catalog: " + catalog_file.string());
    auto impl = std::make_shared<Impl>(gate, std::move(catalog));
    // The handlers share ownership of the Impl, but the gate is held by reference and must outlive
    // them.
    auto route = [impl](Reply (Impl::*member)(const RecordedRequest&)) {
        return [impl, member](const RecordedRequest& r) { return ((*impl).*member)(r); };
    };
    standin.on("GET", "/v1/glossary/catalog", route(&Impl::catalog_route));
    standin.on_prefix("GET", "/v1/glossary/releases/", route(&Impl::module_route));
    standin.on("POST", "/v1/glossary/prepare", route(&Impl::prepare_route));
    return std::make_shared<GlossaryService>(impl);
}

}  // namespace parlanto::standin
