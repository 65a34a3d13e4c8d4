// parlanto-service-standin: the loopback Parlanto service for demos and
// outside checks.
//
//   parlanto-service-standin [--port N] [--tls] [--scenario FILE] [--record FILE]
//                            [--allow-origin ORIGIN]... [--account] [--diagnostics]
//                            [--glossary CATALOG_FILE] [--voices CATALOG_FILE] [--accept-token TOKEN]...
//                            [--update-package ZIP --update-version VERSION [--update-urgency U]]
//
// Prints "[standin] base_url=URL" and, with --tls, "[standin] ca_file=PATH"
// (the CA certificate to trust, e.g. through SSL_CERT_FILE) and
// "[standin] cert_file=PATH" (the server's own certificate, for clients that
// trust one certificate for 127.0.0.1), then "[standin] ready", and serves
// until SIGINT or SIGTERM. --record appends every request to FILE as one JSON
// line; --allow-origin adds a browser origin whose pages may call (CORS),
// beside the application's own.
// With --account it also serves the page's account routes (standin_account.h)
// and prints "[standin] issuer=URL" and "[standin] client_id=ID", and the
// page's telemetry and diagnostics-report routes (standin_diagnostics.h),
// which --diagnostics serves alone; a scenario's routes replace them.
// --glossary serves the glossary routes (standin_glossary.h) from a catalog
// file, --voices the voice routes (standin_voices.h) from a voice catalog file;
// --accept-token adds a token the guarded routes accept. --update-package
// serves the update channel (standin_update.h) offering VERSION with ZIP and
// its signature ZIP.minisig.
// A scenario route with "require_token": true passes the token gate first
// (401 for a token the gate does not hold, as the real service answers); it
// needs one of the options that make the gate.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <charconv>

#include "standin.h"
#include "standin_account.h"
#include "standin_diagnostics.h"
#include "standin_glossary.h"
#include "standin_update.h"
#include "standin_voices.h"
#include "support/console.h"
#include "support/files.h"

namespace {

int usage(const char* problem) {
    parlanto::console::error("[standin] {}", problem);
    parlanto::console::error(
        "[standin] usage: parlanto-service-standin [--port N] [--tls] [--scenario FILE] [--record FILE] "
        "[--allow-origin ORIGIN]... [--account] [--diagnostics] [--glossary FILE] [--voices FILE] [--accept-token "
        "TOKEN]... "
        "[--update-package ZIP --update-version VERSION [--update-urgency U]]");
    return 2;
}

// Loads the scenario file; with a gate, routes marked "require_token" are
// taken out and served behind it.
parlanto::Status load_scenario(parlanto::standin::ServiceStandin& standin, const std::string& file,
                               parlanto::standin::TokenGate* gate) {
    auto text = parlanto::support::read_file(file, std::size_t{64} << 20, parlanto::support::Links::Follow);
    if (!text) return parlanto::err("cannot read scenario " + file + ": " + text.error());
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return parlanto::err("scenario " + file + " is not valid JSON");
    if (auto routes = doc.find("routes"); doc.is_object() && routes != doc.end() && routes->is_array()) {
        nlohmann::json open = nlohmann::json::array();
        for (auto& route : *routes) {
            auto flag = route.is_object() ? route.find("require_token") : route.end();
            if (!route.is_object() || flag == route.end()) {
                open.push_back(route);
                continue;
            }
            if (!gate)
                return parlanto::err("`require_token` needs a token gate (--account, --diagnostics or --glossary)");
            if (!flag->is_boolean() || !route.contains("method") || !route["method"].is_string() ||
                !route.contains("path") || !route["path"].is_string() || !route.contains("reply"))
                return parlanto::err("a `require_token` route needs text `method` and `path` and one `reply`");
            auto reply = parlanto::standin::reply_from_json(route["reply"], standin.base_url());
            if (!reply) return parlanto::err(reply.error());
            if (flag->get<bool>())
                gate->on(route["method"].get<std::string>(), route["path"].get<std::string>(), std::move(*reply));
            else
                standin.on(route["method"].get<std::string>(), route["path"].get<std::string>(), std::move(*reply));
        }
        *routes = std::move(open);
    }
    return standin.load_scenario(doc);
}

}  // namespace

