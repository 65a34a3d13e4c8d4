/*
 * Pins the exact JSON text that translation and recap requests become. Each request is converted
 * by a from_* function together with a request id, then to_body() is compared with a literal, so
 * key order and spacing matter as well as values. A few fields are checked through to_json()
 * instead.
 */
#include "infra/llm_records.h"

#include <gtest/gtest.h>

#include "infra/glossary_context.h"

using namespace parlanto;
using namespace parlanto::infra;

namespace {

// Both prompts are filled in although no expected body contains them, so a prompt reaching the
// output would fail the comparison. The padded " hi " must arrive untrimmed.
LlmTranslationRequest request(std::optional<std::string> pack, TranslationKind kind = TranslationKind::SpeakSend) {
    LlmTranslationRequest r;
    r.role = LlmRole::Speak;
    r.kind = kind;
    r.source_language = "auto";
    r.target_language = "zh";
    r.input_text = " hi ";
    r.context_pack_prompt = std::move(pack);
    r.system_prompt = "ignored";
    r.user_prompt = "ignored";
    return r;
}

}  // namespace

TEST(LlmRecords, TranslateBodies) {
    infra::GlossaryContext g;
    g.library_version = "1";
    g.library_hash = "h";
    g.language_pair = {"en", "zh"};
    // Goes in as the pack text; the body must then carry the glossary as a JSON object, with no
    // contextPackPrompt key.
    const std::string transport = infra::glossary_context::to_transport(g);
    const std::string quota_speak = R"("quota":{"quotaScope":"speak_send"},"idempotencyKey":"req_1")";
    // Left open after a comma so cases can append fields. The glossary case puts its key first, so
    // it supplies its own brace and drops this one with substr(1).
    const std::string head = R"({"protocolVersion":"2026-09-14.phase1","requestId":"req_1","role":"speak",)"
                             R"("sourceLanguage":"auto","targetLanguage":"zh","inputText":" hi ",)";
    struct Case {
        const char* name;
        std::optional<std::string> pack;
        std::string body;
    } cases[] = {
        {"no context", std::nullopt, head + R"("translationKind":"speak_send",)" + quota_speak + "}"},
        {"plain pack", "- a=b",
         head + R"("translationKind":"speak_send","contextPackPrompt":"- a=b",)" + quota_speak + "}"},
        {"glossary", transport,
         R"({"glossaryContext":)" + infra::glossary_context::to_compact_json(g) + "," + head.substr(1) +
             R"("translationKind":"speak_send",)" + quota_speak + "}"},
        {"broken transport goes as text", std::string("PARLANTO_GLOSSARY_V1\n{"),
         head + R"("translationKind":"speak_send","contextPackPrompt":"PARLANTO_GLOSSARY_V1\n{",)" + quota_speak + "}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemoteTranslateRequest::from_translation_request(request(c.pack), "req_1").to_body(), c.body)
            << c.name;

    auto final_body =
        RemoteTranslateRequest::from_translation_request(request(std::nullopt, TranslationKind::Final), "r");
    EXPECT_EQ(final_body.idempotency_key, "r");
    auto j = final_body.to_json();
    EXPECT_EQ(j["translationKind"], "final");
    EXPECT_EQ(j["quota"]["quotaScope"], "final_translation");
    // By default the key is absent rather than false; once set, it comes last.
    EXPECT_FALSE(j.contains("safetyCheck"));
    final_body.safety_check = true;
    EXPECT_TRUE(final_body.to_body().ends_with(R"("idempotencyKey":"r","safetyCheck":true})"));
    EXPECT_EQ(quota_scope_wire_text(TranslationKind::Provisional), "provisional_translation");
    EXPECT_EQ(role_wire_text(LlmRole::Recap), "recap");
}

TEST(LlmRecords, RecapBody) {
    LlmRecapRequest r;
    // The expected body has no prompt field, so this text must not appear in it.
    r.user_prompt = "SECRET PROMPT";
    r.output_language = "en";
    // Absent time and mode are written as null, whereas an absent context pack drops its key.
    r.segments.push_back({1, "a.jsonl", std::nullopt, "listen", std::nullopt, "你好", "hello"});
    r.segments.push_back({2, "a.jsonl", "10:00", "speak", "type", "x", "y"});
    EXPECT_EQ(RemoteRecapRequest::from_recap_request(r, "req_2").to_body(),
              R"({"protocolVersion":"2026-09-14.phase1","requestId":"req_2","outputLanguage":"en","retry":false,)"
              R"("segments":[{"id":1,"sessionFile":"a.jsonl","time":null,"direction":"listen","mode":null,)"
              R"("original":"你好","translated":"hello"},{"id":2,"sessionFile":"a.jsonl","time":"10:00",)"
              R"("direction":"speak","mode":"type","original":"x","translated":"y"}]})");
}
