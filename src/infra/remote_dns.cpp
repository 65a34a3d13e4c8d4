/*
 * Wraps a given or the system resolver so that its answers come out with IPv4 first.
 */
#include "infra/remote_dns.h"

#include <algorithm>

namespace parlanto::infra {

ResolvedAddresses RemoteDns::order(ResolvedAddresses addresses) {
    // Stable, so v6a, v4a, v6b, v4b becomes v4a, v4b, v6a, v6b.
    std::stable_partition(addresses.begin(), addresses.end(), [](const auto& a) { return !a.is_v6(); });
    return addresses;
}

Result<ResolvedAddresses> RemoteDns::resolve(const std::string& host, const HostResolver& base) {
    // An empty `base` tests false.
    auto r = base ? base(host) : system_resolve(host);
    if (!r) return r;
    return order(std::move(*r));
}

HostResolver RemoteDns::resolver(HostResolver base) {
    return [base = std::move(base)](const std::string& host) { return resolve(host, base); };
}

}  // namespace parlanto::infra
