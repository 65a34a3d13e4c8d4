#pragma once
// The keys a window reads beside an error's text, written by one function for
// a command's error answer and for an event that carries an error:
//   "code":"C","details":[...]      the catalogue row and its details, in order
//   "reasons":["","ENOSPC"]         each detail's errno name, when one is a system reason
//   "kind":"target_exited"          the kind of failure the page handles apart, when it has one
//   "httpStatus":503                a service reply's HTTP status, when it reports one
//   "serverCode":"PROVIDER_TIMEOUT" the service's own error code, when it gave one
// The first three only for an error made from a row of the catalogue, or
// whose text is its code alone (code_error: "code" and no details).
#include <nlohmann/json.hpp>

#include <string>

#include "support/result.h"

namespace parlanto {

// Adds the error's keys to `out` (an object), in the order above.
void write_error_keys(nlohmann::ordered_json& out, const Error& error);

// The same keys as members of a JSON text being written by hand:
// ,"code":"C","details":[...] (empty when there are none).
std::string error_keys_text(const Error& error);

}  // namespace parlanto
