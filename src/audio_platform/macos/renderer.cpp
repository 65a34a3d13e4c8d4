/*
 * Runs a playback helper process that opens the audio output, connects back to its parent over two
 * Unix sockets and obeys the parent's commands until told to stop. Arguments become a config, the
 * output is opened, and then each socket is connected, checked against the expected peer and sent
 * the shared token. After that three threads cooperate: a detached writer drains the event queue
 * to the control socket, a reader handles the audio socket, and the calling thread runs the
 * command loop. They share the playback state and the output, each behind its own mutex, and the
 * event queue. Teardown order matters, because the reader must have finished before the output is
 * released.
 */
#include "audio_platform/macos/renderer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "audio_platform/macos/renderer_audio.h"
#include "audio_platform/macos/renderer_playback.h"
#include "audio_platform/macos/renderer_protocol.h"
#include "diagnostics/measurement_clock.h"
#include "support/console.h"
#include "support/fd.h"
#include "support/json_strict.h"

namespace parlanto::audio_platform::macos::renderer {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point since) { return diagnostics::latency::whole_millis(Clock::now() - since); }

using support::UniqueFd;

// The duplicate has its own lifetime but refers to the same open socket, so closing one leaves the
// other usable, while a shutdown() on either affects both.
Result<UniqueFd> dup_fd(int fd) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return err(std::strerror(errno));
    return UniqueFd(d);
}

// The listening peer must be our parent, running as our user.
Status check_peer(int fd, pid_t expected) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the check does not depend on anything the peer
    // sends. A failed query is rejected like a mismatch.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid() || cred.pid != expected)
        return err("renderer parent peer mismatch");
    return {};
}

// Owns its queue reference and descriptor because the thread is detached and may outlive the
// caller's locals. A write failure ends only this thread; the command loop carries on.
void event_writer(std::shared_ptr<EventQueue> events, UniqueFd control) {
    while (auto e = events->next()) {
        if (auto st = write_event(control.get(), *e); !st) {
            console::error("[renderer:event] writer stopped: {}", st.error());
            break;
        }
    }
    console::out("[renderer:event] writer exiting");
}

}  // namespace

// Handles commands until "shutdown" (ok) or an error.
Status control_loop(int fd, const std::string& token, std::chrono::steady_clock::time_point start, EventQueue& events,
                    SharedState& state, SharedOutput& output) {
    // Until a matching token arrives, any other command ends the loop with an error. A later
    // Authenticate is checked again in the same way.
    bool authenticated = false;
    for (;;) {
        auto line = read_line(fd);
        // End of stream counts as an error too: only an explicit Shutdown makes the loop return
        // ok.
        if (!line) return err(fmt::format("control channel closed: {}", line.error()));
        auto cmd = parse_command(*line);
        if (!cmd) return err(cmd.error());
        if (auto* a = std::get_if<command::Authenticate>(&*cmd)) {
            if (!token_equal(a->token, token)) {
                console::error("[renderer:control] parent authentication failed");
                return err("renderer control authentication failed");
            }
            authenticated = true;
            console::out("[renderer:control] parent authenticated elapsed_ms={}", elapsed_ms(start));
            if (!events.send(event::Authenticated{})) return err("sending on a closed channel");
            continue;
        }
        if (!authenticated) {
            console::error("[renderer:control] parent authentication failed");
            return err("renderer control authentication failed");
        }
        if (auto* p = std::get_if<command::Pause>(&*cmd)) {
            console::out("[renderer:control] pause playback={}", p->playback_id);
            std::lock_guard lock(state.mu);
            // The id must match the active playback, so a late command has no effect: a pause for
            // 4 while 5 is playing changes nothing.
            if (state.state.active && state.state.active->playback_id == p->playback_id) state.state.paused = true;
        } else if (auto* r = std::get_if<command::Resume>(&*cmd)) {
            console::out("[renderer:control] resume playback={}", r->playback_id);
            std::lock_guard lock(state.mu);
            if (state.state.active && state.state.active->playback_id == r->playback_id) state.state.paused = false;
        } else if (auto* s = std::get_if<command::Stop>(&*cmd)) {
            console::out("[renderer:control] stop playback={}", s->playback_id);
            std::lock_guard lock(state.mu);
            auto& st = state.state;
            // Recorded even when that playback is not active, and never lowered: with 7 stored, a
            // stop for 5 keeps 7 and a stop for 9 stores 9.
            st.last_playback_id = std::max(st.last_playback_id, s->playback_id);
            if (st.active && st.active->playback_id == s->playback_id) {
                end_interrupted(st, events);
                // Cleared so that a pause of the stopped playback does not carry over to the next
                // one.
                st.paused = false;
            }
        } else if (auto* o = std::get_if<command::SetOutputDevice>(&*cmd)) {
            console::out("[renderer:control] output selection queued for next playback: {}", debug_name(o->device));
            std::lock_guard lock(output.mu);
            // Only the request is stored here; the unit now in use is left untouched.
            output.runtime.requested_output = o->device;
        } else if (std::holds_alternative<command::Heartbeat>(*cmd)) {
            (void)events.try_send(event::Heartbeat{});
        } else if (std::holds_alternative<command::Shutdown>(*cmd)) {
            console::out("[renderer:control] shutdown requested");
            return {};
        }
    }
}

