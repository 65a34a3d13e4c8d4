#pragma once
// What the SimHAL sources share: the world's state (World::Impl), the handles
// of I/O procedures and output units, and a few helpers. Private to SimHAL.

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/simhal/simhal.h"
#include "platform/simhal/stream_ring.h"
#include "platform/simhal/wav.h"

namespace parlanto::platform::simhal {

namespace fs = std::filesystem;
using detail::StreamRing;
using nlohmann::json;

struct IOProcHandle {
    ObjectID device = 0;
    IOProc proc = nullptr;
    void* client = nullptr;
    bool running = false;
};

struct OutputUnitImpl {
    std::shared_ptr<World> world;
    ObjectID device = 0;
    std::optional<StreamFormat> format;
    RenderProc proc = nullptr;
    void* ref_con = nullptr;
    bool initialized = false;
    bool running = false;
    std::vector<float> scratch;
};

class InputStreamImpl;

// Monotonic clock in nanoseconds.
std::uint64_t monotonic_ns();
// Whether a process with this pid exists.
bool pid_alive(pid_t pid);
// Lower-case hex of the bytes of `s` (file names of public aggregates).
std::string hex_of(const std::string& s);

struct World::Impl {
    WorldOptions opt;
    std::weak_ptr<World> self;
    // This process (read once: getpid() is a system call, and the clock
    // needs it every period).
    const pid_t self_pid = ::getpid();
    mutable std::recursive_mutex mu;

    // Device configuration (shared through config.json).
    std::vector<DeviceDesc> devices;
    std::string default_output;
    std::string default_input;

    // Identifiers, never reused.
    ObjectID next_id = 100;
    std::map<std::string, ObjectID> device_ids;
    std::map<pid_t, ObjectID> process_ids;
    std::map<ObjectID, pid_t> pid_of_object;

    struct LocalProc {
        pid_t pid = 0;
        std::string bundle_id, app_bundle_id, name, output_device;
        InputSource source;
        std::shared_ptr<const WavData> wav;
        std::uint64_t position = 0;  // frames played at the base rate
        bool playing = true;
        bool sim = false;  // added by add_process
        std::unique_ptr<StreamRing> ring;
    };
    std::map<pid_t, LocalProc> local;

    struct RemoteProc {
        std::string bundle_id, app_bundle_id, name;
        std::unique_ptr<StreamRing> ring;
    };
    std::map<pid_t, RemoteProc> remote;

    struct PublicAgg {
        std::string uid, name;
        pid_t owner = 0;
        std::vector<pid_t> pids;
    };
    std::map<std::string, PublicAgg> remote_aggs;

    struct Tap {
        TapDescription desc;
        std::string uid;
        std::vector<pid_t> pids;
        bool mute_applied = false;
        std::optional<StreamFormat> format_override;
    };
    std::map<ObjectID, Tap> taps;

    struct Aggregate {
        AggregateDescription desc;
        std::vector<ObjectID> tap_ids;
        std::vector<std::unique_ptr<IOProcHandle>> procs;
        bool non_interleaved = false;
        std::uint64_t next_tick = kNoTick;  // next period its I/O procedures get (real-time clock)
    };
    std::map<ObjectID, Aggregate> aggregates;

    std::set<OutputUnitImpl*> units;
    std::set<InputStreamImpl*> streams;

    std::map<std::pair<ObjectID, std::uint32_t>, Fault> faults;
    std::map<ObjectID, Fault::Kind> io_faults;
    // Hung calls wait on this, and end early when the faults are cleared.
    std::mutex hang_mu;
    std::condition_variable hang_cv;
    std::uint64_t faults_cleared = 0;
    std::set<std::string> removed_uids;  // devices gone while streams may still refer to them

    struct Listener {
        ObjectID object;
        PropertyAddress address;
        PropertyListenerProc proc;
        void* client;
    };
    std::vector<Listener> listeners;
    std::recursive_mutex dispatch_mu;
    std::mutex note_mu;
    std::deque<std::pair<ObjectID, PropertyAddress>> pending;
    bool stopping = false;
    std::thread notifier;
    // The notifier sleeps in poll() until one of these is readable: wake_fd
    // (an eventfd: a notification is pending or the world closes), watch_fd
    // (inotify on a shared world's directory: another process changed its
    // files) or the pidfd of another process of the world that exits. Where
    // inotify is not available it re-reads the files every 100 ms instead.
    int wake_fd = -1;
    int watch_fd = -1;
    // Set when the world's files changed and nothing re-read them since.
    std::atomic<bool> files_dirty{true};

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();

