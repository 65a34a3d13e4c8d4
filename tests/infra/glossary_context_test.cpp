#include "infra/glossary_context.h"

#include <gtest/gtest.h>

#include "text/context_pack.h"

namespace parlanto::infra {
namespace {

using glossary_context::kInvalid;
using glossary_context::kTooLarge;
using glossary_context::parse_transport;

const std::string kHeader(glossary_context::kHeader);

const char* kFull = R"({
  "libraryVersion": "2026.09.1",
  "libraryHash": "sha256:abc",
  "languagePair": {"a": "en", "b": "zh"},
  "moduleIds": ["cloud", "sap"],
  "customRules": [
    {"id": "r1", "scope": "both",
     "variants": {"zh": {"text": "容器组", "aliases": ["豆荚"]}, "en": {"text": "Pod"}},
     "avoid": {"zh": ["吊舱"]}}
  ],
  "topic": "Kubernetes rollout",
  "sessionExpiresAt": null
})";

TEST(GlossaryTransport, RecognisesOnlyTheExactHeaderLine) {
    struct Case {
        std::string text;
        bool transport;
    };
    const Case cases[] = {
        {kHeader, true},
        {kHeader + "{}", true},
        {"PARLANTO_GLOSSARY_V1", false},
        {"PARLANTO_GLOSSARY_V1\r\n{}", false},
        {" PARLANTO_GLOSSARY_V1\n{}", false},
        {"\xEF\xBB\xBFPARLANTO_GLOSSARY_V1\n{}", false},
        {"parlanto_glossary_v1\n{}", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_glossary_transport(c.text), c.transport) << c.text;
        if (!c.transport) {
            auto r = parse_transport(c.text);
            ASSERT_TRUE(r.has_value());
            EXPECT_FALSE(r->has_value());
        }
    }
    auto none = parse_transport(std::optional<std::string>{});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(GlossaryTransport, ParsesTheFullRecord) {
    auto r = parse_transport(kHeader + kFull);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->has_value());
    const GlossaryContext& g = **r;
    EXPECT_EQ(g.library_version, "2026.09.1");
    EXPECT_EQ(g.library_hash, "sha256:abc");
    EXPECT_EQ(g.language_pair, (LanguagePair{"en", "zh"}));
    EXPECT_EQ(g.module_ids, (std::vector<std::string>{"cloud", "sap"}));
    ASSERT_EQ(g.custom_rules.size(), 1u);
    const CustomRule& rule = g.custom_rules[0];
    EXPECT_EQ(rule.variants.at("en").text, "Pod");
    EXPECT_TRUE(rule.variants.at("en").aliases.empty());  // missing aliases read as empty
    EXPECT_EQ(rule.variants.at("zh").aliases, (std::vector<std::string>{"豆荚"}));
    EXPECT_EQ(rule.avoid.at("zh"), (std::vector<std::string>{"吊舱"}));
    EXPECT_EQ(g.topic, "Kubernetes rollout");
    EXPECT_FALSE(g.session_expires_at.has_value());  // null is absent
}

TEST(GlossaryTransport, WritesFixedKeyOrderSortedMapsAndAlwaysAliases) {
    auto r = parse_transport(kHeader + kFull);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(glossary_context::to_compact_json(**r),
              R"({"libraryVersion":"2026.09.1","libraryHash":"sha256:abc","languagePair":{"a":"en","b":"zh"},)"
              R"("moduleIds":["cloud","sap"],"customRules":[{"id":"r1","scope":"both","variants":{"en":{"text":"Pod",)"
              R"("aliases":[]},"zh":{"text":"容器组","aliases":["豆荚"]}},"avoid":{"zh":["吊舱"]}}],)"
              R"("topic":"Kubernetes rollout"})");

    GlossaryContext with_expiry = **r;
    with_expiry.session_expires_at = "2026-12-31T00:00:00Z";
    auto tree = glossary_context::to_json(with_expiry);
    EXPECT_EQ(tree.back(), "2026-12-31T00:00:00Z");
    EXPECT_EQ(std::prev(tree.end()).key(), "sessionExpiresAt");
    // The transport written from a record reads back as the same record.
    auto again = parse_transport(glossary_context::to_transport(with_expiry));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, with_expiry);
}

