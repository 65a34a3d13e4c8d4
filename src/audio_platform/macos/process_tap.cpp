/*
 * Captures the sound of chosen processes and notices when they have all exited. Starting a session
 * turns process objects into pids, opens an exit watch on them, allocates the callback's context
 * and pool, and then starts the tap. The shim's I/O thread copies each cycle into a pooled block
 * and forwards it, while runtime_error polls the exit watch without waiting. Teardown must stop
 * the tap before the context goes, because the callback uses it through a raw pointer.
 */
#include "audio_platform/macos/process_tap.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "commands/person_texts.h"
#include "support/console.h"

namespace parlanto::audio_platform::macos {

namespace {

// Sample blocks big enough for any I/O cycle seen in practice (4096 stereo
// frames); the pool holds a queue's worth plus a few in flight.
constexpr std::size_t kBlockSamples = 8192;
// With the 8 spare blocks added, a queue of 4 asks for 12 and gets 16, a queue of 64 gets 72, and
// a queue of 1000 is held to 520.
constexpr std::size_t kMinBlocks = 16;
constexpr std::size_t kMaxBlocks = 520;

std::string os_error_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::string monitor_error(int e) { return fmt::format("AUDIO_CAPTURE_ERROR: target_monitor: {}", os_error_text(e)); }

// Returns -1 with errno set on failure. The descriptor refers to the process itself rather than
// its number, so a reused pid can't pass for the watched process, and it becomes readable when the
// process exits.
int pidfd_open(std::int32_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

// ---------------------------------------------------------------------------
// SourceExitMonitor

Result<SourceExitMonitor> SourceExitMonitor::create(const std::vector<std::int32_t>& pids) {
    SourceExitMonitor m;
    for (std::int32_t pid : pids) {
        if (pid <= 0) return err(kTargetExitedText);  // m closes what it opened
        // Several tap objects may belong to one process; one descriptor per pid is enough to see
        // it exit.
        if (std::any_of(m.watches_.begin(), m.watches_.end(), [&](const Watch& w) { return w.pid == pid; })) continue;
        int fd = pidfd_open(pid);
        if (fd < 0) {
            if (errno == ESRCH) continue;  // already gone
            return err(monitor_error(errno));
        }
        m.watches_.push_back({pid, fd});
    }
    // Processes already gone are skipped above, so this is reached when none of the requested ones
    // still runs, or when the list was empty.
    if (m.watches_.empty()) return err(kTargetExitedText);
    return m;
}

SourceExitMonitor::SourceExitMonitor(SourceExitMonitor&& other) noexcept : watches_(std::move(other.watches_)) {
    // Leaves the source without descriptors, so its destructor can't close those now owned here.
    other.watches_.clear();
}

SourceExitMonitor& SourceExitMonitor::operator=(SourceExitMonitor&& other) noexcept {
    // Without this test a self-move would close the object's own descriptors.
    if (this != &other) {
        close();
        watches_ = std::move(other.watches_);
        other.watches_.clear();
    }
    return *this;
}

SourceExitMonitor::~SourceExitMonitor() { close(); }

// Can be called repeatedly. Afterwards no process is watched, so runtime_error reports the target
// as exited.
void SourceExitMonitor::close() {
    for (auto& w : watches_) ::close(w.fd);
    watches_.clear();
}

std::set<std::int32_t> SourceExitMonitor::pids() const {
    std::set<std::int32_t> out;
    for (const auto& w : watches_) out.insert(w.pid);
    return out;
}

std::optional<Error> SourceExitMonitor::runtime_error() {
    if (watches_.empty()) return kTargetExitedText;
    std::vector<pollfd> fds;
    fds.reserve(watches_.size());
    // fds is built in the order of watches_, so index i means the same process in both below.
    for (const auto& w : watches_) fds.push_back({w.fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), 0);
    if (n < 0) {
        // An interrupted poll says nothing about the processes; the next call asks again.
        if (errno == EINTR) return std::nullopt;
        return monitor_error(errno);
    }
    if (n == 0) return std::nullopt;
    std::vector<Watch> alive;
    std::optional<Error> failure;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // The failure is remembered rather than returned at once, so that the loop still sorts the
        // remaining watches. The watch with the bad descriptor is kept, without closing it.
        if (fds[i].revents & POLLNVAL) {
            failure = monitor_error(EBADF);
            alive.push_back(watches_[i]);
        } else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            ::close(watches_[i].fd);  // that process has exited
        } else {
            alive.push_back(watches_[i]);
        }
    }
    // Exited processes drop out here. With three watched and one gone, two remain and the result
    // is still empty; the exit text comes when the last one leaves.
    watches_ = std::move(alive);
    if (failure) return failure;
    if (watches_.empty()) return kTargetExitedText;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The real-time path

CallbackContext::CallbackContext(audio::FrameSender s, audio::StopFlag st, audio::CaptureObservation obs,
                                 std::size_t pool_blocks, std::size_t block_samples)
    : sender(std::move(s)), stop(std::move(st)), observation(std::move(obs)), pool(pool_blocks, block_samples) {}

void receive_pcm(const float* data, std::size_t samples, std::uint32_t, std::uint32_t, void* context) {
    if (!data || samples == 0 || !context) return;
    auto* ctx = static_cast<CallbackContext*>(context);
    // Checked before counting, so cycles arriving after the stop request leave the counters
    // unchanged.
    if (ctx->stop->load(std::memory_order_acquire)) return;
    // Taken before the block is acquired and copied, so that work doesn't shift the frame's
    // arrival time.
    const audio::Instant arrival = std::chrono::steady_clock::now();
    // Sequence numbers start at 1 and sample offsets at 0. Both advance before a block is
    // acquired, so a loss shows as a gap: with cycles of 1024 samples and the second one lost, the
    // queue sees sequence 1 at offset 0, then sequence 3 at offset 2048.
    const std::uint64_t sequence = ctx->frames.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t offset = ctx->samples.fetch_add(samples, std::memory_order_relaxed);
    auto lease = ctx->pool.acquire(samples);
    if (!lease.data) {
        // Every block is still held downstream (or the cycle is larger than a
        // block): lost like a frame refused by a full queue.
        ctx->dropped.add();
        ctx->observation.record(arrival, samples, audio::ForwardOutcome::DroppedFull, std::chrono::steady_clock::now());
        return;
    }
    // The incoming data belongs to the I/O cycle, and the shim may reuse its interleave buffer in
    // the next one, so the frame needs its own copy.
    std::memcpy(lease.data, data, samples * sizeof(float));
    audio::CapturedFrame frame;
    frame.samples = std::move(lease.samples);
    frame.arrival = arrival;
    frame.sequence = sequence;
    frame.sample_offset = offset;
    audio::capture::forward_capture_frame(ctx->sender, std::move(frame), *ctx->stop, ctx->dropped, ctx->observation);
}

// ---------------------------------------------------------------------------
// PrivateTapSession

Result<std::unique_ptr<PrivateTapSession>> PrivateTapSession::start(const std::vector<std::uint32_t>& objects,
                                                                    audio::FrameSender sender, audio::StopFlag stop,
                                                                    audio::CaptureObservation observation) {
    if (objects.empty()) return err(kNoTapObjectText);
    std::vector<std::int32_t> pids;
    for (std::uint32_t object : objects) {
        std::int32_t pid = 0;
        if (OSStatus s = vp_audio_process_pid(object, &pid); s != 0) {
            return err(fmt::format("AUDIO_CAPTURE_ERROR: target_process: object={} OSStatus={}", object, s));
        }
        pids.push_back(pid);
    }
    // Opened before the tap exists, so a process that exits while the tap is being created is
    // caught by the check at the end.
    auto monitor = SourceExitMonitor::create(pids);
    if (!monitor) return err(monitor.error());

    const std::string list = format_object_list(objects);
    console::out("[process-tap:private] creating process_objects={}", list);
    const std::size_t blocks = std::clamp<std::size_t>(sender.capacity() + 8, kMinBlocks, kMaxBlocks);
    // On the heap because the shim keeps its raw address; moving the unique_ptr into the session
    // leaves that address unchanged.
    auto context = std::make_unique<CallbackContext>(std::move(sender), std::move(stop), std::move(observation), blocks,
                                                     kBlockSamples);

    char error[512] = {};
    std::uint32_t rate = 0, channels = 0;
    vp_tap_session* raw = nullptr;
    // The device starts inside this call, so receive_pcm may already run before it returns; the
    // context must be complete by now.
    OSStatus s = vp_start_private_process_tap(objects.data(), objects.size(), "listen-main", receive_pcm, context.get(),
                                              &rate, &channels, &raw, error, sizeof error);
    if (s != 0 || !raw) {
        if (raw) vp_stop_process_tap(raw);
        Error text = record_text(error, sizeof error);
        console::error("[process-tap:private] create failed process_objects={} status={} error={}", list, s, text);
        // The shim may fail without writing a message, so a general text with the status stands
        // in.
        if (text.empty()) text = commands::person_error("PROCESS_TAP_CREATE_FAILED", s);
        return err(text);
    }
    console::out("[process-tap:private] ready process_objects={} rate={}Hz channels={}", list, rate, channels);
    std::unique_ptr<PrivateTapSession> session(
        new PrivateTapSession(std::move(*monitor), std::move(context), raw, rate, std::uint16_t(channels)));
    if (auto gone = session->runtime_error()) {
        session.reset();  // full teardown
        return err(*gone);
    }
    return session;
}

// The order matters: context_ may be freed only once the tap has stopped, since receive_pcm writes
// through it.
PrivateTapSession::~PrivateTapSession() {
    if (raw_) {
        console::out("[process-tap:private] destroying session");
        vp_stop_process_tap(raw_);  // no callback runs after this
        raw_ = nullptr;
    }
    exit_monitor_.close();
    context_.reset();
}

// ---------------------------------------------------------------------------
// ProcessTapCapture

std::vector<std::uint32_t> formal_tap_object_ids(const ProcessAudioSource& source) {
    if (source.bundle_id == "com.microsoft.teams2" || source.bundle_id == "com.microsoft.teams") {
        return {source.primary_object};
    }
    return source.tap_objects;
}

// Resolves the configured device to a process source, chooses the objects to tap and wraps the
// running session in a capture handle.
Result<audio::StartedCapture> ProcessTapCapture::start(audio::CaptureConfig config, audio::FrameSender frames,
                                                       audio::StopFlag stop) {
    auto source = resolve_process_source(config.device);
    if (!source) return err(source.error());
    console::out("[capture:process-tap] source={} bundle={} primary_pid={} primary_object={} tap_objects={}",
                 source->name, source->bundle_id, source->pid, source->primary_object,
                 format_object_list(source->tap_objects));
    const auto formal = formal_tap_object_ids(*source);
    console::out("[capture:process-tap] object plan formal={} diagnostic=[]", format_object_list(formal));
    auto session = PrivateTapSession::start(formal, std::move(frames), std::move(stop), config.observation);
    if (!session) return err(session.error());
    audio::StartedCapture started;
    // Rate and channels are read before the session is moved into the handle, which leaves this
    // pointer null.
    started.sample_rate = (*session)->sample_rate();
    started.channels = (*session)->channels();
    started.handle = audio::CaptureHandle(std::move(*session));
    return started;
}

std::vector<audio::CaptureDevice> ProcessTapCapture::list_devices() {
    std::vector<audio::CaptureDevice> out;
    auto catalog = list_process_audio_sources();
    // A failed listing looks the same to the caller as one with no sources.
    if (!catalog) return out;
    for (const auto& s : *catalog) out.push_back({s.id, s.name});
    return out;
}

}  // namespace parlanto::audio_platform::macos
