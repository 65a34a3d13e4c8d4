#pragma once
// What every request to the Parlanto service shares below the level of one
// endpoint: request ids and their per-service counters, client ids, the
// identity headers, endpoint addresses, and `Request`, the per-request record
// that prints one "[transport:remote]" line at each step.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/http_client.h"
#include "support/result.h"

namespace parlanto::infra::remote_transport {

inline constexpr std::string_view kClientProtocolVersion = "2026-09-14.phase1";
// The fixed word naming this client in request ids.
inline constexpr std::string_view kClientWord = "desktop";

// The build's version, sent as x-client-version.
std::string_view client_version();

enum class Service { Asr, Llm, Tts };
std::string_view service_tag(Service service);

// "req_desktop_{tag}_{unix ms}_{n}", n from the service's own counter
// (first value 1).
std::string next_request_id(Service service);
std::string format_request_id(Service service, std::uint64_t unix_ms, std::uint64_t counter);

// A client id for an HTTP service client, taken when it is created (first 1).
std::uint64_t next_client_id();

// The endpoint address: base URL without surrounding white space and without
// trailing "/", then `path`. Nothing when the base is missing or blank.
std::optional<std::string> endpoint_url(const std::optional<std::string>& base_url, std::string_view path);

// The four identity headers, in order: x-client-protocol-version,
// x-client-version, x-request-id, x-device-id. Fails (with the text of the
// installation identity) when the device id cannot be had.
Result<Headers> identity_headers(std::string_view request_id);
// The same with a known device id.
Headers identity_headers(std::string_view request_id, std::string_view device_id);

// The per-request record. Move-only; owned by the request's task.
class Request {
public:
    // Prints outcome "start" and returns the record, phase "send_or_headers".
    static Request start(std::uint64_t client_id, std::string request_id, std::string_view route);

    Request(Request&& other) noexcept;
    Request& operator=(Request&&) = delete;
    Request(const Request&) = delete;
    // Prints "cancelled_or_early_return" unless finished.
    ~Request();

    // The response head has arrived: prints "headers", phase becomes "body".
    void headers(const HttpResponseHead& head);
    // A failure of the HTTP client: prints "error" with its detail, marks the
    // record finished and returns the error with `url` removed from its texts.
    HttpError error(HttpError error, std::string_view url = {});
    // Prints one line ("timeout", "complete", ...).
    void log(std::string_view outcome, const nlohmann::json& detail = nullptr);
    void set_finished() { finished_ = true; }

    std::uint64_t client_id() const { return client_id_; }
    const std::string& request_id() const { return request_id_; }
    std::string_view route() const { return route_; }
    std::string_view phase() const { return phase_; }
    bool finished() const { return finished_; }

private:
    Request(std::uint64_t client_id, std::string request_id, std::string_view route);

    std::uint64_t client_id_;
    std::string request_id_;
    std::string route_;
    std::string_view phase_;
    std::chrono::steady_clock::time_point started_;
    bool finished_ = false;
    bool moved_ = false;
};

}  // namespace parlanto::infra::remote_transport
