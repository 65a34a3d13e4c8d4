#pragma once
// SimHAL: the CoreAudio-shaped audio hardware layer this machine lacks.
//
// Everything the audio code needs from the platform goes through this header:
//
//   * Audio objects and properties. Every object (the system object, process
//     objects, devices, taps) has an ObjectID; properties are read and written
//     by (object, selector, scope, element) and every call answers an OSStatus.
//     Values are typed (PropertyValue) instead of raw byte buffers.
//   * Processes: each process that plays audio has a process object with its
//     pid ('ppid'), CoreAudio bundle id ('pbid') and "is running output"
//     ('piro'). running_application() stands in for the running-application
//     lookup (bundle id and localised name by pid).
//   * Devices: output devices (name, uid, transport, nominal rate, output
//     channels, default, virtual) and input devices with their supported
//     stream configurations, read through properties and through the small
//     audio I/O layer below (input streams with data and error callbacks).
//   * Process taps (private or public, stereo mixdown, mute behaviour) and
//     aggregate devices over them, with I/O procedures.
//   * HAL output units with render callbacks. What a unit renders becomes the
//     calling process's output stream, which taps of that process capture.
//   * Property listeners (the default-output listener and friends), called on
//     a SimHAL notification thread.
//
// Time. A World runs one of two clocks. The manual clock moves only when the
// test calls World::advance(n): each period every producer renders (process
// sources, HAL output units) and then every consumer is served (input
// streams, aggregate I/O procedures) in the same call, deterministically. The
// real-time clock runs a thread that ticks every period (default 480 frames at
// 48 kHz, 10 ms) at absolute deadlines of CLOCK_MONOTONIC, so several
// processes agree on frame numbers without talking to each other.
//
// Shared world. When a World has a directory (the environment variable
// PARLANTO_SIMHAL_WORLD names it for the process-wide world), the device
// configuration, the process registry, public aggregate devices and each
// process's output stream live there, so separate processes (the renderer
// helper, simulated meeting applications, simhal-ctl) see one machine:
//
//   <dir>/config.json           devices, defaults, period, "clock_speed" (the
//                               real-time clock runs that many periods per
//                               period of wall time; benchmarks)
//   <dir>/processes/<pid>.json  registered processes (stale pids are ignored)
//   <dir>/streams/<pid>.ring    each process's output (shared memory ring)
//   <dir>/aggregates/<hex>.json public aggregate devices (visible as inputs)
//
// Output streams are kept at the world's base rate in stereo. Consumers in the
// real-time clock read two periods behind the producers so that producers in
// other processes have written the period they read. On a loaded machine a
// clock thread can wake late: it then runs the periods it missed, late, and a
// consumer whose producer in another process has not yet written the period
// waits for it, as a device's buffer delivers late audio instead of losing
// it (up to a second; a process stopped longer adds what it has).
//
// Real-time rule. Callbacks (I/O procedures, render callbacks, input data
// callbacks) run on the clock's thread (or the caller of advance()) while the
// world is locked; calls that stop or destroy what they belong to wait for a
// running callback, so after device_stop / output_unit_stop / stream drop no
// callback runs any more. A tick itself does not allocate. Callbacks may call
// SimHAL (the lock is recursive) but should not: CoreAudio code must not.
//
// How the platform code maps onto this API (CoreAudio name -> SimHAL):
//   AudioObjectGetPropertyData / SetPropertyData -> get_property / set_property
//     (typed: get_u32, get_string, get_ids, get_format; 'duid' takes the uid
//     string as qualifier)
//   AudioObjectAdd/RemovePropertyListener        -> add/remove_property_listener
//   AudioHardwareCreateProcessTap / Destroy...    -> create/destroy_process_tap
//   AudioHardwareCreateAggregateDevice / Destroy  -> create/destroy_aggregate_device
//   AudioDeviceCreateIOProcID / Start / Stop ...  -> create_io_proc_id, device_start, ...
//   AudioComponentInstanceNew (HAL output) + AudioUnitSetProperty(current
//     device, stream format, render callback) + AudioOutputUnitStart/Stop
//     + AudioComponentInstanceDispose            -> output_unit_*
//   NSRunningApplication(processIdentifier:)      -> running_application
//   the audio I/O layer (host devices, supported input configs, input
//     streams with data and error callbacks)     -> host_devices ... build_input_stream
//
// Simulated processes added with World::add_process get made-up pids unless
// ProcessDesc::pid names one; a made-up pid belongs to no real process, so
// exit watching (pidfd, kill(pid, 0)) sees it as gone. Give a real child's pid
// (or run sim-meeting-app) when exit watching matters. Processes of other
// programs are seen through the world directory only while their pid lives.
//
// Fault injection. inject_fault(object, selector, fault) makes calls on that
// object fail with a status, hang for a while, disconnect a device (input
// streams get their error callback, I/O stops) or deliver empty buffers.
// Operations that are not properties have selectors of their own (kOp*).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/result.h"

