/*
 * Sends a prepared bundle as one HTTP PUT and reports just the status code. Each call of the
 * returned sender builds a new client with the given timeout, and the connection owns that client.
 */
#include "infra/bundle_upload.h"

#include <utility>

#include "infra/http_client.h"

namespace parlanto::infra {

namespace {

class HttpUploadConnection final : public diagnostics::UploadConnection {
public:
    explicit HttpUploadConnection(HttpClient client) : client_(std::move(client)) {}

    runtime::Task<Result<unsigned>> put(diagnostics::UploadRequest upload) override {
        HttpRequest request;
        request.method = "PUT";
        request.url = std::move(upload.url);
        // The upload was passed by value, so its strings can be moved out.
        for (auto& [name, value] : upload.headers) request.headers.emplace_back(std::move(name), std::move(value));
        request.body = std::move(upload.body);
        BodySink sink;
        // No body handler is set, because the result needs only the response head.
        sink.on_head = [](const HttpResponseHead&) { return false; };
        auto head = co_await client_.async_stream(std::move(request), std::move(sink));
        if (!head) co_return err(head.error().message);
        // A status such as 403 or 500 is still a value here, for the caller to judge; an error
        // means no head was obtained.
        co_return head->status;
    }

private:
    HttpClient client_;
};

}  // namespace

diagnostics::UploadSender bundle_upload_sender() {
    return [](std::chrono::milliseconds timeout) -> Result<std::unique_ptr<diagnostics::UploadConnection>> {
        HttpClientOptions options;
        options.timeout = timeout;
        auto client = HttpClient::create(std::move(options));
        if (!client) return err(client.error());
        return std::make_unique<HttpUploadConnection>(std::move(*client));
    };
}

}  // namespace parlanto::infra