TEST(GlossaryTransport, RefusesEveryShapeError) {
    const std::string base_rule = R"({"id":"r","scope":"both","variants":{},"avoid":{}})";
    auto doc = [&](std::string rule, std::string extra = "") {
        return R"({"libraryVersion":"v","libraryHash":"h","languagePair":{"a":"en","b":"zh"},"moduleIds":[],)"
               R"("customRules":[)" +
               rule + R"(],"topic":"t")" + extra + "}";
    };
    ASSERT_TRUE(parse_transport(kHeader + doc(base_rule)).has_value());
    ASSERT_TRUE(parse_transport(kHeader + " \n\t" + doc(base_rule) + "\r\n ").has_value());

    const std::string bad[] = {
        "",                                                 // header alone
        "   ",                                              // blank remainder
        doc(R"({"id":"r","scope":"both","variants":{}})"),  // rule without avoid
        doc(base_rule, R"(,"extra":1)"),                    // unlisted root key
        doc(R"({"id":"r","scope":"both","variants":{},"avoid":{},"x":1})"),
        doc(R"({"id":"r","scope":"both","variants":{"en":{"text":"a","note":"b"}},"avoid":{}})"),
        doc(R"({"id":"r","scope":"both","variants":{"en":{"text":"a","aliases":null}},"avoid":{}})"),
        doc(R"({"id":"r","scope":"both","variants":{"en":{"aliases":[]}},"avoid":{}})"),
        doc(base_rule, R"(,"topic":"again")"),  // duplicate key
        doc(base_rule, R"(,"sessionExpiresAt":5)"),
        doc(R"({"id":"r","scope":"both","variants":{},"avoid":{"en":"x"}})"),
        R"({"libraryVersion":"v","libraryHash":"h","languagePair":{"a":"en"},"moduleIds":[],"customRules":[],"topic":"t"})",
        R"({"libraryVersion":"v","libraryHash":"h","languagePair":{"a":"en","b":"zh","c":"x"},"moduleIds":[],"customRules":[],"topic":"t"})",
        R"({"libraryVersion":"v","libraryHash":"h","languagePair":{"a":"en","b":"zh"},"moduleIds":[1],"customRules":[],"topic":"t"})",
        R"({"libraryVersion":"v","libraryHash":"h","languagePair":{"a":"en","b":"zh"},"moduleIds":[],"customRules":[],"topic":null})",
        doc(base_rule) + " x",  // trailing characters
        doc(base_rule) + doc(base_rule),
        "\xEF\xBB\xBF" + doc(base_rule),  // byte-order mark is not white space
        "[]",
        "{\"libraryVersion\":\"\xFF\"}",  // ill-formed UTF-8
        doc(base_rule).substr(0, 40),
    };
    for (const std::string& body : bad) {
        auto r = parse_transport(kHeader + body);
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_EQ(r.error(), kInvalid) << body;
    }
}

TEST(GlossaryTransport, SizeLimitCountsTheWholeTextInBytes) {
    const std::string body = R"({"libraryVersion":"v","libraryHash":"h","languagePair":{"a":"en","b":"zh"},)"
                             R"("moduleIds":[],"customRules":[],"topic":"t"})";
    std::string exact = kHeader + body;
    exact.append(glossary_context::kMaxTransportBytes - exact.size(), ' ');
    ASSERT_EQ(exact.size(), 131072u);
    auto ok = parse_transport(exact);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_TRUE(ok->has_value());

    auto over = parse_transport(exact + " ");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), kTooLarge);
    // Whatever the JSON holds.
    auto junk = parse_transport(kHeader + std::string(131072, '{'));
    ASSERT_FALSE(junk.has_value());
    EXPECT_EQ(junk.error(), kTooLarge);
    // An oversized free text is simply no transport.
    auto free_text = parse_transport(std::string(200000, 'x'));
    ASSERT_TRUE(free_text.has_value());
    EXPECT_FALSE(free_text->has_value());
}

TEST(GlossaryTransport, WithoutBuiltinGlossaryDropsOnlyTheFirstSentence) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Line one\nGlossary: a->b.\nLine two", "Line one\n\nLine two"},
        {"Glossary: a->b without stop", "Glossary: a->b without stop"},
        {"Glossary: a->b. Glossary: c->d.", " Glossary: c->d."},
        {"No glossary here.", "No glossary here."},
        {"Glossary:a->b.", "Glossary:a->b."},
    };
    for (const Case& c : cases) EXPECT_EQ(glossary_context::without_builtin_glossary(c.in), c.out) << c.in;
    EXPECT_EQ(glossary_context::without_builtin_glossary(text::base_system_prompt()), "");
}

}  // namespace
}  // namespace parlanto::infra
