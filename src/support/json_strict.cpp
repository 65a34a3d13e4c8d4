/*
 * Parses JSON text into a DOM that holds no repeated keys, and converts DOM values to C++ types
 * with failures returned as error texts. Parser events go through StrictSax, which builds the tree
 * on a stack of open containers, and parse_impl turns its outcome into a Result. The as_*
 * converters test a value's type before reading it, and they fit the convert argument of
 * RecordReader's readers. A RecordReader holds on to its first error and then reads nothing more,
 * so callers read their fields and check finish() last.
 */
#include "support/json_strict.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>

namespace parlanto::json {

namespace {

// Builds the DOM through nlohmann's SAX interface, refusing duplicate keys.
template <class J>
class StrictSax {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    J root;
    std::optional<std::string> error;

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
    bool string(string_t& v) { return put(J(std::move(v))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) {
        J* obj = put_ref(J::object());
        if (!obj) return false;
        stack_.push_back({obj, {}, {}});
        return true;
    }
    bool key(string_t& k) {
        auto& top = stack_.back();
        // The set belongs to the innermost open object, so `{"a":{"a":1}}` passes while
        // `{"a":1,"a":2}` fails. insert() copies k, which leaves it free to be moved into
        // pending_key.
        if (!top.keys.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
        top.pending_key = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        J* arr = put_ref(J::array());
        if (!arr) return false;
        stack_.push_back({arr, {}, {}});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> keep the tail.
        auto p = what.find("] ");
        if (p != std::string::npos) what = what.substr(p + 2);
        (void)pos;
        return fail(what);
    }

private:
    // One open container. The node pointer stays valid although it points inside the parent's
    // storage, because values are added only to the top frame: a parent cannot grow until this
    // frame is popped.
    struct Frame {
        J* node;
        std::set<std::string> keys;
        std::string pending_key;
    };
    std::vector<Frame> stack_;
    bool have_root_ = false;

    // Returning false from a SAX handler makes the parser stop, so this text is the one parse_impl
    // reports.
    bool fail(std::string text) {
        if (!error) error = std::move(text);
        return false;
    }
    // Stores v where the parse currently stands and returns its final address, which start_object
    // and start_array need for their frame. For `{"a":[1]}` the object becomes root, the array
    // goes under pending key "a", and 1 is appended to that array.
    J* put_ref(J v) {
        if (stack_.empty()) {
            root = std::move(v);
            have_root_ = true;
            return &root;
        }
        auto& top = stack_.back();
        if (top.node->is_object()) {
            auto& slot = (*top.node)[top.pending_key];
            slot = std::move(v);
            return &slot;
        }
        top.node->push_back(std::move(v));
        return &top.node->back();
    }
    bool put(J v) { return put_ref(std::move(v)) != nullptr; }
};

template <class J>
Result<J> parse_impl(std::string_view text) {
    StrictSax<J> sax;
    // The final `true` makes the parser demand the end of input after the document, so `{} x` is
    // an error.
    bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok || sax.error) return err(sax.error.value_or("invalid JSON"));
    return std::move(sax.root);
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_impl<Json>(text); }
Result<OrderedJson> parse_strict_ordered(std::string_view text) { return parse_impl<OrderedJson>(text); }

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string: return "string " + v.dump();  // quoted and escaped
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

namespace {
std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

template <class U>
Result<U> as_narrow(const Json& v, std::string_view name) {
    // The limit is U's own maximum, so the cast below cannot lose bits: 70000 read as u16 is
    // refused here.
    auto x = as_unsigned(v, std::numeric_limits<U>::max(), name);
    if (!x) return err(std::move(x.error()));
    return static_cast<U>(*x);
}
}  // namespace

Result<std::uint64_t> as_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
    // This test has to come first, because is_number_integer() is also true for unsigned values:
    // 18446744073709551615 would be read below as -1.
    if (v.is_number_unsigned()) {
        auto x = v.get<std::uint64_t>();
        if (x > max) return err(fmt::format("invalid value: integer `{}`, expected {}", x, name));
        return x;
    }
    // The sign is checked before the cast, since -1 cast to 64 unsigned bits would be the largest
    // value and pass a u64 limit.
    if (v.is_number_integer()) {
        auto x = v.get<std::int64_t>();
        // Non-negative values built in code (not parsed) are signed integers.
        if (x >= 0 && static_cast<std::uint64_t>(x) <= max) return static_cast<std::uint64_t>(x);
        return err(fmt::format("invalid value: integer `{}`, expected {}", x, name));
    }
    // Floating point values end up here too, so 1.0 is refused even though it is whole.
    return err(invalid_type(v, name));
}

Result<std::uint64_t> as_u64(const Json& v) { return as_narrow<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> as_u32(const Json& v) { return as_narrow<std::uint32_t>(v, "u32"); }
Result<std::uint16_t> as_u16(const Json& v) { return as_narrow<std::uint16_t>(v, "u16"); }

Result<std::int64_t> as_i64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto x = v.get<std::uint64_t>();
        // Checked before the cast, as 9223372036854775808 has no int64 counterpart.
        if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return err(fmt::format("invalid value: integer `{}`, expected i64", x));
        return static_cast<std::int64_t>(x);
    }
    return err(invalid_type(v, "i64"));
}

Result<double> as_f64(const Json& v) {
    // Integers count as numbers here, so 3 gives 3.0; beyond 2^53 an integer may be rounded.
    if (v.is_number()) return v.get<double>();
    return err(invalid_type(v, "f64"));
}

Result<float> as_f32(const Json& v) {
    if (v.is_number()) return static_cast<float>(v.get<double>());
    return err(invalid_type(v, "f32"));
}

Result<bool> as_bool(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return err(invalid_type(v, "a boolean"));
}

Result<std::string> as_string(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return err(invalid_type(v, "a string"));
}

// All or nothing: the first item that is not a string fails the whole list. An empty array gives
// an empty list.
Result<std::vector<std::string>> as_string_list(const Json& v) {
    if (!v.is_array()) return err(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto s = as_string(item);
        if (!s) return err(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// Only a reference to the value is kept, so it must outlive the reader. An array longer than the
// field list is an error at once, while a shorter one is accepted here, because its missing tail
// may be optional fields; field() decides that when they are read.
RecordReader::RecordReader(const Json& value, std::string record_name, std::vector<std::string> fields, Unknown unknown,
                           bool allow_array)
    : value_(value), record_(std::move(record_name)), fields_(std::move(fields)), unknown_(unknown) {
    if (value_.is_object()) return;
    if (value_.is_array() && allow_array) {
        if (value_.size() > fields_.size())
            error_ = fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(), record_,
                                 fields_.size());
        return;
    }
    error_ = invalid_type(value_, fmt::format("struct {}", record_));
}

// In the array form a name stands for its position in fields_: with fields a, b and the value
// `[7]`, "a" finds 7 and "b" is absent. The pointer returned refers into the caller's value, and a
// field that is present but null is returned as such, not as nullptr.
const Json* RecordReader::field(std::string_view name, bool required) {
    if (error_) return nullptr;
    if (value_.is_array()) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i] != name) continue;
            if (i < value_.size()) return &value_[i];
            if (required)
                error_ = fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(), record_,
                                     fields_.size());
            return nullptr;
        }
        return nullptr;
    }
    auto it = value_.find(std::string(name));
    if (it == value_.end()) {
        if (required) error_ = fmt::format("missing field `{}`", name);
        return nullptr;
    }
    return &*it;
}