namespace parlanto::platform::simhal {

using ObjectID = std::uint32_t;
using OSStatus = std::int32_t;

constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
// "'abcd'" style text of a four-character code, non-printable bytes as '?'.
std::string fourcc_text(std::uint32_t code);

inline constexpr ObjectID kUnknownObject = 0;
inline constexpr ObjectID kSystemObject = 1;

// Status codes.
inline constexpr OSStatus kNoErr = 0;
inline constexpr OSStatus kParamErr = -50;
inline constexpr OSStatus kMemFullErr = -108;
inline constexpr OSStatus kBadObject = OSStatus(fourcc("!obj"));
inline constexpr OSStatus kUnknownProperty = OSStatus(fourcc("who?"));
inline constexpr OSStatus kBadPropertySize = OSStatus(fourcc("!siz"));
inline constexpr OSStatus kIllegalOperation = OSStatus(fourcc("nope"));
inline constexpr OSStatus kUnspecified = OSStatus(fourcc("what"));
inline constexpr OSStatus kUnsupportedFormat = OSStatus(fourcc("!dat"));
inline constexpr OSStatus kNotRunning = OSStatus(fourcc("stop"));
inline constexpr OSStatus kDeviceUnavailable = OSStatus(fourcc("!dev"));
inline constexpr OSStatus kUnsupportedOperation = OSStatus(fourcc("unop"));
// Audio-unit errors.
inline constexpr OSStatus kAudioUnitInvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitFormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitUninitialized = -10867;
inline constexpr OSStatus kAudioUnitInvalidElement = -10877;

// Scopes and elements.
inline constexpr std::uint32_t kScopeGlobal = fourcc("glob");
inline constexpr std::uint32_t kScopeInput = fourcc("inpt");
inline constexpr std::uint32_t kScopeOutput = fourcc("outp");
inline constexpr std::uint32_t kElementMain = 0;
inline constexpr std::uint32_t kWildcard = fourcc("****");

// Property selectors.
namespace sel {
// system object
inline constexpr std::uint32_t kProcessObjectList = fourcc("prs#");      // vector<ObjectID>
inline constexpr std::uint32_t kDevices = fourcc("dev#");                // vector<ObjectID>
inline constexpr std::uint32_t kTapList = fourcc("tps#");                // vector<ObjectID>
inline constexpr std::uint32_t kDefaultOutputDevice = fourcc("dOut");    // u32, settable
inline constexpr std::uint32_t kDefaultInputDevice = fourcc("dIn ");     // u32, settable
inline constexpr std::uint32_t kTranslateUIDToDevice = fourcc("duid");   // qualifier string -> u32 (0 = none)
inline constexpr std::uint32_t kTranslatePIDToProcess = fourcc("id2p");  // qualifier u32 pid -> u32
// every object
inline constexpr std::uint32_t kClass = fourcc("clas");  // u32 class below
inline constexpr std::uint32_t kName = fourcc("lnam");   // string
// process objects
inline constexpr std::uint32_t kProcessPID = fourcc("ppid");              // u32 (pid)
inline constexpr std::uint32_t kProcessBundleID = fourcc("pbid");         // string
inline constexpr std::uint32_t kProcessIsRunningOutput = fourcc("piro");  // u32 0/1
inline constexpr std::uint32_t kProcessIsRunning = fourcc("pir?");        // u32 0/1
// devices
inline constexpr std::uint32_t kDeviceUID = fourcc("uid ");          // string
inline constexpr std::uint32_t kTransportType = fourcc("tran");      // u32 four-character code
inline constexpr std::uint32_t kNominalSampleRate = fourcc("nsrt");  // double
inline constexpr std::uint32_t kStreamConfiguration =
    fourcc("slay");                                                // vector<u32>: channels per buffer (scope in/out)
inline constexpr std::uint32_t kBufferFrameSize = fourcc("fsiz");  // u32 frames per I/O cycle
inline constexpr std::uint32_t kDeviceIsAlive = fourcc("livn");    // u32 0/1
inline constexpr std::uint32_t kDeviceIsRunning = fourcc("goin");  // u32 0/1
// taps
inline constexpr std::uint32_t kTapUID = fourcc("tuid");          // string
inline constexpr std::uint32_t kTapFormat = fourcc("tfmt");       // StreamFormat
inline constexpr std::uint32_t kTapDescription = fourcc("tdsc");  // TapDescription, settable
}  // namespace sel

// Selectors of operations that are not properties (for fault injection).
namespace op {
inline constexpr std::uint32_t kCreateTap = fourcc("ctap");         // on the system object
inline constexpr std::uint32_t kDestroyTap = fourcc("dtap");        // on the tap
inline constexpr std::uint32_t kCreateAggregate = fourcc("cagg");   // on the system object
inline constexpr std::uint32_t kDestroyAggregate = fourcc("dagg");  // on the aggregate
inline constexpr std::uint32_t kCreateIOProc = fourcc("ciop");      // on the device
inline constexpr std::uint32_t kDeviceStart = fourcc("strt");       // on the device
inline constexpr std::uint32_t kDeviceStop = fourcc("stpd");        // on the device
inline constexpr std::uint32_t kAddListener = fourcc("alis");       // on the object listened to
inline constexpr std::uint32_t kRemoveListener = fourcc("rlis");
inline constexpr std::uint32_t kUnitNew = fourcc("AUnw");        // on the system object
inline constexpr std::uint32_t kUnitSetDevice = fourcc("AUdv");  // on the device
inline constexpr std::uint32_t kUnitSetFormat = fourcc("AUfm");  // on the unit's device
inline constexpr std::uint32_t kUnitSetRender = fourcc("AUrc");  // on the unit's device
inline constexpr std::uint32_t kUnitStart = fourcc("AUst");      // on the unit's device
inline constexpr std::uint32_t kUnitStop = fourcc("AUsp");       // on the unit's device
inline constexpr std::uint32_t kBuildInput = fourcc("bins");     // on the input device
inline constexpr std::uint32_t kPlayInput = fourcc("pins");      // on the input device
inline constexpr std::uint32_t kInputConfigs = fourcc("icfg");   // supported input configs
inline constexpr std::uint32_t kDefaultInputConfig = fourcc("dcfg");
// I/O of a device (kDisconnect and kEmptyBuffers faults), any selector works too
inline constexpr std::uint32_t kIO = fourcc("io  ");
}  // namespace op

// Object classes ('clas').
inline constexpr std::uint32_t kClassSystem = fourcc("asys");
inline constexpr std::uint32_t kClassProcess = fourcc("clnt");
inline constexpr std::uint32_t kClassDevice = fourcc("adev");
inline constexpr std::uint32_t kClassAggregate = fourcc("aagg");
inline constexpr std::uint32_t kClassTap = fourcc("tcls");

// Transport types.
inline constexpr std::uint32_t kTransportBuiltIn = fourcc("bltn");
inline constexpr std::uint32_t kTransportUSB = fourcc("usb ");
inline constexpr std::uint32_t kTransportBluetooth = fourcc("blue");
inline constexpr std::uint32_t kTransportVirtual = fourcc("virt");
inline constexpr std::uint32_t kTransportAggregate = fourcc("grup");
inline constexpr std::uint32_t kTransportAutoAggregate = fourcc("fgrp");

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = kScopeGlobal;
    std::uint32_t element = kElementMain;
    bool operator==(const PropertyAddress&) const = default;
};

