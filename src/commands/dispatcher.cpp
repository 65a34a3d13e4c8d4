/*
 * Takes a call from the web UI to its bound body and sends back an answer or an error. handle()
 * finds the command's row, take_params checks the arguments against it and keeps converted
 * records, and the body reads both through Call's getters. A synchronous body runs at once on the
 * calling thread or is posted elsewhere, depending on the map it was bound in; an asynchronous one
 * runs in a spawned task. Exceptions from a body become error answers through failed(). Bodies
 * must be bound under a name and kind the command table holds.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <cstdlib>

#include "commands/person_texts.h"
#include "support/console.h"
#include "support/json_strict.h"
#include "support/memory.h"

namespace parlanto::commands {

namespace {

Status check_unsigned(const Json& v, ParamType t) {
    // u32 is limited to 4294967295; u64 and usize share the full 64-bit limit and differ in the
    // type name passed on.
    auto checked = t == ParamType::U32   ? json::as_unsigned(v, 0xffffffffull, "u32")
                   : t == ParamType::U64 ? json::as_unsigned(v, ~0ull, "u64")
                                         : json::as_unsigned(v, ~0ull, "usize");
    if (!checked) return err(std::move(checked.error()));
    return {};
}

Status expect(bool ok, const Json& v, std::string_view what) {
    if (ok) return {};
    return err(fmt::format("invalid type: {}, expected {}", shell::describe_json(v), what));
}

}  // namespace

Dispatcher::Dispatcher(runtime::Runtime& runtime) : runtime_(runtime) {}

void Dispatcher::bind_sync(std::string_view name, SyncBody body, SyncRun run) {
    auto* entry = find_command(name);
    if (!entry || entry->kind != CommandKind::Sync) {
        console::error("[app] cannot bind {} as a synchronous command", name);
        std::abort();
    }
    auto& bodies = run == SyncRun::Blocking ? sync_blocking_ : run == SyncRun::File ? sync_file_ : sync_;
    // A second bind in the same mode replaces the first. In another mode both stay, and handle()
    // looks in the blocking map, then the file map, then the plain one.
    bodies[entry->name] = std::move(body);
}

void Dispatcher::bind_async(std::string_view name, AsyncBody body) {
    auto* entry = find_command(name);
    if (!entry || entry->kind != CommandKind::Async) {
        console::error("[app] cannot bind {} as an asynchronous command", name);
        std::abort();
    }
    async_[entry->name] = std::move(body);
}

namespace {
// body is taken by value so the coroutine frame owns a copy while the task is suspended. A lambda
// coroutine reads its captures from the function object, which must therefore outlive it.
runtime::Task<Result<OrderedJson>> answer_generic(AsyncJsonBody body, Call c) {
    auto task = body(std::move(c));
    Result<Json> r = co_await std::move(task);
    if (!r) co_return err(std::move(r.error()));
    co_return OrderedJson(std::move(*r));
}
}  // namespace

void Dispatcher::bind_async(std::string_view name, AsyncJsonBody body) {
    bind_async(name, AsyncBody([body = std::move(body)](Call c) { return answer_generic(body, std::move(c)); }));
}

Status Dispatcher::check_record(std::string_view type_name, const Json& value) const {
    auto it = records_.find(type_name);
    // Unlike in check_value, a type without a reader is an error here and does not fall back to a
    // check of the shape. The value read is dropped.
    if (it == records_.end()) return err(fmt::format("{} has no reader", type_name));
    if (auto r = it->second.one(value); !r) return err(std::move(r.error()));
    return {};
}

unsigned Dispatcher::granted_windows(std::string_view command) const { return commands::granted_windows(command); }

bool Dispatcher::is_bound(std::string_view name) const {
    return sync_.contains(name) || sync_blocking_.contains(name) || sync_file_.contains(name) || async_.contains(name);
}

Status Dispatcher::check_value(const ParamSpec& p, const Json& v, std::optional<std::any>& read) const {
    switch (p.type) {
        case ParamType::Text: return expect(v.is_string(), v, "a string");
        case ParamType::Bool: return expect(v.is_boolean(), v, "a boolean");
        case ParamType::U32:
        case ParamType::U64:
        case ParamType::Size: return check_unsigned(v, p.type);
        // Accepts anything, null included, as long as the key is present.
        case ParamType::Json: return {};
        case ParamType::Channel: return expect(v.is_string(), v, "a string");
        case ParamType::Map: {
            if (auto s = expect(v.is_object(), v, "a map"); !s) return s;
            for (auto& [k, e] : v.items())
                if (auto s = expect(e.is_string(), e, "a string"); !s) return s;
            return {};
        }
        case ParamType::ListText:
        case ParamType::ListU64: {
            if (auto s = expect(v.is_array(), v, "a sequence"); !s) return s;
            for (auto& e : v) {
                auto s = p.type == ParamType::ListText ? expect(e.is_string(), e, "a string")
                                                       : check_unsigned(e, ParamType::U64);
                if (!s) return s;
            }
            return {};
        }
        case ParamType::Record:
        case ParamType::ListRecord: {
            const bool list = p.type == ParamType::ListRecord;
            if (list)
                if (auto s = expect(v.is_array(), v, "a sequence"); !s) return s;
            auto it = records_.find(p.type_name);
            if (it == records_.end()) {
                // No reader: the shape only, and the body reads the value.
                auto shape = [&](const Json& e) {
                    return expect(e.is_object() || e.is_array(), e, fmt::format("struct {}", p.type_name));
                };
                if (!list) return shape(v);
                for (const Json& e : v)
                    if (auto s = shape(e); !s) return s;
                return {};
            }
            auto r = list ? it->second.list(v) : it->second.one(v);
            if (!r) return err(std::move(r.error()));
            // Hands the converted value to take_params, which stores it under the key for
            // Call::read. In the other cases read stays empty and the body takes the value from
            // the JSON.
            read = std::move(r->value);
            return {};
        }
    }
    return {};
}

Status Dispatcher::take_params(const CommandSpec& entry, shell::Invoke& call, Call::ReadRecords& records) const {
    for (const auto& p : entry.params) {
        switch (p.source) {
            case ParamSource::App: break;
            case ParamSource::Window:
                if (call.window.empty()) return err("current webview is not a WebviewWindow");
                break;
            case ParamSource::State: {
                auto it = state_lookup_.find(p.type_name);
                if (it == state_lookup_.end() || !call.app || !it->second(*call.app))
                    return err(call.state_missing(p.key));
                break;
            }
            case ParamSource::Body: {
                auto v = call.args.find(p.key);
                bool absent = v == call.args.end();
                // null counts as absent for an optional key. The order of the test matters, as v
                // must not be dereferenced when it is end(). For play_wav_to_device, a null
                // deviceName is skipped, a null wavBase64 goes on to check_value and fails as not
                // a string, and a missing wavBase64 gives the missing-key error.
                if (p.optional && (absent || v->is_null())) break;
                if (absent) return err(call.missing_key(p.key));
                std::optional<std::any> read;
                if (auto s = check_value(p, *v, read); !s) return err(call.invalid(p.key, s.error()));
                if (read) records.emplace(p.key, std::move(*read));
                break;
            }
        }
    }
    return {};
}

namespace {
void answer(shell::Invoke& call, Result<OrderedJson> r) {
    if (r)
        call.resolver.resolve(std::move(*r));
    else
        call.resolver.reject(std::move(r.error()));
}
}  // namespace

bool Dispatcher::handle(shell::Invoke call) {
    const CommandSpec* entry = find_command(call.command);
    // false leaves the call unanswered for the caller to deal with. From here on the return is
    // true, even when the answer is an error.
    if (!entry) return false;

    if (entry->kind == CommandKind::Sync) {
        Call::ReadRecords read;
        // Arguments are checked before anything is posted, so a bad one is rejected on the calling
        // thread, whichever way the body would run.
        if (auto s = take_params(*entry, call, read); !s) {
            call.resolver.reject(s.error());
            return true;
        }
        // Packs a call into a job that owns the body, the call and the records, since handle() may
        // return before the job runs. self is a plain pointer, so the Dispatcher must outlive the
        // posted jobs; entry points into the static table.
        auto off_loop = [self = this, entry](SyncBody body, shell::Invoke call, Call::ReadRecords read,
                                             bool file = false) {
            return
                [self, entry, file, body = std::move(body), call = std::move(call), read = std::move(read)]() mutable {
                    {
                        // The inner block ends the life of the call, the records and the result
                        // before release_free_memory runs; memory they still held could not be
                        // given back.
                        Call c(std::move(call));
                        c.set_records(std::move(read));
                        Result<OrderedJson> r = err("");
                        try {
                            r = body(c);
                        } catch (...) {
                            r = self->failed(*entry, std::current_exception());
                        }
                        answer(c.invoke(), std::move(r));
                    }
                    // File commands build and drop whole documents (exports,
                    // parsed transcripts): once answered, that memory goes back.
                    if (file) support::release_free_memory();
                };
        };
        if (auto blocking = sync_blocking_.find(entry->name); blocking != sync_blocking_.end()) {
            boost::asio::post(runtime_.blocking_pool(), off_loop(blocking->second, std::move(call), std::move(read)));
            return true;
        }
        if (auto file = sync_file_.find(entry->name); file != sync_file_.end()) {
            boost::asio::post(runtime_.serial_blocking_lane(),
                              off_loop(file->second, std::move(call), std::move(read), true));
            return true;
        }
        auto it = sync_.find(entry->name);
        if (it == sync_.end()) {
            // Reached after take_params, so bad arguments are reported ahead of a missing body.
            call.resolver.reject(fmt::format("{}: not available yet", entry->name));
            return true;
        }
        Call c(std::move(call));
        c.set_records(std::move(read));
        Result<OrderedJson> r = err("");
        try {
            r = it->second(c);
        } catch (...) {
            r = failed(*entry, std::current_exception());
        }
        answer(c.invoke(), std::move(r));
        return true;
    }

    // Asynchronous: everything, argument errors included, happens in the task.
    auto body = async_.find(entry->name);
    AsyncBody fn = body == async_.end() ? AsyncBody{} : body->second;
    // Everything comes in as parameters, which are moved into the coroutine frame. Captures would
    // live in the temporary lambda and be gone when the task resumes after this statement.
    runtime_.spawn(
        [](const Dispatcher* self, const CommandSpec* entry, shell::Invoke call, AsyncBody fn) -> runtime::Task<void> {
            Call::ReadRecords read;
            if (auto s = self->take_params(*entry, call, read); !s) {
                call.resolver.reject(s.error());
                co_return;
            }
            if (!fn) {
                call.resolver.reject(fmt::format("{}: not available yet", entry->name));
                co_return;
            }
            // The body takes the whole Call, so the resolver is copied out first; without the copy
            // nothing would be left to answer with after the co_await.
            auto resolver = call.resolver;
            Result<OrderedJson> r = err("");
            try {
                // Named first: GCC 12 can destroy temporaries inside a co_await twice.
                Call c(std::move(call));
                c.set_records(std::move(read));
                auto task = fn(std::move(c));
                r = co_await std::move(task);
            } catch (...) {
                r = self->failed(*entry, std::current_exception());
            }
            if (r)
                resolver.resolve(std::move(*r));
            else
                resolver.reject(std::move(r.error()));
        }(this, entry, std::move(call), std::move(fn)),
        entry->name);
    return true;
}

Result<OrderedJson> Dispatcher::failed(const CommandSpec& entry, std::exception_ptr error,
                                       std::source_location where) const {
    // An exception that is_abort recognises is left out of the report, yet the call is still
    // answered with an error.
    if (panic_reporter_ && !runtime::is_abort(error)) panic_reporter_(entry.name, error, where);
    // Something thrown that is not a std::exception keeps this text. With a what() of "timed out",
    // translate would answer "translate failed: timed out".
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {}
    return err(fmt::format("{} failed: {}", entry.name, what));
}

// ---- Call getters ----

const Json& Call::value(std::string_view key) const {
    // value returns a reference, so the null given for a missing key must outlive the call; one
    // shared constant serves.
    static const Json kNull;
    auto it = invoke_.args.find(std::string(key));
    return it == invoke_.args.end() ? kNull : *it;
}

const std::any& Call::read(std::string_view key) const {
    auto it = records_.find(key);
    // An optional record the page left out has no entry, and neither has a type without a reader.
    // A body must check that an optional record was sent before it calls read, or the program
    // stops.
    if (it == records_.end()) {
        console::error("[app] {}: `{}` is not a record read for this call", command(), key);
        std::abort();
    }
    return it->second;
}

// An absent key reads as null and get throws on it, which handle() turns into an error answer.
// take_params has already ruled this out for a required string; optional ones need opt_text.
std::string Call::text(std::string_view key) const { return value(key).get<std::string>(); }

std::optional<std::string> Call::opt_text(std::string_view key) const {
    const Json& v = value(key);
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}

bool Call::boolean(std::string_view key) const { return value(key).get<bool>(); }

std::optional<bool> Call::opt_bool(std::string_view key) const {
    const Json& v = value(key);
    if (v.is_null()) return std::nullopt;
    return v.get<bool>();
}

std::uint64_t Call::u64(std::string_view key) const { return value(key).get<std::uint64_t>(); }

std::vector<std::string> Call::text_list(std::string_view key) const {
    return value(key).get<std::vector<std::string>>();
}

std::map<std::string, std::string> Call::text_map(std::string_view key) const {
    // The result is sorted by key, so the order in which the page wrote the entries is lost.
    return value(key).get<std::map<std::string, std::string>>();
}

}  // namespace parlanto::commands