Status RecordReader::finish() {
    // Unknown keys are looked for only when nothing failed earlier, so a missing or mistyped field
    // is reported in preference to them. Arrays have no keys, and their excess length was caught
    // by the constructor.
    if (!error_ && unknown_ == Unknown::Deny && value_.is_object()) {
        // Json keeps object keys sorted, so the key named is the first in that order, not in the
        // document's: `{"z":1,"b":2}` read with the single field a reports b.
        for (auto it = value_.begin(); it != value_.end(); ++it) {
            bool known = false;
            for (auto& f : fields_)
                if (f == it.key()) known = true;
            if (known) continue;
            std::string list;
            for (std::size_t i = 0; i < fields_.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", fields_[i]);
            if (fields_.empty())
                error_ = fmt::format("unknown field `{}`, there are no fields", it.key());
            else if (fields_.size() == 1)
                error_ = fmt::format("unknown field `{}`, expected `{}`", it.key(), fields_[0]);
            else if (fields_.size() == 2)
                error_ = fmt::format("unknown field `{}`, expected `{}` or `{}`", it.key(), fields_[0], fields_[1]);
            else
                error_ = fmt::format("unknown field `{}`, expected one of {}", it.key(), list);
            break;
        }
    }
    if (error_) return err(*error_);
    return {};
}

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::strict); }
std::string dump_compact(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::strict); }

}  // namespace parlanto::json
