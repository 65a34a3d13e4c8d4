/*
 * Plays the server side of telemetry and diagnostic reports, with faults a test can switch on. A
 * report moves through prepare, upload and commit: prepare stores the promised hash and size and
 * hands out a token, upload finds the report by that token and checks the body, and commit refuses
 * until that has happened. The handlers share one Impl, whose mutex guards both the report map and
 * the scripted faults. Telemetry batches are answered from their own content and are not stored.
 */
#include "standin_diagnostics.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/rand.h>

#include "standin_upload.h"
#include "support/codec.h"

namespace parlanto::standin {

namespace {

using Json = nlohmann::json;

Reply service_error(unsigned status, std::string_view code, std::string message) {
    return Reply::json(status, {{"error", {{"code", code}, {"message", std::move(message)}}}});
}

// Gives two digits per byte, high half first: a byte of 0xAF becomes "af", and random_hex(8) is 16
// characters long.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Accepts both letter cases, so a value that is later compared as text has to go through lower()
// first.
bool is_hex(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Decodes "%5F" as 5 * 16 + 15 = 95, an underscore, so "rep%5Fab" becomes "rep_ab". An incomplete
// or non-hex escape is copied through unchanged, and "+" is not turned into a space.
std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Holds the state behind the routes. The gate is a reference and must outlive this object; it has
// its own lock, so check_caller() runs without mu.
struct DiagnosticsService::Impl {
    TokenGate& gate;
    std::mutex mu;
    // Created by prepare with the last two flags false. signed_in records how the caller stood at
    // prepare time, and commit relies on that rather than on its own caller.
    struct Report {
        std::string sha256;
        std::uint64_t size = 0;
        std::string upload_token;
        bool signed_in = false;
        bool uploaded = false;
        bool committed = false;
    };
    std::map<std::string, Report> reports;
    // Scripted faults.
    bool billable = false;
    // Empty means no retry-after header is sent.
    std::optional<std::string> retry_after;
    std::chrono::milliseconds usage_delay{0};
    // When set, replaces the report id in the commit answer but not the id used for the lookup.
    std::optional<std::string> commit_report_id;

    explicit Impl(TokenGate& g) : gate(g) {}

    // Nothing when the caller may pass; else the refusal. Sets `signed_in`.
    std::optional<Reply> check_caller(const RecordedRequest& r, bool& signed_in) const {
        // TokenGate::refuse() would turn away anonymous callers, so the token is examined here
        // instead. As a result these 401 replies do not add to the gate's unauthorized_count().
        auto token = request_token(r.headers);
        if (!token) return service_error(400, "bad_headers", token.error());
        signed_in = false;
        if (*token) {
            if (!gate.accepts(**token)) return service_error(401, "AUTH_REQUIRED", "Sign in to continue.");
            signed_in = true;
        }
        auto device = r.header("x-device-id");
        if (!device || !is_hex(*device, 64))
            return service_error(400, "bad_headers", "x-device-id must be 64 hex digits");
        return std::nullopt;
    }

    // The whole batch is validated before anything is accepted, so one event without a string
    // eventId fails it all. An empty events array is valid and reports 0 accepted; repeated ids
    // are echoed and counted as sent.
    Reply usage_events(const RecordedRequest& r) {
        bool signed_in = false;
        if (auto refused = check_caller(r, signed_in)) return *refused;
        // With exceptions turned off, malformed JSON yields a discarded value, which is_object()
        // then rejects together with wrong types.
        Json body = Json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("requestId") || !body["requestId"].is_string() ||
            !body.contains("events") || !body["events"].is_array())
            return service_error(400, "INVALID_REQUEST", "requestId and events are required");
        Json ids = Json::array();
        for (const auto& event : body["events"]) {
            if (!event.is_object() || !event.contains("eventId") || !event["eventId"].is_string())
                return service_error(400, "INVALID_REQUEST", "every event needs an eventId");
            ids.push_back(event["eventId"]);
        }
        std::lock_guard lock(mu);
        Reply reply = Reply::json(
            200,
            {{"requestId", body["requestId"]},
             {"result", {{"accepted", ids.size()}, {"billableUsageRecorded", billable}, {"acceptedEventIds", ids}}}});
        if (retry_after) reply.headers.emplace_back("retry-after", *retry_after);
        reply.delay_before_headers = usage_delay;
        return reply;
    }

    // A key left out keeps its current setting. For the two text settings null, or another
    // non-string value, clears the fault: {"retryAfter":null} stops the header and leaves the
    // delay as it was. A flag or delay of the wrong type is ignored, and so is a negative delay.
    Reply control(const RecordedRequest& r) {
        Json body = Json::parse(r.body, nullptr, false);
        if (!body.is_object()) return service_error(400, "INVALID_REQUEST", "a JSON object is required");
        std::lock_guard lock(mu);
        if (auto v = body.find("billableUsageRecorded"); v != body.end() && v->is_boolean()) billable = v->get<bool>();
        if (auto v = body.find("retryAfter"); v != body.end())
            retry_after = v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
        if (auto v = body.find("usageDelayMs"); v != body.end() && v->is_number_unsigned())
            usage_delay = std::chrono::milliseconds(v->get<std::uint64_t>());
        if (auto v = body.find("commitReportId"); v != body.end())
            commit_report_id = v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
        return Reply::json(200, {{"ok", true}});
    }

    Reply prepare(const RecordedRequest& r) {
        bool signed_in = false;
        if (auto refused = check_caller(r, signed_in)) return *refused;
        Json body = Json::parse(r.body, nullptr, false);
        if (!body.is_object()) return service_error(400, "INVALID_REQUEST", "a JSON body is required");
        auto sha = body.find("bundleSha256");
        auto size = body.find("bundleSizeBytes");
        if (sha == body.end() || !sha->is_string() || !is_hex(sha->get<std::string>(), 64))
            return service_error(400, "INVALID_REQUEST", "bundleSha256 must be 64 hex digits");
        // The unsigned test excludes negative and fractional sizes, leaving zero to be refused
        // separately.
        if (size == body.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
            return service_error(400, "INVALID_REQUEST", "bundleSizeBytes must be a positive number");
        std::string id = "rep_" + random_hex(8);
        // The hash is stored in lower case because upload compares it as text with the digest it
        // computes.
        Report report{lower(sha->get<std::string>()), size->get<std::uint64_t>(), "upl_" + random_hex(16), signed_in};
        // Copied now, since the report is moved into the map before the reply is built.
        std::string token = report.upload_token;
        {
            std::lock_guard lock(mu);
            reports.emplace(id, std::move(report));
        }
        // The leading slash is cut off to make the URL relative. The report query parameter is
        // informational here: upload identifies the report by the token header.
        return Reply::json(
            200, {{"result",
                   {{"reportId", id},
                    {"upload",
                     {{"url", std::string(kUploadTargetPath).substr(1) + "?report=" + id},
                      {"method", "PUT"},
                      {"headers", {{"content-type", "application/zip"}, {"x-diagnostic-upload-token", token}}}}}}}});
    }

    // Does not call check_caller(); the upload token takes the place of the sign-in and device
    // headers. The lock is held to the end because report points into the map.
    Reply upload(const RecordedRequest& r) {
        auto token = r.header("x-diagnostic-upload-token");
        std::lock_guard lock(mu);
        Report* report = nullptr;
        for (auto& [id, rep] : reports)
            if (token && rep.upload_token == *token) report = &rep;
        if (!report) return Reply::text(403, "<Error><Code>AccessDenied</Code></Error>", "application/xml");
        auto length = r.header("content-length");
        // Content-Length is compared as text with the received size, so "012" fails for a 12-byte
        // body. The hash comes last, computed once both size checks have passed. A failed upload
        // leaves the report's flags untouched, so the client can try again with the same token.
        if (!length || *length != std::to_string(r.body.size()) || r.body.size() != report->size ||
            support::sha256_hex(r.body) != report->sha256)
            return Reply::text(400, "<Error><Code>BadDigest</Code></Error>", "application/xml");
        report->uploaded = true;
        Reply reply;
        reply.headers.emplace_back("ETag", "\"standin\"");
        return reply;
    }

    // Requires a path that starts with kPrefix, which the prefix registration in install()
    // provides. Committing the same report again succeeds and returns the same ids unless the
    // scripted id changes.
    Reply commit(const RecordedRequest& r) {
        static constexpr std::string_view kPrefix = "/v1/diagnostics/reports/";
        static constexpr std::string_view kSuffix = "/commit";
        std::string_view path = r.path;
        // Using <= also rejects an empty id: the prefix and suffix have 24 and 7 characters, so
        // ".../reports//commit" is exactly 31 long and gets 404.
        if (path.size() <= kPrefix.size() + kSuffix.size() || !path.ends_with(kSuffix))
            return service_error(404, "NOT_FOUND", "unknown diagnostics route");
        std::string id = percent_decode(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
        bool signed_in = false;
        if (auto refused = check_caller(r, signed_in)) return *refused;
        std::lock_guard lock(mu);
        auto it = reports.find(id);
        if (it == reports.end())
            return service_error(404, "DIAGNOSTIC_REPORT_NOT_FOUND", "The diagnostic report is unknown.");
        if (!it->second.uploaded)
            return service_error(409, "DIAGNOSTIC_UPLOAD_MISSING", "The diagnostic package has not been uploaded.");
        it->second.committed = true;
        Json result = {{"submitted", true}, {"reportId", commit_report_id.value_or(id)}};
        // An id found in the map is "rep_" plus 16 digits, so the cut stays in range:
        // "rep_0a1b2c3d4e5f6071" gives "SR-0a1b2c".
        if (it->second.signed_in) result["supportRequestId"] = "SR-" + id.substr(4, 6);
        return Reply::json(200, {{"result", result}});
    }
};

std::shared_ptr<DiagnosticsService> DiagnosticsService::install(ServiceStandin& standin, TokenGate& gate) {
    auto impl = std::make_shared<Impl>(gate);
    // Binds a member function to the shared Impl. The handlers own a reference to it, so the state
    // survives even if the caller drops the returned service.
    auto route = [impl](Reply (Impl::*member)(const RecordedRequest&)) {
        return [impl, member](const RecordedRequest& r) { return ((*impl).*member)(r); };
    };
    standin.on("POST", "/v1/usage/events", route(&Impl::usage_events));
    standin.on("POST", "/v1/diagnostics/reports/prepare", route(&Impl::prepare));
    standin.on_prefix("POST", "/v1/diagnostics/reports/", route(&Impl::commit));
    standin.on("PUT", std::string(kUploadTargetPath), route(&Impl::upload));
    standin.on("POST", "/__control/diagnostics", route(&Impl::control));
    return std::make_shared<DiagnosticsService>(impl);
}

}  // namespace parlanto::standin
