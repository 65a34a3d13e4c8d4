#pragma once
// A URL parser following the WHATWG URL rules for the parts this client
// needs: scheme, user info, host (lower-cased domains, IPv4 in all its
// numeric forms, bracketed IPv6), port with default-port elision, path with
// dot-segment removal, query, fragment, origin and serialisation. Parsing is
// always absolute (no base URL). International domain names are refused
// rather than converted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace parlanto::support {

struct Url {
    std::string scheme;                   // lower case, without ':'
    std::string username;                 // percent-encoded
    std::string password;                 // percent-encoded
    std::optional<std::string> host;      // serialised host; absent for opaque URLs
    std::optional<std::uint16_t> port;    // absent when not given or equal to the default
    std::string path;                     // serialised path ("/a/b", or an opaque path)
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'
    bool opaque_path = false;

    bool is_special() const;
    // Default port of a special scheme (80, 443, 21), if any.
    std::optional<std::uint16_t> default_port() const;
    // The port in use: the explicit one or the scheme's default.
    std::optional<std::uint16_t> effective_port() const;
    // Host without the IPv6 brackets (for name resolution).
    std::string host_name() const;

    std::string serialize(bool exclude_fragment = false) const;
    // "scheme://host[:port]" for tuple origins, "null" otherwise.
    std::string origin() const;
    bool same_origin(const Url& other) const;
    // path + "?" + query, as sent on an HTTP request line.
    std::string request_target() const;
};

Result<Url> parse_url(std::string_view input);

// Percent-encodes every byte outside unreserved (A-Z a-z 0-9 - . _ ~).
std::string percent_encode_component(std::string_view s);

}  // namespace parlanto::support
