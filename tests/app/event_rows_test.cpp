// The events written outside the realtime rooms against their rows of the
// event table, as the realtime payload table holds the realtime writers
// (tests/realtime/core/realtime_units_test.cpp): each case is built by its
// writer, and a row whose writer is not "realtime" without a case here fails.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/playback_manager.h"
#include "commands/wire_tables.h"
#include "infra/server_auth.h"
#include "platform/shell/app.h"
#include "platform/shell/shell_events.h"

namespace parlanto {
namespace {

namespace shell = platform::shell;
using nlohmann::ordered_json;

struct WrittenEvent {
    std::string name;
    ordered_json payload;
};

// A payload as it crosses the wire: written, then read as the page reads it.
template <class J>
WrittenEvent as_written(std::string_view name, const J& payload) {
    return {std::string(name), ordered_json::parse(payload.dump())};
}

TEST(EventRows, EveryWriterOutsideRealtimeWritesItsRow) {
    const std::vector<WrittenEvent> cases = {
        // audio
        as_written(audio::kPlaybackDoneEvent,
                   audio::PlaybackDoneEvent{7, audio::PlaybackOwner::SpeakVoice, audio::PlaybackEndReason::Interrupted}
                       .to_json()),
        as_written(audio::kPlaybackDoneEvent, audio::PlaybackDoneEvent{}.to_json()),
        // infra
        as_written(infra::server_auth::kRefreshEvent, infra::server_auth::refresh_payload()),
        // shell
        as_written(shell::kDeepLinkEvent, shell::deep_link_payload({"parlanto://auth/callback?code=a&state=b"})),
        as_written(shell::kDeepLinkEvent, shell::deep_link_payload({})),
        as_written(shell::kUpdateDownloadEvent,
                   shell::UpdateDownloadEvent{3, "Started", shell::OrderedJson{{"contentLength", 1024}}}.to_json()),
        as_written(shell::kUpdateDownloadEvent,
                   shell::UpdateDownloadEvent{3, "Started", shell::OrderedJson{{"contentLength", nullptr}}}.to_json()),
        as_written(shell::kUpdateDownloadEvent,
                   shell::UpdateDownloadEvent{3, "Progress", shell::OrderedJson{{"chunkLength", 512}}}.to_json()),
        as_written(shell::kUpdateDownloadEvent,
                   shell::UpdateDownloadEvent{3, "Finished", shell::OrderedJson::object()}.to_json()),
        as_written(shell::kWindowFocus, shell::window_focus_payload()),
        as_written(shell::kWindowBlur, shell::window_blur_payload()),
        as_written(shell::kWindowMoved, shell::window_moved_payload(-20, 40)),
        as_written(shell::kWindowResized, shell::window_resized_payload(1600, 1200)),
        as_written(shell::App::kCloseRequested, shell::App::close_requested_payload()),
    };
    std::set<std::string> covered;
    for (const auto& k : cases) {
        EXPECT_EQ(commands::payload_mismatch(k.name, k.payload), std::nullopt) << k.payload.dump();
        covered.insert(k.name);
    }
    for (const auto& row : commands::event_table()) {
        if (row.writer == "realtime") continue;
        EXPECT_TRUE(covered.contains(std::string(row.name)))
            << row.name << " (written by \"" << row.writer << "\") has no case here";
    }
    // A payload its row does not describe is seen.
    EXPECT_NE(commands::payload_mismatch(shell::kWindowMoved, ordered_json{{"x", 1}}), std::nullopt);
    EXPECT_NE(
        commands::payload_mismatch(shell::kUpdateDownloadEvent,
                                   shell::UpdateDownloadEvent{3, "Paused", shell::OrderedJson::object()}.to_json()),
        std::nullopt);
}

}  // namespace
}  // namespace parlanto
