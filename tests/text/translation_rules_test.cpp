/*
 * Pins the rules that carry fixed vocabulary through a model translation, working on plain strings
 * without a client. Rule lines sit in a context-pack block of the system prompt. Preserved terms
 * are swapped for numbered placeholders, and the protection object returned with the text holds
 * the mapping that the restore, repair, missing and duplicate checks work from. Fixed writings are
 * replaced and repaired from the same prompt text, and a list of reasons sums up what an output
 * broke.
 */
#include "text/translation_rules.h"

#include <gtest/gtest.h>

#include "support/console.h"
#include "text/context_pack.h"

using namespace parlanto::text;

namespace {

// Spells a placeholder exactly as protection writes it, so expectations can name one by index.
std::string ph(int i) { return "__MVP_CONTEXT_PACK_PRESERVE_" + std::to_string(i) + "__"; }

// A system prompt with the given rule lines in its context-pack block.
std::string prompt_with(const std::string& pack) {
    return append_context_pack_to_system_prompt(base_system_prompt(), pack);
}

}  // namespace

// ASCII terms ignore letter case and need word boundaries, with letters, digits and underscore as
// word characters: "sap1" and "x_sap" fail, while "中SAP文" passes. A boundary is asked only at a
// term end that is itself a word character, so "c++" is found in "C++11" but not in "xc++".
TEST(TranslationRulesMatching, ContainsTerm) {
    struct Case {
        const char* text;
        const char* term;
        bool found;
    } cases[] = {
        {"We deploy SAP today", "sap", true},
        {"SAPphire", "sap", false},
        {"x_sap", "sap", false},
        {"sap1", "sap", false},
        {"(Sap).", "SAP", true},
        {"中SAP文", "sap", true},
        {"sapling sap", "sap", true},    // the second occurrence passes
        {"C++11 release", "c++", true},  // no boundary after a non-word end
        {"xc++", "c++", false},
        {"项目管理", "项目", true},
        {"Project", "项目", false},
        {"anything", "", false},
        {"Alpha项目", "alpha项目", false},  // a non-ASCII term matches exactly, case included
        {"xalpha项目", "alpha项目", true},  // ... and without word boundaries
        {"ÄPFEL", "äpfel", false},          // non-ASCII terms match exactly
    };
    for (const auto& c : cases)
        EXPECT_EQ(contains_context_pack_term(c.text, c.term), c.found) << c.text << " / " << c.term;
}

// Replacement follows the same boundary and case rules as the term test: "apis" stays because an s
// follows "api", while 项目 needs no boundary. An empty source leaves the text unchanged.
TEST(TranslationRulesMatching, ReplaceWithBoundaries) {
    struct Case {
        const char* text;
        const char* source;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"api and Api, apis", "api", "API", "API and API, apis"},
        {"sap x sap", "sap", "big SAP", "big SAP x big SAP"},  // replacements are not searched again
        {"Pod pods pod", "pod", "Kubernetes Pod", "Kubernetes Pod pods Kubernetes Pod"},
        {"项目A项目", "项目", "project", "projectAproject"},
        {"unchanged", "", "x", "unchanged"},
        {"CASE kept around case", "case", "Case", "Case kept around Case"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replace_fixed_source_with_boundaries(c.text, c.source, c.replacement), c.expected) << c.text;
    // "Kubernetes Pod" goes before "Pod"; the other order would strand "Kubernetes " in the
    // remainder.
    EXPECT_EQ(remove_allowed_target_terms("Kubernetes Pod and Pod", {"Kubernetes Pod", "Pod"}), " and ");
}

// Terms are tried by length and not in rule order: "Kubernetes Pod" is the second rule, yet it
// gets index 0. With "Kubernetes" first, the longer term would be torn apart and its own rule
// could no longer match.
TEST(TranslationRulesProtection, LongerSourceFirstAndPlaceholdersStayWhole) {
    std::string context = prompt_with(
        "- source=Kubernetes; preserve_source=true\n"
        "- source=Kubernetes Pod; preserve_source=true\n"
        "- source=P; preserve_source=true; preserve_exact=P");
    auto [text, protection] = protect_preserve_source_terms("Kubernetes Pod runs on Kubernetes, plan P", context);
    // "P" occurs inside the first placeholder's capitals; those stay untouched.
    EXPECT_EQ(text, ph(0) + " runs on " + ph(1) + ", plan " + ph(2));
    ASSERT_EQ(protection.placeholders.size(), 3u);
    EXPECT_EQ(protection.placeholders[0].second, "Kubernetes Pod");
    EXPECT_EQ(protection.placeholders[1].second, "Kubernetes");
    // Restoring undoes the protection: the three placeholders turn back into the original text.
    EXPECT_EQ(protection.restore(text), "Kubernetes Pod runs on Kubernetes, plan P");
    EXPECT_EQ(protection.rules.size(), 3u);

    // A rule whose source is absent uses no index.
    auto [t2, p2] = protect_preserve_source_terms("only Kubernetes here", context);
    // Kubernetes had index 1 above and has 0 here, so an index means something only together with
    // the protection object from the same call.
    EXPECT_EQ(t2, "only " + ph(0) + " here");
    EXPECT_EQ(p2.placeholders.size(), 1u);
}

