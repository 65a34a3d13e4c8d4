/*
 * Runs the audio renderer as a separate helper process and feeds it speech through two Unix
 * sockets. A start takes an exclusive lock, spawns the helper, authenticates both sockets, waits
 * for Ready and only then publishes the session under a new generation number. Playback registers
 * an owner and sends PCM on the audio socket, while a detached event thread reads the control
 * socket and ends playbacks as the helper reports them. The shared atomic generation ties these
 * together: 0 means no live session, and events or owners of another generation are ignored. Locks
 * nest in the order session_mu_, shared playback mutex, audio mutex.
 */
#include "audio_platform/macos/virtual_mic.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio_platform/macos/renderer.h"
#include "audio_platform/macos/renderer_playback.h"
#include "commands/person_texts.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/event_log.h"
#include "diagnostics/latency.h"
#include "diagnostics/measurement_clock.h"
#include "platform/shell/app.h"
#include "support/console.h"
#include "support/dirs.h"
#include "support/env.h"
#include "support/files.h"

extern char** environ;

namespace parlanto::audio_platform::macos {

namespace fs = std::filesystem;
using renderer::debug_name;
using support::UniqueFd;
using virtual_mic::Clock;

namespace {

constexpr const char* kNotRunning = "Parlanto Microphone renderer is not running";
constexpr const char* kStreamInactive = "renderer stream is no longer active";
const Error kLockTaken = commands::person_error("VIRTUAL_MIC_IN_USE");

using support::errno_text;

std::uint64_t elapsed_ms(Clock::time_point since) {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Splits milliseconds into the seconds and microseconds a timeval needs: 1500 ms becomes tv_sec 1
// and tv_usec 500000. A value of 0 means no timeout at all, which wait_until_ready uses to lift
// the receive limit.
void set_timeout(int fd, int option, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = time_t(t.count() / 1000);
    tv.tv_usec = suseconds_t((t.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Retires a generation only if it is still the current one. With current at 5, a late call for 4
// changes nothing and returns false, so an old session cannot switch off its successor. When
// several callers retire the same generation, one gets true, and event_loop uses that to tell an
// unexpected exit from a drop.
bool compare_reset(std::atomic<std::uint64_t>& current, std::uint64_t generation) {
    std::uint64_t expected = generation;
    return current.compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_acquire);
}

std::string wait_status_text(int st) {
    if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
    if (WIFSIGNALED(st)) return fmt::format("signal: {}", WTERMSIG(st));
    return fmt::format("wait status: {}", st);
}

// A failed removal is logged and not returned, because the callers are destructors with nobody to
// hand an error to.
void remove_socket_dir(const fs::path& dir, const char* prefix) {
    if (auto st = virtual_mic::remove_tree(dir); !st)
        console::error("{} cleanup socket_dir={} failed: {}", prefix, dir.string(), st.error());
}

// 32 random bytes as 64 lower-case hex digits.
Result<std::string> make_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes already filled until all 32 are there.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(fmt::format("generate renderer token: {}", errno_text(errno)));
        }
        got += std::size_t(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(64);
    // Each byte gives its high half first, then its low half: 0xa7 becomes "a7".
    for (unsigned char b : bytes) {
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 15]);
    }
    ::explicit_bzero(bytes, sizeof bytes);
    return token;
}

Result<fs::path> running_executable() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return err(errno_text(errno));
    // readlink adds no terminating zero, so the string's length has to come from n.
    return fs::path(std::string(buf, std::size_t(n)));
}

// The duplicate refers to the same socket, so timeouts set through either descriptor apply to
// both, and closing one leaves the connection open for the other. The close-on-exec flag is set in
// the same call, leaving no gap in which a spawn elsewhere could inherit it.
Result<UniqueFd> dup_cloexec(int fd) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return err(errno_text(errno));
    return UniqueFd(d);
}

// Everything a start holds until it commits; dropping it armed undoes the
// start: the helper is killed and reaped, the session directory removed.
struct RendererStartupGuard {
    fs::path socket_dir;
    // Empty until the spawn has succeeded; before that there is only the directory to remove.
    std::optional<pid_t> child;
    Clock::time_point started;
    bool disarmed = false;

    ~RendererStartupGuard() {
        if (disarmed) return;
        if (child) {
            console::error("[virtual-mic:start] cleanup renderer pid={} elapsed_ms={}", *child, elapsed_ms(started));
            (void)::kill(*child, SIGKILL);
            int st = 0;
            // Waits without a limit, as SIGKILL cannot be ignored, and repeats after a signal so
            // that the helper does not remain as a zombie.
            while (::waitpid(*child, &st, 0) < 0 && errno == EINTR) {}
        }
        remove_socket_dir(socket_dir, "[virtual-mic:start]");
    }
};

void finish_playback(platform::shell::App& app, std::uint64_t id, audio::PlaybackOwner owner,
                     audio::PlaybackEndReason reason) {
    // The playback manager is told before the done event goes out. If no manager is registered,
    // the event is still emitted.
    if (auto pm = app.try_state<audio::PlaybackManager>()) pm->finish_with_reason(id, reason);
    (void)audio::emit_playback_done(app, audio::PlaybackDoneEvent{id, owner, reason});
}

