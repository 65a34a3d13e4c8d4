/*
 * Keeps secrets in a map behind one mutex and answers the four store operations either from that
 * map or with a failure set up beforehand. Each of the four locks, counts the call, asks
 * injected() whether to fail, and touches the data only if not. The fail methods fill the tables
 * that injected() reads, while put, get, contains and size bypass both the failures and the
 * counters.
 */
#include "platform/secrets/secret_store.h"

#include <fmt/format.h>

namespace parlanto::platform::secrets {

// Call with mu_ held, as the failure tables are read without locking. The widest setting wins:
// after fail_all(5) and fail(Op::Find, 7), a find reports 5. Interaction calls carry no account
// and skip the account table.
std::optional<Failure> MemoryStore::injected(Op op, std::string_view account) const {
    auto failure = [](int status) { return Failure{status, fmt::format("injected failure {}", status)}; };
    if (all_) return failure(*all_);
    if (auto it = per_op_.find(op); it != per_op_.end()) return failure(it->second);
    if (op != Op::Interaction) {
        if (auto it = per_account_.find(std::string(account)); it != per_account_.end()) return failure(it->second);
    }
    return std::nullopt;
}

StoreResult<void> MemoryStore::set_interaction_allowed(bool allowed) {
    std::lock_guard g(mu_);
    // Counted before the failure check, so calls() includes the calls that were made to fail.
    ++calls_[Op::Interaction];
    if (auto f = injected(Op::Interaction, {})) return std::unexpected(*f);
    interaction_ = allowed;
    return {};
}

StoreResult<std::string> MemoryStore::find(std::string_view service, std::string_view account) {
    std::lock_guard g(mu_);
    ++calls_[Op::Find];
    if (auto f = injected(Op::Find, account)) return std::unexpected(*f);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::unexpected(Failure{kItemNotFound, "item not found"});
    return it->second;
}

StoreResult<void> MemoryStore::add_or_update(std::string_view service, std::string_view account,
                                             std::string_view value) {
    std::lock_guard g(mu_);
    ++calls_[Op::Store];
    if (auto f = injected(Op::Store, account)) return std::unexpected(*f);
    items_[{std::string(service), std::string(account)}] = std::string(value);
    return {};
}

StoreResult<void> MemoryStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard g(mu_);
    ++calls_[Op::Remove];
    if (auto f = injected(Op::Remove, account)) return std::unexpected(*f);
    if (items_.erase({std::string(service), std::string(account)}) == 0)
        return std::unexpected(Failure{kItemNotFound, "item not found"});
    return {};
}

void MemoryStore::fail_all(std::optional<int> status) {
    std::lock_guard g(mu_);
    all_ = status;
}

void MemoryStore::fail(Op op, std::optional<int> status) {
    std::lock_guard g(mu_);
    // Clearing removes this operation's entry only; a status from fail_all or fail_account still
    // applies.
    if (status)
        per_op_[op] = *status;
    else
        per_op_.erase(op);
}

void MemoryStore::fail_account(std::string account, std::optional<int> status) {
    std::lock_guard g(mu_);
    if (status)
        per_account_[std::move(account)] = *status;
    else
        per_account_.erase(account);
}

void MemoryStore::put(std::string service, std::string account, std::string value) {
    std::lock_guard g(mu_);
    items_[{std::move(service), std::move(account)}] = std::move(value);
}

std::optional<std::string> MemoryStore::get(const std::string& service, const std::string& account) const {
    std::lock_guard g(mu_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool MemoryStore::contains(const std::string& service, const std::string& account) const {
    // Takes no lock itself: get() locks mu_, which is not recursive.
    return get(service, account).has_value();
}

std::size_t MemoryStore::size() const {
    std::lock_guard g(mu_);
    return items_.size();
}

bool MemoryStore::interaction_allowed() const {
    std::lock_guard g(mu_);
    return interaction_;
}

std::size_t MemoryStore::calls(Op op) const {
    std::lock_guard g(mu_);
    auto it = calls_.find(op);
    // An operation not called so far has no entry and counts as 0.
    return it == calls_.end() ? 0 : it->second;
}

}  // namespace parlanto::platform::secrets
