#include "audio_platform/commands.h"

#include "app/dispatcher.h"
#include "audio_platform/macos/meeting_sources.h"
#include "audio_platform/macos/output_devices.h"

namespace parlanto::audio_platform {

using app::Json;
using app::OrderedJson;

namespace {

// The catalog as the UI receives it: ListenSourceInfo records, in the
// catalog's order.
Result<OrderedJson> catalog_json() {
    auto catalog = macos::list_process_audio_sources();
    if (!catalog) return err(catalog.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& s : *catalog) out.push_back(macos::ListenSourceInfo::from(s).to_json());
    return out;
}

}  // namespace

void bind_audio_platform_commands(app::Dispatcher& d) {
    d.bind_sync("list_process_audio_sources", [](app::Call&) { return catalog_json(); });
}

}  // namespace parlanto::audio_platform
