#pragma once
// The host-name resolver of the service's HTTP clients: the system's answers
// with every IPv4 address before every IPv6 address, each group in the
// resolver's order. Blocking; the HTTP client runs it on its resolver
// threads, never on the async threads.
#include "infra/http_client.h"

namespace parlanto::infra {

class RemoteDns {
public:
    // Resolves the host name alone (port 0) with `base` (default: the system
    // resolver) and orders the answers. A failed lookup is returned unchanged.
    static Result<ResolvedAddresses> resolve(const std::string& host, const HostResolver& base = {});
    // Stable partition: IPv4 first, then IPv6; nothing added or removed.
    static ResolvedAddresses order(ResolvedAddresses addresses);
    // A resolver to install in HttpClientOptions.
    static HostResolver resolver(HostResolver base = {});
};

}  // namespace parlanto::infra