    // Clock.
    static constexpr std::uint64_t kNoTick = ~std::uint64_t(0);
    // How late the real-time clock still delivers a period: a clock thread
    // woken late runs the periods it missed, and a consumer waits for a
    // producer in another process that has not yet written the period it
    // reads, up to this many periods (1 s at the default period); periods
    // further behind are lost, as from an overrun device buffer.
    static constexpr std::uint64_t kMaxLatePeriods = 100;
    std::uint64_t next_tick = 0;
    std::atomic<bool> clock_stop{false};
    std::condition_variable_any clock_cv;  // wakes an idle clock (with mu)
    std::thread clock_thread;
    std::uint64_t skipped_ticks = 0;

    // Scratch for one tick (allocated ahead, never inside a tick).
    std::vector<float> block;
    std::vector<float> mix;
    std::vector<float> planes;

    // Shared world bookkeeping.
    // config.json as this world last read or wrote it. Another world's change
    // is told by the text, not the file's time: two writes within one tick of
    // the file system's clock carry the same time.
    std::string config_text;
    // "clock_speed" of a shared world's config.json: the real-time clock runs
    // this many periods in the wall time of one, so audio flows N times faster
    // than real time (benchmarks of how fast the consumers keep up). Host times
    // stay wall times. Read when the world is opened; every process of the
    // world must open it after the setting was written.
    std::uint32_t clock_speed = 1;
    static constexpr std::uint64_t kMaxClockSpeed = 1000;
    std::uint64_t last_refresh_ns = 0;

    // ---- helpers -------------------------------------------------------

