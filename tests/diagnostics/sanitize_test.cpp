/*
 * Table-driven and single tests for the text clean-up that runs before anything is logged or
 * uploaded: secrets become [REDACTED], known folders become short labels, white space folds and
 * the length is capped. Most cases go through one parameterised test that calls sanitize_text with
 * shared path masks and compares whole strings. The metadata tests check a second layer, which
 * keeps a fixed choice of keys and passes string values through the same text rules. The last test
 * covers the UTF-8 helpers. No test shares mutable state, so order does not matter.
 */
#include "diagnostics/sanitize.h"

#include <gtest/gtest.h>

#include <string>

namespace parlanto::diagnostics {
namespace {

using json = nlohmann::json;

// The temp folder lies inside the home folder, so its mask has to come first. With the order
// reversed, the home mask would consume the start of a temp path and [TEMP] could not match.
const PathMasks kMasks = {{"/home/alice/.cache/tmp", "[TEMP]"}, {"/home/alice/", "[HOME]"}};

struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

class SanitizeText : public ::testing::TestWithParam<TextCase> {};

// The case name is streamed into the failure text, because the generated test names carry only an
// index.
TEST_P(SanitizeText, GivesExpected) {
    const auto& c = GetParam();
    EXPECT_EQ(sanitize_text(c.input, kMasks), c.expected) << c.name;
}

// Expected values are whole strings, so untouched text is checked too. In the first case the
// header's value ends at a space: "Bearer" is taken as that value and the token after it gets its
// own redaction, hence two in a row. In the far separator case the key "email" has no separator
// beside it, so the next one in the text counts and the status value is hidden instead. Hiding too
// much is accepted here.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeText,
    ::testing::Values(
        TextCase{"authorization header gets two redactions", "Authorization: Bearer abc.def-123",
                 "Authorization: [REDACTED] [REDACTED]"},
        TextCase{"prefix case is ignored and kept", "sent BEARER sk_live_1 now", "sent BEARER [REDACTED] now"},
        TextCase{"match inside a word", "the refreshtoken xyz", "the refreshtoken [REDACTED]"},
        TextCase{"value ends at quote", "h={\"a\":\"Bearer abc\"}", "h={\"a\":\"Bearer [REDACTED]\"}"},
        TextCase{"trailing prefix gets a redaction", "header was Bearer ", "header was Bearer [REDACTED]"},
        TextCase{"already redacted bearer stays", "Bearer [REDACTED] ok", "Bearer [REDACTED] ok"},
        TextCase{"password value ends at comma", "password=hunter2, user=bob", "password=[REDACTED], user=bob"},
        TextCase{"json api_key keeps its quotes", R"({"api_key":"sk-123","n":1})", R"({"api_key":"[REDACTED]","n":1})"},
        TextCase{"no separator leaves the text", "the email field is missing", "the email field is missing"},
        TextCase{"far separator", "email sent to user; status: delivered", "email sent to user; status: [REDACTED]"},
        TextCase{"email value", "email=bob@example.com;", "email=[REDACTED];"},
        TextCase{"cookie value redacted again", "cookie: [REDACTED]", "cookie: [REDACTED]"},
        TextCase{"set-cookie up to semicolon", "Set-Cookie: sid=abc; Path=/", "Set-Cookie: [REDACTED]; Path=/"},
        TextCase{"x-api-key", "X-Api-Key=k1 next", "X-Api-Key=[REDACTED] next"},
        // This product's own secret carriers.
        TextCase{"auth token header", "x-parlanto-auth-token: eyJhbGciOi.x.y", "x-parlanto-auth-token: [REDACTED]"},
        TextCase{"upload token header", "X-Diagnostic-Upload-Token: up_123 sent",
                 "X-Diagnostic-Upload-Token: [REDACTED] sent"},
        TextCase{"camel-case refresh token in json", R"({"refreshToken":"r-1","ok":true})",
                 R"({"refreshToken":"[REDACTED]","ok":true})"},
        TextCase{"access token in a query", "cb?access_token=abc&state=s1", "cb?access_token=[REDACTED]&state=s1"},
        TextCase{"id token", "IdToken: j.w.t", "IdToken: [REDACTED]"},
        TextCase{"signed url parameters",
                 "PUT https://b.s3.amazonaws.com/k?X-Amz-Credential=AKIA%2F2026&X-Amz-Date=20261217&"
                 "X-Amz-Security-Token=FQo&X-Amz-Signature=deadbeef#frag",
                 "PUT https://b.s3.amazonaws.com/k?X-Amz-Credential=[REDACTED]&X-Amz-Date=20261217&"
                 "X-Amz-Security-Token=[REDACTED]&X-Amz-Signature=[REDACTED]#frag"},
        // Paths: temp first (it lies inside home), trailing slash of home ignored.
        TextCase{"home and temp paths", "read /home/alice/.cache/tmp/x.wav and /home/alice/docs/a.txt",
                 "read [TEMP]/x.wav and [HOME]/docs/a.txt"},
        TextCase{"paths are case-sensitive", "/HOME/ALICE/x", "/HOME/ALICE/x"},
        // Layout.
        TextCase{"line breaks and tabs", "a\r\nb\tc\n", "a b c"},
        TextCase{"unicode white space folds", "  a\u3000\u00a0b\u2028c  ", "a b c"},
        TextCase{"invalid utf-8 is replaced", std::string("ok \xff\xfe end"), "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
        TextCase{"white space only gives empty", " \t\r\n ", ""}));

TEST(SanitizeTextCap, CountsCharactersAfterFolding) {
    EXPECT_EQ(sanitize_text(std::string(501, 'x'), {}).size(), 500u);
    // 249 + 2 + 249 is 500 bytes, and the two spaces fold into one, which leaves 499.
    std::string two_spaces = std::string(249, 'a') + "  " + std::string(249, 'b');
    ASSERT_EQ(two_spaces.size(), 500u);
    EXPECT_EQ(sanitize_text(two_spaces, {}).size(), 499u);
    // 501 characters take 1002 bytes. A cap that counted bytes would return 500 here, not 1000.
    std::string wide;
    for (int i = 0; i < 501; ++i) wide += "\xC3\xA9";  // é
    EXPECT_EQ(sanitize_text(wide, {}).size(), 1000u);  // 500 characters, 2 bytes each
}

// One mask has to match the path with doubled backslashes, as JSON text holds it, with single
// ones, and with forward slashes. The separator after the folder stays as it was written, so the
// first result keeps its doubled backslash.
TEST(SanitizeTextPaths, BackslashPathsInThreeForms) {
    PathMasks masks = {{"C:\\Users\\bob\\", "[HOME]"}};
    EXPECT_EQ(sanitize_text(R"(a "C:\\Users\\bob\\x" b C:\Users\bob\y c C:/Users/bob/z)", masks),
              R"(a "[HOME]\\x" b [HOME]\y c [HOME]/z)");
}

TEST(SanitizeTextPaths, MasksComeFromTheEnvironment) {
    // The trailing slash of HOME is dropped from the mask, as the slash before b is still there in
    // the output.
    auto masks = path_masks_from(support::env_from({{"HOME", "/home/zoe/"}, {"TMPDIR", "/var/tmp/z"}}));
    EXPECT_EQ(sanitize_text("/var/tmp/z/a /home/zoe/b", masks), "[TEMP]/a [HOME]/b");
    // With an empty environment only the temp mask remains, and it falls back to /tmp.
    auto defaults = path_masks_from(support::env_from({}));
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0].first, "/tmp");
    auto bad = path_masks_from(support::env_from({{"HOME", "/home/\xff"}}));
    EXPECT_EQ(bad.size(), 1u);  // a home that is not UTF-8 is skipped
}

