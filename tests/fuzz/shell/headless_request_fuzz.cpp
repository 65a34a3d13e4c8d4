// One request line of the headless socket. Whatever the line, the reader
// answers with a call, a dialog answer, a refusal with one of its texts, or
// nothing; a call names its window and command and carries its arguments,
// and the refusal and the call's answer write as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/shell/wire.h"

namespace shell = parlanto::platform::shell;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto r = shell::parse_headless_request(line);
    using Kind = shell::HeadlessRequest::Kind;
    switch (r.kind) {
        case Kind::Ignored: break;
        case Kind::Refused:
            check(r.error == "invalid request: not a JSON object" || r.error == "invalid request: missing \"cmd\"" ||
                  r.error == "invalid request: missing \"window\"");
            (void)r.id.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
            break;
        case Kind::DialogAnswer: (void)r.value.dump(-1, ' ', false, shell::Json::error_handler_t::replace); break;
        case Kind::Call:
            check(r.error.empty());
            (void)r.id.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
            (void)r.args.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
            break;
    }
    return 0;
}
