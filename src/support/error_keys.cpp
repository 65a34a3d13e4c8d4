/*
 * Turns an Error into the JSON keys sent beside its text. The text form is built from the object
 * form, so both carry the same keys in the same order.
 */
#include "support/error_keys.h"

namespace parlanto {

void write_error_keys(nlohmann::ordered_json& out, const Error& error) {
    if (!error.code().empty()) {
        auto details = nlohmann::ordered_json::array();
        auto reasons = nlohmann::ordered_json::array();
        bool any_reason = false;
        for (const auto& d : error.details()) {
            details.push_back(d.text);
            // One entry per detail, blank ones included, so that reasons[i] belongs to details[i].
            reasons.push_back(d.errno_name);
            any_reason = any_reason || !d.errno_name.empty();
        }
        out["code"] = std::string(error.code());
        out["details"] = std::move(details);
        if (any_reason) out["reasons"] = std::move(reasons);
    }
    if (!error.kind().empty()) out["kind"] = std::string(error.kind());
    if (error.http_status() != 0) out["httpStatus"] = error.http_status();
    if (!error.server_code().empty()) out["serverCode"] = error.server_code();
}

std::string error_keys_text(const Error& error) {
    auto keys = nlohmann::ordered_json::object();
    write_error_keys(keys, error);
    std::string text;
    for (const auto& [key, value] : keys.items()) {
        // Each member leads with its comma, so the result has to follow an earlier member of the
        // object being written.
        text += ',';
        text += nlohmann::ordered_json(key).dump();
        text += ':';
        // Invalid UTF-8 becomes the replacement character here; the default handler would throw.
        text += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    return text;
}

}  // namespace parlanto