TEST(TranslationRulesProtection, MissingAndDuplicated) {
    std::string context = prompt_with("- source=Apollo; preserve_source=true");
    auto [text, p] = protect_preserve_source_terms("Apollo ships", context);
    ASSERT_EQ(text, ph(0) + " ships");
    EXPECT_TRUE(p.missing_sources("Apollo 发布").empty());  // written out: not missing
    // Neither the placeholder nor the source spelling is present, so the term counts as lost; the
    // translated name 阿波罗 does not stand in for it.
    EXPECT_EQ(p.missing_sources("阿波罗发布"), std::vector<std::string>{"Apollo"});
    EXPECT_TRUE(p.duplicated_sources(ph(0) + " " + ph(0)).empty());  // twice as placeholder
    // Duplicated means the placeholder and the written-out term side by side, which would read
    // "Apollo apollo" once restored. Letter case is ignored for the written form.
    EXPECT_EQ(p.duplicated_sources(ph(0) + " apollo"), std::vector<std::string>{"Apollo"});
}

// Restoring puts the terms back and trims the ends. Repair goes further only when one term is lost
// and one wrong writing can be matched to it; with more of either it would have to guess which
// belongs where.
TEST(TranslationRulesProtection, RestoreAndRepair) {
    std::string context = prompt_with(
        "- source=Apollo; preserve_source=true; forbidden=阿波罗\n"
        "- source=Gemini; preserve_source=true");
    {
        auto [text, p] = protect_preserve_source_terms("Apollo and Gemini", context);
        // Both lost: only restored.
        EXPECT_EQ(restore_and_repair_preserve_sources("  阿波罗和双子座 ", p), "阿波罗和双子座");
        // One lost through a forbidden writing: repaired.
        EXPECT_EQ(restore_and_repair_preserve_sources(" 阿波罗和" + ph(1) + "\n", p), "Apollo和Gemini");
        // One lost in another letter case: the case is mended.
        EXPECT_EQ(restore_and_repair_preserve_sources("APOLLO和" + ph(1), p), "Apollo和Gemini");
    }
    {
        // Only Apollo is in this source, but Gemini is still a rule of the context, so Gemini in
        // the output counts as a swapped name.
        auto [text, p] = protect_preserve_source_terms("Apollo only", context);
        // The other rule's term stands where the lost one belongs: one candidate, replaced.
        EXPECT_EQ(restore_and_repair_preserve_sources("Gemini 发布", p), "Apollo 发布");
        // Two candidates: left alone.
        EXPECT_EQ(restore_and_repair_preserve_sources("Gemini 和 阿波罗", p), "Gemini 和 阿波罗");
    }
}

TEST(TranslationRulesFixed, ApplyAndRepair) {
    std::string context = prompt_with(
        "- source=Project Apollo; fixed=Apollo项目; aliases=Apollo Project\n"
        "- source=ticket; fixed=Jira ticket; forbidden=工单");
    // Both rules match in spite of letter case. "Jira ticket" itself contains the source word
    // "ticket" and must not be expanded again to "Jira Jira ticket".
    EXPECT_EQ(apply_context_pack_fixed_replacements("see the Ticket for project apollo", context),
              "see the Jira ticket for Apollo项目");
    // The spaced writing of the fixed term is repaired when the source calls for it.
    EXPECT_EQ(
        repair_context_pack_fixed_writing_for_source("Apollo 项目进展顺利", "Project Apollo is on track", context),
        "Apollo项目进展顺利");
    // Not when the source does not mention the rule.
    EXPECT_EQ(repair_context_pack_fixed_writing_for_source("Apollo 项目", "nothing here", context), "Apollo 项目");
    // 工单 is replaced because the rule forbids it and the source names the ticket.
    EXPECT_EQ(repair_context_pack_fixed_writing_for_source("请看工单", "see the ticket", context), "请看Jira ticket");

    // Element 0 is the Project Apollo rule. Its candidates are the source, the alias and the
    // spaced variant of the fixed writing; the fixed writing itself is left out, as replacing it
    // would change nothing.
    auto candidates = fixed_rule_repair_candidates(parse_context_pack_fixed_writing_rules(context)[0]);
    EXPECT_EQ(candidates, (std::vector<std::string>{"Project Apollo", "Apollo Project", "Apollo 项目"}));
}

