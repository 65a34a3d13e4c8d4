/*
 * Checks context-pack text at three points: entering the system prompt, where it is cleaned,
 * capped and wrapped in a block; being parsed into fixed writings, preserved terms and target-term
 * lists; and being read from an import file. The prompt and rule tests compare plain strings,
 * several against one base prompt, so a change in its wording shows up in more than one place. The
 * sanitiser of this namespace and that of realtime run side by side and are expected to differ in
 * nothing but the notice after a cut.
 */
#include "text/context_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "infra/glossary_context.h"

namespace parlanto::text {
namespace {

namespace fs = std::filesystem;

// Spelled out here so that a changed base prompt fails the first test. The closing period is
// dropped from "Issue/Defect" when the prompt ends there, but stays in the term once a block
// follows.
const std::string kBase = "Glossary: CCv2->SAP Commerce Cloud v2, pod->Kubernetes Pod, bug->Issue/Defect.";

// std::string's fill constructor repeats a single byte, so a multi-byte character needs this loop;
// n counts units, not bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.append(unit);
    return s;
}

TEST(ContextPackPrompt, BasePromptAndBlock) {
    EXPECT_EQ(base_system_prompt(), kBase);
    EXPECT_EQ(realtime::build_system_prompt_for_pipeline_with_context(std::nullopt), kBase);
    // A pack of nothing but blanks counts as no pack, so no empty block is added.
    EXPECT_EQ(realtime::build_system_prompt_for_pipeline_with_context(" \n\r\n\t \n"), kBase);
    // Lines are trimmed at both ends, blank ones dropped and CRLF turned into a plain newline,
    // while the text inside a line stays as written.
    EXPECT_EQ(realtime::build_system_prompt_for_pipeline_with_context("  - source=Pod; fixed=Pod \r\n\r\n Topic  "),
              kBase + "\n<context_pack>\n- source=Pod; fixed=Pod\nTopic\n</context_pack>");
    EXPECT_EQ(append_context_pack_to_system_prompt("Be brief.", "a\n\nb"),
              "Be brief.\n<context_pack>\na\nb\n</context_pack>");
}

TEST(ContextPackPrompt, SanitisersCapAtCharactersNotBytes) {
    struct Case {
        std::string pack;
        bool cut;
    };
    // The limit applies after blank lines are dropped, and a joining newline counts: 1200 + 1 +
    // 1199 = 2400 fits, 1200 + 1 + 1200 = 2401 is cut.
    const Case cases[] = {
        {std::string(2400, 'a'), false},
        {std::string(2401, 'a'), true},
        {repeat("字", 2400), false},  // 7200 bytes, 2400 characters
        {repeat("字", 2401), true},
        {std::string(1200, 'a') + "\n\n  \n" + std::string(1199, 'b'), false},  // 2400 after joining
        {std::string(1200, 'a') + "\n" + std::string(1200, 'b'), true},
    };
    for (const Case& c : cases) {
        auto crate = sanitize_context_pack_prompt(c.pack);
        auto pipeline = realtime::sanitize_context_pack_prompt(c.pack);
        ASSERT_TRUE(crate && pipeline);
        if (!c.cut) {
            // Both notices start with these words. Searching one result is enough, because the
            // next check requires the other to be identical.
            EXPECT_EQ(crate->find("[Context pack"), std::string::npos);
            EXPECT_EQ(*crate, *pipeline);
            continue;
        }
        const std::string& joined = c.pack;  // no blank lines to drop in these cases
        // Finds the byte offset of the 2400th character's end by stepping over lead bytes, so it
        // relies on well-formed input. For "字" each step is 3 bytes and the offset becomes 7200;
        // for "a" it is 2400.
        const std::size_t first2400 = [&] {
            std::size_t i = 0, n = 0;
            while (i < joined.size() && n < 2400) {
                unsigned char b = joined[i];
                i += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
                ++n;
            }
            return i;
        }();
        EXPECT_EQ(*crate, joined.substr(0, first2400) + "\n[Context pack truncated by server limit.]");
        EXPECT_EQ(*pipeline, joined.substr(0, first2400) + "\n[Context pack truncated by realtime server limit.]");
    }
    // A cut never splits a character, even after ill-formed input was repaired.
    auto odd = sanitize_context_pack_prompt(std::string(2399, 'a') + "\xFF\xFE" + "z");
    ASSERT_TRUE(odd);
    // The first repaired byte becomes U+FFFD and takes the 2400th place with its three bytes
    // whole; what follows, "z" included, is dropped.
    EXPECT_EQ(*odd, std::string(2399, 'a') + "\xEF\xBF\xBD" + "\n[Context pack truncated by server limit.]");
}

TEST(ContextPackPrompt, TransportPassesWholeAndEmptiesThePipelinePrompt) {
    std::string transport(infra::glossary_context::kHeader);
    // The 16 covers what surrounds the x's: 10 characters of opening JSON, 2 closing it and 4
    // trailing blanks. The total is then exactly 100000 whatever the header's length.
    transport += "{\"topic\":\"" + std::string(100000 - transport.size() - 16, 'x') + "\"}\n\n  ";
    ASSERT_EQ(transport.size(), 100000u);
    // A text starting with the transport header skips both trimming and the cap; the trailing
    // blanks built in above would reveal either.
    EXPECT_EQ(sanitize_context_pack_prompt(transport), transport);
    EXPECT_EQ(realtime::sanitize_context_pack_prompt(transport), transport);
    // Here even the base prompt is gone: a transport yields an empty prompt, not the base prompt
    // without a block.
    EXPECT_EQ(realtime::build_system_prompt_for_pipeline_with_context(transport), "");
    EXPECT_EQ(append_context_pack_to_system_prompt(kBase, transport), "");
}

TEST(RuleLines, ListValues) {
    EXPECT_EQ(parse_context_pack_list_value("  a | |b  ||  c d |  "), (std::vector<std::string>{"a", "b", "c d"}));
    EXPECT_TRUE(parse_context_pack_list_value(" | ").empty());
}

TEST(RuleLines, FixedWritings) {
    using V = std::vector<std::string>;
    // Blanks around bullet, fields and values change nothing.
    auto tight = parse_context_pack_fixed_writing_rules("-source=kube;fixed=Kubernetes;aliases=cube|koob");
    auto loose = parse_context_pack_fixed_writing_rules(
        "   --  source=kube ;  fixed=  Kubernetes ; aliases=  cube | koob  \r\n");
    ASSERT_EQ(tight.size(), 1u);
    EXPECT_EQ(tight, loose);
    EXPECT_EQ(tight[0], (FixedWritingRule{"kube", "Kubernetes", V{"cube", "koob"}, V{}}));

    // A line asking for nothing, and the same line with forbidden writings.
    EXPECT_TRUE(parse_context_pack_fixed_writing_rules("- source=SAP; fixed=SAP").empty());
    auto forb = parse_context_pack_fixed_writing_rules("- source=SAP; fixed=SAP; forbidden=思爱普|Sap");
    ASSERT_EQ(forb.size(), 1u);
    EXPECT_EQ(forb[0].forbidden, (V{"思爱普", "Sap"}));

    // Marked preserved: no fixed writing when it differs from the source.
    const std::string marked = "- source=Hana; fixed=HANA DB; preserve_source=true";
    EXPECT_TRUE(parse_context_pack_fixed_writing_rules(marked).empty());
    // The same line still gives a preserve rule, whose exact writing falls back to the source;
    // "HANA DB" is ignored.
    auto preserved = parse_context_pack_preserve_rules(marked);
    ASSERT_EQ(preserved.size(), 1u);
    EXPECT_EQ(preserved[0], (PreserveSourceRule{"Hana", "Hana", {}}));

    // Keys are case-sensitive and need "=" directly; later single values win.
    EXPECT_TRUE(parse_context_pack_fixed_writing_rules("- Source=a; fixed=b\n- source =a; fixed=b").empty());
    auto later = parse_context_pack_fixed_writing_rules("- source=a; fixed=b; fixed=c");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].fixed, "c");

    // Same source and fixed writing merge; ASCII case duplicates count once.
    auto merged = parse_context_pack_fixed_writing_rules(
        "- source=pod; fixed=Pod; aliases=Pot|pods; forbidden=豆荚\n"
        "- source=pod; fixed=Pod; aliases=POT|Podd; aliases=pods; forbidden=豆荚|吊舱");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].aliases, (V{"Pot", "pods", "Podd"}));
    EXPECT_EQ(merged[0].forbidden, (V{"豆荚", "吊舱"}));

    // Longest source first, ties in line order; lengths count characters.
    auto sorted = parse_context_pack_fixed_writing_rules(
        "- source=abcde; fixed=A\n- source=abcdefghijkl; fixed=B\n- source=vwxyz; fixed=C\n- source=四个汉字呀; "
        "fixed=D");
    ASSERT_EQ(sorted.size(), 4u);
    EXPECT_EQ(sorted[0].fixed, "B");
    EXPECT_EQ(sorted[1].fixed, "A");
    EXPECT_EQ(sorted[2].fixed, "C");
    EXPECT_EQ(sorted[3].fixed, "D");
}