// Linear PCM stream description ('tfmt', unit stream formats).
inline constexpr std::uint32_t kFormatLinearPCM = fourcc("lpcm");
inline constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

struct StreamFormat {
    double sample_rate = 0;
    std::uint32_t format_id = 0;
    std::uint32_t format_flags = 0;
    std::uint32_t bytes_per_packet = 0;
    std::uint32_t frames_per_packet = 0;
    std::uint32_t bytes_per_frame = 0;
    std::uint32_t channels_per_frame = 0;
    std::uint32_t bits_per_channel = 0;
    std::uint32_t reserved = 0;
    bool operator==(const StreamFormat&) const = default;
};
// Packed interleaved 32-bit float at a rate and channel count.
StreamFormat float_format(double rate, std::uint32_t channels);

enum class MuteBehavior : int { Unmuted = 0, Muted = 1, MutedWhenTapped = 2 };

struct TapDescription {
    std::string name;
    std::string uuid;                 // generated when empty
    std::vector<ObjectID> processes;  // process objects mixed into the tap
    bool is_private = true;
    MuteBehavior mute = MuteBehavior::Unmuted;
    bool mixdown_stereo = true;  // SimHAL taps are always a stereo mixdown
    bool operator==(const TapDescription&) const = default;
};

struct AggregateTap {
    std::string uid;  // a tap's 'tuid'
    bool drift = true;
};

