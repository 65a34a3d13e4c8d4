#pragma once
#include <memory>
#include <string>

#include "app_context/assets.h"
#include "platform/shell/app.h"

namespace parlanto::platform::shell {

// Commands and events as JSON lines on a Unix socket (mode 0600, same-user
// peers only), one client at a time:
//   request  {"id":N,"window":"main","cmd":"name","args":{...}}
//   answer   {"id":N,"ok":VALUE} or {"id":N,"err":"text"}
//   event    {"event":"name","window":"label","payload":VALUE}
//   dialog   {"dialog":{...},"id":"dN"}, answered {"dialog_answer":"dN","value":VALUE}
std::unique_ptr<Backend> make_headless_backend(std::string socket_path);

// GTK windows with WebKit web views; nullptr (with *error set) when this build
// has no WebKitGTK or no display can be opened.
// `assets` replaces the embedded asset table (the placeholder pages in checks).
std::unique_ptr<Backend> make_webkit_backend(std::string* error);
std::unique_ptr<Backend> make_webkit_backend(std::string* error, std::span<const app_context::EmbeddedAsset> assets);

// A blocking native error dialog with one OK button, shown before any window
// exists. False when this build or this session cannot show one.
bool show_native_error_dialog(const std::string& title, const std::string& message);

bool headless_available();
bool webkit_available();

}  // namespace parlanto::platform::shell