// Makes up to 100 attempts with a 20 ms sleep after each failure, so about 2 seconds of waiting in
// all, which gives the parent time to start listening. Each attempt uses a new socket. The caller
// owns the returned descriptor.
Result<int> connect_with_retry(const std::string& path) {
    std::string last;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = std::strerror(errno);
        } else {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The terminating NUL must fit as well: with a 108-byte sun_path, 107 characters is
            // the longest path accepted.
            if (path.size() >= sizeof addr.sun_path) {
                ::close(fd);
                last = "path must be shorter than SUN_LEN";
            } else {
                std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                    console::out("[renderer:ipc] connected path={} attempt={}", path, attempt);
                    return fd;
                }
                // Saved before close(), which may overwrite errno.
                last = std::strerror(errno);
                ::close(fd);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return err(fmt::format("renderer failed to connect to {}: {}", path, last));
}

void release_output_for_shutdown(SharedOutput& output) {
    std::lock_guard lock(output.mu);
    auto& rt = output.runtime;
    if (rt.audio_unit) {
        auto unit = std::move(*rt.audio_unit);
        // Moving out of the optional leaves it engaged, so it is reset explicitly; whoever takes
        // the lock next then finds no unit.
        rt.audio_unit.reset();
        const Status stopped = unit.stop();  // waits for a callback in progress
        console::out("[renderer:output] shutdown HAL stop={}",
                     stopped ? std::string("Ok(())") : fmt::format("Err({})", stopped.error()));
    }  // the unit is disposed of here
    rt.default_listener.reset();
}