struct AggregateDescription {
    std::string uid;
    std::string name;
    bool is_private = true;
    bool stacked = false;
    std::vector<AggregateTap> taps;
    bool tap_auto_start = true;
};

using PropertyValue = std::variant<std::monostate, std::uint32_t, double, std::string, std::vector<ObjectID>,
                                   StreamFormat, TapDescription>;

// ---------------------------------------------------------------------------
// Objects and properties. All of these are thread-safe.

bool has_property(ObjectID object, const PropertyAddress& address);
// Reads a property. `qualifier` is needed by translations ('duid': a string,
// 'id2p': a u32 pid). Unknown object: kBadObject; unknown selector:
// kUnknownProperty.
OSStatus get_property(ObjectID object, const PropertyAddress& address, PropertyValue& out,
                      const PropertyValue* qualifier = nullptr);
// Writes a settable property ('dOut', 'dIn ', 'tdsc'); the value must have the
// property's type (kBadPropertySize otherwise); read-only: kIllegalOperation.
OSStatus set_property(ObjectID object, const PropertyAddress& address, const PropertyValue& value);

// Typed reads: the status and, when it is kNoErr, the value.
template <class T>
struct Reply {
    OSStatus status = kNoErr;
    T value{};
    bool ok() const { return status == kNoErr; }
};
Reply<std::uint32_t> get_u32(ObjectID object, PropertyAddress address);
Reply<double> get_f64(ObjectID object, PropertyAddress address);
Reply<std::string> get_string(ObjectID object, PropertyAddress address);
Reply<std::vector<ObjectID>> get_ids(ObjectID object, PropertyAddress address);
Reply<StreamFormat> get_format(ObjectID object, PropertyAddress address);

// Listener: called on SimHAL's notification thread (never inside a lock) with
// the changed addresses. Listening with kWildcard scope/element matches any.
using PropertyListenerProc = OSStatus (*)(ObjectID object, std::uint32_t count, const PropertyAddress* addresses,
                                          void* client_data);
