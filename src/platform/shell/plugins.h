#pragma once
// The shell plugins, registered by start-up in this order: single instance,
// opener, dialogs, deep links, process control, updater, logging.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/updater.h"

namespace parlanto::platform::shell {

// Called in the running instance (main thread) when the application is
// launched again: the second launch's arguments and working directory.
using SecondInstanceFn = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

// One owner per user: a lock file and a Unix socket in `runtime_dir`
// (created 0700, owner and mode checked). A second launch hands its
// arguments over the socket (same-user peers only) and ends with code 0.
std::unique_ptr<Plugin> make_single_instance_plugin(SecondInstanceFn callback, std::filesystem::path runtime_dir);

// The runtime directory for sockets and locks: $XDG_RUNTIME_DIR/parlanto-audio,
// else $TMPDIR/parlanto-audio-{uid}.
std::filesystem::path default_runtime_dir();

// Opens URLs (scope: mailto, tel, http, https) and reveals files with the
// desktop's handler (xdg-open).
std::unique_ptr<Plugin> make_opener_plugin();
Status open_url(const std::string& url);           // scope checked
Status open_path(const std::filesystem::path& p);  // a local file or folder
Status reveal_item_in_dir(const std::filesystem::path& p);

std::unique_ptr<Plugin> make_dialog_plugin();

// "parlanto:" URLs from the first launch's arguments and from later launches.
std::unique_ptr<Plugin> make_deep_link_plugin(std::vector<std::string> schemes);

std::unique_ptr<Plugin> make_process_plugin();

// The self-updater (updater.h): "check", "download", "install" and
// "download_and_install"; `fetch` is its HTTPS transport.
std::unique_ptr<Plugin> make_updater_plugin(updater::Fetch fetch);

struct LogSettings {
    std::filesystem::path dir;  // per-user application log directory
    std::string file_stem = "Parlanto";
    std::size_t max_file_size = 1'000'000;
    std::size_t max_files = 3;
};
std::unique_ptr<Plugin> make_log_plugin(LogSettings settings);

}  // namespace parlanto::platform::shell
