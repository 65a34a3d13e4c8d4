#include "support/url.h"

#include <gtest/gtest.h>

using parlanto::support::parse_url;

TEST(Url, SerialisesLikeBrowsers) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://API.Example.COM", "https://api.example.com/"},
        {"https://api.example.com:443/v1", "https://api.example.com/v1"},
        {"http://example.com:80/", "http://example.com/"},
        {"wss://example.com:8443/a/./b/../c", "wss://example.com:8443/a/c"},
        {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
        {"https://example.com/a b?q=1 2#f g", "https://example.com/a%20b?q=1%202#f%20g"},
        {"  https://example.com/\t\n  ", "https://example.com/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        {"http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"https:\\\\example.com\\x\\y", "https://example.com/x/y"},
        {"https://example.com/%2e%2E/x", "https://example.com/x"},
        {"parlanto://auth/callback?code=1", "parlanto://auth/callback?code=1"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"file:///tmp/x", "file:///tmp/x"},
        {"https://example.com?x#", "https://example.com/?x#"},
    };
    for (auto& c : cases) {
        auto u = parse_url(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error();
        EXPECT_EQ(u->serialize(), c.out) << c.in;
    }
}

TEST(Url, RefusesInvalid) {
    for (const char* in : {"", "example.com/x", "https://", "https://ex ample.com/", "http://a:99999/", "http://a:8x/",
                           "http://[::1/", "http://256.0.0.1/", "https://exämple.com/", "http://1.2.3.4.5/"}) {
        EXPECT_FALSE(parse_url(in)) << in;
    }
}

TEST(Url, OriginsAndParts) {
    auto a = *parse_url("https://api.example.com/v1");
    auto b = *parse_url("https://api.example.com:443/other?q");
    auto c = *parse_url("https://api.example.com:8443/");
    auto d = *parse_url("http://api.example.com/");
    EXPECT_EQ(a.origin(), "https://api.example.com");
    EXPECT_TRUE(a.same_origin(b));
    EXPECT_FALSE(a.same_origin(c));
    EXPECT_FALSE(a.same_origin(d));
    EXPECT_EQ(*c.effective_port(), 8443);
    EXPECT_EQ(*a.effective_port(), 443);
    EXPECT_EQ(b.request_target(), "/other?q");
    EXPECT_EQ(parse_url("parlanto://auth/callback")->origin(), "null");
    EXPECT_EQ(parse_url("http://[::1]:9/")->host_name(), "::1");
    auto u = *parse_url("https://u:p@h.example/p?q#f");
    EXPECT_EQ(u.username, "u");
    EXPECT_EQ(u.password, "p");
    EXPECT_EQ(*u.query, "q");
    EXPECT_EQ(*u.fragment, "f");
}
