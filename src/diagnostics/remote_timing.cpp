/*
 * Decodes the service's timing block and writes the course of one request as JSON records to the
 * traces it was started with. RemoteRequest::start notes the time and writes "started", mark and
 * first_audio add steps in between, and finish or finish_stream writes the closing record. These
 * records are built by event, which measures the elapsed time, and sent by write_all. The flags
 * live_ and finished_ decide whether the destructor or a move assignment still owes an
 * "incomplete" record.
 */
#include "diagnostics/remote_timing.h"

#include "support/json_strict.h"

namespace parlanto::diagnostics::latency {

Result<RemoteTiming> RemoteTiming::from_json(const nlohmann::json& value) {
    RemoteTiming t;
    parlanto::json::RecordReader r(value, "RemoteTiming", {"routeElapsedMs", "providerElapsedMs"},
                                   parlanto::json::Unknown::Ignore, true);
    r.required("routeElapsedMs", t.route_elapsed_ms, parlanto::json::as_u64);
    r.required("providerElapsedMs", t.provider_elapsed_ms, parlanto::json::as_u64);
    if (auto st = r.finish(); !st) return err(st.error());
    return t;
}

// An envelope that is not an object counts as having no timing. Only a timing block that is
// present, not null and fails from_json gives an error.
Result<std::optional<RemoteTiming>> RemoteTiming::from_envelope(const nlohmann::json& envelope) {
    if (!envelope.is_object()) return std::optional<RemoteTiming>{};
    auto it = envelope.find("timing");
    if (it == envelope.end() || it->is_null()) return std::optional<RemoteTiming>{};
    auto t = from_json(*it);
    if (!t) return err(t.error());
    return std::optional<RemoteTiming>{*t};
}

nlohmann::json RemoteTiming::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["routeElapsedMs"] = route_elapsed_ms;
    j["providerElapsedMs"] = provider_elapsed_ms;
    return j;
}

RemoteRequest RemoteRequest::start(const TaskTraces& traces, std::string_view label, std::string request_id) {
    RemoteRequest r;
    r.traces_ = current(traces);
    r.request_id_ = std::move(request_id);
    r.started_at_ = Clock::now();
    r.label_ = std::string(label);
    r.finished_ = false;
    r.live_ = true;
    // Must come last: event reads the label, request id and start time set above.
    r.mark("started");
    return r;
}

// Taking live_ away from the source keeps its destructor from writing "incomplete" for a request
// that goes on in the new object.
RemoteRequest::RemoteRequest(RemoteRequest&& other) noexcept
    : traces_(std::move(other.traces_)),
      request_id_(std::move(other.request_id_)),
      started_at_(other.started_at_),
      label_(std::move(other.label_)),
      finished_(other.finished_),
      live_(std::exchange(other.live_, false)) {
    other.traces_.clear();
}

RemoteRequest& RemoteRequest::operator=(RemoteRequest&& other) noexcept {
    if (this != &other) {
        // The request being replaced ends here, like a drop.
        if (live_ && !finished_ && !traces_.empty()) {
            // The operator is noexcept, so an exception leaving this block would end the process.
            try {
                write_all(event("incomplete", std::nullopt));
            } catch (...) {}
        }
        traces_ = std::move(other.traces_);
        other.traces_.clear();
        request_id_ = std::move(other.request_id_);
        started_at_ = other.started_at_;
        label_ = std::move(other.label_);
        finished_ = other.finished_;
        live_ = std::exchange(other.live_, false);
    }
    return *this;
}

RemoteRequest::~RemoteRequest() {
    if (!live_ || finished_ || traces_.empty()) return;
    try {
        write_all(event("incomplete", std::nullopt));
    } catch (...) {
        // A destructor must not throw; a lost record is the lesser harm.
    }
}

// The elapsed time is taken at the moment of this call. The three timing keys are present even
// without timing, so records keep the same shape.
nlohmann::json RemoteRequest::event(std::string_view status, const std::optional<RemoteTiming>& timing) const {
    const std::uint64_t elapsed = whole_millis(Clock::now() - started_at_);
    nlohmann::json e = nlohmann::json::object();
    e["stage"] = label_;
    e["status"] = std::string(status);
    e["request_id"] = request_id_;
    e["elapsed_ms"] = elapsed;
    if (timing) {
        e["server_route_ms"] = timing->route_elapsed_ms;
        e["provider_ms"] = timing->provider_elapsed_ms;
        // The values are unsigned, so the subtraction needs this guard. With 120 ms elapsed and a
        // route time of 90 the residual is 30; with a route time of 150 it is null instead of a
        // huge wrapped number.
        if (elapsed >= timing->route_elapsed_ms)
            e["network_residual_ms"] = elapsed - timing->route_elapsed_ms;
        else
            e["network_residual_ms"] = nullptr;
    } else {
        e["server_route_ms"] = nullptr;
        e["provider_ms"] = nullptr;
        e["network_residual_ms"] = nullptr;
    }
    return e;
}

void RemoteRequest::write_all(const nlohmann::json& record) const {
    for (const auto& t : traces_) t.write(record);
}

void RemoteRequest::mark(std::string_view status) const {
    if (traces_.empty()) return;
    write_all(event(status, std::nullopt));
}

void RemoteRequest::first_audio(const std::optional<RemoteTiming>& timing) const {
    if (traces_.empty()) return;
    auto e = event("first_audio", timing);
    e["timing_scope"] = "first_audio_ready";
    write_all(e);
}

void RemoteRequest::finish_stream(const std::optional<RemoteTiming>& timing) {
    // Set before writing, so a write that throws does not lead to an extra "incomplete" record.
    finished_ = true;
    if (traces_.empty()) return;
    auto e = event("ok", timing);
    // The elapsed time of a whole stream includes backpressure, so the difference event computed
    // is not a network figure.
    e["network_residual_ms"] = nullptr;
    e["timing_scope"] = "stream_total_including_backpressure";
    write_all(e);
}

void RemoteRequest::finish(bool success, const std::optional<RemoteTiming>& timing) {
    if (!traces_.empty()) write_all(event(success ? "ok" : "error", timing));
    // Set after writing: if the write throws, the destructor still sees an open request and tries
    // to write "incomplete".
    finished_ = true;
}

}  // namespace parlanto::diagnostics::latency
