#pragma once
// Strict JSON reading.
//
// parse_strict() accepts one JSON document (surrounding white space only),
// refuses duplicate object keys ("duplicate field `k`") and invalid UTF-8.
// RecordReader maps a JSON value onto a typed record with the error texts
// callers show: missing, duplicate and unknown fields, wrong types, strict
// integers (no fractions, no sign errors, range checked), and the positional
// array form of a record.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace parlanto::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one document; duplicate keys at any depth are errors.
Result<Json> parse_strict(std::string_view text);
// Same, keeping the document's key order.
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// How a value is described in "invalid type: {found}, expected {what}".
std::string describe(const Json& value);

// Typed conversions with strict checks. The error texts name the expected
// type ("u64", "a string", ...).
//
// An unsigned integer no greater than `max` (a non-negative signed one
// counts, as values built in code are signed), `name` naming the type:
// "invalid value: integer `{value}`, expected {name}" out of range,
// "invalid type: {found}, expected {name}" for anything else.
Result<std::uint64_t> as_unsigned(const Json& v, std::uint64_t max, std::string_view name);
Result<std::uint64_t> as_u64(const Json& v);
Result<std::uint32_t> as_u32(const Json& v);
Result<std::uint16_t> as_u16(const Json& v);
Result<std::int64_t> as_i64(const Json& v);
Result<double> as_f64(const Json& v);
Result<float> as_f32(const Json& v);
Result<bool> as_bool(const Json& v);
Result<std::string> as_string(const Json& v);
// A sequence of strings.
Result<std::vector<std::string>> as_string_list(const Json& v);

enum class Unknown { Deny, Ignore };

// Reads the fields of one record. Construct with the record's field names in
// declared order; the value may be an object or (when allow_array) an array of
// the fields in that order.
class RecordReader {
public:
    RecordReader(const Json& value, std::string record_name, std::vector<std::string> fields,
                 Unknown unknown = Unknown::Deny, bool allow_array = true);

    // The first error met so far (construction errors included).
    const std::optional<std::string>& error() const { return error_; }
    bool ok() const { return !error_; }

    // The field's value, or nullptr when absent. Records a "missing field"
    // error when required and absent.
    const Json* field(std::string_view name, bool required);

    // Convenience readers: on failure they record the first error.
    template <class T, class F>
    void required(std::string_view name, T& out, F convert) {
        if (error_) return;
        const Json* v = field(name, true);
        if (!v) return;
        auto r = convert(*v);
        if (!r)
            error_ = r.error();
        else
            out = std::move(*r);
    }
    // Absent or null gives nullopt.
    template <class T, class F>
    void optional(std::string_view name, std::optional<T>& out, F convert) {
        if (error_) return;
        const Json* v = field(name, false);
        if (!v || v->is_null()) return;
        auto r = convert(*v);
        if (!r)
            error_ = r.error();
        else
            out = std::move(*r);
    }
    // Absent keeps `out` (the default); present must convert (null is an error).
    template <class T, class F>
    void with_default(std::string_view name, T& out, F convert) {
        if (error_) return;
        const Json* v = field(name, false);
        if (!v) return;
        auto r = convert(*v);
        if (!r)
            error_ = r.error();
        else
            out = std::move(*r);
    }

    void fail(std::string text) {
        if (!error_) error_ = std::move(text);
    }

    // Finishes reading: reports unknown keys (when denied). Returns the first error.
    Status finish();

private:
    const Json& value_;
    std::string record_;
    std::vector<std::string> fields_;
    Unknown unknown_;
    std::optional<std::string> error_;
};

// Compact serialisation (no spaces), keys as the value holds them.
std::string dump_compact(const Json& v);
std::string dump_compact(const OrderedJson& v);

}  // namespace parlanto::json
