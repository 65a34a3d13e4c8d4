/*
 * Chooses the deployment configuration for this process and keeps it in one slot. initialize takes
 * the embedded baseline and calls load, which first picks a valid cached document or the baseline,
 * then fetches the current document and checks it against that choice. An accepted document is
 * cached and used; any failure keeps the earlier choice. Readers get copies through
 * get_deployment_config, which gives nullopt until initialize has filled the slot.
 */
#include "app/deployment_config.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "app/build_settings.h"
#include "infra/http_client.h"
#include "support/console.h"
#include "support/files.h"
#include "support/json_strict.h"
#include "support/url.h"

namespace parlanto::app::deployment_config {

namespace fs = std::filesystem;
using json::Json;

// The cache file is written from this text and read back by read_document, which refuses missing
// and unknown keys. A key added or renamed here must change there too, or cached documents will be
// refused.
std::string DeploymentConfig::to_json() const {
    json::OrderedJson identity_json;
    identity_json["issuer"] = identity.issuer;
    identity_json["clientId"] = identity.clientId;
    json::OrderedJson j;
    j["schemaVersion"] = schemaVersion;
    j["revision"] = revision;
    j["apiBaseUrl"] = apiBaseUrl;
    j["websiteUrl"] = websiteUrl;
    j["identity"] = std::move(identity_json);
    return json::dump_compact(j);
}

// The required calls are not checked one by one; finish reports whether reading succeeded, so c
// must not be used before it passes.
Result<DeploymentConfig> read_document(std::string_view bytes) {
    auto doc = json::parse_strict(bytes);
    if (!doc) return err(doc.error());
    DeploymentConfig c;
    json::RecordReader r(*doc, "DeploymentConfig",
                         {"schemaVersion", "revision", "apiBaseUrl", "websiteUrl", "identity"});
    r.required("schemaVersion", c.schemaVersion, json::as_u32);
    r.required("revision", c.revision, json::as_u64);
    r.required("apiBaseUrl", c.apiBaseUrl, json::as_string);
    r.required("websiteUrl", c.websiteUrl, json::as_string);
    r.required("identity", c.identity, [](const Json& v) -> Result<Identity> {
        Identity id;
        json::RecordReader ir(v, "Identity", {"issuer", "clientId"});
        ir.required("issuer", id.issuer, json::as_string);
        ir.required("clientId", id.clientId, json::as_string);
        if (auto s = ir.finish(); !s) return err(s.error());
        return id;
    });
    if (auto s = r.finish(); !s) return err(s.error());
    return c;
}

// The baseline is checked for shape only; the rules in parse apply to documents compared with it.
DeploymentConfig embedded(const support::EnvFn& env) {
    std::string doc = kBundledDeploymentConfig;
#if PARLANTO_DEV_OVERRIDES
    if (auto dev = support::non_blank(env, "PARLANTO_DEV_DEPLOYMENT_BASELINE")) doc = *dev;
#else
    (void)env;
#endif
    auto c = read_document(doc);
    if (!c) {
        console::error("invalid bundled deployment config");
        std::abort();
    }
    return *c;
}

DeploymentConfig embedded() { return embedded(support::process_env()); }

Result<DeploymentConfig> parse(std::string_view bytes, const DeploymentConfig& baseline) {
    if (bytes.size() > kMaxDocumentBytes) return err("deployment config exceeds size limit");
    auto doc = read_document(bytes);
    if (!doc) return err("invalid deployment config schema");
    const auto& c = *doc;
    // An equal revision passes here and is compared in full further down. With a baseline at
    // revision 7, a document at 6 is refused and one at 8 may go on.
    if (c.schemaVersion != 1 || c.revision > kMaxRevision || c.revision < baseline.revision ||
        c.identity.issuer != baseline.identity.issuer || c.identity.clientId != baseline.identity.clientId ||
        c.websiteUrl != baseline.websiteUrl)
        return err("deployment config changes fixed identity or rolls back revision");
    auto api = support::parse_url(c.apiBaseUrl);
    if (!api) return err("invalid API URL");
    auto base_api = support::parse_url(baseline.apiBaseUrl);
    if (!base_api) return err("invalid baseline URL");
    // Trailing slashes are removed from the canonical form only, so an apiBaseUrl written with one
    // fails the comparison below. The origin must match the baseline's, but the path may differ.
    std::string canonical = api->serialize();
    while (!canonical.empty() && canonical.back() == '/') canonical.pop_back();
    if (api->scheme != "https" || !api->same_origin(*base_api) || !api->username.empty() || !api->password.empty() ||
        api->query || api->fragment || canonical != c.apiBaseUrl || c.apiBaseUrl.find('%') != std::string::npos)
        return err("deployment config must retain the trusted HTTPS API origin");
    // One revision number stands for one content: a changed API path needs a higher revision.
    if (c.revision == baseline.revision && !(c == baseline))
        return err("deployment config changed without a new revision");
    return c;
}

// A cached document older than the baseline fails parse, so a newer built-in baseline replaces it.
DeploymentConfig cached_or_embedded(const fs::path& data_dir, const DeploymentConfig& baseline) {
    auto bytes = support::read_file(data_dir / "deployment-config.json", kMaxDocumentBytes);
    if (!bytes) return baseline;
    auto c = parse(*bytes, baseline);
    return c ? *c : baseline;
}

namespace {

Result<std::string> fetch_document(const std::string& address) {
    infra::HttpClientOptions options;
    options.timeout = std::chrono::seconds(5);
    options.connect_timeout = std::chrono::seconds(5);
    options.max_body = kMaxDocumentBytes;
    auto client = infra::HttpClient::create(options);
    if (!client) return err("cannot create deployment config client");

    infra::HttpRequest request;
    request.method = "GET";
    request.url = address;
    request.headers = {{"Cache-Control", "no-cache"}};

    std::string body;
    std::optional<std::string> failure;
    infra::BodySink sink;
    sink.on_head = [&](const infra::HttpResponseHead& head) {
        if (head.status != 200) {
            failure = "deployment config HTTP status is not 200";
            return false;
        }
        return true;
    };
    // Checks the size before appending, so body never grows past the limit: with 16000 bytes held,
    // a chunk of 500 would make 16500, over 16384, and stops the transfer.
    sink.on_chunk = [&](std::string_view chunk) {
        if (body.size() + chunk.size() > kMaxDocumentBytes) {
            failure = "deployment config exceeds size limit";
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto head = client->stream(request, sink);
    // Looked at before head, so that a refusal by one of the callbacks is reported with its own
    // reason.
    if (failure) return err(*failure);
    if (!head) {
        const auto& e = head.error();
        if (e.too_large) return err("deployment config exceeds size limit");
        if (e.body) return err("cannot read deployment config");
        return err("deployment config unavailable");
    }
    return body;
}

// Stores the configuration written out anew, not the fetched bytes, in a file only its owner can
// read and write.
void write_cache(const fs::path& data_dir, const DeploymentConfig& config) {
    if (!support::ensure_dir(data_dir)) return;
    // Errors are ignored: the accepted configuration is used for this run anyway.
    (void)support::write_atomic(data_dir / "deployment-config.json", data_dir / "deployment-config.tmp",
                                config.to_json(), 0600);
}

}  // namespace

DeploymentConfig load(const fs::path& data_dir, const DeploymentConfig& baseline) {
    std::string address = baseline.websiteUrl + "/.well-known/parlanto-client.json";
    DeploymentConfig current = cached_or_embedded(data_dir, baseline);
    auto body = fetch_document(address);
    // Compares with current, not baseline, so a fetched document cannot go back behind the cache.
    // With baseline 3 and cache 7, a fetched revision 5 is refused and 7 stays in use.
    Result<DeploymentConfig> accepted = body ? parse(*body, current) : err(body.error());
    if (!accepted) {
        console::error("[deployment-config] {}; using validated fallback revision {}", accepted.error(),
                       current.revision);
        return current;
    }
    write_cache(data_dir, *accepted);
    return *accepted;
}

namespace {
std::once_flag g_once;
std::optional<DeploymentConfig> g_slot;  // written once under g_once, then read-only
std::atomic<bool> g_ready{false};
}  // namespace

void initialize(const fs::path& data_dir, const support::EnvFn& env) {
    // Threads that call during the first run wait until it ends, including the fetch. Arguments of
    // later calls are ignored.
    std::call_once(g_once, [&] {
        auto c = load(data_dir, embedded(env));
        console::out("[deployment-config] startup revision {} selected", c.revision);
        g_slot = std::move(c);
        // Must come after the slot is filled: the release store pairs with the acquire load in
        // get_deployment_config, so a reader that sees true also sees the complete configuration.
        g_ready.store(true, std::memory_order_release);
    });
}

std::optional<DeploymentConfig> get_deployment_config() {
    if (!g_ready.load(std::memory_order_acquire)) return std::nullopt;
    return g_slot;
}

}  // namespace parlanto::app::deployment_config
