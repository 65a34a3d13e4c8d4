// The rule-line readers, sanitisers and recognised-text repairs over any
// context text: no crash, well-formed UTF-8 out of well-formed UTF-8 in, and
// the documented shapes of their results.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/asr_normalize.h"
#include "text/context_pack.h"
#include "infra/glossary_context.h"
#include "text/unicode.h"

using namespace parlanto::text;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string context(reinterpret_cast<const char*>(data), size);

    // The input is not filtered for UTF-8 first, so these checks also demand valid fields from a
    // context holding broken bytes.
    for (const FixedWritingRule& r : parse_context_pack_fixed_writing_rules(context)) {
        check(!r.source.empty() && !r.fixed.empty());
        check(is_valid_utf8(r.source) && is_valid_utf8(r.fixed));
        // A rule whose fixed form equals its source, with no aliases and no forbidden forms, would
        // change nothing, so the reader must not return it: "source=X; fixed=X" alone yields no
        // rule.
        check(!(r.fixed == r.source && r.aliases.empty() && r.forbidden.empty()));
    }
    for (const PreserveSourceRule& r : parse_context_pack_preserve_rules(context))
        check(!r.source.empty() && !r.exact.empty());
    for (const std::string& t : parse_context_pack_allowed_target_terms(context)) check(!t.empty());
    for (const std::string& v : parse_context_pack_list_value(context)) check(!v.empty() && trim(v).size() == v.size());

    auto sanitized = realtime::sanitize_context_pack_prompt(context);
    // Transport text is left out of the two checks below, so the length bound holds for plain
    // context only.
    if (sanitized && !parlanto::infra::is_glossary_transport(context)) {
        check(is_valid_utf8(*sanitized));
        // The bound leaves room for the note on top of the character limit. It adds the note's
        // size in bytes, which is never less than its character count.
        check(char_count(*sanitized) <= kContextPackMaxChars + kRealtimeTruncationNote.size());
    }
    (void)realtime::build_system_prompt_for_pipeline_with_context(context);

    // The same bytes as recognised text against a fixed pack, and as a pack.
    const std::optional<std::string> pack = "- source=Kubernetes; fixed=Kubernetes\n- source=SAP云平台";
    // Valid output is owed only for valid recognised text; the call still runs on broken bytes to
    // show that it does not crash.
    check(is_valid_utf8(normalize_asr_text_with_context_pack(context, "zh", pack)) || !is_valid_utf8(context));
    // Here the recognised text is fixed and valid, so no pack, however broken, may spoil the
    // output.
    check(is_valid_utf8(normalize_asr_text_with_context_pack("我们用 kubernetes 部署", "zh", context)));
    // The cut is by bytes and may split a multi-byte character: three bytes of one character leave
    // a one-byte half. The half is always a prefix of the context, as an interim result that
    // stopped early would be.
    std::string half = context.substr(0, context.size() / 2);
    (void)recover_context_pack_terms_deleted_from_interim(context, half, "zh", pack);
    (void)recover_context_pack_terms_deleted_from_interim("我们明天部署Kubernetes集群", "我们明天部署集群", "zh",
                                                          context);
    (void)prefer_interim_prefix_when_final_loses_leading_words(context, half);
    return 0;
}
