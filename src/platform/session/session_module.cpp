// The session module (see session_module.h).
//
// The Secret Service through libsecret. Items are stored with the
// attributes "service" and "account" under our own schema, in the default
// collection. Nothing here ever prompts while interaction is off: a locked
// collection or item is reported as InteractionRequired instead of being
// unlocked.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <fmt/format.h>
#include <mutex>
#include <string>

#include "platform/session/session_module.h"

namespace parlanto::platform::session {
namespace {

// libsecret's connection type; SecretService is ours in this namespace.
using ServiceHandle = ::SecretService;

using Status = SecretStatus;

SecretReply fail(Status status, std::string detail) { return SecretReply{status, std::move(detail)}; }

const SecretSchema* schema() {
    // SECRET_SCHEMA_NONE makes the schema name part of what a lookup matches, so a changed name
    // would no longer find the items stored so far. The entry with the null name ends the
    // attribute list.
    static const SecretSchema s = {"com.parlanto.desktop.GenericPassword",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// The attribute table for a libsecret call together with its strings. The table holds bare
// pointers into service_ and account_, so the object must outlive each call that uses it. A copy
// would point into the other object's strings and release the same table twice, hence no copying.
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

// Takes over error and frees it once the message is in the reply. A null error is accepted and
// gives the general text.
SecretReply from_gerror(GError* error, Status status) {
    SecretReply r = fail(status, error && error->message ? error->message : "secret service error");
    if (error) g_error_free(error);
    return r;
}

// Owns the list and a reference to each item, so that an early return releases both. An empty list
// is null, which g_list_free_full accepts.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

class LibsecretService final : public SecretService {
public:
    void set_interaction_allowed(bool allowed) override { interaction_.store(allowed); }

    SecretReply find(std::string_view service_name, std::string_view account) override {
        ServiceHandle* service = nullptr;
        if (auto r = connect(service); r.status != Status::Ok) return r;
        Attributes attrs(service_name, account);
        ItemList list;
        // Without SECRET_SEARCH_ALL there is at most one match, and search() turns an empty result
        // into NotFound, so list.items can be read below.
        if (auto r = search(service, attrs, SECRET_SEARCH_LOAD_SECRETS, list); r.status != Status::Ok) return r;
        auto* item = static_cast<SecretItem*>(list.items->data);
        if (secret_item_get_locked(item)) return locked();
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return fail(Status::Failed, "the secret could not be loaded");
        gsize len = 0;
        const gchar* data = secret_value_get(value, &len);
        // Copied by length, so bytes after a zero byte are kept, and before the unref, because
        // data belongs to value.
        SecretReply out{Status::Ok, std::string(data ? data : "", data ? len : 0)};
        secret_value_unref(value);
        return out;
    }

    SecretReply store(std::string_view service_name, std::string_view account, std::string_view value) override {
        ServiceHandle* service = nullptr;
        if (auto r = connect(service); r.status != Status::Ok) return r;
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, nullptr, &error);
        if (error) return from_gerror(error, Status::NotAvailable);
        // No error and no collection means that the default alias points to none.
        if (!collection) return fail(Status::NotAvailable, "the keyring has no default collection");
        bool is_locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
        // Checked before storing, as storing into a locked collection may raise a prompt. With
        // interaction on, that is left to libsecret.
        if (is_locked && !interaction_.load()) return locked();

        Attributes attrs(service_name, account);
        // For display in keyring programs; account "anna" and service "mail" give "anna (mail)".
        // Lookups go by the attributes instead.
        std::string label = fmt::format("{} ({})", account, service_name);
        // The length is passed because a string_view need not end in a zero byte.
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        // Replaces an item that has the same attributes. error is still null here, as GLib
        // requires, because a set one has returned above.
        gboolean ok = secret_service_store_sync(service, schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), secret, nullptr, &error);
        secret_value_unref(secret);
        if (!ok) return from_gerror(error, Status::Failed);
        return {};
    }

    SecretReply remove(std::string_view service_name, std::string_view account) override {
        ServiceHandle* service = nullptr;
        if (auto r = connect(service); r.status != Status::Ok) return r;
        Attributes attrs(service_name, account);
        {
            // Looks at all matches before anything is deleted: while interaction is off, one
            // locked item is enough to refuse the whole removal.
            ItemList list;
            if (auto r = search(service, attrs, SECRET_SEARCH_ALL, list); r.status != Status::Ok) return r;
            for (GList* l = list.items; l; l = l->next) {
                if (secret_item_get_locked(static_cast<SecretItem*>(l->data)) && !interaction_.load()) return locked();
            }
        }
        GError* error = nullptr;
        gboolean removed = secret_service_clear_sync(service, schema(), attrs.table, nullptr, &error);
        if (error) return from_gerror(error, Status::Failed);
        // FALSE without an error means that nothing was deleted, for example because the item went
        // away after the search.
        if (!removed) return fail(Status::NotFound, "item not found");
        return {};
    }

private:
    // The items that carry `attrs`, into `out`; "item not found" when none does.
    static SecretReply search(ServiceHandle* service, const Attributes& attrs, int flags, ItemList& out) {
        GError* error = nullptr;
        out.items = secret_service_search_sync(service, schema(), attrs.table, static_cast<SecretSearchFlags>(flags),
                                               nullptr, &error);
        // Tested before the list, since null stands for "no match" as well as for a failed search.
        if (error) return from_gerror(error, Status::Failed);
        if (!out.items) return fail(Status::NotFound, "item not found");
        return {};
    }

    // The shared connection to the service, into `out`; libsecret keeps one
    // per process.
    SecretReply connect(ServiceHandle*& out) {
        GError* error = nullptr;
        // Asking for the session along with the connection makes a failure to open one show up
        // here, as NotAvailable.
        ServiceHandle* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!service) return from_gerror(error, Status::NotAvailable);
        // secret_service_get_sync hands out a new reference to the shared
        // object; keep one and drop the rest.
        std::lock_guard g(mu_);
        if (service_) {
            g_object_unref(service);
        } else {
            service_ = service;
        }
        // Borrowed by the caller, who must not unref it: service_ holds the one reference we keep.
        out = service_;
        return {};
    }

    static SecretReply locked() {
        return fail(Status::InteractionRequired, "the keyring is locked and prompting is switched off");
    }

    std::atomic<bool> interaction_{true};
    std::mutex mu_;
    ServiceHandle* service_ = nullptr;  // kept for the process
};

SecretService* open_secret_service() { return new LibsecretService(); }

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
    // The message bus flag makes GIO send the Hello that a bus expects before other calls.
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
    // Fails for a path that is not absolute, which leaves shown false.
    if (gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error)) {
        const gchar* uris[] = {uri, nullptr};
        // "^as" reads strings up to a null pointer, hence the end of uris. The call takes over the
        // floating variant. NO_AUTO_START keeps the bus from launching a file manager for this,
        // and the 2000 ms limit this call alone.
        GVariant* reply =
            g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
            shown = true;
        }
        g_free(uri);
    }
    // Covers a failed conversion as well as a failed call, and does nothing when error is null.
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return shown;
}

// Filled by position, so the order must follow the fields of SessionModule.
const SessionModule kModule{kSessionModuleInterface, &open_secret_service, &show_item_in_file_manager};

}  // namespace
}  // namespace parlanto::platform::session

// Looked up by name at run time: it needs C linkage and default visibility, and its name must
// equal PARLANTO_SESSION_MODULE_ENTRY.
extern "C" __attribute__((visibility("default"))) const parlanto::platform::session::SessionModule*
parlanto_session_module_v1() {
    return &parlanto::platform::session::kModule;
}