// The trace of a playback of this generation, if it has one.
std::optional<diagnostics::latency::LatencyTrace> trace_of(SharedPlayback& shared, std::uint64_t id,
                                                           std::uint64_t generation) {
    // Returns a copy, so the event loop records its measurements after the lock is released. The
    // owner's generation is checked first, since an id that play() has sent again belongs to the
    // newer session, and a late event from the old helper must not touch its trace.
    std::lock_guard lock(shared.mu);
    auto o = shared.owners.find(id);
    if (o == shared.owners.end() || o->second.second != generation) return std::nullopt;
    auto t = shared.traces.find(id);
    if (t == shared.traces.end()) return std::nullopt;
    return t->second;
}

#ifdef PARLANTO_TEST_SWITCHES
// Test builds only: while the file named by PARLANTO_VIRTUAL_MIC_START_HOLD
// exists, a start waits here with the session held, as a slow helper start
// holds it, so that a test can act during a start for as long as it needs.
void hold_start_for_tests() {
    const auto hold = support::non_blank(support::process_env(), "PARLANTO_VIRTUAL_MIC_START_HOLD");
    std::error_code ec;
    if (!hold || !fs::exists(*hold, ec)) return;
    console::out("[virtual-mic:start] held while {} exists", *hold);
    while (fs::exists(*hold, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    console::out("[virtual-mic:start] hold released");
}
#endif

}  // namespace

VirtualMicOptions VirtualMicOptions::defaults() {
    VirtualMicOptions o;
    o.base_dir = support::default_runtime_dir(support::process_env());
    return o;
}

// ---- sessions ------------------------------------------------------------------

RendererSession::~RendererSession() {
    // The generation is retired before the helper is stopped. The event thread then finds it
    // already reset when its read fails, and does not record this wanted exit as an unexpected
    // one.
    if (current_generation) compare_reset(*current_generation, generation);
    const auto started = Clock::now();
    console::out("[virtual-mic] dropping session generation={} renderer_pid={} socket_dir={}", generation, child,
                 socket_dir.string());
    // Yields a status once the helper is gone and nothing while it still runs. Callers test
    // whether there is a value, not the value itself, so an exit status of 0 also counts as gone.
    auto reap = [&](int options) -> std::optional<int> {
        if (child_reaped) return 0;
        int st = 0;
        pid_t r;
        while ((r = ::waitpid(child, &st, options)) < 0 && errno == EINTR) {}
        // A waitpid error is also taken as gone: there is no child left to wait for, and
        // child_reaped keeps later calls from waiting on that pid again.
        if (r == child || r < 0) {
            child_reaped = true;
            return st;
        }
        return std::nullopt;
    };
    // The pid must be positive, because waitpid and kill read 0 and negative numbers as process
    // groups or as any child. A helper that has already exited skips the whole shutdown exchange.
    if (child > 0 && !reap(WNOHANG)) {
        // The short send timeout keeps a helper that no longer reads its socket from stalling the
        // shutdown message.
        set_timeout(control.get(), SO_SNDTIMEO, shutdown_write_timeout);
        bool exited = false;
        if (renderer::write_command(control.get(), renderer::command::Shutdown{})) {
            // Polls every 10 ms. The limit counts from the start of the drop, so time spent
            // writing the shutdown message is part of exit_wait.
            while (Clock::now() - started < exit_wait) {
                if (auto st = reap(WNOHANG)) {
                    console::out("[virtual-mic:shutdown] renderer exited pid={} status={} elapsed_ms={}", child,
                                 wait_status_text(*st), elapsed_ms(started));
                    exited = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Reached when exit_wait has run out and also, with no waiting, when the shutdown message
        // could not be written.
        if (!exited) {
            console::error("[virtual-mic:shutdown] forcing renderer pid={} elapsed_ms={}", child, elapsed_ms(started));
            (void)::kill(child, SIGKILL);
            (void)reap(0);
        }
    }
    // The session's members, lock_file among them, are released after this body, so the directory
    // goes while the ownership lock is still held.
    remove_socket_dir(socket_dir, "[virtual-mic:shutdown]");
    // The helper is gone, so its event thread's next read fails at once; its
    // playbacks have ended by the time the drop returns.
    if (events_done) {
        // The wait is capped at one second, because drop_session_locked runs this destructor with
        // session_mu_ held and an event thread still busy ending playbacks must not block the
        // manager for longer.
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        while (!events_done->load(std::memory_order_acquire) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// ---- manager -------------------------------------------------------------------

VirtualMicManager::VirtualMicManager(VirtualMicOptions options) : options_(std::move(options)) {}

VirtualMicManager::~VirtualMicManager() { shutdown(); }

// The caller must hold session_mu_. A session can exist and yet not be live: a failed write or a
// lost connection resets the generation first, and the object stays until a later call drops it.
bool VirtualMicManager::live_locked() const {
    return session_ && session_->generation == current_generation_->load(std::memory_order_acquire);
}

// Copies what status() needs into a struct with its own mutex. Call it with session_mu_ held after
// each change to the session or its monitor flag, otherwise status() reports old values.
void VirtualMicManager::update_mirror_locked() {
    std::lock_guard lock(mirror_mu_);
    if (session_)
        mirror_ = {session_->generation, session_->child, session_->monitor_enabled};
    else
        mirror_ = {};
}

// The session is moved out and the mirror cleared before the slow destructor runs, so status()
// already shows no session while the helper is being stopped. The caller must hold session_mu_.
void VirtualMicManager::drop_session_locked() {
    auto session = std::move(session_);
    update_mirror_locked();
    session.reset();
}

// After a failed write the helper may have received part of a frame, and the byte stream has no
// way back to a frame boundary. Shutting the socket down makes other writers on this stream fail
// too, and resetting the generation makes the next user of the session replace it.
void VirtualMicManager::give_up_audio(AudioStream& audio, std::uint64_t generation) {
    if (audio.fd) (void)::shutdown(audio.fd.get(), SHUT_RDWR);
    compare_reset(*current_generation_, generation);
}

void VirtualMicManager::shutdown() {
    std::lock_guard lock(session_mu_);
    drop_session_locked();
}

// Takes only mirror_mu_, so a caller does not wait behind session_mu_, which a start or a drop can
// hold for seconds. The check against the current generation reports not ready as soon as a
// session is given up, even if the mirror still names it.
audio::SpeakOutputStatus VirtualMicManager::status() {
    Mirror m;
    {
        std::lock_guard lock(mirror_mu_);
        m = mirror_;
    }
    audio::SpeakOutputStatus s;
    if (m.generation != 0 && m.generation == current_generation_->load(std::memory_order_acquire)) {
        s.ready = true;
        s.monitor_enabled = m.monitor;
        s.renderer_pid = m.pid;
    }
    return s;
}

Status VirtualMicManager::ensure(platform::shell::App& app, bool monitor, const std::optional<std::string>& output) {
    {
        std::optional<std::string> pref;
        if (output) {
            // Trims white space and treats a blank name as no preference. For "  Speakers " b is 2
            // and e is 9, so substr(2, 8) gives "Speakers".
            const auto b = output->find_first_not_of(" \t\n\r\f\v");
            if (b != std::string::npos) {
                const auto e = output->find_last_not_of(" \t\n\r\f\v");
                pref = output->substr(b, e - b + 1);
            }
        }
        // This lock ends with the enclosing block, because ensure_started takes preference_mu_
        // itself and would otherwise deadlock.
        std::lock_guard lock(preference_mu_);
        output_preference_ = std::move(pref);
    }
    return ensure_started(app, monitor);
}

// Brings the session to the wanted output and monitor setting: a dead session is dropped and
// started anew, a live one is adjusted in place, and none at all leads to a start. session_mu_ is
// held throughout, so two callers cannot start two helpers.
Status VirtualMicManager::ensure_started(platform::shell::App& app, bool monitor) {
    std::optional<std::string> pref;
    {
        std::lock_guard lock(preference_mu_);
        pref = output_preference_;
    }
    std::lock_guard lock(session_mu_);
    if (session_ && !live_locked()) {
        // The old session has to be gone before a new start, since its lock_file holds the flock
        // and a second open of the same file conflicts even within one process.
        drop_session_locked();
    } else if (session_) {
        auto& s = *session_;
        if (s.output_device != pref) {
            console::out(
                "[virtual-mic:start] updating output for next playback generation={} renderer_pid={} "
                "output {} -> {}",
                s.generation, s.child, debug_name(s.output_device), debug_name(pref));
            if (auto st = renderer::write_command(s.control.get(), renderer::command::SetOutputDevice{pref}); !st)
                return st;
            // Stored only after the command was written, so after a failed write the next call
            // sees the difference again and sends it again.
            s.output_device = pref;
        }
        if (s.monitor_enabled == monitor) {
            console::out("[virtual-mic:start] reusing generation={} renderer_pid={} monitor={}", s.generation, s.child,
                         monitor);
            return {};
        }
        console::out("[virtual-mic:start] reusing generation={} renderer_pid={} and updating monitor {} -> {}",
                     s.generation, s.child, s.monitor_enabled, monitor);
        // The tap is changed before the stored flag, which therefore keeps the old value if the
        // tap refuses.
        if (auto st = s.public_tap->set_monitor_enabled(monitor); !st) return st;
        s.monitor_enabled = monitor;
        update_mirror_locked();
        return {};
    }
    return start_session_locked(app, monitor, pref);
}

// Carries out a start with session_mu_ held and no session present. Nothing is published until the
// commit near the end: each earlier return leaves the manager without a session and lets the guard
// undo what was done.
Status VirtualMicManager::start_session_locked(platform::shell::App& app, bool monitor,
                                               const std::optional<std::string>& output) {
    using virtual_mic::startup_stage;
    const auto started = Clock::now();
    console::out("[virtual-mic:start] begin monitor={} output={} device_uid={}", monitor, debug_name(output),
                 audio::kMeetingMicUid);
#ifdef PARLANTO_TEST_SWITCHES
    hold_start_for_tests();
#endif

    const fs::path base = options_.base_dir;
    const fs::path session_dir = base / fmt::format("session-{}", ::getpid());
    UniqueFd lock_file, control_listener, audio_listener;
    // Declared after the lock and the listeners, so it is destroyed before them: on failure the
    // helper is killed and the directory removed while the ownership lock is still held.
    std::optional<RendererStartupGuard> guard;

    // Stage 1: the private base directory, the ownership lock, the session
    // directory and its two listening sockets.
    auto prepared = startup_stage<bool>(started, "prepare sockets and ownership lock", [&]() -> Result<bool> {
        if (auto st = support::ensure_owned_private_dir(base); !st) return err(st.error());
        const fs::path lock_path = base / "virtual-mic.lock";
        // The lock belongs to this open file and lasts until the descriptor is closed.
        // Close-on-exec, together with the closefrom action at the spawn, keeps the helper from
        // inheriting it, as a helper outliving this process would keep the lock taken.
        lock_file = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock_file) return err(fmt::format("open {}: {}", lock_path.string(), errno_text(errno)));
        // Does not wait: if another holder has the lock, the start fails at once with the in-use
        // error. Only after this check is the session directory touched.
        if (::flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0) return err(kLockTaken);
        (void)virtual_mic::remove_tree(session_dir);
        // The directory name holds this process's pid, so one left behind by an earlier process
        // with the same pid can exist and is removed just before. If that removal failed, mkdir
        // reports the directory as existing and the start ends here.
        if (::mkdir(session_dir.c_str(), 0700) != 0)
            return err(fmt::format("create {}: {}", session_dir.string(), errno_text(errno)));
        // Armed as soon as the directory exists, so that each later failure removes it again.
        guard.emplace(RendererStartupGuard{session_dir, std::nullopt, started, false});
        auto sockets = virtual_mic::prepare_sockets(session_dir);
        if (!sockets) return err(sockets.error());
        control_listener = std::move(sockets->first);
        audio_listener = std::move(sockets->second);
        return true;
    }());
    if (!prepared) return err(prepared.error());

    auto token = startup_stage<std::string>(started, "generate IPC token", make_token());
    if (!token) return err(token.error());
    // Without an override the helper is this very program, started again with kHelperSwitch as its
    // first argument.
    auto exe =
        startup_stage<fs::path>(started, "locate renderer executable",
                                options_.executable ? Result<fs::path>(*options_.executable) : running_executable());
    if (!exe) return err(exe.error());

    console::out("[virtual-mic:start] launching renderer executable={} socket_dir={}", exe->string(),
                 session_dir.string());
    const fs::path control_path = session_dir / "control.sock";
    const fs::path audio_path = session_dir / "audio.sock";
    auto child = startup_stage<pid_t>(started, "launch renderer", [&]() -> Result<pid_t> {
        std::string output_json;
        // dump() throws when the device name is not valid UTF-8; the exception is turned into an
        // ordinary start error.
        try {
            output_json = output ? nlohmann::json(*output).dump() : std::string("null");
        } catch (const std::exception& e) {
            return err(fmt::format("encode monitor output device: {}", e.what()));
        }
        std::vector<std::string> args{
            exe->string(), renderer::kHelperSwitch, control_path.string(), audio_path.string(), *token, output_json};
        // The pointers refer to the strings inside args, so args must be complete before this loop
        // and must not grow afterwards. The null pointer ends the list, as posix_spawn requires.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Standard output and error are inherited; nothing else is.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::explicit_bzero(args[4].data(), args[4].size());
        // posix_spawn returns its error code directly and does not report it through errno.
        if (rc != 0) return err(errno_text(rc));
        return pid;
    }());
    if (!child) return err(child.error());
    // From here on a failed start also kills and reaps the helper.
    guard->child = *child;
    console::out("[virtual-mic:start] renderer spawned pid={} elapsed_ms={}", *child, elapsed_ms(started));

    console::out("[virtual-mic:start] waiting for control IPC pid={}", *child);
    // Both connections are accepted before either is answered, so the helper has to open both
    // sockets without waiting for a reply on the first.
    auto control = startup_stage<UniqueFd>(
        started, "accept control IPC",
        virtual_mic::accept_peer(control_listener.get(), *child, options_.accept_timeout, options_.read_timeout));
    if (!control) return err(control.error());
    console::out("[virtual-mic:start] waiting for audio IPC pid={}", *child);
    auto audio = startup_stage<UniqueFd>(
        started, "accept audio IPC",
        virtual_mic::accept_peer(audio_listener.get(), *child, options_.accept_timeout, options_.read_timeout));
    if (!audio) return err(audio.error());

    auto control_auth = startup_stage<bool>(started, "authenticate control IPC", [&]() -> Result<bool> {
        if (auto st = virtual_mic::authenticate_channel(control->get(), *token); !st) return err(st.error());
        return true;
    }());
    if (!control_auth) return err(control_auth.error());
    auto audio_auth = startup_stage<bool>(started, "authenticate audio IPC", [&]() -> Result<bool> {
        if (auto st = virtual_mic::authenticate_channel(audio->get(), *token); !st) return err(st.error());
        return true;
    }());
    ::explicit_bzero(token->data(), token->size());
    if (!audio_auth) return err(audio_auth.error());

    auto ready = startup_stage<renderer::event::Ready>(started, "wait for renderer Ready and Authenticated",
                                                       virtual_mic::wait_until_ready(control->get()));
    if (!ready) return err(ready.error());
    console::out("[virtual-mic:start] renderer ready pid={} output={} id={} {}Hz/{}ch elapsed_ms={}", *child,
                 ready->device_name, ready->device_id, ready->sample_rate, ready->channels, elapsed_ms(started));

    auto tap = startup_stage<PublicTapSession>(
        started, "create public Process Tap and Aggregate Input",
        PublicTapSession::create(*child, audio::kMeetingMicUid, audio::kMeetingMicName, monitor));
    if (!tap) return err(tap.error());
    // The event thread reads from its own descriptor, while the session keeps the original for
    // commands. Either side can then close its copy without the other one using a closed
    // descriptor.
    auto events_fd = startup_stage<UniqueFd>(started, "clone renderer event IPC", dup_cloexec(control->get()));
    if (!events_fd) return err(events_fd.error());

    // Commit.
    const std::uint64_t generation = generation_counter_.fetch_add(1, std::memory_order_acq_rel);
    // Published before the event thread starts. If the helper disconnects at once, the thread must
    // find its own generation current, or it would take the loss for a wanted shutdown.
    current_generation_->store(generation, std::memory_order_release);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread owns its descriptor and shares the playback tables and the generation, so it can
    // outlive the session. app is captured by reference and must outlive the thread.
    std::thread([fd = std::move(*events_fd), &app, shared = shared_, current = current_generation_, generation,
                 done]() mutable {
        virtual_mic::event_loop(std::move(fd), app, std::move(shared), std::move(current), generation);
        // Set after event_loop has returned, thus after the last playback of this generation was
        // reported; the session's destructor waits for it.
        done->store(true, std::memory_order_release);
    }).detach();
    // From here the session, not the guard, is responsible for stopping the helper and removing
    // the directory.
    guard->disarmed = true;

    // Limits how long a write may stall when the helper stops reading, so play, stream_pcm and the
    // control commands get an error instead of blocking for good.
    set_timeout(audio->get(), SO_SNDTIMEO, options_.send_timeout);
    set_timeout(control->get(), SO_SNDTIMEO, options_.send_timeout);
    auto session = std::make_unique<RendererSession>();
    session->socket_dir = session_dir;
    session->output_device = output;
    session->child = *child;
    session->current_generation = current_generation_;
    session->generation = generation;
    session->monitor_enabled = monitor;
    session->shutdown_write_timeout = options_.shutdown_write_timeout;
    session->exit_wait = options_.exit_wait;
    session->events_done = std::move(done);
    // The lock moves into the session and is held as long as the session lives, which keeps a
    // second instance from using the same base directory.
    session->lock_file = std::move(lock_file);
    session->public_tap.emplace(std::move(*tap));
    // Shared, because stream_pcm keeps writing to the stream after releasing session_mu_, while
    // another thread may drop the session.
    session->audio = std::make_shared<AudioStream>();
    session->audio->fd = std::move(*audio);
    session->control = std::move(*control);
    session_ = std::move(session);
    update_mirror_locked();
    console::out("[virtual-mic:start] session ready generation={} renderer_pid={} elapsed_ms={}", generation, *child,
                 elapsed_ms(started));
    return {};
}

// ---- playback ------------------------------------------------------------------

Status VirtualMicManager::play(platform::shell::App& app, std::uint64_t playback_id, audio::PlaybackOwner owner,
                               std::uint32_t sample_rate, std::uint16_t channels, std::span<const float> samples,
                               std::uint64_t delay_ms, bool monitor,
                               std::optional<diagnostics::latency::LatencyTrace> trace) {
    console::out("[virtual-mic:play] begin playback={} owner={} source={}Hz/{}ch samples={} delay_ms={} monitor={}",
                 playback_id, audio::owner_log(owner), sample_rate, channels, samples.size(), delay_ms, monitor);
    // Checked before a helper is started. Without it, a refused frame would look like a send
    // failure below and cost a working session.
    if (auto st = renderer::check_whole_frame(sample_rate, samples.size()); !st) {
        console::error("[virtual-mic:play] refused playback={}: {}", playback_id, st.error());
        return st;
    }
    if (auto st = ensure_started(app, monitor); !st) return st;
    // Waited once, with no lock held and after the helper is up, so a slow start does not use up
    // the delay and a resend does not repeat it.
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));

    // Sends at most twice. A first failure discards the session, starts a new helper and sends the
    // whole sample buffer again; a second failure goes back to the caller.
    for (int attempt = 1;; ++attempt) {
        std::uint64_t generation = 0;
        std::shared_ptr<AudioStream> audio;
        Status sent;
        {
            std::lock_guard session_lock(session_mu_);
            if (!session_) return err(kNotRunning);
            generation = session_->generation;
            audio = session_->audio;
            std::lock_guard shared_lock(shared_->mu);
            // Registered before the send, as the helper can report on the playback as soon as it
            // has the frame. Events without a matching owner are ignored, so a later entry could
            // miss the completion and the playback would not end.
            shared_->owners.insert_or_assign(playback_id, std::pair{owner, generation});
            if (trace) {
                trace->generation("renderer_generation", generation);
                shared_->traces.insert_or_assign(playback_id, *trace);
            }
            std::lock_guard audio_lock(audio->mu);
            sent = renderer::send_audio(audio->fd.get(), playback_id, sample_rate, channels, samples);
            if (!sent) {
                // Removed under the same hold of shared_->mu that covered the send. The event
                // thread's drain therefore does not find this id, and a playback about to be sent
                // again is not reported as interrupted.
                shared_->owners.erase(playback_id);
                shared_->traces.erase(playback_id);
            }
        }
        if (sent) {
            console::out("[virtual-mic:play] PCM sent playback={} attempt={}", playback_id, attempt);
            return {};
        }
        console::error("[virtual-mic:play] PCM send failed playback={} generation={} attempt={}: {}", playback_id,
                       generation, attempt, sent.error());
        give_up_audio(*audio, generation);
        {
            std::lock_guard session_lock(session_mu_);
            // The lock was free for a moment, so another thread may already have put a new session
            // in place; comparing generations keeps that one alive.
            if (session_ && session_->generation == generation) drop_session_locked();
        }
        if (attempt > 1) return sent;
        console::out("[virtual-mic:play] rebuilding renderer for playback={} after send failure", playback_id);
        if (auto st = ensure_started(app, monitor); !st) return st;
    }
}

Status VirtualMicManager::stream_pcm(platform::shell::App& app, std::uint64_t playback_id, audio::PlaybackOwner owner,
                                     std::uint32_t sample_rate, std::uint16_t channels, std::span<const float> samples,
                                     std::uint64_t sequence, bool final_chunk, bool monitor,
                                     std::optional<diagnostics::latency::LatencyTrace> trace) {
    // Only the first chunk may start or adjust a session. A later chunk needs the helper that
    // holds the earlier ones, so a fresh helper would be of no use to it.
    if (sequence == 0) {
        if (auto st = ensure_started(app, monitor); !st) return st;
    }
    std::uint64_t generation = 0;
    std::shared_ptr<AudioStream> audio;
    {
        std::lock_guard session_lock(session_mu_);
        if (!session_) return err(kNotRunning);
        generation = session_->generation;
        std::lock_guard shared_lock(shared_->mu);
        if (sequence == 0) {
            shared_->owners.insert_or_assign(playback_id, std::pair{owner, generation});
            if (trace) {
                trace->generation("renderer_generation", generation);
                shared_->traces.insert_or_assign(playback_id, std::move(*trace));
            }
        } else {
            // A later chunk belongs to the live session its stream opened
            // on; a session given up after a failed write is not live.
            auto it = shared_->owners.find(playback_id);
            if (it == shared_->owners.end() || it->second.first != owner || it->second.second != generation ||
                current_generation_->load(std::memory_order_acquire) != generation)
                return err(kStreamInactive);
        }
        // Taking a reference and then leaving the block releases session_mu_ and the shared mutex,
        // so pause and stop can get through while a chunk write blocks.
        audio = session_->audio;
    }
    Status sent;
    {
        // One writer at a time, so that frames from different threads do not mix on the socket.
        std::lock_guard audio_lock(audio->mu);
        sent = renderer::send_stream_audio(audio->fd.get(), playback_id, sample_rate, channels, samples, sequence,
                                           final_chunk);
    }
    if (!sent) {
        console::error("[virtual-mic:play] PCM chunk send failed playback={} generation={} sequence={}: {}",
                       playback_id, generation, sequence, sent.error());
        // A failed chunk is not sent again, as earlier chunks of the stream went to the lost
        // helper. The session is only marked dead and is dropped by a later call; the owner entry
        // stays, so the event loop can end the playback as interrupted once the connection closes.
        give_up_audio(*audio, generation);
    }
    return sent;
}

// Returns true when the command was written, false when there is no live session to receive it,
// and an error when the write failed, in which case the session is dropped as well. No helper is
// started just to deliver a command.
Result<bool> VirtualMicManager::send_control(const renderer::RendererCommand& command) {
    std::lock_guard lock(session_mu_);
    if (!session_) return false;
    if (!live_locked()) {
        drop_session_locked();
        return false;
    }
    if (auto st = renderer::write_command(session_->control.get(), command); !st) {
        compare_reset(*current_generation_, session_->generation);
        drop_session_locked();
        return err(st.error());
    }
    return true;
}

Result<bool> VirtualMicManager::pause(std::uint64_t id) { return send_control(renderer::command::Pause{id}); }
Result<bool> VirtualMicManager::resume(std::uint64_t id) { return send_control(renderer::command::Resume{id}); }
Result<bool> VirtualMicManager::stop(std::uint64_t id) { return send_control(renderer::command::Stop{id}); }

Status VirtualMicManager::set_monitor_enabled(bool enabled) {
    console::out("[virtual-mic:monitor] requested enabled={}", enabled);
    std::lock_guard lock(session_mu_);
    // Without a live session this succeeds and stores nothing; a start gets its monitor value as
    // an argument from its caller.
    if (!live_locked()) {
        if (session_) drop_session_locked();
        console::out("[virtual-mic:monitor] no active session; value will apply on next renderer start");
        return {};
    }
    if (auto st = session_->public_tap->set_monitor_enabled(enabled); !st) return st;
    session_->monitor_enabled = enabled;
    update_mirror_locked();
    console::out("[virtual-mic:monitor] applied generation={} renderer_pid={} enabled={}", session_->generation,
                 session_->child, enabled);
    return {};
}

void VirtualMicManager::set_monitor_target(const std::optional<std::string>&) {}

// ---- start-up steps ------------------------------------------------------------

namespace virtual_mic {

// Logs one finished step and puts the step's name before its error, as in "accept control IPC:
// renderer IPC connection timed out". The step has already run as the argument, and the elapsed
// time counts from the beginning of the whole start.
template <class T>
Result<T> startup_stage(Clock::time_point started, std::string_view stage, Result<T> result) {
    if (result) {
        console::out("[virtual-mic:start] stage=\"{}\" ok elapsed_ms={}", stage, elapsed_ms(started));
        return result;
    }
    console::error("[virtual-mic:start] stage=\"{}\" failed elapsed_ms={}: {}", stage, elapsed_ms(started),
                   result.error());
    return err(fmt::format("{}: {}", stage, result.error()));
}

// Emits the bool version here so that code in other source files can link to it; the versions used
// above are instantiated by their use.
template Result<bool> startup_stage(Clock::time_point, std::string_view, Result<bool>);

Status remove_tree(const fs::path& dir) {
    std::error_code ec;
    // remove_all unlinks a symbolic link itself and never descends into it.
    fs::remove_all(dir, ec);
    // A directory that is already missing counts as removed.
    if (ec && ec != std::errc::no_such_file_or_directory) return err(ec.message());
    return {};
}

Result<std::pair<UniqueFd, UniqueFd>> prepare_sockets(const fs::path& session_dir) {
    if (auto st = support::ensure_owned_private_dir(session_dir); !st) return err(st.error());
    auto listen_at = [](const fs::path& path) -> Result<UniqueFd> {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string s = path.string();
        // The path and its terminating zero must both fit: with a sun_path of 108 bytes, 107
        // characters are the most.
        if (s.size() >= sizeof addr.sun_path) return err(fmt::format("socket path too long: {}", s));
        std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return err(errno_text(errno));
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return err(errno_text(errno));
        if (::listen(fd.get(), 4) != 0) return err(errno_text(errno));
        // The mode can only be set once bind has created the socket file. Until then, access rests
        // on the private directory around it.
        if (::fchmodat(AT_FDCWD, s.c_str(), 0600, 0) != 0) return err(errno_text(errno));
        return fd;
    };
    auto control = listen_at(session_dir / "control.sock");
    if (!control) return err(control.error());
    auto audio = listen_at(session_dir / "audio.sock");
    if (!audio) return err(audio.error());
    return std::pair{std::move(*control), std::move(*audio)};
}

// Waits for one connection and accepts it only from the expected process and user. A connection
// from any other process ends the start with an error; it is not skipped in favour of the next
// one.
Result<UniqueFd> accept_peer(int listener, pid_t expected_pid, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds read_timeout) {
    const int flags = ::fcntl(listener, F_GETFL);
    (void)::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = Clock::now() + timeout;
    UniqueFd fd;
    for (;;) {
        int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) {
            fd = UniqueFd(s);
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return err(errno_text(errno));
        // Checked after an attempt to accept, so even a timeout of 0 tries once and a connection
        // already queued is taken.
        if (Clock::now() >= deadline) return err("renderer IPC connection timed out");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so they do not depend on anything the peer sends.
    const bool have = ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (!have || cred.pid != expected_pid)
        return err(
            fmt::format("renderer peer PID mismatch: expected {}, received {}", expected_pid, have ? cred.pid : 0));
    if (cred.uid != ::geteuid()) return err("renderer peer UID mismatch");
    // Reads must block for the receive timeout below to have its effect, so the non-blocking flag
    // is cleared in case the accepted socket has it.
    const int sflags = ::fcntl(fd.get(), F_GETFL);
    (void)::fcntl(fd.get(), F_SETFL, sflags & ~O_NONBLOCK);
    set_timeout(fd.get(), SO_RCVTIMEO, read_timeout);
    return fd;
}

// The helper speaks first: its line must carry the launch token, and only then is the same token
// sent back, which lets the helper check this side in turn. A wrong command and a wrong token give
// the same error.
Status authenticate_channel(int fd, std::string_view token) {
    auto line = renderer::read_ipc_line(fd);
    if (!line) return err(line.error());
    auto cmd = renderer::parse_command(*line);
    if (!cmd) return err(cmd.error());
    auto* a = std::get_if<renderer::command::Authenticate>(&*cmd);
    if (!a || !renderer::token_equal(a->token, token)) return err("renderer launch token mismatch");
    return renderer::write_command(fd, renderer::command::Authenticate{a->token});
}

Result<renderer::RendererEvent> read_json_line(int fd) {
    auto line = renderer::read_ipc_line(fd);
    if (!line) return err(line.error());
    return renderer::parse_event(*line);
}

// Reads events until both Authenticated and Ready have come, in either order. An Error event ends
// the start with the helper's own message, and other events are passed over. The receive timeout
// applies to each read, not to the wait as a whole.
Result<renderer::event::Ready> wait_until_ready(int fd) {
    bool authenticated = false;
    std::optional<renderer::event::Ready> ready;
    while (!authenticated || !ready) {
        auto ev = read_json_line(fd);
        if (!ev) return err(ev.error());
        if (std::holds_alternative<renderer::event::Authenticated>(*ev))
            authenticated = true;
        else if (auto* r = std::get_if<renderer::event::Ready>(&*ev))
            ready = *r;
        else if (auto* e = std::get_if<renderer::event::Error>(&*ev))
            return err(e->message);
    }
    // The event loop reads from this same socket and must be able to wait through long silence, so
    // the start-up limit is lifted.
    set_timeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(0));
    return *ready;
}

// Looks up and removes in one locked step, so only the first event that ends a playback gets its
// owner. If Completed is followed by an Error for the same id, the second call returns nothing and
// no second done event goes out.
std::optional<audio::PlaybackOwner> remove_owner(SharedPlayback& shared, std::uint64_t playback_id,
                                                 std::uint64_t generation, std::string_view stage) {
    std::lock_guard lock(shared.mu);
    auto o = shared.owners.find(playback_id);
    if (o == shared.owners.end() || o->second.second != generation) return std::nullopt;
    if (auto t = shared.traces.find(playback_id); t != shared.traces.end()) {
        t->second.playback(stage, playback_id);
        shared.traces.erase(t);
    }
    const auto owner = o->second.first;
    shared.owners.erase(o);
    return owner;
}

// Takes out all playbacks of one generation and leaves those of others, for example one that
// play() has already sent to a new helper. The list is returned so that the caller can report them
// without holding the lock.
std::vector<std::pair<std::uint64_t, audio::PlaybackOwner>> drain_generation(SharedPlayback& shared,
                                                                             std::uint64_t generation) {
    std::vector<std::pair<std::uint64_t, audio::PlaybackOwner>> out;
    std::lock_guard lock(shared.mu);
    for (auto it = shared.owners.begin(); it != shared.owners.end();) {
        if (it->second.second != generation) {
            ++it;
            continue;
        }
        if (auto t = shared.traces.find(it->first); t != shared.traces.end()) {
            t->second.playback("playback_interrupted", it->first);
            shared.traces.erase(t);
        }
        // Copied out before the erase, which invalidates the entry and returns the next position
        // for the loop.
        out.emplace_back(it->first, it->second.first);
        it = shared.owners.erase(it);
    }
    return out;
}

void event_loop(UniqueFd control, platform::shell::App& app, std::shared_ptr<SharedPlayback> shared,
                Generation current_generation, std::uint64_t generation) {
    namespace ev = renderer::event;
    // The shared lock is released inside remove_owner before finish_playback runs, so whatever
    // that sets off may use the playback tables again.
    auto end_one = [&](std::uint64_t id, audio::PlaybackEndReason reason, std::string_view stage) {
        if (auto owner = remove_owner(*shared, id, generation, stage)) finish_playback(app, id, *owner, reason);
    };
    for (;;) {
        auto event = read_json_line(control.get());
        // A line that cannot be parsed lands here just like a closed socket: in both cases the
        // loop stops and the session counts as lost.
        if (!event) {
            console::error("[virtual-mic] renderer disconnected: {}", event.error());
            // True only if nobody retired the generation earlier. A drop or a failed write has
            // reset it by then, so the critical event is recorded just for a connection lost out
            // of the blue.
            if (compare_reset(*current_generation, generation)) {
                if (auto state = app.try_state<diagnostics::DiagnosticsState>()) {
                    diagnostics::DiagnosticEvent e;
                    e.event_type = "renderer_unexpected_exit";
                    e.severity = "critical";
                    e.feature = "virtual_microphone";
                    e.code = "RENDERER_IPC_DISCONNECTED";
                    e.message = event.error();
                    e.metadata = nlohmann::json{{"rendererGeneration", generation}};
                    (void)diagnostics::append_event_for_session(*state, e, (*state)->session_id);
                }
            }
            // Done whoever retired the generation, since no further events will come to end these
            // playbacks.
            for (const auto& [id, owner] : drain_generation(*shared, generation))
                finish_playback(app, id, owner, audio::PlaybackEndReason::Interrupted);
            return;
        }
        // Started and BufferStats only add measurements, while Completed, Interrupted and an Error
        // with a playback id end that playback. Types without a branch, such as Heartbeat and
        // Ready, are ignored.
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, ev::Started>) {
                    if (auto trace = trace_of(*shared, e.playback_id, generation)) {
                        trace->playback_native("playback_first_frame", e.playback_id, e.native_at_unix_ms,
                                               e.native_monotonic_ns);
                        trace->renderer_callback_stats(e.playback_id, "first_frame",
                                                       nlohmann::json(renderer::callback_stats_json(e.callback_stats)));
                    }
                } else if constexpr (std::is_same_v<E, ev::BufferStats>) {
                    if (auto trace = trace_of(*shared, e.playback_id, generation)) {
                        trace->buffer_stats(e.playback_id, e.underruns, e.missing_samples, e.min_samples, e.sample_rate,
                                            e.channels, e.append_backpressure_ms, e.append_backpressure_retries);
                        trace->buffer_timeline(e.playback_id, e.gaps, e.gaps_truncated, e.last_append_sample,
                                               e.finish_sample, e.sample_rate, e.channels);
                        trace->renderer_callback_stats(e.playback_id, "end_report",
                                                       nlohmann::json(renderer::callback_stats_json(e.callback_stats)));
                    }
                } else if constexpr (std::is_same_v<E, ev::Completed>) {
                    console::out("[virtual-mic:event] completed generation={} playback={}", generation, e.playback_id);
                    end_one(e.playback_id, audio::PlaybackEndReason::Completed, "playback_finished");
                } else if constexpr (std::is_same_v<E, ev::Interrupted>) {
                    console::out("[virtual-mic:event] interrupted generation={} playback={}", generation,
                                 e.playback_id);
                    end_one(e.playback_id, audio::PlaybackEndReason::Interrupted, "playback_interrupted");
                } else if constexpr (std::is_same_v<E, ev::Error>) {
                    console::error("[virtual-mic] renderer error: {}", e.message);
                    // An error without a playback id is only logged; it ends no playback and the
                    // loop goes on reading.
                    if (e.playback_id)
                        end_one(*e.playback_id, audio::PlaybackEndReason::Interrupted, "playback_interrupted");
                } else if constexpr (std::is_same_v<E, ev::CallbackStatsReport>) {
                    nlohmann::json record{{"clock", diagnostics::latency::measurement_clock().metadata()},
                                          {"generation", generation},
                                          {"stats", nlohmann::json(renderer::callback_stats_json(e.stats))}};
                    console::out("[renderer-callback] {}", record.dump());
                }
            },
            *event);
    }
}

}  // namespace virtual_mic

}  // namespace parlanto::audio_platform::macos
