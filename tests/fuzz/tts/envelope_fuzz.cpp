// The reader of the synthesis reply envelope and the texts built from a
// reply (error message, body preview).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "infra/tts.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlanto::infra::tts;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)remote_body_preview(parlanto::support::utf8_lossy(body));
    auto env = parse_remote_tts_envelope(body);
    if (!env) return 0;
    if (env->error) (void)remote_error_message(*env->error);
    return 0;
}
