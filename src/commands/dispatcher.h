#pragma once
// The command dispatcher: takes each parameter of a named command from its
// source in declared order, then runs the command's body (synchronous
// commands on the calling thread, asynchronous ones as detached tasks on the
// runtime) and answers the call once.
//
// Owners bind their bodies by name:
//   dispatcher.bind_sync("get_deployment_config", [](Call& c) -> Result<OrderedJson> {...});
//   dispatcher.bind_async("translate", [](Call c) -> runtime::Task<Result<Json>> {...});
//   dispatcher.register_state<DiagnosticsState>("DiagnosticsState");
//   dispatcher.register_record<SegmentPair>("SegmentPair", parse_segment_pair);
// A command whose owner has not bound it answers "{name}: not available yet"
// after its arguments have been taken. A record argument is read once, by its
// registered reader, while the arguments are taken; the body gets the read
// record (c.record<T>("config"), c.records<T>("segments")).
//
// Key order: a body answers an OrderedJson, which reaches the page unchanged.
// Return a typed record's to_json() (an ordered_json written field by field in
// declared order) as it is; a generic Json value converts with its keys
// ascending. Never pass a record through a Json variable or a Json container on
// the way: that sorts its keys. Build lists of records as OrderedJson arrays.
#include <any>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/command_table.h"
#include "platform/shell/app.h"
#include "platform/shell/command_grants.h"
#include "platform/shell/invoke.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::commands {

using Json = nlohmann::json;
using OrderedJson = platform::shell::OrderedJson;
namespace shell = platform::shell;

// One call whose parameters have all been taken. Getters read the validated
// arguments; asking for a key the command does not declare is a programming
// error.
class Call {
public:
    explicit Call(shell::Invoke invoke) : invoke_(std::move(invoke)) {}

    std::string_view command() const { return invoke_.command; }
    const std::string& window() const { return invoke_.window; }
    shell::App& app() const { return *invoke_.app; }
    const Json& args() const { return invoke_.args; }

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::vector<std::string> text_list(std::string_view key) const;
    std::map<std::string, std::string> text_map(std::string_view key) const;
    // A JSON value or a record as sent (null for an absent optional).
    const Json& value(std::string_view key) const;

    // A record argument as its registered reader read it: record<T> for a
    // required one, opt_record<T> (null when absent) for an optional one,
    // records<T> for a list. T is the type the reader answers.
    template <class T>
    const T& record(std::string_view key) const {
        return std::any_cast<const T&>(read(key));
    }
    template <class T>
    const T* opt_record(std::string_view key) const {
        auto it = records_.find(key);
        return it == records_.end() ? nullptr : &std::any_cast<const T&>(it->second);
    }
    template <class T>
    const std::vector<T>& records(std::string_view key) const {
        return std::any_cast<const std::vector<T>&>(read(key));
    }

    // The records read while the arguments were taken, by key.
    using ReadRecords = std::map<std::string, std::any, std::less<>>;
    void set_records(ReadRecords records) { records_ = std::move(records); }

    template <class T>
    std::shared_ptr<T> state() const {
        return invoke_.app->try_state<T>();
    }

    shell::Invoke& invoke() { return invoke_; }

private:
    const std::any& read(std::string_view key) const;

    shell::Invoke invoke_;
    ReadRecords records_;
};

using SyncBody = std::function<Result<OrderedJson>(Call&)>;
using AsyncBody = std::function<runtime::Task<Result<OrderedJson>>(Call)>;
// An asynchronous body answering a generic value (keys ascending).
using AsyncJsonBody = std::function<runtime::Task<Result<Json>>(Call)>;
// A record argument as read: the record in a std::any, wrapped so that a
// Result can hold it. An expected of std::any, or of anything constructible
// from one value, does not compile with every compiler: the expected's own
// constraints ask whether the value can be made from the expected itself.
struct ReadRecord {
    struct Made {};
    ReadRecord(Made, std::any v) : value(std::move(v)) {}
    std::any value;
};
// Reads a record argument: the record, or the detail text of the argument
// error.
using RecordRead = std::function<Result<ReadRecord>(const Json&)>;
// Told of every exception that escapes a command body (an abort of the
// runtime's tasks excepted), with the place it was caught: start-up points it
// at the panic capture. The call is answered with its error text all the same.
using PanicReporter =
    std::function<void(std::string_view command, std::exception_ptr error, std::source_location where)>;

