// The Secret Service store is made by the session module (see
// platform/session/session_module.h), loaded here on first use. When the
// module cannot be loaded, the store is unavailable, as it is without a
// session bus.
#include <memory>
#include <string>

#include "platform/secrets/secret_store.h"
#include "platform/session/session_module.h"

namespace parlanto::platform::secrets {
namespace {

class UnavailableStore final : public SecretStore {
public:
    explicit UnavailableStore(std::string why) : why_(std::move(why)) {}
    StoreResult<void> set_interaction_allowed(bool) override { return {}; }
    StoreResult<std::string> find(std::string_view, std::string_view) override { return fail(); }
    StoreResult<void> add_or_update(std::string_view, std::string_view, std::string_view) override { return fail(); }
    StoreResult<void> remove(std::string_view, std::string_view) override { return fail(); }

private:
    std::unexpected<Failure> fail() const { return std::unexpected(Failure{kNotAvailable, why_}); }
    std::string why_;
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() {
    std::string why;
    if (const auto* session = session::session_module(&why)) return std::shared_ptr<SecretStore>(session->make_secret_store());
    return std::make_shared<UnavailableStore>(why);
}

}  // namespace parlanto::platform::secrets
