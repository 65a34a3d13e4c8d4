/*
 * Connects the web UI's account commands to the server token and desktop secret functions, and
 * lets the server token holder ask the UI for a fresh token. Each handler turns a result into a
 * JSON answer or passes the error text on. The two directions meet in the token: the requester
 * only emits an event, and the new token comes back later through a command.
 */
#include "infra/account_commands.h"

#include <memory>

#include "commands/dispatcher.h"
#include "infra/auth_secrets.h"
#include "infra/server_auth.h"
#include "platform/shell/app.h"
#include "support/console.h"

namespace parlanto::infra {

void bind_account_commands(commands::Dispatcher& d) {
    using commands::Call;
    using Json = nlohmann::json;
    d.bind_sync("set_server_auth_token",
                [](Call& c) -> Result<Json> { return server_auth::set_server_auth_token(c.opt_text("token")); });
    d.bind_sync("get_desktop_installation_id_hash", [](Call&) -> Result<Json> {
        auto hash = auth_secrets::desktop_installation_id_hash();
        if (!hash) return err(hash.error());
        return Json(*hash);
    });
    d.bind_sync("store_desktop_auth_secret", [](Call& c) -> Result<Json> {
        auto st = auth_secrets::store_desktop_auth_secret(c.window(), c.text("name"), c.text("value"));
        if (!st) return err(st.error());
        return Json(nullptr);
    });
    d.bind_sync("read_desktop_auth_secret", [](Call& c) -> Result<Json> {
        auto v = auth_secrets::read_desktop_auth_secret(c.window(), c.text("name"));
        if (!v) return err(v.error());
        // The outer result tells failure and the inner optional tells presence, so a missing
        // secret answers null and not an error.
        return *v ? Json(**v) : Json(nullptr);
    });
    d.bind_sync("delete_desktop_auth_secret", [](Call& c) -> Result<Json> {
        auto st = auth_secrets::delete_desktop_auth_secret(c.window(), c.text("name"));
        if (!st) return err(st.error());
        return Json(nullptr);
    });
    d.bind_sync("cleanup_legacy_desktop_auth_secrets", [](Call&) -> Result<Json> {
        auth_secrets::cleanup_legacy_desktop_auth_secrets();
        return Json(nullptr);
    });
}

void install_refresh_requester(platform::shell::App& app) {
    // The stored callback keeps this plain pointer, so the app must outlive every call of the
    // requester.
    platform::shell::App* target = &app;
    ServerAuth::shared()->set_refresh_requester([target] {
        if (auto st = target->emit_to("main", server_auth::kRefreshEvent, server_auth::refresh_payload()); !st)
            console::error("[server-auth] refresh request emit failed: {}", st.error());
    });
}

}  // namespace parlanto::infra
