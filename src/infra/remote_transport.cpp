/*
 * Gives requests their ids, addresses and identity headers, and traces the progress of each one to
 * the console. Ids join wall-clock milliseconds with an atomic per-service counter, so two taken
 * in the same millisecond still differ. A `Request` begins with `start`, is told of the response
 * head, and ends through `error` or `set_finished`; `log` alone does not end it. Elapsed times use
 * the steady clock, so a change of the system time does not distort them.
 */
#include "infra/remote_transport.h"

#include <atomic>

#include <fmt/format.h>

#include "app_context/description.h"
#include "infra/auth_secrets.h"
#include "support/console.h"
#include "support/time_format.h"

namespace parlanto::infra::remote_transport {

namespace {

// Process-wide counters; a taker uses the value before the increment.
std::atomic<std::uint64_t> REMOTE_ASR_REQUEST_COUNTER{1};
std::atomic<std::uint64_t> REMOTE_REQUEST_COUNTER{1};
std::atomic<std::uint64_t> REMOTE_TTS_REQUEST_COUNTER{1};
std::atomic<std::uint64_t> CLIENT_IDS{1};

std::atomic<std::uint64_t>& counter(Service s) {
    switch (s) {
        case Service::Asr: return REMOTE_ASR_REQUEST_COUNTER;
        case Service::Llm: return REMOTE_REQUEST_COUNTER;
        case Service::Tts: break;
    }
    // Reached for Tts; it also gives the function a result for a value outside the enum.
    return REMOTE_TTS_REQUEST_COUNTER;
}

std::uint64_t unix_millis() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

constexpr std::string_view kBlank = " \t\n\r\f\v";

void scrub(std::string& text, std::string_view url) {
    // An empty text is found at every position, so without this return the loop would insert the
    // placeholder without end.
    if (url.empty()) return;
    for (auto pos = text.find(url); pos != std::string::npos; pos = text.find(url, pos))
        text.replace(pos, url.size(), "<url>");
}

}  // namespace

std::string_view client_version() { return app_context::kVersion; }

std::string_view service_tag(Service service) {
    switch (service) {
        case Service::Asr: return "asr";
        case Service::Llm: return "llm";
        case Service::Tts: break;
    }
    return "tts";
}

std::string format_request_id(Service service, std::uint64_t unix_ms, std::uint64_t n) {
    return fmt::format("req_{}_{}_{}_{}", kClientWord, service_tag(service), unix_ms, n);
}

std::string next_request_id(Service service) {
    auto n = counter(service).fetch_add(1, std::memory_order_relaxed);
    return format_request_id(service, unix_millis(), n);
}

std::uint64_t next_client_id() { return CLIENT_IDS.fetch_add(1, std::memory_order_relaxed); }

std::optional<std::string> endpoint_url(const std::optional<std::string>& base_url, std::string_view path) {
    if (!base_url) return std::nullopt;
    std::string_view b = *base_url;
    auto first = b.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return std::nullopt;
    b = b.substr(first, b.find_last_not_of(kBlank) - first + 1);
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    // Base "  base//  " with path "/x" is trimmed to "base//", then "base", giving "base/x"; the
    // path must bring its own leading slash.
    return fmt::format("{}{}", b, path);
}

Headers identity_headers(std::string_view request_id, std::string_view device_id) {
    return Headers{
        {"x-client-protocol-version", std::string(kClientProtocolVersion)},
        {"x-client-version", std::string(client_version())},
        {"x-request-id", std::string(request_id)},
        {"x-device-id", std::string(device_id)},
    };
}

Result<Headers> identity_headers(std::string_view request_id) {
    auto device = auth_secrets::desktop_installation_id_hash();
    if (!device) return err(device.error());
    return identity_headers(request_id, *device);
}

// `phase_` is a view, so assign it only text that outlives the record, such as a literal; `route_`
// is a copy.
Request::Request(std::uint64_t client_id, std::string request_id, std::string_view route)
    : client_id_(client_id),
      request_id_(std::move(request_id)),
      route_(route),
      phase_("send_or_headers"),
      started_(std::chrono::steady_clock::now()) {}

Request Request::start(std::uint64_t client_id, std::string request_id, std::string_view route) {
    Request r(client_id, std::move(request_id), route);
    r.log("start");
    return r;
}

Request::Request(Request&& o) noexcept
    : client_id_(o.client_id_),
      request_id_(std::move(o.request_id_)),
      route_(std::move(o.route_)),
      phase_(o.phase_),
      started_(o.started_),
      finished_(o.finished_) {
    // The source's destructor still runs; the flag keeps it from reporting an early return for a
    // request that lives on in the new record.
    o.moved_ = true;
}

Request::~Request() {
    if (!moved_ && !finished_) log("cancelled_or_early_return");
}

void Request::headers(const HttpResponseHead& head) {
    nlohmann::json detail = {
        {"httpVersion", head.http_version()},
        {"peer", head.peer ? nlohmann::json(*head.peer) : nlohmann::json(nullptr)},
        {"status", head.status},
    };
    // Logged before the phase changes, so this line still shows "send_or_headers" and later ones
    // show "body".
    log("headers", detail);
    phase_ = "body";
}

HttpError Request::error(HttpError e, std::string_view url) {
    scrub(e.message, url);
    // The causes are cleaned before `detail` copies them, so the printed line and the returned
    // error carry the same replaced texts.
    for (auto& c : e.causes) scrub(c, url);
    nlohmann::json detail = {
        {"body", e.body}, {"causes", e.causes}, {"connect", e.connect}, {"decode", e.decode}, {"timeout", e.timeout},
    };
    log("error", detail);
    // Keeps the destructor from printing a second closing line.
    finished_ = true;
    return e;
}

void Request::log(std::string_view outcome, const nlohmann::json& detail) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    nlohmann::json line = {
        {"clientId", client_id_}, {"detail", detail}, {"elapsedMs", elapsed.count()},
        {"outcome", outcome},     {"phase", phase_},  {"requestId", request_id_},
        {"route", route_},
    };
    // Invalid UTF-8, possible in a response body, is replaced; the default handler would throw,
    // and `log` also runs in the destructor, where an escaping exception ends the program.
    console::record("[transport:remote]", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace parlanto::infra::remote_transport
