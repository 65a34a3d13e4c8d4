// The reply readers of the translation and recap client: any body must give
// a record or an error text, never a crash, and whatever the readers accept
// must survive the rest of the reply road (previews, the safe result text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "infra/llm_remote.h"

using namespace parlanto::infra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    HttpResponseHead head;
    head.status = 200;
    head.headers.emplace_back("Content-Type", size % 2 ? "application/json; charset=iso-8859-1" : "application/json");
    const std::string body = llm::decode_body(bytes, head);
    (void)llm::remote_body_preview(body);

    if (auto t = llm::read_translate_envelope(body); t && t->result) {
        auto safe = llm::safe_translation_text(t->result->translated_text, t->result->safety_items);
        if (!safe) __builtin_trap();  // decoded text is always valid UTF-8
    } else if (t && t->error) {
        (void)llm::remote_error_message(*t->error);
    }
    if (auto r = llm::read_recap_envelope(body); r && r->result) (void)r->result->content.size();
    return 0;
}
