// The session module (see session_module.h).
//
// The Secret Service through libsecret. Items are stored with the
// attributes "service" and "account" under our own schema, in the default
// collection. Nothing here ever prompts while interaction is off: a locked
// collection or item is reported as kInteractionRequired instead of being
// unlocked.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <fmt/format.h>
#include <string>

#include "platform/secrets/secret_store.h"
#include "platform/session/session_module.h"

namespace parlanto::platform::session {
namespace {

using namespace secrets;

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.parlanto.desktop.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

struct Attributes {
    Attributes(std::string_view service, std::string_view account) : service_(service), account_(account) {
        table = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table, const_cast<char*>("service"), service_.data());
        g_hash_table_insert(table, const_cast<char*>("account"), account_.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    std::string service_, account_;
    GHashTable* table;
};

Failure from_gerror(GError* error, int status) {
    Failure f{status, error && error->message ? error->message : "secret service error"};
    if (error) g_error_free(error);
    return f;
}

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

class LibsecretStore final : public SecretStore {
public:
    StoreResult<void> set_interaction_allowed(bool allowed) override {
        interaction_.store(allowed);
        return {};
    }

    StoreResult<std::string> find(std::string_view service_name, std::string_view account) override {
        auto service = connect();
        if (!service) return std::unexpected(service.error());
        Attributes attrs(service_name, account);
        ItemList list;
        if (auto found = search(*service, attrs, SECRET_SEARCH_LOAD_SECRETS, list); !found)
            return std::unexpected(found.error());
        auto* item = static_cast<SecretItem*>(list.items->data);
        if (secret_item_get_locked(item)) return std::unexpected(locked());
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return std::unexpected(Failure{kGenericFailure, "the secret could not be loaded"});
        gsize len = 0;
        const gchar* data = secret_value_get(value, &len);
        std::string out(data ? data : "", data ? len : 0);
        secret_value_unref(value);
        return out;
    }

    StoreResult<void> add_or_update(std::string_view service_name, std::string_view account,
                                    std::string_view value) override {
        auto service = connect();
        if (!service) return std::unexpected(service.error());
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_sync(*service, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, nullptr, &error);
        if (error) return std::unexpected(from_gerror(error, kNotAvailable));
        if (!collection) return std::unexpected(Failure{kNotAvailable, "the keyring has no default collection"});
        bool is_locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
        if (is_locked && !interaction_.load()) return std::unexpected(locked());

        Attributes attrs(service_name, account);
        std::string label = fmt::format("{} ({})", account, service_name);
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        gboolean ok = secret_service_store_sync(*service, schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), secret, nullptr, &error);
        secret_value_unref(secret);
        if (!ok) return std::unexpected(from_gerror(error, kGenericFailure));
        return {};
    }

    StoreResult<void> remove(std::string_view service_name, std::string_view account) override {
        auto service = connect();
        if (!service) return std::unexpected(service.error());
        Attributes attrs(service_name, account);
        {
            ItemList list;
            if (auto found = search(*service, attrs, SECRET_SEARCH_ALL, list); !found) return found;
            for (GList* l = list.items; l; l = l->next) {
                if (secret_item_get_locked(static_cast<SecretItem*>(l->data)) && !interaction_.load())
                    return std::unexpected(locked());
            }
        }
        GError* error = nullptr;
        gboolean removed = secret_service_clear_sync(*service, schema(), attrs.table, nullptr, &error);
        if (error) return std::unexpected(from_gerror(error, kGenericFailure));
        if (!removed) return std::unexpected(Failure{kItemNotFound, "item not found"});
        return {};
    }

private:
    // The items that carry `attrs`, into `out`; "item not found" when none does.
    static StoreResult<void> search(SecretService* service, const Attributes& attrs, int flags, ItemList& out) {
        GError* error = nullptr;
        out.items = secret_service_search_sync(service, schema(), attrs.table, static_cast<SecretSearchFlags>(flags),
                                               nullptr, &error);
        if (error) return std::unexpected(from_gerror(error, kGenericFailure));
        if (!out.items) return std::unexpected(Failure{kItemNotFound, "item not found"});
        return {};
    }

    // The shared connection to the service; libsecret keeps one per process.
    StoreResult<SecretService*> connect() {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!service) return std::unexpected(from_gerror(error, kNotAvailable));
        // secret_service_get_sync hands out a new reference to the shared
        // object; keep one and drop the rest.
        std::lock_guard g(mu_);
        if (service_) {
            g_object_unref(service);
        } else {
            service_ = service;
        }
        return service_;
    }

    Failure locked() const {
        return Failure{kInteractionRequired, "the keyring is locked and prompting is switched off"};
    }

    std::atomic<bool> interaction_{true};
    std::mutex mu_;
    SecretService* service_ = nullptr;  // kept for the process
};

SecretStore* make_secret_store() { return new LibsecretStore(); }

// Asks the desktop's file manager to show the file selected in its folder
// (org.freedesktop.FileManager1.ShowItems on the session bus), on a private
// connection that is closed again. False on any D-Bus failure or after 2 s.
bool show_item_in_file_manager(const std::string& file) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return false;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    bool shown = false;
    if (gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error)) {
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
            &error);
        if (reply) {
            g_variant_unref(reply);
            shown = true;
        }
        g_free(uri);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return shown;
}

const SessionModule kModule{kSessionModuleInterface, &make_secret_store, &show_item_in_file_manager};

}  // namespace
}  // namespace parlanto::platform::session

extern "C" __attribute__((visibility("default"))) const parlanto::platform::session::SessionModule*
parlanto_session_module_v1() {
    return &parlanto::platform::session::kModule;
}