OSStatus add_property_listener(ObjectID object, const PropertyAddress& address, PropertyListenerProc proc,
                               void* client_data);
// kUnspecified when no such listener is registered.
OSStatus remove_property_listener(ObjectID object, const PropertyAddress& address, PropertyListenerProc proc,
                                  void* client_data);

// ---------------------------------------------------------------------------
// Process taps and aggregate devices.

// An empty process list gives kParamErr; an unknown process object kBadObject.
// A Muted tap silences what its processes play on their devices (not what the
// tap hears) for as long as it exists; MutedWhenTapped while an aggregate over
// it is running.
OSStatus create_process_tap(const TapDescription& description, ObjectID* out_tap);
OSStatus destroy_process_tap(ObjectID tap);

// Private aggregates are seen by this process only; public ones by every
// process of the world (as input devices "grup"), until destroyed or their
// owner exits. An aggregate's input is the stereo mixdown of its taps at the
// world's base rate. Duplicate uid: kIllegalOperation.
OSStatus create_aggregate_device(const AggregateDescription& description, ObjectID* out_device);
OSStatus destroy_aggregate_device(ObjectID device);

struct TimeStamp {
    double sample_time = 0;       // frame position at the device's rate
    std::uint64_t host_time = 0;  // CLOCK_MONOTONIC nanoseconds (manual clock: period index × period)
};

struct AudioBuffer {
    std::uint32_t channels = 0;
    std::uint32_t byte_size = 0;
    void* data = nullptr;
};
inline constexpr std::uint32_t kMaxBuffers = 8;
struct AudioBufferList {
    std::uint32_t count = 0;
    AudioBuffer buffers[kMaxBuffers];
};

using IOProc = OSStatus (*)(ObjectID device, const TimeStamp* now, const AudioBufferList* input,
                            const TimeStamp* input_time, AudioBufferList* output, const TimeStamp* output_time,
                            void* client_data);
struct IOProcHandle;
using IOProcID = IOProcHandle*;

// I/O procedures run on aggregate devices (input = the taps' mixdown, one
// interleaved buffer, or one buffer per channel when the device delivers
// non-interleaved, see World::set_non_interleaved).
OSStatus create_io_proc_id(ObjectID device, IOProc proc, void* client_data, IOProcID* out_id);
OSStatus destroy_io_proc_id(ObjectID device, IOProcID id);
OSStatus device_start(ObjectID device, IOProcID id);
// Waits for a running callback; afterwards the procedure is not called again.
OSStatus device_stop(ObjectID device, IOProcID id);

// ---------------------------------------------------------------------------
// HAL output units.

struct OutputUnitImpl;
using AudioUnit = OutputUnitImpl*;
// Render callback: fill `io` (one interleaved buffer of frames × channels
// floats) for `frames` frames. A non-zero status plays silence.
using RenderProc = OSStatus (*)(void* ref_con, std::uint32_t* action_flags, const TimeStamp* time, std::uint32_t bus,
                                std::uint32_t frames, AudioBufferList* io);

OSStatus output_unit_new(AudioUnit* out_unit);
// The device must be an output device (kBadObject otherwise).
OSStatus output_unit_set_device(AudioUnit unit, ObjectID device);
// Input scope, element 0: what the application hands to the unit. Only packed
// interleaved 32-bit float with 1 or 2 channels is accepted
// (kAudioUnitFormatNotSupported).
OSStatus output_unit_set_format(AudioUnit unit, const StreamFormat& format);
OSStatus output_unit_set_render_callback(AudioUnit unit, RenderProc proc, void* ref_con);
OSStatus output_unit_initialize(AudioUnit unit);
OSStatus output_unit_start(AudioUnit unit);
// Waits for a running render callback.
OSStatus output_unit_stop(AudioUnit unit);
OSStatus output_unit_dispose(AudioUnit unit);

// ---------------------------------------------------------------------------
// Running applications (stand-in for the running-application lookup by pid).

struct RunningApplication {
    std::string bundle_id;       // may be empty
    std::string localized_name;  // may be empty
};
std::optional<RunningApplication> running_application(pid_t pid);

