/*
 * Lists audio devices through the audio host and keeps callers from waiting forever on an
 * enumeration that hangs. enum_device_list awaits enumerate_devices on the blocking pool, while
 * get_default_output_device posts its own job and blocks the calling thread on a future.
 * Exceptions inside either job become DEVICE_LIST_FAILED errors. After a timeout the job may still
 * be running, so each job shares ownership of the host.
 */
#include "audio/device_lists.h"

#include <future>
#include <memory>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "audio/host.h"
#include "commands/person_texts.h"
#include "support/console.h"

namespace parlanto::audio {

namespace {

Error task_failure(std::string_view what) { return commands::person_error("DEVICE_LIST_FAILED", what); }

Result<DeviceList> enumerate_inputs(AudioHost* host) {
    if (!host) return err(kNoAudioHost);
    auto names = host->list_input_device_names();
    if (!names) return err(commands::person_error("DEVICE_ENUMERATION_FAILED", "input", names.error()));
    DeviceList out;
    // The host gives only names for inputs, so the virtual flag and transport type are fixed
    // values. A device "Mic" gets the id "input:Mic", and two inputs of the same name get the same
    // id.
    for (const auto& n : *names) out.push_back({n, fmt::format("{}:{}", "input", n), false, "unknown"});
    return out;
}

Result<DeviceList> enumerate_outputs(AudioHost* host) {
    if (!host) return err(kNoAudioHost);
    auto devices = host->list_output_devices();
    if (!devices) return err(devices.error());
    DeviceList out;
    for (const auto& d : *devices)
        out.push_back(
            {d.name, fmt::format("{}:{}", "output", d.name), d.is_virtual, transport_type_label(d.transport_type)});
    return out;
}

}  // namespace

nlohmann::ordered_json AudioDeviceInfo::to_json() const {
    return {{"name", name}, {"id", id}, {"isVirtual", is_virtual}, {"transportType", transport_type}};
}

nlohmann::ordered_json device_list_json(const DeviceList& devices) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& d : devices) out.push_back(d.to_json());
    return out;
}

Result<DeviceList> enumerate_devices(const std::shared_ptr<AudioHost>& host, std::string_view kind) {
    // Any kind other than "output" lists the inputs; an unknown kind is not an error.
    return kind == "output" ? enumerate_outputs(host.get()) : enumerate_inputs(host.get());
}

runtime::Task<Result<DeviceList>> enum_device_list(std::shared_ptr<AudioHost> host, std::string kind,
                                                   std::chrono::milliseconds timeout) {
    auto job = [host = std::move(host), kind]() -> Result<DeviceList> {
        try {
            return enumerate_devices(host, kind);
        } catch (const std::exception& e) {
            return err(task_failure(e.what()));
        } catch (...) {
            return err(task_failure("unknown panic"));
        }
    };
    // Two layers: the outer optional stays empty when the time ran out, and the inner Result holds
    // the list or error of a finished job.
    std::optional<Result<DeviceList>> listed;
    try {
        auto blocking = runtime::run_blocking(std::move(job));
        listed = co_await runtime::with_timeout(timeout, std::move(blocking));
    } catch (const std::exception& e) {
        co_return err(task_failure(e.what()));
    }
    if (!listed) {
        console::error("{}", kDeviceEnumTimeoutLine);
        co_return DeviceList{};
    }
    co_return std::move(*listed);
}

Result<std::string> get_default_output_device(std::shared_ptr<AudioHost> host, boost::asio::thread_pool& pool,
                                              std::chrono::milliseconds timeout) {
    if (!host) return err(kNoAudioHost);
    // Shared with the job, so that a job finishing after the timeout still has a live promise to
    // write to.
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = done->get_future();
    boost::asio::post(pool, [done, host = std::move(host)] {
        try {
            done->set_value(host->default_output_device_name());
        } catch (const std::exception& e) {
            done->set_value(err(task_failure(e.what())));
        } catch (...) {
            done->set_value(err(task_failure("unknown panic")));
        }
    });
    // Giving up here does not wait for the job: a future obtained from a promise does not block
    // when destroyed, unlike one from std::async.
    if (answer.wait_for(timeout) != std::future_status::ready) {
        console::error("{}", kDeviceEnumTimeoutLine);
        return err(kNoDefaultOutput);
    }
    return answer.get();
}

}  // namespace parlanto::audio
