#pragma once
// The events the shell itself sends the pages, each written here once: the
// backends' window events and the plugins' deep-link and update-download
// events (the close request is App::kCloseRequested). Each has its row in the
// event table, and tests/app/event_rows_test.cpp holds these writers to them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app.h"

namespace parlanto::platform::shell {

// A window's own events, to that window; positions and sizes in physical
// pixels.
inline constexpr std::string_view kWindowFocus = "window://focus";
inline constexpr std::string_view kWindowBlur = "window://blur";
inline constexpr std::string_view kWindowMoved = "window://moved";
inline constexpr std::string_view kWindowResized = "window://resized";
inline Json window_focus_payload() { return Json(nullptr); }
inline Json window_blur_payload() { return Json(nullptr); }
inline Json window_moved_payload(int x, int y) { return Json{{"x", x}, {"y", y}}; }
inline Json window_resized_payload(int width, int height) { return Json{{"width", width}, {"height", height}}; }

// The "parlanto:" links of a later launch, to every window.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline Json deep_link_payload(const std::vector<std::string>& urls) { return Json(urls); }

// One step of an update's download, to the window that asked for it: the
// channel id the page listens on, the step ("Started", "Progress",
// "Finished") and its data, in that order.
inline constexpr std::string_view kUpdateDownloadEvent = "updater://download";
struct UpdateDownloadEvent {
    std::uint64_t id = 0;
    const char* event = "";
    OrderedJson data;

    OrderedJson to_json() const {
        OrderedJson out = OrderedJson::object();
        out["id"] = id;
        out["event"] = event;
        out["data"] = data;
        return out;
    }
};

}  // namespace parlanto::platform::shell