// Each repeat is 19 bytes with two secrets, so the input is about 950,000 bytes. Work that rescans
// the text for each match would make this run very long.
TEST(SanitizeTextPerformance, ManyMatchesStayLinear) {
    std::string big;
    for (int i = 0; i < 50000; ++i) big += "token x password=y ";
    auto out = sanitize_text(big, {});
    // rfind with position 0 can only match at the start, so this is a prefix test. The output is
    // capped, which is why only its start is compared.
    EXPECT_EQ(out.rfind("token [REDACTED] password=[REDACTED]", 0), 0u);
}

TEST(SanitizeMetadata, KeepsAllowedScalars) {
    // The path is cut to its base name and the number passes as it is. The unlisted key, the array
    // and the object all disappear without failing the call.
    json in = {{"file", "/Users/a/src/realtime/forward.rs"},
               {"line", 42},
               {"secret", "x"},
               {"stage", json::array({"a"})},
               {"source", json::object()}};
    EXPECT_EQ(sanitize_metadata(in, kMasks), (json{{"file", "forward.rs"}, {"line", 42}}));

    // Strings get the full text treatment: a value of white space only becomes empty, but its key
    // stays. Null, boolean and fractional values pass unchanged.
    json strings = {{"httpStatus", "Bearer abc"},
                    {"provider", " \n "},
                    {"exitCode", nullptr},
                    {"retryCount", true},
                    {"column", 1.5}};
    EXPECT_EQ(sanitize_metadata(strings, kMasks), (json{{"httpStatus", "Bearer [REDACTED]"},
                                                        {"provider", ""},
                                                        {"exitCode", nullptr},
                                                        {"retryCount", true},
                                                        {"column", 1.5}}));
}

