/*
 * Table tests for repairing speech recognition text with the terms of a context pack: which terms
 * qualify, how mangled words are respelled outside English, and how words that the interim had and
 * the final lost are put back. The cases are independent calls with no shared state beyond a
 * constant pack. Many expect unchanged text, because a rewrite that fires too readily would damage
 * correct speech.
 */
#include "text/asr_normalize.h"

#include <gtest/gtest.h>

namespace parlanto::text {
namespace {

using std::nullopt;
const std::optional<std::string> kKube = "- source=Kubernetes; fixed=Kubernetes";

TEST(AsrNormalize, CorrectionTerms) {
    struct Case {
        std::string value;
        bool term;
    };
    // Blanks around the value are ignored, but an inner space, a dot or a non-ASCII letter rules
    // it out. So does a single letter case, as in "ABCD" and "kubernetes", and mixed case alone
    // isn't enough for the short "CCv2".
    const Case cases[] = {{"Kubernetes", true},  {"iPhone", true}, {"  Kubernetes ", true},   {"Ab-cd_e1", true},
                          {"SAP", false},        {"CCv2", false},  {"Kubernetes Pod", false}, {"kubernetes", false},
                          {"Kübernetes", false}, {"", false},      {"ABCD", false},           {"K8s.Cluster", false}};
    for (const Case& c : cases) EXPECT_EQ(is_asr_ascii_correction_term(c.value), c.term) << c.value;
}

TEST(AsrNormalize, RewritesMangledTermsOutsideEnglish) {
    struct Case {
        std::string text, language;
        std::optional<std::string> pack;
        std::string out;
    };
    // CJK characters, "_" and "-" all end a token, so a term is found without spaces around it.
    // "kuberns" has 7 letters that occur in order in the 10-letter term. SAP and CCv2 stay
    // untouched because neither qualifies as a correction term, and an ill-formed byte comes out
    // as U+FFFD.
    const Case cases[] = {
        {"我们用 kubernetes 部署", "zh", kKube, "我们用 Kubernetes 部署"},
        {"我们用 kubernetes 部署", "en-US", kKube, "我们用 kubernetes 部署"},
        {"我们用 kubernetes 部署", "zh", nullopt, "我们用 kubernetes 部署"},
        {"在kubernets上", "zh", kKube, "在Kubernetes上"},           // one letter missing
        {"kuberns cluster", "ja", kKube, "Kubernetes cluster"},     // ordered subsequence of a long term
        {"k8s und KUBERNETES", "de", kKube, "k8s und Kubernetes"},  // too few letters for a fuzzy match
        {"bubernetes", "zh", kKube, "bubernetes"},                  // first letter differs
        {"kubernetes_prod-kubernetes", "zh", kKube, "Kubernetes_prod-Kubernetes"},
        {"sap ccv2", "zh", "- source=SAP; fixed=SAP\n- source=CCv2; fixed=CCv2", "sap ccv2"},
        {"iphone 和 kubernetes", "auto", "- source=x; fixed=iPhone; preserve_exact=Kubernetes", "iPhone 和 Kubernetes"},
        {"ok \xFF kubernetes", "zh", kKube, "ok \xEF\xBF\xBD Kubernetes"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_asr_text_with_context_pack(c.text, c.language, c.pack), c.out) << c.text;

    // A very long token against a long term stays linear enough to finish.
    std::string huge(200000, 'k');
    std::string long_pack = "- source=K" + std::string(2000, 'k') + "s";
    EXPECT_EQ(normalize_asr_text_with_context_pack(huge, "zh", long_pack), huge);
}

TEST(AsrNormalize, InterimPrefixKeptWhenTheFinalLosesLeadingWords) {
    struct Case {
        std::string interim, final_text, out;
    };
    // Two lost leading words are put back, five are too many. "Yes." isn't restored because the
    // lost part is a sentence of its own, and a blank final is returned as it is.
    const Case cases[] = {
        {"so basically we need it", "we need it", "so basically we need it"},
        {"Yes. We need it", "We need it", "We need it"},
        {"one two three four five we need it", "we need it", "we need it"},
        {"we need it", "we need it", "we need it"},
        {"其实我们需要它", "我们需要它", "其实我们需要它"},
        {"anything", " ", " "},
        {"other words", "we need it", "we need it"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prefer_interim_prefix_when_final_loses_leading_words(c.interim, c.final_text), c.out) << c.interim;
}

TEST(AsrNormalize, RecoversPackTermsTheFinalDropped) {
    const std::optional<std::string> mixed = "- source=SAP云平台; fixed=SAP云平台";
    struct Case {
        std::string interim, final_text, language;
        std::optional<std::string> pack;
        std::string out;
    };
    // A term goes back where the text around it in the interim still matches the final. A leftover
    // tail such as "tes" is absorbed into the term, and closing punctuation stays behind it. An
    // unrelated "abc" in its place blocks the recovery, as does a final that already holds the
    // term.
    const Case cases[] = {
        {"我们明天部署Kubernetes集群", "我们明天部署集群", "zh", kKube, "我们明天部署Kubernetes集群"},
        {"我们明天部署Kubernetes集群", "我们明天部署tes集群", "zh", kKube, "我们明天部署Kubernetes集群"},
        {"我们明天部署Kubernetes", "我们明天部署", "zh", kKube, "我们明天部署Kubernetes"},
        {"我们明天部署Kubernetes", "我们明天部署。", "zh", kKube, "我们明天部署Kubernetes。"},
        {"我们明天部署Kubernetes", "我们明天部署abc", "zh", kKube, "我们明天部署abc"},
        {"Kubernetes集群部署", "集群部署", "zh", kKube, "集群部署"},  // nothing before the term
        {"部署Kubernetes集群", "部署集群", "zh", kKube, "部署集群"},  // fewer than 4 before it
        {"我们明天部署Kubernetes集群", "我们明天部署集群", "en", kKube, "我们明天部署集群"},
        {"我们明天部署Kubernetes集群", "我们明天部署集群", "zh", nullopt, "我们明天部署集群"},
        {"我们明天部署kubernetes集群", "我们明天部署Kubernetes的集群", "zh", kKube, "我们明天部署Kubernetes的集群"},
        {"我们今天讨论SAP云平台的迁移", "我们今天讨论的迁移", "zh", mixed, "我们今天讨论SAP云平台的迁移"},
        {"we deploy Kubernetes now", "we deploy now", "zh", kKube, "we deploy now"},  // no CJK at all
    };
    for (const Case& c : cases)
        EXPECT_EQ(recover_context_pack_terms_deleted_from_interim(c.interim, c.final_text, c.language, c.pack), c.out)
            << c.interim << " / " << c.final_text;
}

TEST(AsrNormalize, TermSearchAndJoin) {
    using R = std::optional<std::pair<std::size_t, std::size_t>>;
    // The pair holds the start and end byte offsets, end excluded. An ASCII term must not touch
    // another ASCII letter, so "nginxs" fails and the search passes over "xnginx" to find 7 to 12,
    // while a CJK neighbour is fine.
    EXPECT_EQ(find_context_pack_recovery_term("nginxs", "Nginx"), R{});
    EXPECT_EQ(find_context_pack_recovery_term("nginx服务", "NGINX"), (R{{0, 5}}));
    EXPECT_EQ(find_context_pack_recovery_term("xnginx nginx", "nginx"), (R{{7, 12}}));
    EXPECT_EQ(find_context_pack_recovery_term("用SAP云平台", "sap云平台"), R{});  // non-ASCII terms match exactly
    EXPECT_EQ(find_context_pack_recovery_term("abc", ""), R{});
    // The end of the term and the start of the rest share "netes", which is written once.
    EXPECT_EQ(join_recovered_context_term("部署", "Kubernetes", "netes集群"), "部署Kubernetes集群");
    EXPECT_EQ(join_recovered_context_term("部署", "Kubernetes", "s集群"),
              "部署Kubernetess集群");  // one character is no seam
    // Longer terms come first, measured in characters: SAP云平台 has 6, like iPhone, although its 12
    // bytes would put it before Kubernetes. A repeat that differs only in case is dropped and the
    // first spelling kept.
    EXPECT_EQ(parse_context_pack_asr_recovery_terms(
                  "- source=Kubernetes\n- fixed=kubernetes\n- source=SAP云平台; fixed=iPhone"),
              (std::vector<std::string>{"Kubernetes", "SAP云平台", "iPhone"}));  // equal lengths keep pack order
}

}  // namespace
}  // namespace parlanto::text
