/*
 * Binds two synchronous commands to the dispatcher: one enumerates the meeting sources on each
 * call and turns them into JSON, the other answers with fixed values.
 */
#include "audio_platform/commands.h"

#include "commands/dispatcher.h"
#include "audio_platform/macos/meeting_sources.h"
#include "audio_platform/macos/output_devices.h"

namespace parlanto::audio_platform {

using commands::Json;
using commands::OrderedJson;

namespace {

// The catalog as the UI receives it: ListenSourceInfo records, in the
// catalog's order.
Result<OrderedJson> catalog_json() {
    auto catalog = macos::list_process_audio_sources();
    // An enumeration error is passed on unchanged, so the caller gets an error rather than an
    // empty list.
    if (!catalog) return err(catalog.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& s : *catalog) out.push_back(macos::ListenSourceInfo::from(s).to_json());
    return out;
}

// The constant capabilities answer of this platform.
OrderedJson capabilities() {
    OrderedJson j;
    j["platform"] = "macos";
    j["listenBackend"] = "processTap";
    // Null is written explicitly, so the key is present in the answer.
    j["listenUnsupportedReason"] = nullptr;
    j["speakBackend"] = "processTapAggregate";
    j["speakUnsupportedReason"] = nullptr;
    j["requiresExternalDriver"] = false;
    j["meetingMicDeviceName"] = "Parlanto Microphone";
    j["speakOutputDeviceName"] = nullptr;
    return j;
}

}  // namespace

void bind_audio_platform_commands(commands::Dispatcher& d) {
    d.bind_sync("list_process_audio_sources", [](commands::Call&) { return catalog_json(); });
    // The return type is spelled out because capabilities() gives bare JSON, while catalog_json()
    // already gives a Result.
    d.bind_sync("get_audio_platform_capabilities",
                [](commands::Call&) -> Result<OrderedJson> { return capabilities(); });
}

}  // namespace parlanto::audio_platform
