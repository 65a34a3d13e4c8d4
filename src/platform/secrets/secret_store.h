#pragma once
// The platform's secret store, shaped like the Keychain's generic passwords:
// items keyed by (service, account) holding bytes, and a process-wide switch
// for user interaction. Failures carry a status code; kItemNotFound is the
// one code that means "no such item", every other code means the store could
// not be used.
//
// Two stores: the Secret Service through libsecret (the desktop's keyring)
// and an in-memory store whose failures tests can inject.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parlanto::platform::secrets {

// "The specified item could not be found."
inline constexpr int kItemNotFound = -25300;
// "The secret store is not available" (no session bus, no service).
inline constexpr int kNotAvailable = -25291;
// "User interaction is required" (a locked keyring that would prompt).
inline constexpr int kInteractionRequired = -25315;
// "Generic failure".
inline constexpr int kGenericFailure = -25293;

struct Failure {
    int status = kGenericFailure;
    std::string detail;
};

template <class T>
using StoreResult = std::expected<T, Failure>;

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Allows or forbids prompts for the whole process.
    virtual StoreResult<void> set_interaction_allowed(bool allowed) = 0;
    // The item's bytes, or kItemNotFound.
    virtual StoreResult<std::string> find(std::string_view service, std::string_view account) = 0;
    // Adds the item or replaces the bytes of an existing one.
    virtual StoreResult<void> add_or_update(std::string_view service, std::string_view account,
                                            std::string_view value) = 0;
    // Deletes the item; kItemNotFound when there is none.
    virtual StoreResult<void> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service on the session bus (gnome-keyring, KeePassXC, ...).
// Never prompts: a locked collection or item fails with
// kInteractionRequired while interaction is off.
std::shared_ptr<SecretStore> make_libsecret_store();

// A store in memory. Failures are injected per operation; an injected status
// answers every call of that operation until cleared.
class MemoryStore final : public SecretStore {
public:
    enum class Op { Interaction, Find, Store, Remove };

    StoreResult<void> set_interaction_allowed(bool allowed) override;
    StoreResult<std::string> find(std::string_view service, std::string_view account) override;
    StoreResult<void> add_or_update(std::string_view service, std::string_view account,
                                    std::string_view value) override;
    StoreResult<void> remove(std::string_view service, std::string_view account) override;

    // Every operation fails with `status` (nullopt: works again).
    void fail_all(std::optional<int> status);
    void fail(Op op, std::optional<int> status);
    // Only calls on this account fail.
    void fail_account(std::string account, std::optional<int> status);

    // Direct access for fixtures, bypassing failures.
    void put(std::string service, std::string account, std::string value);
    std::optional<std::string> get(const std::string& service, const std::string& account) const;
    bool contains(const std::string& service, const std::string& account) const;
    std::size_t size() const;
    bool interaction_allowed() const;
    // Counts of calls that reached the store, by operation.
    std::size_t calls(Op op) const;

private:
    std::optional<Failure> injected(Op op, std::string_view account) const;

    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::optional<int> all_;
    std::map<Op, int> per_op_;
    std::map<std::string, int> per_account_;
    std::map<Op, std::size_t> calls_;
    bool interaction_ = true;
};

}  // namespace parlanto::platform::secrets
