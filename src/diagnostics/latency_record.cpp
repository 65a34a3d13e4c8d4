/*
 * Serialises each value straight into one shared buffer and keeps only its key and byte range;
 * finish() sorts those ranges instead of the text and stitches the object together from them.
 * Adding a field is begin_value(), an append to the string it returns, then end_value(), with no
 * other field started in between. BuilderLease lends one builder per thread, so the buffers keep
 * their capacity from record to record.
 */
#include "diagnostics/latency_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace parlanto::diagnostics::latency::detail {

namespace {

// Bytes a JSON string can hold as they are: printable ASCII but '"' and '\\'.
constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

bool plain_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (!kPlain[c]) return false;
    return true;
}

// Both paths compare bytes as unsigned, so they agree on one order: a key starting with byte 0xC3
// sorts after "z" (0x7A), where a signed char comparison could put it first.
bool key_less(std::string_view a, std::string_view b) {
    // Most keys differ in their first byte: decide that without a memcmp call.
    if (!a.empty() && !b.empty() && a[0] != b[0])
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    if (plain_ascii(s)) {
        out.push_back('"');
        out.append(s);
        out.push_back('"');
        return;
    }
    // Text with quotes, backslashes, control characters or non-ASCII bytes goes through the JSON
    // library. With ensure_ascii false, valid UTF-8 stays as it is, and the replace handler keeps
    // dump() from throwing on the rest.
    nlohmann::json v(std::string{s});
    out.append(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void append_json_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    // The same shortest round-trip form the JSON library writes ("2.0",
    // "0.1", "1e+20"), without building a JSON value.
    char buf[64];
    // Needs a finite value, hence the check above. It writes no terminating null, so the length
    // comes from the returned end.
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_json_value(std::string& out, const nlohmann::json& v) {
    out.append(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

RecordBuilder::RecordBuilder() {
    fields_.reserve(24);
    values_.reserve(512);
    out_.reserve(768);
}

void RecordBuilder::clear() {
    fields_.clear();
    values_.clear();
    out_.clear();
}

// Stores the key as a view and marks where its value starts. Offsets and lengths are 32-bit, so
// the values of one record must stay below 4 GiB.
std::string& RecordBuilder::begin_value(std::string_view key) {
    // A repeated key is settled in finish(): the last one added wins.
    fields_.push_back(Field{key, static_cast<std::uint32_t>(values_.size()), 0, plain_ascii(key)});
    return values_;
}

void RecordBuilder::end_value() {
    // Closes the field opened last; without an earlier begin_value() there is no back() to read.
    auto& f = fields_.back();
    f.length = static_cast<std::uint32_t>(values_.size() - f.offset);
}

void RecordBuilder::u64(std::string_view key, std::uint64_t v) {
    fmt::format_int f(v);
    begin_value(key).append(f.data(), f.size());
    end_value();
}

void RecordBuilder::i64(std::string_view key, std::int64_t v) {
    fmt::format_int f(v);
    begin_value(key).append(f.data(), f.size());
    end_value();
}

void RecordBuilder::f64(std::string_view key, double v) {
    append_json_f64(begin_value(key), v);
    end_value();
}

void RecordBuilder::boolean(std::string_view key, bool v) { raw(key, v ? "true" : "false"); }

void RecordBuilder::null(std::string_view key) { raw(key, "null"); }

void RecordBuilder::str(std::string_view key, std::string_view v) {
    append_json_string(begin_value(key), v);
    end_value();
}

void RecordBuilder::opt_u64(std::string_view key, std::optional<std::uint64_t> v) {
    if (v)
        u64(key, *v);
    else
        null(key);
}

void RecordBuilder::opt_f64(std::string_view key, std::optional<double> v) {
    if (v)
        f64(key, *v);
    else
        null(key);
}

void RecordBuilder::opt_str(std::string_view key, std::optional<std::string_view> v) {
    if (v)
        str(key, *v);
    else
        null(key);
}

// The text is copied unchecked, so it must be exactly one complete JSON value or the whole record
// becomes invalid.
void RecordBuilder::raw(std::string_view key, std::string_view json) {
    begin_value(key).append(json);
    end_value();
}

void RecordBuilder::value(std::string_view key, const nlohmann::json& v) {
    append_json_value(begin_value(key), v);
    end_value();
}

std::string_view RecordBuilder::finish() {
    // Equal keys end up adjacent, in the order they were added.
    std::sort(fields_.begin(), fields_.end(), [](const Field& a, const Field& b) {
        // std::sort is not stable, so the offset, which grows as values are appended, breaks the
        // tie.
        if (a.key.size() == b.key.size() && a.key == b.key) return a.offset < b.offset;
        return key_less(a.key, b.key);
    });
    out_.clear();
    out_.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const auto& f = fields_[i];
        // Adding b=1, a=2, b=3 gives values_ "123" and the sorted order a, b (offset 0), b (offset
        // 2). The first b is skipped because its neighbour has the same key, leaving
        // {"a":2,"b":3}.
        if (i + 1 < fields_.size() && fields_[i + 1].key == f.key) continue;  // overwritten later
        if (!first) out_.push_back(',');
        first = false;
        if (f.plain_key) {
            out_.push_back('"');
            out_.append(f.key);
            out_.push_back('"');
        } else {
            append_json_string(out_, f.key);
        }
        out_.push_back(':');
        out_.append(values_, f.offset, f.length);
    }
    out_.push_back('}');
    return out_;
}

namespace {
thread_local RecordBuilder t_builder;
thread_local bool t_builder_busy = false;
}  // namespace

BuilderLease::BuilderLease() {
    // The outermost lease takes the thread's builder and a nested one allocates its own, so the
    // outer record stays intact. A lease must end on the thread that began it, since the
    // destructor resets the flag of the current thread.
    if (!t_builder_busy) {
        t_builder_busy = true;
        builder_ = &t_builder;
        owned_ = false;
    } else {
        builder_ = new RecordBuilder();
        owned_ = true;
    }
    builder_->clear();
}

BuilderLease::~BuilderLease() {
    if (owned_)
        delete builder_;
    else
        t_builder_busy = false;
}

}  // namespace parlanto::diagnostics::latency::detail