class Dispatcher : public shell::CommandHandler, public shell::CommandGrants {
public:
    explicit Dispatcher(runtime::Runtime& runtime);

    bool handle(shell::Invoke call) override;
    // The grant in the command's row of the table.
    unsigned granted_windows(std::string_view command) const override;

    // Where a synchronous body runs once its arguments are checked on the
    // calling thread:
    //  - OnCaller: right there, answering before the call returns;
    //  - Blocking: a body that may wait (for a lock held during a start-up)
    //    runs on the blocking pool and answers from there;
    //  - File: a body that reads or writes whole files (exports, transcript
    //    listings) runs off the calling thread, one such command at a time in
    //    call order, and answers when done, so a large file never holds up
    //    the windows.
    enum class SyncRun { OnCaller, Blocking, File };
    void bind_sync(std::string_view name, SyncBody body, SyncRun run = SyncRun::OnCaller);
    void bind_sync_blocking(std::string_view name, SyncBody body) {
        bind_sync(name, std::move(body), SyncRun::Blocking);
    }
    void bind_sync_file(std::string_view name, SyncBody body) { bind_sync(name, std::move(body), SyncRun::File); }
    void bind_async(std::string_view name, AsyncBody body);
    void bind_async(std::string_view name, AsyncJsonBody body);

    // Makes "[state: type_name]" parameters resolve to the registered T.
    template <class T>
    void register_state(std::string type_name) {
        state_lookup_[std::move(type_name)] = [](shell::App& app) { return app.try_state<T>() != nullptr; };
    }
    // A record's reader: `read` answers Result<T> for one value. Without one
    // a record argument must be an object or the array form, and reaches the
    // body only as sent (c.value).
    template <class T, class Read>
    void register_record(std::string type_name, Read read) {
        RecordReaders readers;
        readers.one = [read](const Json& v) -> Result<ReadRecord> {
            Result<T> r = read(v);
            if (!r) return err(std::move(r.error()));
            return ReadRecord(ReadRecord::Made{}, std::any(std::move(*r)));
        };
        readers.list = [read](const Json& list) -> Result<ReadRecord> {
            std::vector<T> out;
            out.reserve(list.size());
            for (const auto& v : list) {
                Result<T> r = read(v);
                if (!r) return err(std::move(r.error()));
                out.push_back(std::move(*r));
            }
            return ReadRecord(ReadRecord::Made{}, std::any(std::move(out)));
        };
        records_[std::move(type_name)] = std::move(readers);
    }
    // Reads one value with a registered record's reader (the argument check
    // of a parameter of that record); an error for a record not registered.
    Status check_record(std::string_view type_name, const Json& value) const;
    bool has_record(std::string_view type_name) const { return records_.contains(type_name); }

    bool is_bound(std::string_view name) const;

    // Set before the first call.
    void set_panic_reporter(PanicReporter reporter) { panic_reporter_ = std::move(reporter); }

    // The runtime the asynchronous bodies run on (its blocking pool serves
    // synchronous bodies that must bound a blocking call).
    runtime::Runtime& runtime() const { return runtime_; }

private:
    struct RecordReaders {
        RecordRead one;   // a value
        RecordRead list;  // a list, already known to be one
    };
    // Takes every parameter, the records read into `records`; answers the
    // first failure's text.
    Status take_params(const CommandSpec& entry, shell::Invoke& call, Call::ReadRecords& records) const;
    Status check_value(const ParamSpec& p, const Json& v, std::optional<std::any>& read) const;
    // The exception wall: reports what escaped a body and answers
    // "{name} failed: {what}".
    Result<OrderedJson> failed(const CommandSpec& entry, std::exception_ptr error,
                               std::source_location where = std::source_location::current()) const;

    runtime::Runtime& runtime_;
    std::unordered_map<std::string_view, SyncBody> sync_;
    std::unordered_map<std::string_view, SyncBody> sync_blocking_;
    std::unordered_map<std::string_view, SyncBody> sync_file_;
    std::unordered_map<std::string_view, AsyncBody> async_;
    std::unordered_map<std::string, std::function<bool(shell::App&)>> state_lookup_;
    std::map<std::string, RecordReaders, std::less<>> records_;
    PanicReporter panic_reporter_;
};

}  // namespace parlanto::commands
