/*
 * Builds the application description in code: three windows, the content-security policy, the
 * updater settings and a drawn icon. Deployment origins come from compile-time macros through
 * build_origins, or from the caller, and flow into the connect-src directive and the updater
 * endpoint. csp_header later turns the stored directives into one header line and can add a nonce
 * to script-src, which fresh_nonce can supply. Nothing here keeps state between calls.
 */
#include "app_context/description.h"

#include <algorithm>

#include "support/ids.h"

#ifndef PARLANTO_API_ORIGIN
#define PARLANTO_API_ORIGIN "https://api.parlanto.app"
#endif
#ifndef PARLANTO_IDENTITY_ORIGIN
#define PARLANTO_IDENTITY_ORIGIN "https://cognito-idp.us-east-1.amazonaws.com"
#endif
#ifndef PARLANTO_UPDATE_ORIGIN
#define PARLANTO_UPDATE_ORIGIN "https://updates.parlanto.app"
#endif
#ifndef PARLANTO_UPDATER_PUBKEY
#define PARLANTO_UPDATER_PUBKEY ""
#endif

namespace parlanto::app_context {

// The pointer refers into the windows vector, so changing that vector or destroying the
// Description invalidates it. An unknown label gives null.
const WindowConfig* Description::window(std::string_view label) const {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowConfig& w) { return w.label == label; });
    return it == windows.end() ? nullptr : &*it;
}

DeploymentOrigins build_origins() { return {PARLANTO_API_ORIGIN, PARLANTO_IDENTITY_ORIGIN, PARLANTO_UPDATE_ORIGIN}; }

namespace {

std::vector<unsigned char> monogram_icon() {
    // 32x32 RGBA: the deep green rounded square with a teal bar, drawn at
    // build time rather than shipped as a file.
    std::vector<unsigned char> px(32 * 32 * 4, 0);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            auto* p = &px[(y * 32 + x) * 4];
            // Distance outside the inner square 7..24, zero within it. Pixel (2,2) has dx = dy =
            // 5, and 25 + 25 = 50 > 49 leaves it out; (3,2) gives 16 + 25 = 41 and is painted.
            const int dx = std::max({7 - x, x - 24, 0}), dy = std::max({7 - y, y - 24, 0});
            // Skipped pixels keep the zero fill of the vector, so they are fully transparent.
            if (dx * dx + dy * dy > 49) continue;  // rounded corners, radius 7
            bool teal = x >= 17 && x <= 21 && y >= 8 && y <= 23;
            bool cream = x >= 10 && x <= 14 && y >= 8 && y <= 23;
            p[0] = teal ? 0x55 : cream ? 0xF4 : 0x17;
            p[1] = teal ? 0xC9 : cream ? 0xF1 : 0x3F;
            p[2] = teal ? 0xBC : cream ? 0xEA : 0x39;
            p[3] = 0xFF;
        }
    }
    return px;
}

}  // namespace

Description build_description(const DeploymentOrigins& origins) {
    Description d;
    d.product_name = kProductName;
    d.version = kVersion;
    d.identifier = kIdentifier;

    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Parlanto";
    main.width = 800;
    main.height = 600;
    // Only the width has a minimum here; min_height stays unset for this window.
    main.min_width = 780;
    d.windows.push_back(main);

    WindowConfig subtitle;
    subtitle.label = "subtitle";
    subtitle.url = "/";
    subtitle.title = "Live Translation";
    subtitle.width = 490;
    subtitle.height = 220;
    subtitle.min_width = 440;
    subtitle.min_height = 81;
    subtitle.visible = false;
    subtitle.decorations = false;
    subtitle.transparent = true;
    subtitle.always_on_top = true;
    d.windows.push_back(subtitle);

    WindowConfig recap;
    recap.label = "meeting-recap";
    recap.url = "/";
    recap.title = "Professional Meeting Recap";
    recap.width = 920;
    recap.height = 720;
    recap.min_width = 720;
    recap.min_height = 560;
    recap.visible = false;
    d.windows.push_back(recap);

    // Network access from pages is limited to these sources. The update origin is left out, as it
    // serves only the updater endpoint below.
    std::string connect =
        "'self' ipc: " + std::string(kIpcOrigin) + " " + origins.api_origin + " " + origins.identity_origin;
    d.csp = {
        {"default-src", "'self'"},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"img-src", "'self' data: blob:"},
        {"media-src", "'self' data: blob:"},
        {"font-src", "'self' data:"},
        {"connect-src", connect},
        {"object-src", "'none'"},
        {"frame-src", "'none'"},
        {"frame-ancestors", "'none'"},
        {"form-action", "'none'"},
        {"base-uri", "'self'"},
    };
    // Browsers ignore 'unsafe-inline' once a source list holds a nonce or hash, so amending
    // style-src would block inline styles.
    d.csp_dangerous_disable_modification = {"style-src"};
    d.deep_link_schemes = {"parlanto"};
    // The path brings its own leading slash, so the origin must not end in one.
    d.updater.endpoints = {origins.update_origin + "/channels/stable/latest.json"};
    d.updater.pubkey = PARLANTO_UPDATER_PUBKEY;
    d.updater.require_signed_version = true;
    d.default_window_icon = monogram_icon();
    return d;
}

Description run_inner() { return build_description(build_origins()); }

std::string csp_header(const Description& d, std::string_view nonce) {
    std::string out;
    for (const auto& [name, sources] : d.csp) {
        if (!out.empty()) out += "; ";
        out += name;
        out += ' ';
        out += sources;
        const bool frozen =
            std::find(d.csp_dangerous_disable_modification.begin(), d.csp_dangerous_disable_modification.end(), name) !=
            d.csp_dangerous_disable_modification.end();
        // Inline scripts run only when their tag carries this same nonce, so header and page must
        // be given one value. A frozen script-src would get none.
        if (name == "script-src" && !nonce.empty() && !frozen) {
            out += " 'nonce-";
            out += nonce;
            out += '\'';
        }
    }
    return out;
}

// Sixteen random bytes become hex digits, which need no escaping in an HTML attribute or in the
// policy header.
std::string fresh_nonce() {
    unsigned char bytes[16];
    support::random_bytes(bytes, sizeof bytes);
    return support::hex_lower(bytes, sizeof bytes);
}

}  // namespace parlanto::app_context
