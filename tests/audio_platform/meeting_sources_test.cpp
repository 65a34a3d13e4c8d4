// Detection, grouping, the catalog and selector resolution against in-process
// simulated processes (manual clock; the pids are only numbers here).
#include <gtest/gtest.h>

#include "audio_platform/macos/meeting_sources.h"
#include "sim_fixture.h"
#include "support/console.h"

namespace parlanto::audio_platform::macos {
namespace hal = platform::simhal;
namespace {

// Members are destroyed in reverse order, so the simulated processes go before the capture, the
// scoped world and the fixture's own hold on the world.
struct Sources : ::testing::Test {
    std::shared_ptr<hal::World> world = test::open_world(std::nullopt, hal::ClockMode::Manual);
    hal::ScopedWorld scoped{world};
    console::Capture capture;
    std::vector<std::unique_ptr<hal::SimProcess>> procs;

    // Registers a process with a tone as its source. `core` and `app` fill the two separate bundle
    // fields, which lets a test leave either one empty. The playing flag is set after registration
    // and needs a period to take effect, hence the advance. The returned reference survives growth
    // of `procs`, because the vector holds pointers, but not removal of its entry.
    hal::SimProcess& add(pid_t pid, std::string core, std::string app, std::string name, bool playing = true) {
        hal::ProcessDesc p;
        p.pid = pid;
        p.bundle_id = std::move(core);
        p.app_bundle_id = std::move(app);
        p.name = std::move(name);
        p.source.kind = hal::InputSource::Kind::Tone;
        auto r = world->add_process(p);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        procs.push_back(std::move(*r));
        procs.back()->set_playing(playing);
        world->advance(1);
        return *procs.back();
    }
    // Finds the detected source by canonical bundle. When there is none, the test is marked failed
    // and an empty source comes back, so the checks that follow still run.
    ProcessAudioSource only(const std::string& bundle) {
        world->advance(1);  // playing flags take effect with the next period
        auto d = detect_process_audio_sources(true);
        EXPECT_TRUE(d.has_value());
        for (auto& s : *d) {
            if (s.bundle_id == bundle) return s;
        }
        ADD_FAILURE() << "no source " << bundle;
        return {};
    }
};

TEST(CanonicalBundle, TableRowsMatchExactlyAsDocumented) {
    // The rows differ in how much may follow the base name. Zoom accepts a dotted suffix but not
    // "xosx"; Teams accepts the exact helper names shown but not "helper.renderer"; Chrome accepts
    // "helper" and names below it but not "framework"; Safari accepts no suffix here. Letter case
    // counts, so "com.google.chrome" has no match.
    struct Case {
        const char* bundle;
        const char* canonical;  // nullptr: no match
    } cases[] = {
        {"us.zoom.xos", "us.zoom.xos"},
        {"us.zoom.xos.ZoomAudioHelper", "us.zoom.xos"},
        {"us.zoom.xosx", nullptr},
        {"com.microsoft.teams2", "com.microsoft.teams2"},
        {"com.microsoft.teams2.helper", "com.microsoft.teams2"},
        {"com.microsoft.teams2.modulehost", "com.microsoft.teams2"},
        {"com.microsoft.teams2.helper.renderer", nullptr},
        {"com.microsoft.teams", "com.microsoft.teams"},
        {"com.microsoft.teams.helper", "com.microsoft.teams"},
        {"com.google.Chrome", "com.google.Chrome"},
        {"com.google.Chrome.helper", "com.google.Chrome"},
        {"com.google.Chrome.helper.Renderer", "com.google.Chrome"},
        {"com.google.Chrome.framework", nullptr},
        {"com.google.chrome", nullptr},
        {"com.microsoft.edgemac.helper.GPU", "com.microsoft.edgemac"},
        {"com.apple.Safari", "com.apple.Safari"},
        {"com.apple.Safari.helper", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto m = canonical_process_bundle(c.bundle);
        if (c.canonical) {
            ASSERT_TRUE(m.has_value()) << c.bundle;
            EXPECT_EQ(m->bundle, c.canonical) << c.bundle;
        } else {
            EXPECT_FALSE(m.has_value()) << c.bundle;
        }
    }
    // The matched row also supplies the display name, so a helper process is shown under its
    // application's name.
    EXPECT_EQ(canonical_process_bundle("com.microsoft.teams.modulehost")->display_name, "Microsoft Teams (Classic)");
}

TEST(CanonicalBundle, RelatedProcessesForDiagnostics) {
    // A separate rule from the canonical match: Zoom has a table row yet is not related here,
    // while WebKit content is. Teams is found in the bundle or the process name whatever its case;
    // the webview2 bundle matches whole, and an added ".x" breaks it.
    EXPECT_TRUE(is_related_process_for_diagnostics("com.microsoft.Teams3.x", ""));
    EXPECT_TRUE(is_related_process_for_diagnostics("com.apple.WebKit.WebContent", ""));
    EXPECT_TRUE(is_related_process_for_diagnostics("x", "Microsoft TEAMS Helper"));
    EXPECT_TRUE(is_related_process_for_diagnostics("com.microsoft.webview2", ""));
    EXPECT_FALSE(is_related_process_for_diagnostics("com.microsoft.webview2.x", ""));
    EXPECT_FALSE(is_related_process_for_diagnostics("us.zoom.xos", "Zoom"));
}

TEST_F(Sources, EmptyCatalogHasFivePlaceholdersAndDumpsUnmatchedObjectsOnce) {
    // An unsupported process, so there is one unmatched object to dump.
    add(500, "com.example.player", "com.example.player", "Player");
    auto catalog = list_process_audio_sources();
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    std::vector<std::string> names, ids;
    for (const auto& s : *catalog) {
        names.push_back(s.name);
        ids.push_back(s.id);
        EXPECT_FALSE(s.available);
        EXPECT_EQ(s.pid, 0);
        EXPECT_TRUE(s.tap_objects.empty());
    }
    // Entries are ordered by name, which is why back() is Zoom below. Classic Teams has no
    // placeholder.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Google Chrome", "Microsoft Edge", "Microsoft Teams", "Safari", "Zoom"}));
    EXPECT_EQ(ids.back(), "bundle:us.zoom.xos");
    EXPECT_EQ(
        ListenSourceInfo::from(catalog->back()).to_json().dump(),
        R"({"id":"bundle:us.zoom.xos","name":"Zoom","bundleId":"us.zoom.xos","pid":0,"available":false,"runningOutput":false})");

    // The second listing finds the same situation and must stay quiet: after two calls each line
    // has still appeared once.
    ASSERT_TRUE(list_process_audio_sources().has_value());
    EXPECT_EQ(capture.with_prefix("[process-tap:list] no supported source matched").size(), 1u);
    EXPECT_EQ(capture.with_prefix("[process-tap:list:unmatched] object=").size(), 1u);
    // A detection that finds a source re-arms the dump.
    auto& zoom = add(501, "us.zoom.xos", "us.zoom.xos", "Zoom");
    ASSERT_TRUE(list_process_audio_sources().has_value());
    // Destroying the owner takes Zoom out of the world. The next listing again finds nothing
    // supported and dumps a second time, because the listing in between had found a source.
    procs.pop_back();
    (void)zoom;
    ASSERT_TRUE(list_process_audio_sources().has_value());
    EXPECT_EQ(capture.with_prefix("[process-tap:list] no supported source matched").size(), 2u);
}

TEST_F(Sources, TeamsHelperRunningOutputBecomesPrimary) {
    // Idle, so the playing helper outranks it although this is the main process.
    auto& main = add(600, "com.microsoft.teams2", "com.microsoft.teams2", "Microsoft Teams", false);
    auto& helper = add(601, "com.microsoft.teams2.helper", "com.microsoft.teams2.helper", "Microsoft Teams Helper");
    auto s = only("com.microsoft.teams2");
    EXPECT_EQ(s.id, "bundle:com.microsoft.teams2");
    EXPECT_EQ(s.name, "Microsoft Teams");
    EXPECT_EQ(s.pid, 601);
    EXPECT_EQ(s.primary_object, helper.object());
    // The canonical bundle names the group, while raw_bundle keeps the bundle of the process
    // chosen as primary.
    EXPECT_EQ(s.raw_bundle, "com.microsoft.teams2.helper");
    // The primary's object comes first; the idle main process remains in the list behind it.
    EXPECT_EQ(s.tap_objects, (std::vector<std::uint32_t>{helper.object(), main.object()}));
    EXPECT_TRUE(s.running_output);
}

TEST_F(Sources, GroupingPrefersRunningThenMainThenLowestPid) {
    auto& h300 = add(300, "com.google.Chrome.helper", "", "Google Chrome Helper");
    auto& h200 = add(200, "com.google.Chrome.helper", "", "Google Chrome Helper");
    auto& idle = add(100, "com.google.Chrome", "com.google.Chrome", "Chrome Main", false);
    // Both helpers play and the main process is idle, so the choice falls to the lower helper pid,
    // 200. Pid 100 is lower still but running comes first, and its object therefore ends the list.
    auto s = only("com.google.Chrome");
    EXPECT_EQ(s.pid, 200);
    EXPECT_EQ(s.name, "Google Chrome");  // a helper carries the table name
    EXPECT_EQ(s.tap_objects, (std::vector<std::uint32_t>{h200.object(), h300.object(), idle.object()}));
    // Now all three run, and being the main process decides. only() advances the world, which lets
    // the new flag take effect.
    idle.set_playing(true);
    s = only("com.google.Chrome");
    EXPECT_EQ(s.pid, 100);
    EXPECT_EQ(s.name, "Chrome Main");  // the main process's own name
}

TEST_F(Sources, SafariGpuProcessAndAppBundleFallback) {
    // The WebKit GPU bundle is shared, so the process name decides: this one counts as Safari
    // despite the surrounding spaces, and the next one, with the same bundle, is left out.
    add(700, "com.apple.WebKit.GPU", "com.apple.WebKit.GPU", " Safari Graphics and Media ");
    add(701, "com.apple.WebKit.GPU", "com.apple.WebKit.GPU", "Other Graphics and Media");
    // With an empty process bundle the app bundle is used instead, and it is also what raw_bundle
    // reports.
    add(702, "", "us.zoom.xos", "zoom.us");
    auto d = detect_process_audio_sources(false);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->size(), 2u);
    EXPECT_EQ((*d)[0].bundle_id, "com.apple.Safari");
    EXPECT_EQ((*d)[0].name, "Safari");
    EXPECT_EQ((*d)[0].pid, 700);
    EXPECT_EQ((*d)[1].bundle_id, "us.zoom.xos");
    EXPECT_EQ((*d)[1].name, "zoom.us");
    EXPECT_EQ((*d)[1].raw_bundle, "us.zoom.xos");
}

TEST_F(Sources, OnlyClassicTeamsGivesSixEntries) {
    add(800, "com.microsoft.teams.helper", "", "Teams Helper");
    auto catalog = list_process_audio_sources();
    ASSERT_TRUE(catalog.has_value());
    // Five fixed entries plus classic Teams, which is listed because it was detected. The newer
    // Teams keeps its own unavailable placeholder at index 2, just ahead of it.
    ASSERT_EQ(catalog->size(), 6u);
    int available = 0;
    for (const auto& s : *catalog) available += s.available;
    EXPECT_EQ(available, 1);
    EXPECT_EQ((*catalog)[3].name, "Microsoft Teams (Classic)");
    EXPECT_EQ((*catalog)[3].id, "bundle:com.microsoft.teams");
}

TEST_F(Sources, OurOwnProcessIsNeverASource) {
    // The bundle would match as Zoom, so only the pid can keep this entry out.
    add(::getpid(), "us.zoom.xos", "us.zoom.xos", "Zoom");
    auto d = detect_process_audio_sources(false);
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->empty());
}

TEST_F(Sources, ResolutionBySelector) {
    EXPECT_EQ(resolve_process_source(std::nullopt).error(), "未发现可捕获的 Zoom、Teams 或浏览器音频进程");
    add(900, "us.zoom.xos", "us.zoom.xos", "Zoom");
    add(901, "com.google.Chrome", "com.google.Chrome", "Google Chrome");
    EXPECT_EQ(resolve_process_source(std::nullopt)->bundle_id, "com.google.Chrome");  // smallest name
    EXPECT_EQ(resolve_process_source("bundle:us.zoom.xos")->pid, 900);
    EXPECT_EQ(resolve_process_source("us.zoom.xos")->pid, 900);
    // In order: a prefix with nothing after it, a supported application that is not running, a
    // display name instead of a bundle, and an empty selector, which is an ordinary miss and does
    // not mean automatic choice as nullopt does.
    for (const char* missing : {"bundle:", "bundle:com.apple.Safari", "Zoom", ""}) {
        auto r = resolve_process_source(std::string(missing));
        ASSERT_FALSE(r.has_value()) << missing;
        EXPECT_EQ(r.error(), std::string("所选会议音频进程未运行或尚未使用音频: ") + missing);
    }
    EXPECT_TRUE(capture.contains("[process-tap:resolve] resolving selector=<auto>"));
}

TEST_F(Sources, EnumerationFailureIsWorded) {
    // The fault stays in force for both calls below, so listing and resolving must each pass on
    // the same enumeration error, status included. Resolving does not turn it into "not running".
    world->inject_fault(hal::kSystemObject, hal::sel::kProcessObjectList, {hal::Fault::Kind::Fail, -50});
    EXPECT_EQ(list_process_audio_sources().error(), "枚举 Core Audio 进程失败: OSStatus -50");
    EXPECT_EQ(resolve_process_source("us.zoom.xos").error(), "枚举 Core Audio 进程失败: OSStatus -50");
}

}  // namespace
}  // namespace parlanto::audio_platform::macos