int main(int argc, char** argv) {
    parlanto::standin::Options options;
    std::string scenario;
    bool account = false;
    bool diagnostics = false;
    std::string glossary_catalog;
    std::string voice_catalog;
    std::vector<std::string> accepted_tokens;
    std::string update_package;
    parlanto::standin::UpdateRelease update;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--port" && i + 1 < argc) {
            std::string_view text = argv[++i];
            unsigned port = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (ec != std::errc{} || p != text.data() + text.size() || port > 65535)
                return usage("--port needs a number from 0 to 65535");
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--account") {
            account = true;
        } else if (arg == "--diagnostics") {
            diagnostics = true;
        } else if (arg == "--voices" && i + 1 < argc) {
            voice_catalog = argv[++i];
        } else if (arg == "--glossary" && i + 1 < argc) {
            glossary_catalog = argv[++i];
        } else if (arg == "--accept-token" && i + 1 < argc) {
            accepted_tokens.emplace_back(argv[++i]);
        } else if (arg == "--update-package" && i + 1 < argc) {
            update_package = argv[++i];
        } else if (arg == "--update-version" && i + 1 < argc) {
            update.version = argv[++i];
        } else if (arg == "--update-urgency" && i + 1 < argc) {
            update.urgency = argv[++i];
        } else if (arg == "--scenario" && i + 1 < argc) {
            scenario = argv[++i];
        } else if (arg == "--record" && i + 1 < argc) {
            options.record_file = argv[++i];
        } else if (arg == "--allow-origin" && i + 1 < argc) {
            options.cors_origins.emplace_back(argv[++i]);
        } else {
            return usage(("unknown or incomplete argument: " + std::string(arg)).c_str());
        }
    }

    // Block the stop signals before any thread starts, then wait for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto standin = parlanto::standin::ServiceStandin::start(options);
    if (!standin) {
        parlanto::console::error("[standin] cannot start: {}", standin.error());
        return 1;
    }
    std::unique_ptr<parlanto::standin::TokenGate> gate;
    std::shared_ptr<parlanto::standin::AccountService> account_service;
    std::shared_ptr<parlanto::standin::DiagnosticsService> diagnostics_service;
    std::shared_ptr<parlanto::standin::GlossaryService> glossary_service;
    std::shared_ptr<parlanto::standin::VoiceService> voice_service;
    const bool guarded = account || diagnostics || !glossary_catalog.empty() || !voice_catalog.empty();
    if (guarded) gate = std::make_unique<parlanto::standin::TokenGate>(**standin);
    for (auto& token : accepted_tokens)
        if (gate) gate->accept(token);
    if (account) account_service = parlanto::standin::AccountService::install(**standin, *gate);
    if (account || diagnostics) diagnostics_service = parlanto::standin::DiagnosticsService::install(**standin, *gate);
    if (!glossary_catalog.empty()) {
        auto installed = parlanto::standin::GlossaryService::install(**standin, *gate, glossary_catalog);
        if (!installed) {
            parlanto::console::error("[standin] {}", installed.error());
            return 1;
        }
        glossary_service = *installed;
    }
    if (!voice_catalog.empty()) {
        auto installed = parlanto::standin::VoiceService::install(**standin, *gate, voice_catalog);
        if (!installed) {
            parlanto::console::error("[standin] {}", installed.error());
            return 1;
        }
        voice_service = *installed;
    }
    if (!update_package.empty()) {
        auto package =
            parlanto::support::read_file(update_package, std::size_t{1} << 30, parlanto::support::Links::Follow);
        auto signature =
            parlanto::support::read_file(update_package + ".minisig", 4096, parlanto::support::Links::Follow);
        if (!package || !signature || update.version.empty()) {
            parlanto::console::error(
                "[standin] --update-package needs a readable ZIP, its .minisig and --update-version");
            return 1;
        }
        update.package = std::move(*package);
        update.signature = std::move(*signature);
        update.notes = "Parlanto " + update.version;
        parlanto::standin::install_update_channel(**standin, update);
    }
    if (!scenario.empty()) {
        if (auto ok = load_scenario(**standin, scenario, gate.get()); !ok) {
            parlanto::console::error("[standin] {}", ok.error());
            return 1;
        }
    }
    parlanto::console::out("[standin] base_url={}", (*standin)->base_url());
    if (options.tls) {
        parlanto::console::out("[standin] ca_file={}", (*standin)->ca_file().string());
        parlanto::console::out("[standin] cert_file={}", (*standin)->cert_file().string());
    }
    if (account_service) {
        parlanto::console::out("[standin] issuer={}", account_service->issuer());
        parlanto::console::out("[standin] client_id={}", account_service->client_id());
    }
    parlanto::console::out("[standin] ready");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop_signals, &signal);
    parlanto::console::out("[standin] stopping after {} requests", (*standin)->requests().size());
    return 0;
}
