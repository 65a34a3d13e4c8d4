#pragma once
// The device pickers' lists: input and output devices as the audio host lists
// them, and the system default output.
// Enumeration can hang when the system's audio service misbehaves, so it runs
// on the blocking pool under a 5 s limit; a list that does not come in time
// is answered as empty (with one line on standard error), never as an error.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/person_texts.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::audio {

class AudioHost;

inline constexpr std::chrono::milliseconds kDeviceEnumTimeout{5000};
inline constexpr const char* kDeviceEnumTimeoutLine = "[audio] 设备枚举超时（coreaudiod 可能异常），返回空列表降级";
inline const Error kNoDefaultOutput = commands::person_error("NO_DEFAULT_OUTPUT");

struct AudioDeviceInfo {
    std::string name;
    std::string id;  // "{kind}:{name}"
    bool is_virtual = false;
    std::string transport_type;
    nlohmann::ordered_json to_json() const;  // "name", "id", "isVirtual", "transportType"
};

using DeviceList = std::vector<AudioDeviceInfo>;

// The enumeration itself, on the calling thread; `kind` is "input" or "output".
// Both come from the audio host (kNoAudioHost without one).
Result<DeviceList> enumerate_devices(const std::shared_ptr<AudioHost>& host, std::string_view kind);

// `enumerate_devices` on the blocking pool, waited for at most `timeout`.
runtime::Task<Result<DeviceList>> enum_device_list(std::shared_ptr<AudioHost> host, std::string kind,
                                                   std::chrono::milliseconds timeout = kDeviceEnumTimeout);

// The name of the device flagged as the system default output. Blocks the
// caller at most `timeout`: the listing runs on `pool`; a listing that does
// not come in time counts as an empty one.
Result<std::string> get_default_output_device(std::shared_ptr<AudioHost> host, boost::asio::thread_pool& pool,
                                              std::chrono::milliseconds timeout = kDeviceEnumTimeout);

// The JSON array of a list, in list order.
nlohmann::ordered_json device_list_json(const DeviceList& devices);

}  // namespace parlanto::audio