TEST(RuleLines, PreservedTerms) {
    auto rules = parse_context_pack_preserve_rules(
        "- source=S/4HANA; preserve_exact=S/4 HANA; forbidden=思4; preserve_source=true\n"
        "- source=S/4HANA; preserve_exact=S/4 HANA; forbidden=思4|X; preserve_source=true\n"
        "- source=BTP; fixed=Business Technology Platform; preserve_source=true\n"
        "- source=Ignored; preserve_exact=Never\n"
        "- preserve_exact=NoSource; preserve_source=true\n"
        "- source=low; preserve_source=TRUE");
    // The two S/4HANA lines merge with their forbidden lists joined. The last three lines give
    // nothing: one lacks the flag, one lacks a source, and "TRUE" does not count as "true".
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], (PreserveSourceRule{"S/4HANA", "S/4 HANA", {"思4", "X"}}));
    EXPECT_EQ(rules[1], (PreserveSourceRule{"BTP", "BTP", {}}));
}

TEST(RuleLines, GlossaryAndAllowedTargetTerms) {
    using V = std::vector<std::string>;
    EXPECT_EQ(parse_glossary_target_terms(kBase), (V{"SAP Commerce Cloud v2", "Kubernetes Pod", "Issue/Defect"}));
    EXPECT_TRUE(parse_glossary_target_terms("no glossary").empty());
    // Either arrow form works and trailing periods go. "e" has no arrow and "f->" no target, so
    // both are skipped, and " 3. " ends the list before "g->H".
    EXPECT_EQ(parse_glossary_target_terms("1. Glossary: a->B, c→D.., e, f->  . 3. g->H"), (V{"B", "D"}));
    EXPECT_EQ(parse_glossary_target_terms("Glossary: a->B x 3. c->D"), (V{"B x"}));

    // With a pack block the third item runs on into the block.
    std::string prompt = realtime::build_system_prompt_for_pipeline_with_context("Names: Foo->Bar, Baz→Qux.");
    // Items are separated by commas and divided at their first arrow, so neither a newline nor the
    // second arrow in "Foo->Bar" ends the third term.
    EXPECT_EQ(parse_glossary_target_terms(prompt),
              (V{"SAP Commerce Cloud v2", "Kubernetes Pod", "Issue/Defect.\n<context_pack>\nNames: Foo->Bar",
                 "Qux.\n</context_pack>"}));

    std::string ctx = kBase +
                      "\n<context_pack>\n- source=k8s; fixed=Kubernetes Pod\n- source=x; preserve_exact=XY; "
                      "preserve_source=true\n- fixed=A very long fixed writing\n</context_pack>";
    // Longest term first. "Kubernetes Pod" comes from both the glossary and a rule but appears
    // once, and a fixed writing counts here even on a line without a source.
    EXPECT_EQ(parse_context_pack_allowed_target_terms(ctx),
              (V{"Issue/Defect.\n<context_pack>\n- source=k8s; fixed=Kubernetes Pod\n- source=x; preserve_exact=XY; "
                 "preserve_source=true\n- fixed=A very long fixed writing\n</context_pack>",
                 "A very long fixed writing", "SAP Commerce Cloud v2", "Kubernetes Pod", "XY"}));
}

class ImportFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory; clearing it first removes leftovers of an earlier run with the same id.
        dir_ = fs::temp_directory_path() / ("parlanto-import-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& body) {
        fs::path p = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(p, std::ios::binary) << body;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(ImportFile, ChecksInOrder) {
    const std::string kExt = "Only CSV or TSV files can be imported.";
    const std::string kUnreadable = "Unable to read the selected file.";
    const std::string kNotFile = "The selected path is not a file.";
    const std::string kTooLarge = "The selected file is too large.";
    const std::string kNotText = "Unable to read the selected file as text.";

    // The extension is matched without regard to case, and the bytes come back unchanged: CRLF and
    // a byte order mark stay, and an empty file is a valid result.
    EXPECT_EQ(read_context_pack_import_file(write("terms.CSV", "a,b\r\n")), "a,b\r\n");
    EXPECT_EQ(read_context_pack_import_file(write("terms.tsv", "\xEF\xBB\xBF名\t词\n")), "\xEF\xBB\xBF名\t词\n");
    EXPECT_EQ(read_context_pack_import_file(write("empty.csv", "")), "");

    fs::create_directories(dir_ / "folder.csv");
    fs::create_symlink(dir_ / "terms.CSV", dir_ / "link.csv");
    EXPECT_EQ(read_context_pack_import_file((dir_ / "link.csv").string()), "a,b\r\n");
    ::mkfifo((dir_ / "pipe.csv").c_str(), 0600);

    std::string at_limit(kImportMaxBytes, 'x');
    const std::string limit_path = write("limit.csv", at_limit);
    auto limit = read_context_pack_import_file(limit_path);
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->size(), kImportMaxBytes);

    struct Case {
        std::string path, error;
    };
    // ".csv" is a bare name without an extension. Nobody writes to the pipe, so a blocking open
    // before the type check would hang here. The last path would reach the existing file "secret"
    // if it were cut at its NUL byte.
    const Case cases[] = {
        {write("terms.txt", "a"), kExt},
        {write("terms", "a"), kExt},
        {write(".csv", "a"), kExt},
        {(dir_ / "missing.csv").string(), kUnreadable},
        {(dir_ / "folder.csv").string(), kNotFile},
        {(dir_ / "pipe.csv").string(), kNotFile},
        {write("big.csv", std::string(kImportMaxBytes + 1, 'x')), kTooLarge},
        {write("bad.csv", "ok\xC3("), kNotText},
        {write("secret", "a") + std::string(1, '\0') + ".csv", kUnreadable},
    };
    for (const Case& c : cases) {
        auto r = read_context_pack_import_file(c.path);
        // ASSERT, not EXPECT, because error() may be read only from a failed result.
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
}

}  // namespace
}  // namespace parlanto::text
