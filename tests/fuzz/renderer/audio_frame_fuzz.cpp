// The renderer's audio channel: the frame reader and the stream logic behind
// it, fed from a byte source (a memory file), with a render thread draining
// what was installed. Source rates are kept at 8 kHz or more: below that a
// chunk grows by the rate ratio, which no sender produces.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "audio_platform/macos/renderer_audio.h"
#include "audio_platform/macos/renderer_playback.h"
#include "platform/simhal/simhal.h"
#include "support/console.h"

namespace {
using namespace parlanto::audio_platform::macos::renderer;
namespace hal = parlanto::platform::simhal;

struct Fixture {
    std::shared_ptr<hal::World> world;
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
    std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
    std::shared_ptr<SharedOutput> output = std::make_shared<SharedOutput>();
    Fixture() {
        parlanto::console::set_echo(false);
        hal::WorldOptions o;
        o.clock = hal::ClockMode::Manual;
        world = *hal::World::open(o);
        hal::install(world);
        auto started = start_output(state, events, std::nullopt);
        if (!started) std::abort();
        auto& rt = output->runtime;
        rt.audio_unit.emplace(std::move(started->unit));
        rt.device_name = started->device_name;
        rt.device_id = started->device_id;
        rt.sample_rate = started->sample_rate;
        rt.channels = started->channels;
        renderer = std::thread([this] {
            std::vector<float> buf(960);
            while (!stop) {
                render(*state, buf.data(), buf.size(), *events);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        renderer.detach();
    }
    std::atomic<bool> stop{false};
    std::thread renderer;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Never destroyed: the detached render thread runs until the process ends.
    static Fixture& f = *new Fixture;
    int fd = ::memfd_create("frames", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size && ::write(fd, data, size) != ssize_t(size)) {
        ::close(fd);
        return 0;
    }
    ::lseek(fd, 0, SEEK_SET);
    {
        AudioReader reader(f.state, f.output, f.events);
        PcmFrame frame;
        while (read_frame(fd, frame)) {
            frame.source_rate = std::max<std::uint32_t>(frame.source_rate, 8000);
            reader.handle(frame);
        }
    }
    ::close(fd);
    while (f.events->next_for(std::chrono::milliseconds(0))) {}
    {
        std::lock_guard lock(f.state->mu);
        f.state->state.active.reset();
        f.state->state.retired.reset();
        f.state->state.last_playback_id = 0;
        f.state->state.paused = false;
    }
    return 0;
}
