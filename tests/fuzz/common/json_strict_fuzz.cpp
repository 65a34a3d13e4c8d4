#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/json_strict.h"

// Any input either parses to a document that serialises and re-parses to the
// same value, or gives an error text; never a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = parlanto::json::parse_strict(text);
    if (!doc) {
        if (doc.error().empty()) __builtin_trap();
        return 0;
    }
    auto again = parlanto::json::parse_strict(parlanto::json::dump_compact(*doc));
    if (!again || *again != *doc) __builtin_trap();
    parlanto::json::RecordReader r(*doc, "R", {"a", "b"});
    std::uint64_t a = 0;
    r.with_default("a", a, parlanto::json::as_u64);
    (void)r.finish();
    return 0;
}