// ---------------------------------------------------------------------------
// The audio I/O layer for input devices (what microphone capture uses).

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
const char* sample_format_name(SampleFormat format);  // "I16", "F32", ...
std::optional<SampleFormat> parse_sample_format(std::string_view name);
std::size_t sample_format_bytes(SampleFormat format);

struct SupportedInputRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const SupportedInputRange&) const = default;
};

struct InputStreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const InputStreamConfig&) const = default;
};

// Every device of the host, in the host's order (error text on failure;
// a kDevices fault on the system object makes it fail).
Result<std::vector<ObjectID>> host_devices();
// Devices with at least one input channel.
Result<std::vector<ObjectID>> host_input_devices();
bool device_has_input(ObjectID device);
std::optional<ObjectID> default_input_device();
// Error text when the name cannot be read (a 'lnam' fault).
Result<std::string> device_name(ObjectID device);
Result<std::vector<SupportedInputRange>> supported_input_configs(ObjectID device);
Result<InputStreamConfig> default_input_config(ObjectID device);

// One delivered block: `samples` values of `format`, interleaved.
struct InputData {
    const void* data = nullptr;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::F32;
};
using InputDataFn = std::function<void(const InputData&)>;
using StreamErrorFn = std::function<void(const std::string&)>;

class InputStream {
public:
    virtual ~InputStream() = default;  // stops the stream; no callback after it returns
    virtual Status play() = 0;
    virtual Status pause() = 0;
    // The largest block (in frames) the data callback will receive.
    virtual std::uint32_t max_frames_per_callback() const = 0;
};

// The configuration must lie within one of the device's supported ranges or be
// its default configuration.
Result<std::unique_ptr<InputStream>> build_input_stream(ObjectID device, const InputStreamConfig& config,
                                                        InputDataFn on_data, StreamErrorFn on_error);

// ---------------------------------------------------------------------------
// The world: device configuration, processes, clocks, faults.

enum class ClockMode {
    Manual,    // advance() moves time
    RealTime,  // a thread ticks every period at absolute CLOCK_MONOTONIC deadlines
    Passive,   // no ticking; "now" is CLOCK_MONOTONIC (tools that only look)
};

// What an input device hears.
struct InputSource {
    enum class Kind { Silence, Tone, Wav, Processes };
    Kind kind = Kind::Silence;
    double frequency = 440.0;  // Tone
    double amplitude = 0.25;   // Tone
    std::string path;          // Wav
    bool loop = true;          // Wav: start again at the end (else silence)
    std::vector<pid_t> pids;   // Processes: mixdown of their output streams
};

struct InputDesc {
    std::vector<SupportedInputRange> configs;
    std::optional<InputStreamConfig> default_config;
    InputSource source;
};

struct DeviceDesc {
    std::string uid;
    std::string name;
    std::uint32_t transport = kTransportBuiltIn;
    double nominal_rate = 48000;
    std::uint32_t output_channels = 2;  // 0 for input-only devices
    std::optional<InputDesc> input;
};

// A process simulated inside this process (tests): it plays its source to its
// output device every period, like an application would.
struct ProcessDesc {
    pid_t pid = 0;              // 0: a made-up pid that no real process has
    std::string bundle_id;      // what CoreAudio reports ('pbid'); may be empty
    std::string app_bundle_id;  // what the running-application lookup reports
    std::string name;           // localised name
    std::string output_device;  // uid; empty: the default output device
    InputSource source;         // Tone or Wav (Silence plays nothing)
};

struct Fault {
    enum class Kind {
        Fail,          // the call answers `status`
        Hang,          // the call sleeps `hang` (or until clear_faults), then proceeds
        Disconnect,    // the device disappears for its streams and I/O
        EmptyBuffers,  // the device's I/O delivers zero-length buffers
    };
    Kind kind = Kind::Fail;
    OSStatus status = kUnspecified;
    std::chrono::milliseconds hang{0};
    int remaining = -1;  // calls it still applies to; -1: until cleared
};

