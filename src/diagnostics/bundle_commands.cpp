/*
 * Connects four web UI commands to the functions that export, prepare, delete and upload bundles.
 * Each handler first fetches the registered DiagnosticsState and answers kNoStore when there is
 * none, then takes its arguments by key, runs the matching function and passes an error text back
 * unchanged. Success answers JSON null, except that preparing a bundle answers the bundle's
 * description.
 */
#include "diagnostics/bundle_commands.h"

#include "diagnostics/bundle.h"

namespace parlanto::diagnostics {

using parlanto::commands::Call;
using parlanto::commands::Json;

namespace {

constexpr const char* kNoStore = "state not managed: DiagnosticsState";

}  // namespace

void bind_bundle_commands(parlanto::commands::Dispatcher& d, ApiBaseUrlLookup api_base_url, UploadOptions options) {
    d.bind_sync("export_diagnostic_bundle", [](Call& c) -> Result<Json> {
        auto state = c.state<DiagnosticsState>();
        if (!state) return err(kNoStore);
        if (auto s = export_bundle(*state, c.text("path")); !s) return err(s.error());
        return nullptr;
    });
    d.bind_sync("prepare_diagnostic_upload_bundle", [](Call& c) -> Result<parlanto::commands::OrderedJson> {
        auto state = c.state<DiagnosticsState>();
        if (!state) return err(kNoStore);
        auto bundle = prepare_upload_bundle(*state);
        if (!bundle) return err(bundle.error());
        return bundle->to_json();
    });
    d.bind_sync("delete_diagnostic_upload_bundle", [](Call& c) -> Result<Json> {
        auto state = c.state<DiagnosticsState>();
        if (!state) return err(kNoStore);
        if (auto s = delete_upload_bundle(*state, c.text("bundleId")); !s) return err(s.error());
        return nullptr;
    });
    d.bind_async("upload_diagnostic_bundle", [options, api_base_url](Call c) -> runtime::Task<Result<Json>> {
        auto registered = c.state<DiagnosticsState>();
        if (!registered) co_return err(kNoStore);
        // The coroutine keeps its own handle, so the store stays alive while the upload is
        // suspended.
        DiagnosticsState state = *registered;
        // Options are copied for each call because the base URL is looked up afresh each time; an
        // empty lookup gives none, since calling an empty std::function would throw. The captures
        // are read before co_await, so nothing after a suspension depends on the lambda object.
        UploadOptions call_options = options;
        call_options.api_base_url = api_base_url ? api_base_url() : std::nullopt;
        std::string bundle_id = c.text("bundleId");
        std::string url = c.text("url");
        std::string method = c.text("method");
        UploadHeaders headers = c.text_map("headers");
        Status s = co_await upload_bundle(std::move(state), std::move(bundle_id), std::move(url), std::move(method),
                                          std::move(headers), std::move(call_options));
        if (!s) co_return err(s.error());
        co_return nullptr;
    });
}

}  // namespace parlanto::diagnostics
