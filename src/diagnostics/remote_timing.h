#pragma once
// Timing of one request to the Parlanto service on every latency trace of the
// task that sends it, split into the service's own reported route time and
// the network and client remainder.
//
// Every record of a request is {"elapsed_ms","network_residual_ms",
// "provider_ms","request_id","server_route_ms","stage","status"} (plus
// "timing_scope" for stream records) with the four common trace keys. A
// request dropped before `finish`/`finish_stream` writes a final record with
// status "incomplete", so no request vanishes from a trace without a last
// line. With no traces nothing is written at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/latency.h"
#include "support/result.h"

namespace parlanto::diagnostics::latency {

// The service's own timing block: {"routeElapsedMs": u64, "providerElapsedMs": u64}.
struct RemoteTiming {
    std::uint64_t route_elapsed_ms = 0;
    std::uint64_t provider_elapsed_ms = 0;

    // Reads an object (unknown keys ignored) or a [route, provider] array.
    // Errors: "missing field `providerElapsedMs`", "invalid type: ..., expected
    // struct RemoteTiming", "invalid value: integer `-1`, expected u64", ...
    static Result<RemoteTiming> from_json(const nlohmann::json& value);
    // The optional "timing" member of a reply envelope: absent or null gives
    // nullopt; a present block must decode.
    static Result<std::optional<RemoteTiming>> from_envelope(const nlohmann::json& envelope);

    nlohmann::json to_json() const;
    bool operator==(const RemoteTiming&) const = default;
};

class RemoteRequest {
public:
    // Takes the task's traces, notes the start and writes status "started".
    static RemoteRequest start(const TaskTraces& traces, std::string_view label, std::string request_id);

    RemoteRequest(RemoteRequest&& other) noexcept;
    RemoteRequest& operator=(RemoteRequest&& other) noexcept;
    RemoteRequest(const RemoteRequest&) = delete;
    RemoteRequest& operator=(const RemoteRequest&) = delete;
    // Writes status "incomplete" when the request was not finished.
    ~RemoteRequest();

    // One record (not written): stage, status, request_id, elapsed_ms and the
    // timing keys, null without timing.
    nlohmann::json event(std::string_view status, const std::optional<RemoteTiming>& timing) const;
    // An intermediate step: the event with no timing, on every trace.
    void mark(std::string_view status) const;
    // The first audio of a stream; does not finish the request.
    void first_audio(const std::optional<RemoteTiming>& timing) const;
    // A stream's end: "ok", residual null, scope "stream_total_including_backpressure".
    void finish_stream(const std::optional<RemoteTiming>& timing);
    // "ok" or "error" with the reply's timing.
    void finish(bool success, const std::optional<RemoteTiming>& timing);

    const std::vector<LatencyTrace>& traces() const { return traces_; }
    const std::string& request_id() const { return request_id_; }
    const std::string& label() const { return label_; }
    bool finished() const { return finished_; }

private:
    RemoteRequest() = default;
    void write_all(const nlohmann::json& record) const;

    std::vector<LatencyTrace> traces_;
    std::string request_id_;
    Instant started_at_{};
    std::string label_;
    bool finished_ = false;
    bool live_ = false;  // false once moved from
};

}  // namespace parlanto::diagnostics::latency
