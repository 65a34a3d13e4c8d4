/*
 * Implements the one-time answer to a call, the decoding of argument values and the wording of
 * argument errors. Results and errors both end in answer(), which claims a flag shared by all
 * copies before the sink runs. The decoders return just the detail of a failure; the templates in
 * the header pass it to invalid(), which adds the key and the command.
 */
#include "platform/shell/invoke.h"

#include "support/json_strict.h"

#include <fmt/format.h>

namespace parlanto::platform::shell {

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>()) {
    // An empty Sink must leave state_->sink empty: once wrapped in the lambda it would look set
    // and throw std::bad_function_call when answered.
    if (sink)
        state_->sink = [sink = std::move(sink)](bool ok, OrderedJson value, const Error*) {
            sink(ok, std::move(value));
        };
}

Resolver::Resolver(ErrorSink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Resolver::answer(bool ok, OrderedJson value, const Error* error) {
    // exchange() tests and sets in one step, so of two racing threads one goes on. A
    // default-constructed Resolver has no state and returns false.
    if (!state_ || state_->done.exchange(true)) return false;
    if (state_->sink) state_->sink(ok, std::move(value), error);
    return true;
}

bool Resolver::resolve(OrderedJson value) { return answer(true, std::move(value), nullptr); }

bool Resolver::reject(Error error) {
    OrderedJson text(error.text());
    // The pointer refers to this function's parameter, so it is valid only while the sink runs.
    return answer(false, std::move(text), &error);
}

bool Resolver::answered() const { return state_ && state_->done.load(); }

std::string describe_json(const Json& v) { return json::describe(v); }

Result<std::string> ArgDecode<std::string>::decode(const Json& v) {
    if (!v.is_string()) return err("invalid type: " + describe_json(v) + ", expected a string");
    return v.get<std::string>();
}

Result<bool> ArgDecode<bool>::decode(const Json& v) {
    if (!v.is_boolean()) return err("invalid type: " + describe_json(v) + ", expected a boolean");
    return v.get<bool>();
}

Result<std::uint32_t> ArgDecode<std::uint32_t>::decode(const Json& v) { return json::as_u32(v); }

Result<std::uint64_t> ArgDecode<std::uint64_t>::decode(const Json& v) { return json::as_u64(v); }

Result<std::map<std::string, std::string>> ArgDecode<std::map<std::string, std::string>>::decode(const Json& v) {
    if (!v.is_object()) return err("invalid type: " + describe_json(v) + ", expected a map");
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        // One value of another type fails the whole map.
        if (!it.value().is_string()) return err("invalid type: " + describe_json(it.value()) + ", expected a string");
        out.emplace(it.key(), it.value().get<std::string>());
    }
    return out;
}

std::string Invoke::invalid(std::string_view key, std::string_view detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string Invoke::missing_key(std::string_view key) const {
    return invalid(key, fmt::format("command {} missing required key {}", command, key));
}

std::string Invoke::state_missing(std::string_view key) const {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        command);
}

}  // namespace parlanto::platform::shell
