/*
 * Tests what the application's windows may call, how they are described and how their page is
 * served. The permission tests count and name the commands of the shared command table by window
 * mask, then feed those masks to the access check. The description tests fix the window settings,
 * the updater data and the content security policy. The asset tests compress small pages into
 * tables of their own to check lookup and decompression, then turn to the embedded table. The
 * script nonces written into a page and the nonce in the policy header are two halves of one
 * mechanism.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app_context/assets.h"
#include "app_context/description.h"
#include "app_context/permissions.h"
#include "commands/command_table.h"

namespace ac = parlanto::app_context;

namespace {

// Matches the mask exactly rather than testing for a shared bit: a command granted to both main
// and subtitle is listed under that pair and not under kMain. The names come back sorted, so
// callers compare them with a sorted list whatever the table's order.
std::vector<std::string> granted_to(unsigned mask) {
    std::vector<std::string> out;
    for (const auto& c : parlanto::commands::command_table())
        if (c.windows == mask) out.emplace_back(c.name);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(Permissions, ApplicationCommandGroupsMatchTheTable) {
    const auto& all = parlanto::commands::command_table();
    EXPECT_EQ(all.size(), 95u);
    std::set<std::string_view> unique;
    for (const auto& c : all) unique.insert(c.name);
    // The set drops repeats, so it reaches 95 only when no two rows of the table share a name.
    EXPECT_EQ(unique.size(), 95u) << "duplicate command names";
    // The groups below add up to this number: 4 for all windows, 1 for main and subtitle, 3 for
    // main and recap, and 72 for main alone make 80. With the 15 commands granted to no window
    // that gives the 95 rows, which leaves none for another combination, such as subtitle alone.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& c) { return c.windows != ac::kNone; }), 80);

    EXPECT_EQ(granted_to(ac::kAll), sorted({"get_audio_platform_capabilities", "get_deployment_config",
                                            "get_system_locale", "record_client_diagnostic_event"}));
    EXPECT_EQ(granted_to(ac::kMain | ac::kSubtitle), sorted({"export_transcript"}));
    EXPECT_EQ(granted_to(ac::kMain | ac::kRecap),
              sorted({"generate_meeting_recap", "get_transcript_sessions", "parse_transcript_sessions"}));
    // Checked by number, not by name. A new command for the main window alone changes this 72 and
    // also the 80 and 95 above.
    EXPECT_EQ(granted_to(ac::kMain).size(), 72u);
    // These commands are in the table but no window may call them; the access test below shows
    // stop_listen_pipeline refused from all three windows.
    EXPECT_EQ(
        granted_to(ac::kNone),
        sorted({"get_audio_backend_config", "get_local_timing_probe", "get_playback_state", "list_input_devices",
                "play_wav_dual_with_delay", "run_pcm_test_trial", "run_speak_boundary_probe", "run_speak_test_trial",
                "send_speak_pcm_test_input", "send_speak_voice", "set_speech_experiment", "start_local_timing_probe",
                "start_speak_pcm_test_pipeline", "stop_listen_pipeline", "stop_local_timing_probe"}));
    auto shortest =
        std::min_element(all.begin(), all.end(), [](auto& a, auto& b) { return a.name.size() < b.name.size(); });
    EXPECT_EQ(shortest->name, "translate");
}

TEST(Permissions, ChecksFromThePartsEdgeCases) {
    using A = ac::Access;
    // The outcome depends on the key, the window label and whether the page has the application's
    // own origin. Keys match exactly, so a trailing space or a capital letter is enough to lose
    // the grant. NotAllowed also covers unknown application commands, while NotFound is expected
    // for plugin keys that no plugin has.
    struct Case {
        const char* key;
        const char* window;
        bool app_origin;
        A expected;
    } cases[] = {
        {"get_system_locale", "subtitle", true, A::Allowed},
        {"check_consent", "subtitle", true, A::NotAllowed},
        {"check_consent", "main", true, A::Allowed},
        {"stop_listen_pipeline", "main", true, A::NotAllowed},
        {"stop_listen_pipeline", "subtitle", true, A::NotAllowed},
        {"stop_listen_pipeline", "meeting-recap", true, A::NotAllowed},
        {"plugin:window|minimize", "subtitle", true, A::NotAllowed},
        {"plugin:window|minimize", "main", true, A::Allowed},
        {"plugin:window|unminimize", "subtitle", true, A::Allowed},
        {"plugin:window|unminimize", "meeting-recap", true, A::NotAllowed},
        {"plugin:window|set_background_color", "main", true, A::NotAllowed},
        {"plugin:window|set_min_size", "main", true, A::NotAllowed},
        {"plugin:window|set_size_constraints", "meeting-recap", true, A::Allowed},
        {"plugin:window|destroy", "meeting-recap", true, A::Allowed},
        {"plugin:dialog|save", "subtitle", true, A::Allowed},
        {"plugin:dialog|open", "subtitle", true, A::NotAllowed},
        {"plugin:dialog|message", "main", true, A::Allowed},
        {"plugin:opener|open_url", "main", true, A::Allowed},
        {"plugin:opener|open_url", "subtitle", true, A::NotAllowed},
        {"plugin:webview|create_webview_window", "subtitle", true, A::NotAllowed},
        {"plugin:updater|check", "main", true, A::Allowed},
        {"plugin:process|restart", "meeting-recap", true, A::NotAllowed},
        {"plugin:deep-link|get_current", "main", true, A::Allowed},
        {"plugin:log|log", "meeting-recap", true, A::Allowed},
        {"plugin:event|emit_to", "subtitle", true, A::Allowed},
        {"generate_meeting_recap", "meeting-recap", true, A::Allowed},
        {"generate_meeting_recap", "subtitle", true, A::NotAllowed},
        // A page from a remote origin can call nothing.
        {"get_system_locale", "main", false, A::NotAllowed},
        {"plugin:event|listen", "main", false, A::NotAllowed},
        // Names the application manifest does not have are not granted.
        {"translate ", "main", true, A::NotAllowed},
        {"Translate", "main", true, A::NotAllowed},
        {"no_such_command", "main", true, A::NotAllowed},
        // A plugin key no plugin knows is not found.
        {"plugin:window|no_such_op", "main", true, A::NotFound},
        {"plugin:nothing|x", "main", true, A::NotFound},
        // An unknown window label holds no grant.
        {"get_system_locale", "other", true, A::NotAllowed},
    };
    for (const auto& c : cases) {
        // The mask is looked up with the same key that is checked, so this exercises the command
        // table and the access rules together. An edit to a row's windows can therefore change a
        // result here.
        EXPECT_EQ(ac::check_access(c.key, c.window, c.app_origin, parlanto::commands::granted_windows(c.key)),
                  c.expected)
            << c.key << " from " << c.window;
    }
    EXPECT_EQ(ac::not_allowed_message("check_consent"), "Command check_consent not allowed by ACL");
    EXPECT_EQ(ac::not_found_message("plugin:x|y"), "Command plugin:x|y not found");
    // The permission name is the command name with its underscores turned into hyphens, behind an
    // allow or deny prefix.
    EXPECT_EQ(ac::allow_permission("get_system_locale"), "allow-get-system-locale");
    EXPECT_EQ(ac::deny_permission("get_system_locale"), "deny-get-system-locale");
}

TEST(Permissions, OpenerScope) {
    // The accepted schemes are https, http, mailto and tel. The refused list holds other schemes,
    // among them the application's own deep-link scheme, as well as an empty text and one with no
    // scheme at all.
    for (auto ok : {"https://parlanto.app/support", "http://example.com", "mailto:help@parlanto.app", "tel:+331"})
        EXPECT_TRUE(ac::opener_url_allowed(ok)) << ok;
    for (auto bad : {"file:///etc/passwd", "javascript:alert(1)", "parlanto://auth/callback", "ftp://x", "", "-x"})
        EXPECT_FALSE(ac::opener_url_allowed(bad)) << bad;
}

TEST(Description, WindowsAndIdentity) {
    auto d = ac::run_inner();
    EXPECT_EQ(d.product_name, "Parlanto");
    // A literal, so a version bump has to change it here too.
    EXPECT_EQ(d.version, "1.0.1");
    EXPECT_EQ(d.identifier, "com.parlanto.desktop");
    ASSERT_EQ(d.windows.size(), 3u);
    const auto* main = d.window("main");
    // window() returns a pointer, and the fatal assertion ends the test before a null one is
    // dereferenced below.
    ASSERT_TRUE(main);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->title, "Parlanto");
    EXPECT_EQ(main->width, 800);
    EXPECT_EQ(main->height, 600);
    EXPECT_EQ(main->min_width, 780);
    // The main window limits only its width: an absent minimum height is an empty optional, not
    // zero.
    EXPECT_FALSE(main->min_height.has_value());
    EXPECT_TRUE(main->visible && main->decorations && !main->transparent && !main->always_on_top);

    const auto* sub = d.window("subtitle");
    ASSERT_TRUE(sub);
    // The address differs from the main window's index.html, yet both resolve to the same page, as
    // LookupOrderAndFallback shows.
    EXPECT_EQ(sub->url, "/");
    EXPECT_EQ(sub->title, "Live Translation");
    EXPECT_EQ(sub->width, 490);
    EXPECT_EQ(sub->height, 220);
    EXPECT_EQ(sub->min_width, 440);
    EXPECT_EQ(sub->min_height, 81);
    // The subtitle window is the reverse of the main one in all four flags: it starts hidden, has
    // no frame, is transparent and stays above other windows.
    EXPECT_TRUE(!sub->visible && !sub->decorations && sub->transparent && sub->always_on_top);

    const auto* recap = d.window("meeting-recap");
    ASSERT_TRUE(recap);
    EXPECT_EQ(recap->title, "Professional Meeting Recap");
    EXPECT_EQ(recap->width, 920);
    EXPECT_EQ(recap->min_height, 560);
    EXPECT_TRUE(!recap->visible && recap->decorations && !recap->transparent && !recap->always_on_top);
    for (const auto& w : d.windows) EXPECT_TRUE(w.resizable && w.drag_drop_enabled && w.shadow && !w.center);

    EXPECT_EQ(d.deep_link_schemes, std::vector<std::string>{"parlanto"});
    EXPECT_TRUE(d.updater.require_signed_version);
    // Fatal, because the next lines index the first endpoint. They check only its scheme and its
    // path; how the host is joined to that path is checked in ContentSecurityPolicy.
    ASSERT_EQ(d.updater.endpoints.size(), 1u);
    EXPECT_TRUE(d.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(d.updater.endpoints[0].ends_with("/channels/stable/latest.json"));
    EXPECT_EQ(d.updater.pubkey.size(), 152u);
    EXPECT_EQ(d.default_window_icon.size(), 4096u);
}

TEST(Description, ContentSecurityPolicy) {
    // The first two addresses end up in connect-src. The third is used for the updater endpoint
    // alone and does not appear in the policy.
    auto d = ac::build_description({"https://api.example.test", "https://idp.example.test", "https://up.example.test"});
    const std::string csp = ac::csp_header(d, "abc123");
    // Compared as a whole, so the order of directives and their spacing count. The nonce goes into
    // script-src only: browsers ignore 'unsafe-inline' in a directive that also carries a nonce,
    // which would block the inline styles.
    EXPECT_EQ(csp,
              "default-src 'self'; script-src 'self' 'nonce-abc123'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
              "connect-src 'self' ipc: http://ipc.localhost https://api.example.test https://idp.example.test; "
              "object-src 'none'; frame-src 'none'; frame-ancestors 'none'; form-action 'none'; base-uri 'self'");
    // style-src is never amended, so 'unsafe-inline' keeps working.
    EXPECT_EQ(csp.find("style-src 'self' 'unsafe-inline';"), csp.find("style-src"));
    EXPECT_EQ(d.updater.endpoints[0], "https://up.example.test/channels/stable/latest.json");
    // A nonce protects only while it cannot be reused, so two calls in a row must give different
    // texts, each 32 characters long.
    auto n1 = ac::fresh_nonce(), n2 = ac::fresh_nonce();
    EXPECT_EQ(n1.size(), 32u);
    EXPECT_NE(n1, n2);
}

namespace {

std::vector<unsigned char> brotli(const std::string& s) {
    // BrotliEncoderCompress does not grow its output, so the buffer is sized for the worst case
    // beforehand.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 64);
    // Passed in as the buffer's capacity and overwritten with the number of bytes written, to
    // which the vector is then cut.
    std::size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
    out.resize(n);
    return out;
}

}  // namespace

TEST(Assets, LookupOrderAndFallback) {
    auto index = brotli("<html>index</html>");
    auto about = brotli("<html>about</html>");
    auto nested = brotli("<html>docs</html>");
    auto js = brotli("console.log(1)");
    // The entries are given raw pointers into the four vectors above, which must stay alive and
    // unchanged while the table is used.
    std::vector<ac::EmbeddedAsset> table = {
        {"/index.html", index.data(), index.size()},
        {"/about.html", about.data(), about.size()},
        {"/docs/index.html", nested.data(), nested.size()},
        {"/assets/index-abc.js", js.data(), js.size()},
    };
    // An exact path is served as it is. Otherwise /about finds /about.html, and /docs, which has
    // no such file, finds /docs/index.html. A query or fragment is dropped first, a missing
    // leading slash is supplied, and a path that matches nothing gets the single page instead of
    // an error.
    struct Case {
        const char* request;
        const char* served;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/assets/index-abc.js", "/assets/index-abc.js"},
        {"/assets/index-abc.js?v=1#x", "/assets/index-abc.js"},
        {"/missing/page", "/index.html"},
        {"index.html", "/index.html"},
    };
    for (const auto& c : cases) {
        auto r = ac::resolve_asset(table, c.request);
        ASSERT_TRUE(r) << c.request << ": " << r.error();
        EXPECT_EQ(r->path, c.served) << c.request;
    }
    auto r = ac::resolve_asset(table, "/assets/index-abc.js");
    EXPECT_EQ(r->bytes, "console.log(1)");
    EXPECT_EQ(r->mime, "text/javascript");
    EXPECT_EQ(ac::resolve_asset(table, "/")->mime, "text/html");

    // A table without the single page has nothing to fall back to.
    std::vector<ac::EmbeddedAsset> no_index = {{"/assets/index-abc.js", js.data(), js.size()}};
    EXPECT_FALSE(ac::resolve_asset(no_index, "/nothing"));
}

TEST(Assets, DamagedStreamsAreRefused) {
    auto good = brotli(std::string(10000, 'x'));
    // Half of a valid stream: the decoder runs out of input before the end marker and must report
    // failure rather than return a partial text.
    std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2);
    EXPECT_FALSE(ac::brotli_decompress(truncated));
    std::vector<unsigned char> junk = {0xff, 0xff, 0xff, 0xff, 0x00};
    EXPECT_FALSE(ac::brotli_decompress(junk));
    // Works on a copy, since the intact stream is needed below. One extra byte after a complete
    // stream is refused too, so the input must end exactly where the stream does.
    auto trailing = good;
    trailing.push_back(0);
    EXPECT_FALSE(ac::brotli_decompress(trailing));
    // The control case: the undamaged stream decompresses in full, so the refusals above come from
    // the damage.
    EXPECT_EQ(*ac::brotli_decompress(good), std::string(10000, 'x'));
}

TEST(Assets, EmbeddedTableServesTheSinglePage) {
    // Without a table argument the lookup uses the assets embedded in the program, so this test
    // depends on the page that was built in.
    auto page = ac::resolve_asset("/");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->path, "/index.html");
    EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(page->bytes.find("/parlanto-app-icon.svg"), std::string::npos);
    // Every window's address resolves to the same page.
    EXPECT_EQ(ac::resolve_asset("index.html")->bytes, page->bytes);
    // No asset has this path, so it takes the fallback to the single page.
    EXPECT_EQ(ac::resolve_asset("/meeting-recap/anything")->bytes, page->bytes);
    EXPECT_TRUE(ac::resolve_asset("/parlanto-app-icon.svg"));
}

TEST(Assets, ScriptNonces) {
    // The attribute goes directly after the tag name, before any existing ones. Closing tags stay
    // as they are, and so does <scripts>, which merely begins with the same letters.
    EXPECT_EQ(ac::add_script_nonces("<script type=\"module\" src=\"/a.js\"></script><scripts>", "N"),
              "<script nonce=\"N\" type=\"module\" src=\"/a.js\"></script><scripts>");
    EXPECT_EQ(ac::add_script_nonces("<p>no scripts</p>", "N"), "<p>no scripts</p>");
    EXPECT_EQ(ac::add_script_nonces("<script>a</script><script>b</script>", "N"),
              "<script nonce=\"N\">a</script><script nonce=\"N\">b</script>");
}
