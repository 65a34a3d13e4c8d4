#pragma once
// One named command call as the shell hands it to a handler: the name, the
// label of the calling window (taken from the view that sent the call, never
// from the message), the arguments object and a resolver that answers once.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/result.h"

namespace parlanto::platform::shell {

using Json = nlohmann::json;
// What the shell hands to a page: command results and event payloads. An
// object keeps the order its keys were written in, so a record built as an
// ordered_json (a record's to_json()) reaches the page in its declared field
// order. A generic nlohmann::json converts implicitly with its keys ascending.
using OrderedJson = nlohmann::ordered_json;

class App;

// Answers a call exactly once; later answers are ignored. Copies share the
// answer, so a call handed to a task can be answered from any thread.
class Resolver {
public:
    using Sink = std::function<void(bool ok, OrderedJson value)>;  // value: result, or the error text
    // The same, told the error itself too (null for a result), so the answer
    // can carry its keys beside the text (support/error_keys.h).
    using ErrorSink = std::function<void(bool ok, OrderedJson value, const Error* error)>;
    Resolver() = default;
    explicit Resolver(Sink sink);
    explicit Resolver(ErrorSink sink);

    bool resolve(OrderedJson value);
    bool reject(Error error);
    bool answered() const;

private:
    bool answer(bool ok, OrderedJson value, const Error* error);
    struct State {
        std::atomic<bool> done{false};
        ErrorSink sink;
    };
    std::shared_ptr<State> state_;
};

// Descriptions of JSON values in argument errors: "string \"x\"", "integer `5`".
std::string describe_json(const Json& v);

// Conversion of one argument value; the error is the detail of the shell's
// argument error ("invalid type: null, expected a string").
template <class T, class = void>
struct ArgDecode;

template <>
struct ArgDecode<std::string> {
    static Result<std::string> decode(const Json& v);
};
template <>
struct ArgDecode<bool> {
    static Result<bool> decode(const Json& v);
};
template <>
struct ArgDecode<std::uint32_t> {
    static Result<std::uint32_t> decode(const Json& v);
};
template <>
struct ArgDecode<std::uint64_t> {
    static Result<std::uint64_t> decode(const Json& v);
};
template <>
struct ArgDecode<Json> {
    static Result<Json> decode(const Json& v) { return v; }
};
template <>
struct ArgDecode<std::map<std::string, std::string>> {
    static Result<std::map<std::string, std::string>> decode(const Json& v);
};
template <class T>
struct ArgDecode<std::vector<T>> {
    static Result<std::vector<T>> decode(const Json& v) {
        if (!v.is_array()) return err("invalid type: " + describe_json(v) + ", expected a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto x = ArgDecode<T>::decode(e);
            if (!x) return err(x.error());
            out.push_back(std::move(*x));
        }
        return out;
    }
};

struct Invoke {
    std::string command;
    std::string window;  // label of the calling window
    Json args = Json::object();
    Resolver resolver;
    App* app = nullptr;

    // A required argument under its camel-case key.
    template <class T>
    Result<T> arg(std::string_view key) const {
        auto it = args.find(std::string(key));
        if (it == args.end()) return err(missing_key(key));
        auto v = ArgDecode<T>::decode(*it);
        if (!v) return err(invalid(key, v.error()));
        return v;
    }

    // An optional argument: a missing key or null is none.
    template <class T>
    Result<std::optional<T>> optional_arg(std::string_view key) const {
        auto it = args.find(std::string(key));
        if (it == args.end() || it->is_null()) return std::optional<T>{};
        auto v = ArgDecode<T>::decode(*it);
        if (!v) return err(invalid(key, v.error()));
        return std::optional<T>(std::move(*v));
    }

    // A record argument read by its own mapping; `decode` answers the detail
    // text on failure.
    template <class T>
    Result<T> arg_with(std::string_view key, const std::function<Result<T>(const Json&)>& decode) const {
        auto it = args.find(std::string(key));
        if (it == args.end()) return err(missing_key(key));
        auto v = decode(*it);
        if (!v) return err(invalid(key, v.error()));
        return v;
    }

    // A registered state object taken as a parameter under `key`.
    template <class T>
    Result<std::shared_ptr<T>> state(std::string_view key = "state") const;

    // "invalid args `{key}` for command `{cmd}`: {detail}"
    std::string invalid(std::string_view key, std::string_view detail) const;
    std::string missing_key(std::string_view key) const;
    std::string state_missing(std::string_view key) const;
};

// The dispatcher the application installs. handle() consumes the call; it
// answers false when it does not know the name (the shell then answers
// "Command {} not found").
class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    virtual bool handle(Invoke call) = 0;
};

}  // namespace parlanto::platform::shell