// The result is an empty optional, not an empty object, when the input is absent, is not an object
// or has no allowed key. Keys are case-sensitive, so "File" does not count as "file".
TEST(SanitizeMetadata, NothingSurvives) {
    EXPECT_FALSE(sanitize_metadata(std::nullopt, kMasks));
    EXPECT_FALSE(sanitize_metadata(json::array({1, 2}), kMasks));
    EXPECT_FALSE(sanitize_metadata(json{{"File", "x"}, {"other", 1}}, kMasks));
    EXPECT_FALSE(sanitize_metadata(json("text"), kMasks));
}

TEST(SanitizeMetadata, FileBaseNames) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Trailing slashes and "." parts are skipped, so "a/./b/." gives "b". A path that ends in ".."
    // or names nothing gives "unknown", and the key is kept.
    for (auto c : {Case{"a/b/c.rs", "c.rs"}, Case{"a/b/", "b"}, Case{"c.rs", "c.rs"}, Case{"", "unknown"},
                   Case{"/", "unknown"}, Case{"a/..", "unknown"}, Case{"a/./b/.", "b"}, Case{".", "unknown"}}) {
        auto out = sanitize_metadata(json{{"file", c.in}}, {});
        ASSERT_TRUE(out) << c.in;
        EXPECT_EQ((*out)["file"], c.out) << c.in;
    }
}

TEST(Utf8Helpers, TrimAndValidity) {
    EXPECT_EQ(trim_white_space("\u3000 id_1 \n"), "id_1");
    EXPECT_EQ(trim_white_space("  "), "");
    // The no-break space is the two bytes C2 A0, so trimming has to work on whole characters and
    // leave both bytes of the letter before it.
    EXPECT_EQ(trim_white_space("é\u00a0"), "é");
    EXPECT_TRUE(is_valid_utf8("日本語"));
    // E6 opens a three-byte sequence and the third byte is absent.
    EXPECT_FALSE(is_valid_utf8("\xe6\x97"));      // cut sequence
    // These bytes would decode to U+D800, which UTF-8 does not allow.
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    // A two-byte spelling of "/", which has to be written as one byte.
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    // The two bytes of a cut sequence give one replacement character together, while FF FE in the
    // table above gives two, as neither byte can begin a sequence.
    EXPECT_EQ(utf8_lossy("a\xe6\x97"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace parlanto::diagnostics