// The output is judged in placeholder form, before anything is restored. The reason list is
// compared whole, so an extra reason or a changed order fails too. In the last row the written-out
// Apollo satisfies the preserve rule, which leaves the script leak first and the missing fixed
// term second.
TEST(TranslationRulesReasons, Table) {
    const std::string preserve = "- source=Apollo; preserve_source=true\n";
    // The alias is enough to call up the rule: "close the issue card" demands "Jira ticket", and
    // the reason names the rule by its source, ticket.
    const std::string fixed = "- source=ticket; fixed=Jira ticket; aliases=issue card\n";
    struct Case {
        const char* name;
        std::string pack;
        std::string source;
        std::string output;  // "{0}" stands for the first placeholder
        // Compared with letter case: "ZH" counts as a target without CJK and turns Chinese output
        // into a leak, while "zh-Hant" passes by its leading part.
        std::string target;
        // In zh and ja targets a leaked phrase needs at least two neighbouring ASCII words: "ship
        // today" is reported, "ship, today" is cut by the comma, and one-letter words do not
        // count. A phrase shaped like a name passes if the source holds it too, as with Big Data
        // Team.
        std::vector<std::string> reasons;
    } cases[] = {
        {"clean", preserve, "Apollo ships", "{0} 发布了", "zh", {}},
        {"missing", preserve, "Apollo ships", "它发布了", "zh", {"missing_preserved_source:Apollo"}},
        {"duplicated", preserve, "Apollo ships", "{0} Apollo 发布", "zh", {"duplicated_preserved_source:Apollo"}},
        {"kana leak", "", "hello", "hello ア", "en", {"source_language_leak_cjk_or_hangul"}},
        {"upper target is not CJK", "", "hello", "你好", "ZH", {"source_language_leak_cjk_or_hangul"}},
        {"region subtag", "", "hello", "你好", "zh-Hant", {}},
        {"allowed target kept", "- source=工单; fixed=工单系统\n", "the tool", "工单系统 works", "en", {}},
        {"ascii phrase",
         "",
         "we ship today",
         "我们 ship today",
         "zh",
         {"source_language_leak_ascii_phrase:ship today"}},
        {"proper phrase in source", "", "Big Data Team ships", "Big Data Team 发布", "ja", {}},
        {"proper phrase not in source",
         "",
         "they ship",
         "Big Data 发布",
         "ja",
         {"source_language_leak_ascii_phrase:Big Data"}},
        {"project name", "", "project apollo is ready", "project apollo 就绪", "zh", {}},
        {"comma cut", "", "x", "好, 好 ship, today", "zh", {}},
        {"one letter words", "", "x", "a b c d", "zh", {}},
        {"alias names source",
         fixed,
         "close the issue card",
         "关闭卡片",
         "zh",
         {"missing_context_pack_fixed:ticket->Jira ticket"}},
        {"fixed present", fixed, "close the ticket", "关闭 Jira ticket", "zh", {}},
        {"order",
         preserve + fixed,
         "Apollo ticket",
         "票 Apollo ア",
         "en",
         {"source_language_leak_cjk_or_hangul", "missing_context_pack_fixed:ticket->Jira ticket"}},
    };
    for (const auto& c : cases) {
        std::string context = prompt_with(c.pack);
        // Protection is built from the row's source, because that decides which terms the output
        // owes.
        auto [text, protection] = protect_preserve_source_terms(c.source, context);
        std::string output = c.output;
        if (auto at = output.find("{0}"); at != std::string::npos) output.replace(at, 3, ph(0));
        EXPECT_EQ(translation_retry_reasons_for_source(output, c.target, protection, c.source, context), c.reasons)
            << c.name;
    }
}