struct WorldOptions {
    std::optional<std::filesystem::path> dir;  // shared world directory; none: private to this World
    ClockMode clock = ClockMode::Manual;
    std::uint32_t period_frames = 480;  // at base_rate
    std::uint32_t base_rate = 48000;
    // A new world (no config.json yet) gets a built-in speaker and microphone.
    bool default_devices = true;
    // Identity under which this process's output units play.
    std::string self_bundle_id = "com.parlanto.desktop";
    std::string self_name = "Parlanto";
};

class SimProcess;

class World {
public:
    static Result<std::shared_ptr<World>> open(WorldOptions options);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    const WorldOptions& options() const;

    // Devices. Changes reach other processes of a shared world through
    // config.json and fire 'dev#' / 'dOut' / 'dIn ' listeners.
    Status add_device(const DeviceDesc& desc);
    Status remove_device(const std::string& uid);  // its streams see a disconnect
    Status set_default_output(const std::string& uid_or_name);
    Status set_default_input(const std::string& uid_or_name);
    std::vector<DeviceDesc> device_specs() const;
    ObjectID device_id(const std::string& uid) const;  // 0 when unknown
    ObjectID process_object(pid_t pid) const;          // 0 when unknown
    void set_self_identity(std::string bundle_id, std::string name);

    // Simulated processes (removed when the handle is dropped).
    Result<std::unique_ptr<SimProcess>> add_process(const ProcessDesc& desc);

    // Clocks.
    void advance(std::uint64_t periods);  // manual clock only
    std::uint64_t period_index() const;   // periods elapsed (next to run)
    std::chrono::nanoseconds period() const;
    // Real-time clock: periods never run because the clock thread woke more
    // than a second late (missed periods up to that are run late).
    std::uint64_t lost_periods() const;

    // Input streams of this process that have been built and not yet
    // destroyed (a microphone capture that was never released shows here).
    std::size_t open_input_streams() const;

    // What a device played (sum of the audible output of every process routed
    // to it), interleaved stereo at the base rate, for the last `frames` frames
    // of the most recent completed period.
    std::vector<float> played(const std::string& device_uid, std::size_t frames) const;

    // Faults.
    void inject_fault(ObjectID object, std::uint32_t selector, Fault fault);
    void clear_faults();
    // Aggregate devices deliver one buffer per channel instead of one
    // interleaved buffer.
    void set_non_interleaved(ObjectID device, bool on);
    // Overrides what a tap reports as 'tfmt' (tests of format checks).
    void set_tap_format(ObjectID tap, const StreamFormat& format);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit World(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class SimProcess {
public:
    ~SimProcess();
    pid_t pid() const { return pid_; }
    ObjectID object() const;
    void set_playing(bool on);  // a paused process renders nothing, 'piro' 0

private:
    friend class World;
    SimProcess(std::weak_ptr<World> world, pid_t pid) : world_(std::move(world)), pid_(pid) {}
    std::weak_ptr<World> world_;
    pid_t pid_;
};

// The world every free function above works on. Without install(), the first
// use opens one: shared at $PARLANTO_SIMHAL_WORLD when set, else private, with
// the real-time clock.
std::shared_ptr<World> current();
// Makes `world` the current one (nullptr resets to the lazily opened default).
void install(std::shared_ptr<World> world);

// Installs a world for the lifetime of the guard (tests).
class ScopedWorld {
public:
    explicit ScopedWorld(std::shared_ptr<World> world) : world_(std::move(world)) { install(world_); }
    ~ScopedWorld() { install(nullptr); }
    World& operator*() const { return *world_; }
    World* operator->() const { return world_.get(); }
    const std::shared_ptr<World>& get() const { return world_; }

private:
    std::shared_ptr<World> world_;
};

inline constexpr const char* kWorldEnv = "PARLANTO_SIMHAL_WORLD";

}  // namespace parlanto::platform::simhal
