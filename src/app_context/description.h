#pragma once
// The compiled application description: identity, the three windows, the
// content-security policy, plugin settings, the per-window grants
// (permissions.h) and the embedded asset table (assets.h). Data only.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_context/version.h"

namespace parlanto::app_context {

struct WindowConfig {
    std::string label;
    std::string url;  // page address within the asset scheme
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    // Shared by all three windows.
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool skip_taskbar = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool fullscreen = false;
    bool maximized = false;
    bool center = false;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 text of a minisign public-key file
    bool require_signed_version = true;
};

struct Description {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    // CSP directives in their declared order; each value is the source list.
    std::vector<std::pair<std::string, std::string>> csp;
    // Directives the shell must not amend with nonces or hashes.
    std::vector<std::string> csp_dangerous_disable_modification;
    std::vector<std::string> deep_link_schemes;
    UpdaterSettings updater;
    // 32x32 RGBA default window icon (4096 bytes).
    std::vector<unsigned char> default_window_icon;

    const WindowConfig* window(std::string_view label) const;
};

inline constexpr std::string_view kProductName = "Parlanto";
inline constexpr std::string_view kIdentifier = "com.parlanto.desktop";
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// Origins that depend on the deployment this build is aimed at.
struct DeploymentOrigins {
    std::string api_origin;       // "https://api.example.com"
    std::string identity_origin;  // HTTPS origin of the identity provider's API
    std::string update_origin;    // HTTPS origin of the update service
};

// The origins this build was configured with (CMake settings).
DeploymentOrigins build_origins();

// Builds the description (run on the dedicated start-up thread).
Description build_description(const DeploymentOrigins& origins);
Description run_inner();

// The policy text sent with every HTML page: directives in order, with
// "'nonce-{nonce}'" added to script-src when a nonce is given.
std::string csp_header(const Description& d, std::string_view nonce);

// A fresh random nonce (URL-safe, 128 bits of entropy).
std::string fresh_nonce();

}  // namespace parlanto::app_context
