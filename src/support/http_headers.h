#pragma once
// What HTTP lets through in a request's method and headers.
#include <string_view>

namespace parlanto::support {

// True when `s` is a non-empty HTTP token (a method or a header name).
bool is_http_token(std::string_view s);

// True when `name` is an HTTP token.
inline bool valid_header_name(std::string_view name) { return is_http_token(name); }

// True when `value` may be sent as a header value: no control characters
// other than horizontal tab.
bool valid_header_value(std::string_view value);

}  // namespace parlanto::support
