#pragma once
// Builds one compact JSON object with its keys in ascending byte order, the
// layout of every latency record, without going through a generic JSON value.
// Keys are string literals (or otherwise outlive the builder); adding a key
// twice keeps the last value. Used on the hot paths of the latency writers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlanto::diagnostics::latency::detail {

// Appends `s` as a JSON string; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);
// Appends a finite float as JSON would write it; non-finite becomes null.
void append_json_f64(std::string& out, double v);
// Appends a generic value compactly; never throws.
void append_json_value(std::string& out, const nlohmann::json& v);

class RecordBuilder {
public:
    RecordBuilder();

    void clear();

    void u64(std::string_view key, std::uint64_t v);
    void i64(std::string_view key, std::int64_t v);
    void f64(std::string_view key, double v);
    void boolean(std::string_view key, bool v);
    void null(std::string_view key);
    void str(std::string_view key, std::string_view v);
    void opt_u64(std::string_view key, std::optional<std::uint64_t> v);
    void opt_f64(std::string_view key, std::optional<double> v);
    void opt_str(std::string_view key, std::optional<std::string_view> v);
    // An already serialised JSON value.
    void raw(std::string_view key, std::string_view json);
    void value(std::string_view key, const nlohmann::json& v);

    // The object, keys sorted. Valid until the next change of the builder.
    std::string_view finish();

private:
    struct Field {
        std::string_view key;
        std::uint32_t offset;
        std::uint32_t length;
        bool plain_key;  // needs no escaping
    };
    std::string& begin_value(std::string_view key);
    void end_value();

    std::vector<Field> fields_;
    std::string values_;
    std::string out_;
};

// A builder for the calling thread, reused across records. Nested use on one
// thread (a log sink that writes a record itself) gets a fresh builder.
class BuilderLease {
public:
    BuilderLease();
    ~BuilderLease();
    BuilderLease(const BuilderLease&) = delete;
    BuilderLease& operator=(const BuilderLease&) = delete;
    RecordBuilder& operator*() { return *builder_; }
    RecordBuilder* operator->() { return builder_; }

private:
    RecordBuilder* builder_;
    bool owned_;
};

}  // namespace parlanto::diagnostics::latency::detail