    std::uint32_t P() const { return opt.period_frames; }
    std::uint32_t base() const { return opt.base_rate; }
    std::uint64_t period_ns() const { return std::uint64_t(P()) * 1'000'000'000ull / base(); }
    // Wall time of one period on the real-time clock: the period, shortened
    // by the world's clock speed.
    std::uint64_t tick_ns() const { return period_ns() / clock_speed; }
    std::uint32_t delay_periods() const { return opt.clock == ClockMode::Manual ? 0 : 2; }

    std::int64_t frames_at(double rate, std::uint64_t tick) const {
        return std::int64_t((__int128)tick * P() * std::int64_t(std::llround(rate)) / base());
    }
    std::uint32_t frames_in_tick(double rate, std::uint64_t tick) const {
        return std::uint32_t(frames_at(rate, tick + 1) - frames_at(rate, tick));
    }
    std::uint32_t max_frames(double rate) const { return std::uint32_t(std::ceil(double(P()) * rate / base())) + 1; }

    ObjectID id_for_device(const std::string& uid);
    ObjectID id_for_process(pid_t pid);

    fs::path dir() const { return opt.dir ? *opt.dir : fs::path(); }
    bool shared() const { return opt.dir.has_value(); }

    // ---- faults --------------------------------------------------------

    // Applies a Fail or Hang fault registered for (object, selector).
    OSStatus pre(ObjectID object, std::uint32_t selector);

    // ---- notifications -------------------------------------------------

    void notify(ObjectID object, PropertyAddress address);

    void dispatch(ObjectID object, const PropertyAddress& address);

    void notifier_loop();
    // Sets up wake_fd, and watch_fd for a shared world (before the first read
    // of its files, so no change after that read is missed).
    void open_notifier_fds();
    void wake_notifier() const;

    // ---- shared world files ---------------------------------------------

    struct DirLock {
        int fd = -1;
        explicit DirLock(const fs::path& d) {
            fd = ::open((d / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) ::flock(fd, LOCK_EX);
        }
        ~DirLock() {
            if (fd >= 0) {
                ::flock(fd, LOCK_UN);
                ::close(fd);
            }
        }
    };

    json config_json() const;

    Status load_config_locked();

    Status save_config_locked();

    // Re-reads config.json under the directory lock, applies `change`, writes it back.
    Status mutate_config(const std::function<Status()>& change);

    void write_registry(const LocalProc& p);

    void write_public_aggregate(ObjectID id, const Aggregate& a);

    // Reads what other processes published (rate-limited unless forced).
    void refresh(bool force);

    // ---- lookups ---------------------------------------------------------

    const DeviceDesc* config_device(ObjectID id) const;
    const PublicAgg* remote_agg(ObjectID id) const;
    std::string uid_of(ObjectID id) const;

    // A device as the rest of SimHAL sees it.
    struct DeviceView {
        ObjectID id = 0;
        std::string uid, name;
        std::uint32_t transport = 0;
        double rate = 0;
        std::uint32_t out_channels = 0;
        std::uint32_t in_channels = 0;
        bool aggregate = false;
        const DeviceDesc* desc = nullptr;
        std::vector<pid_t> agg_pids;
    };

    std::optional<DeviceView> view(ObjectID id) const;

    std::vector<ObjectID> device_list() const;

    std::vector<pid_t> pids_of_aggregate(ObjectID id) const;

    ObjectID find_device_by(const std::string& uid_or_name) const;

    StreamRing* ring_of(pid_t pid) const;

    std::vector<pid_t> all_pids() const;

    bool process_running_output(pid_t pid) const;

    // ---- processes -----------------------------------------------------

    Result<LocalProc*> ensure_local(pid_t pid, const std::string& bundle, const std::string& app_bundle,
                                    const std::string& name);

    void drop_local(pid_t pid);

    void apply_mute(Tap& t, bool on);

    bool aggregate_running_over(ObjectID tap) const;

    void update_mutes();

    // ---- the tick ------------------------------------------------------

    void ensure_scratch();

    void render_source(LocalProc& p, std::uint64_t tick, float* out);

    void produce(std::uint64_t tick);

    std::uint64_t host_time(std::uint64_t tick) const { return tick * tick_ns(); }

    void mix_pids(const std::vector<pid_t>& pids, std::int64_t at, std::uint32_t frames, float* out) const;

    // Allocation-free checks for the tick.
    bool device_exists(ObjectID id) const;

    // Mixdown of every process tapped by a local aggregate (each process once).
    void mix_aggregate(ObjectID id, std::int64_t at, std::uint32_t frames, float* out) const;

    // Whether period `rt` of these processes' output can be read at period
    // `now`: written, or its writer is more than kMaxLatePeriods behind (a
    // process stopped or gone adds what it has). Processes of this world
    // write each period before it is consumed; those of other processes, on
    // their own clock threads, may be late on a loaded machine.
    bool ring_ready(const StreamRing* r, std::uint64_t rt, std::uint64_t now) const;
    bool pids_ready(const std::vector<pid_t>& pids, std::uint64_t rt, std::uint64_t now) const;
    bool aggregate_ready(ObjectID id, std::uint64_t rt, std::uint64_t now) const;
    std::uint64_t read_tick(std::uint64_t tick) const { return tick >= delay_periods() ? tick - delay_periods() : 0; }

    void consume(std::uint64_t tick);  // below, needs InputStreamImpl
    void serve_aggregate(ObjectID id, Aggregate& a, std::uint64_t tick);

    void run_tick(std::uint64_t tick) {
        std::lock_guard lock(mu);
        ensure_scratch();
        produce(tick);
        consume(tick);
    }

    // Whether a period has anything to do (with mu): a process of this
    // world to render, an input stream, or a running I/O procedure.
    bool clock_has_work() const {
        if (!local.empty() || !streams.empty()) return true;
        for (const auto& [id, a] : aggregates)
            for (const auto& p : a.procs)
                if (p->running) return true;
        return false;
    }

    void clock_loop() {
        const std::uint64_t pn = tick_ns();
        std::uint64_t last = 0;
        bool first = true;
        while (!clock_stop.load(std::memory_order_acquire)) {
            {
                // Nothing attached: sleep until something is, then start
                // again at the current period (nothing was due meanwhile).
                std::unique_lock lock(mu);
                if (!clock_has_work()) {
                    clock_cv.wait(lock, [&] { return clock_stop.load(std::memory_order_acquire) || clock_has_work(); });
                    first = true;
                    continue;
                }
            }
            std::uint64_t now = monotonic_ns();
            std::uint64_t k = now / pn;
            if (first || k > last) {
                // A late wake-up runs the periods it missed, late, as a
                // device delivers buffered audio; beyond kMaxLatePeriods they
                // are lost.
                std::uint64_t from = first ? k : last + 1;
                if (k - from > kMaxLatePeriods) {
                    std::lock_guard lock(mu);
                    skipped_ticks += k - from - kMaxLatePeriods;
                    from = k - kMaxLatePeriods;
                }
                for (std::uint64_t t = from; t < k; ++t) run_tick(t);
                run_tick(k);
                {
                    std::lock_guard lock(mu);
                    next_tick = k + 1;
                }
                last = k;
                first = false;
            }
            std::uint64_t next = (k + 1) * pn;
            timespec ts{time_t(next / 1'000'000'000ull), long(next % 1'000'000'000ull)};
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
    }

    std::uint64_t current_tick() const {
        if (opt.clock == ClockMode::Manual) return next_tick;
        return monotonic_ns() / tick_ns();
    }
};

}  // namespace parlanto::platform::simhal
