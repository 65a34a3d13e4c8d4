#pragma once
// Panic capture. A panic is an unrecoverable failure of native code: an
// exception escaping a task or command body, std::terminate, or a fatal
// signal. Each is recorded as a "client_panic" event with a summary instead
// of its text, then handed on to whatever handled it before.
//
// Task and command boundaries catch everything and call record_panic():
//
//     try { body(); } catch (...) { diagnostics::record_panic(); /* report */ }
//
// Fatal signals can only write a small record from their handler; the next
// start turns it into the event (complete_pending_fatal_signal).
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "diagnostics/diagnostics.h"

namespace parlanto::diagnostics {

inline constexpr std::string_view kGenericPanicCategory = "native panic";
inline constexpr std::string_view kNativePanicCode = "NATIVE_PANIC";
inline constexpr std::string_view kFatalSignalCode = "FATAL_SIGNAL_PANIC";

struct PanicInfo {
    std::optional<std::string> message;  // the failure's text, when it has one
    std::string file;                    // source file of the location
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// "{category} [sha256:{first 12 hex digits}]", or the generic category alone
// when there is no text.
std::string summarize_panic_message(std::optional<std::string_view> text);

// The process-wide hook. take_panic_hook returns the installed hook (the
// default one, which prints the panic to standard error, when none is set)
// and puts the default back; set_panic_hook installs one.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
// Runs the installed hook on this thread.
void report_panic(const PanicInfo& info);

// The text an exception carries: what() of std::exception, a thrown string
// or C string; nothing for other payloads.
std::optional<std::string> panic_text(std::exception_ptr ex);

// Reports an exception that escaped a task or command body. Without an
// argument it takes the exception being handled (call it inside catch).
void record_panic(std::exception_ptr ex = std::current_exception(),
                  std::source_location where = std::source_location::current());

// Runs body; an escaping exception is reported as a panic and false returned.
template <class F>
bool run_catching_panic(F&& body, std::source_location where = std::source_location::current()) {
    try {
        std::forward<F>(body)();
        return true;
    } catch (...) {
        record_panic(std::current_exception(), where);
        return false;
    }
}

// Installs the recording hook (keeping the previous one to call after it),
// the terminate handler and the fatal-signal handlers. Installing again only
// points them at the new store.
void install_panic_hook(const DiagnosticsState& state);

// Records the event for a fatal signal that ended an earlier run and removes
// its record. Failures are ignored.
void complete_pending_fatal_signal(const DiagnosticsState& state);

}  // namespace parlanto::diagnostics