int run_helper(const HelperConfig& cfg) {
    const auto start = Clock::now();
    console::out("[renderer] starting pid={} control_path={} audio_path={}", ::getpid(), cfg.control_path,
                 cfg.audio_path);
    auto state = std::make_shared<SharedState>();
    auto events = std::make_shared<EventQueue>(kEventQueueCapacity);
    // Shared exit for setup failures: closes the queue, which the writer may already be reading,
    // and yields exit code 1.
    auto fail = [&](const std::string& text) {
        console::error("[renderer] {}", text);
        events->close();
        return 1;
    };

    // Opened before connecting, so that Ready can report the actual device, rate and channel
    // count.
    auto started = start_output(state, events, cfg.requested_output);
    if (!started) return fail(started.error());

    auto output = std::make_shared<SharedOutput>();
    {
        auto& rt = output->runtime;
        // The callback captures this handle by value, so it needs no reference to the runtime and
        // takes no lock.
        auto counter = rt.default_output_changes;
        auto listener =
            DefaultOutputDeviceListener::create([counter] { counter->fetch_add(1, std::memory_order_acq_rel); });
        if (listener) {
            console::out("[renderer:output] default output listener registered");
            rt.default_listener = std::move(*listener);
        } else {
            console::error("[renderer:output] {}; playback preflight check remains enabled", listener.error());
        }
        rt.audio_unit.emplace(std::move(started->unit));
        rt.device_name = started->device_name;
        rt.device_id = started->device_id;
        rt.sample_rate = started->sample_rate;
        rt.channels = started->channels;
        rt.requested_output = cfg.requested_output;
        // A fixed 0 rather than the current count, so a change counted since the listener was
        // registered is not swallowed.
        rt.observed_default_output_changes = 0;
    }

    console::out("[renderer:ipc] connecting control channel");
    auto control_fd = connect_with_retry(cfg.control_path);
    if (!control_fd) return fail(control_fd.error());
    UniqueFd control(*control_fd);
    // Checked before the token is written, so an unexpected peer never receives it.
    if (auto st = check_peer(control.get(), cfg.expected_peer); !st) return fail(st.error());
    console::out("[renderer:ipc] connecting audio channel");
    auto audio_fd = connect_with_retry(cfg.audio_path);
    if (!audio_fd) return fail(audio_fd.error());
    UniqueFd audio(*audio_fd);
    if (auto st = check_peer(audio.get(), cfg.expected_peer); !st) return fail(st.error());
    // Kept for clean-up, where shutting down this duplicate also ends the reader's use of the
    // socket.
    auto audio_main = dup_fd(audio.get());
    if (!audio_main) return fail(audio_main.error());

    console::out("[renderer:ipc] sending child authentication on control channel");
    if (auto st = write_command(control.get(), command::Authenticate{cfg.token}); !st) return fail(st.error());
    console::out("[renderer:ipc] sending child authentication on audio channel");
    {
        auto audio_auth = dup_fd(audio.get());
        if (!audio_auth) return fail(audio_auth.error());
        if (auto st = write_command(audio_auth->get(), command::Authenticate{cfg.token}); !st) return fail(st.error());
    }

    auto writer_fd = dup_fd(control.get());
    if (!writer_fd) return fail(writer_fd.error());
    // Started only after the token was written to the control socket, so the parent reads the
    // authentication before any event.
    std::thread(event_writer, events, std::move(*writer_fd)).detach();

    console::out("[renderer:event] sending Ready device={} id={} rate={}Hz channels={} elapsed_ms={}",
                 output->runtime.device_name, output->runtime.device_id, output->runtime.sample_rate,
                 output->runtime.channels, elapsed_ms(start));
    if (!events->send(event::Ready{output->runtime.sample_rate, output->runtime.channels, output->runtime.device_id,
                                   output->runtime.device_name}))
        return fail("sending on a closed channel");

    // The descriptor is borrowed: `audio` stays in scope until after the join.
    std::thread reader([fd = audio.get(), token = cfg.token, state, output, events] {
        audio_reader(fd, token, state, output, events);
    });

    auto result = control_loop(control.get(), cfg.token, start, *events, *state, *output);

    // Clean-up, in order.
    ::shutdown(audio_main->get(), SHUT_RDWR);
    // Shutdown and clearing come before the join; joining first could wait forever on a reader
    // still blocked on its socket.
    clear_state_for_shutdown(*state);
    reader.join();
    // Safe to take the unit away only now that the reader has ended.
    release_output_for_shutdown(*output);
    console::out("[renderer] helper cleanup complete elapsed_ms={}", elapsed_ms(start));
    events->close();
    // Clean-up has run either way; the loop's result decides just the exit code.
    if (!result) {
        console::error("[renderer] {}", result.error());
        return 1;
    }
    return 0;
}

// Returns nothing when the switch is absent or has fewer than three values after it, so the caller
// can continue as a normal start; otherwise returns the helper's exit code.
std::optional<int> run_helper_from_args(const std::vector<std::string>& args) {
    auto it = std::find(args.begin(), args.end(), kHelperSwitch);
    if (it == args.end()) return std::nullopt;
    // The distance includes the switch itself: switch, control path, audio path and token give 4 -
    // 1 = 3, the minimum.
    if (std::distance(it, args.end()) - 1 < 3) return std::nullopt;
    HelperConfig cfg;
    cfg.control_path = *(it + 1);
    cfg.audio_path = *(it + 2);
    cfg.token = *(it + 3);
    if (std::distance(it, args.end()) - 1 >= 4) {
        // The optional fourth value must be a JSON string, quotes included; null or malformed text
        // leaves the default selection.
        if (auto v = json::parse_strict(*(it + 4)); v && v->is_string()) cfg.requested_output = v->get<std::string>();
    }
    // Both sockets are later compared with this one value, so the listener must be the direct
    // parent process.
    cfg.expected_peer = ::getppid();
    console::out("[renderer] helper mode detected pid={} control_path={} audio_path={} requested_output={}", ::getpid(),
                 cfg.control_path, cfg.audio_path, debug_name(cfg.requested_output));
    return run_helper(cfg);
}

}  // namespace parlanto::audio_platform::macos::renderer
