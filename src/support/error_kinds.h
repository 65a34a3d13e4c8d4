#pragma once
// The kinds of failure the page handles apart, one row each: the kind an
// Error carries (support/result.h; support/error_keys.h writes it as "kind"),
// its name on the wire, and who writes it. The rows are the only spelling of
// a kind: an Error takes its kind as an ErrorKind, and the page's type and
// constants are generated from the rows (parlanto-wire-dump --write ui writes
// the ErrorKind type into ui/src/shell/wireRecords.generated.ts and
// ERROR_KIND into ui/src/shell/errorKinds.generated.ts), so a kind the page
// reads that is not a row fails its type check.
#include <array>
#include <cstddef>
#include <string_view>

namespace parlanto {

enum class ErrorKind {
    TargetExited,
    Cancelled,
    Stopped,
    CaptureFailed,
    StreamInterrupted,
    ConnectFailed,
    ProviderError,
    TeamsRenderSilent,
};

struct ErrorKindRow {
    ErrorKind kind;
    std::string_view name;    // lower case, stable: the page's value
    std::string_view writer;  // the module that writes it and when, or why nothing here does
};

// In the order of the enum.
inline constexpr auto kErrorKinds = std::to_array<ErrorKindRow>({
    {ErrorKind::TargetExited, "target_exited",
     "audio_platform/macos/process_tap (kTargetExitedText): the captured meeting application quit"},
    {ErrorKind::Cancelled, "cancelled",
     "realtime/listen and realtime/core/pipeline (kListenStartCancelledText, kCaptureCancelledText): "
     "a newer start or a stop replaced the start"},
    {ErrorKind::Stopped, "stopped",
     "realtime/listen (kListenCaptureStoppedText): the capture has ended and listening must start again"},
    {ErrorKind::CaptureFailed, "capture_failed",
     "realtime/core/pipeline, at the launch: the capture's source did not open"},
    {ErrorKind::StreamInterrupted, "stream_interrupted",
     "infra/asr/asr_remote: an open recognition stream broke off (its socket closed or failed, a watch ran "
     "out, a message it could not read)"},
    {ErrorKind::ConnectFailed, "connect_failed",
     "infra/asr/asr_remote: the recognition service was not reached or did not take the stream in time"},
    {ErrorKind::ProviderError, "provider_error",
     "infra/asr/asr_remote: the recognition service ended an open stream with its error"},
    // The page's listen route errors name it beside "target_exited", but
    // nothing here can write it: it would tell a meeting application whose
    // audio render stays silent, and no capture of this system tells such a
    // render from one that is quiet.
    {ErrorKind::TeamsRenderSilent, "teams_render_silent", "nothing: no capture here tells a silent render apart"},
});

constexpr bool error_kinds_in_order() {
    for (std::size_t i = 0; i < kErrorKinds.size(); ++i)
        if (static_cast<std::size_t>(kErrorKinds[i].kind) != i) return false;
    return true;
}
static_assert(error_kinds_in_order(), "the rows of kErrorKinds follow the enum");

// The kind's name on the wire ("target_exited").
constexpr std::string_view error_kind_name(ErrorKind kind) { return kErrorKinds[static_cast<std::size_t>(kind)].name; }

}  // namespace parlanto