TEST(TranslationRulesReasons, NoPackAndGlossaryTransportContexts) {
    // Without a pack the glossary sentence's targets are the only allowed terms.
    std::string no_pack = prompt_with("");
    auto [t1, p1] = protect_preserve_source_terms("the pod crashed", no_pack);
    // These terms come with the base prompt, so a change to its glossary sentence has to be
    // followed here.
    EXPECT_EQ(p1.allowed_target_terms,
              (std::vector<std::string>{"SAP Commerce Cloud v2", "Kubernetes Pod", "Issue/Defect"}));
    // "Kubernetes Pod" is two ASCII words in Chinese output and would be reported as a leaked
    // phrase if it were not an allowed term.
    EXPECT_TRUE(
        translation_retry_reasons_for_source("Kubernetes Pod 崩溃了", "zh", p1, "the pod crashed", no_pack).empty());
    // A glossary transport leaves an empty context: only the leak tests speak.
    auto [t2, p2] = protect_preserve_source_terms("Apollo", "");
    // With no rules to parse, Apollo stays unprotected, and its absence from the output below is
    // no reason either.
    EXPECT_EQ(t2, "Apollo");
    EXPECT_TRUE(p2.placeholders.empty() && p2.allowed_target_terms.empty());
    EXPECT_EQ(translation_retry_reasons_for_source("ア", "en", p2, "Apollo", ""),
              std::vector<std::string>{"source_language_leak_cjk_or_hangul"});
}

TEST(TranslationRulesHelpers, SmallFunctions) {
    EXPECT_TRUE(target_language_allows_cjk_or_hangul("ko"));
    EXPECT_TRUE(target_language_allows_cjk_or_hangul("ja-JP"));
    // The tag is neither trimmed nor lowered, so callers must pass it in its normal form.
    EXPECT_FALSE(target_language_allows_cjk_or_hangul(" zh"));
    EXPECT_FALSE(target_language_allows_cjk_or_hangul("Zh"));
    // The hyphen separates two words here. In "a hello b" the single letters do not count, which
    // leaves one.
    EXPECT_TRUE(has_at_least_two_ascii_words("hello-world"));
    EXPECT_FALSE(has_at_least_two_ascii_words("a hello b"));

    std::string long_text = "one\ntwo   three\t";
    // Adds 150 characters, well past the 80 that the result is cut to.
    for (int i = 0; i < 30; ++i) long_text += "word ";
    std::string compact = compact_log_value(long_text);
    EXPECT_EQ(compact.size(), 80u);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    // Newlines, tabs and runs of blanks each shrink to one space before the length is cut.
    EXPECT_TRUE(compact.starts_with("one two three word"));
    EXPECT_EQ(compact_log_value("中文 字符"), "中文 字符");

    std::vector<std::string> list;
    push_unique_ignore_case(list, "Pod");
    // The spelling that came first is kept.
    push_unique_ignore_case(list, "POD");
    push_unique_ignore_case(list, "项目");
    EXPECT_EQ(list, (std::vector<std::string>{"Pod", "项目"}));
    std::vector<std::string> spacing;
    // The outer blanks are trimmed, then the form without the inner space is added.
    push_context_term_spacing_variants(spacing, " Apollo 项目 ");
    EXPECT_EQ(spacing, (std::vector<std::string>{"Apollo 项目", "Apollo项目"}));
    std::vector<std::string> project;
    // A name next to "project" gives the joined and the spaced Chinese writing; the bare word in
    // the second call has no name to build on and adds nothing.
    push_project_source_translation_variants(project, "Apollo PROJECT");
    push_project_source_translation_variants(project, "project");
    EXPECT_EQ(project, (std::vector<std::string>{"Apollo项目", "Apollo 项目"}));
}

TEST(TranslationRulesLogs, LineFormats) {
    parlanto::console::Capture capture;
    // "你好 ab" is 5 characters but 9 bytes in UTF-8, so `output_chars=5` shows that characters are
    // counted. Reasons are joined by commas without blanks.
    log_translation_retry("translate", "zh", "你好 ab", {"a", "b"});
    log_translation_retry_skip("realtime_single", "en", "ア", "remote_translation_route",
                               {"source_language_leak_cjk_or_hangul"});
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "[llm:retry] context=translate next_attempt=2 target_lang=zh output_chars=5 reasons=a,b",
                  "[llm:retry:skip] context=realtime_single target_lang=en output_chars=1 "
                  "skip_reason=remote_translation_route reasons=source_language_leak_cjk_or_hangul"}));
}
