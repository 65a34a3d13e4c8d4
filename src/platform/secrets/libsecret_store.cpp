// The Secret Service store: the session module's connection to the Secret
// Service (see platform/session/session_module.h), loaded on first use, in
// the store's shape. When the module cannot be loaded, the store is
// unavailable, as it is without a session bus.
#include <memory>
#include <string>

#include "platform/secrets/secret_store.h"
#include "platform/session/session_module.h"

namespace parlanto::platform::secrets {
namespace {

using session::SecretReply;
using session::SecretStatus;

// Ok shares the generic failure only to complete the switch; done() and find() both return before
// asking for its code.
int status_code(SecretStatus status) {
    switch (status) {
        case SecretStatus::NotFound: return kItemNotFound;
        case SecretStatus::NotAvailable: return kNotAvailable;
        case SecretStatus::InteractionRequired: return kInteractionRequired;
        case SecretStatus::Ok:
        case SecretStatus::Failed: break;
    }
    return kGenericFailure;
}

// Turns a reply without a payload into a result: text that comes with Ok is dropped, while on
// failure it becomes the message.
StoreResult<void> done(SecretReply reply) {
    if (reply.status == SecretStatus::Ok) return {};
    return std::unexpected(Failure{status_code(reply.status), std::move(reply.text)});
}

class SecretServiceStore final : public SecretStore {
public:
    // Takes ownership of the raw pointer; the unique_ptr deletes it with the store.
    explicit SecretServiceStore(session::SecretService* service) : service_(service) {}
    StoreResult<void> set_interaction_allowed(bool allowed) override {
        service_->set_interaction_allowed(allowed);
        return {};
    }
    StoreResult<std::string> find(std::string_view service, std::string_view account) override {
        auto reply = service_->find(service, account);
        // The text is the secret on Ok and the failure message otherwise. As a member of a local
        // it would be copied without the explicit move.
        if (reply.status == SecretStatus::Ok) return std::move(reply.text);
        return std::unexpected(Failure{status_code(reply.status), std::move(reply.text)});
    }
    StoreResult<void> add_or_update(std::string_view service, std::string_view account,
                                    std::string_view value) override {
        return done(service_->store(service, account, value));
    }
    StoreResult<void> remove(std::string_view service, std::string_view account) override {
        return done(service_->remove(service, account));
    }

private:
    std::unique_ptr<session::SecretService> service_;
};

// Keeps the load failure and answers each find, write and remove with it, so callers use the same
// interface with or without the module.
class UnavailableStore final : public SecretStore {
public:
    explicit UnavailableStore(std::string why) : why_(std::move(why)) {}
    // Succeeds even here, so a caller that sets the flag first sees the failure at its next real
    // operation.
    StoreResult<void> set_interaction_allowed(bool) override { return {}; }
    StoreResult<std::string> find(std::string_view, std::string_view) override { return fail(); }
    StoreResult<void> add_or_update(std::string_view, std::string_view, std::string_view) override { return fail(); }
    StoreResult<void> remove(std::string_view, std::string_view) override { return fail(); }

private:
    // The bare unexpected converts to both StoreResult<void> and StoreResult<std::string>, so one
    // helper serves all three calls. The reason is copied, which keeps it intact for later calls.
    std::unexpected<Failure> fail() const { return std::unexpected(Failure{kNotAvailable, why_}); }
    std::string why_;
};

}  // namespace

// Never returns null: a failed load yields the unavailable store, carrying the reason that
// session_module wrote into why.
std::shared_ptr<SecretStore> make_libsecret_store() {
    std::string why;
    if (const auto* session = session::session_module(&why))
        return std::make_shared<SecretServiceStore>(session->open_secret_service());
    return std::make_shared<UnavailableStore>(why);
}

}  // namespace parlanto::platform::secrets
