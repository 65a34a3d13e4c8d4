/*
 * Turns panics, uncaught exceptions and fatal signals into diagnostic events. Panics pass through
 * a replaceable hook, which install_panic_hook() wraps so that the event is recorded before the
 * earlier hook runs; the terminate handler uses the same path and then aborts. A signal handler
 * cannot do such work, so it writes a small JSON file from a context prepared beforehand, and
 * complete_pending_fatal_signal() later files that as an event under the session that crashed.
 * Atomic flags keep one crash from being recorded twice.
 */
#include "diagnostics/panic.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/event_log.h"
#include "diagnostics/sanitize.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/fd.h"
#include "support/files.h"

namespace parlanto::diagnostics {

namespace {

using json = nlohmann::json;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// ---- hook storage --------------------------------------------------------

std::mutex g_hook_mutex;
PanicHook g_hook;  // empty: the default hook

void default_panic_hook(const PanicInfo& info) {
    std::string text = info.message ? sanitize_text(*info.message) : std::string("(no message)");
    console::error("[panic] panicked at {}:{}:{}: {}", info.file.empty() ? "unknown" : info.file, info.line,
                   info.column, text);
}

// ---- the store panics are recorded in --------------------------------------

std::mutex g_recorder_mutex;
std::shared_ptr<DiagnosticsInner> g_recorder;
std::atomic<bool> g_hook_installed{false};

// Set once a terminate has been recorded, so the SIGABRT that follows does
// not leave a second record.
std::atomic<bool> g_fatal_recorded{false};
// Per thread, so a panic that another thread records during a terminate does not set
// g_fatal_recorded.
thread_local bool t_in_terminate = false;

// Returns its own reference, so the store stays alive if another one is installed meanwhile, and
// the lock is not held while an event is appended.
std::shared_ptr<DiagnosticsInner> recorder() {
    std::lock_guard<std::mutex> g(g_recorder_mutex);
    return g_recorder;
}

std::string location_file(const std::string& file) {
    // JSON serialisation throws on invalid UTF-8 by default, so such a name is replaced before it
    // reaches the metadata.
    if (!is_valid_utf8(file)) return "unknown";
    return file.empty() ? std::string("unknown") : file;
}

// Returns true only once the event is appended. On false g_fatal_recorded stays unset, so the
// SIGABRT that ends a terminate can still leave a signal record.
bool record_panic_event(const PanicInfo& info) {
    auto inner = recorder();
    if (!inner) return false;
    DiagnosticEvent ev;
    ev.event_type = "client_panic";
    ev.severity = "critical";
    ev.feature = "native_runtime";
    ev.code = std::string(kNativePanicCode);
    ev.message = summarize_panic_message(info.message ? std::optional<std::string_view>(*info.message) : std::nullopt);
    ev.metadata = json{{"file", location_file(info.file)}, {"line", info.line}, {"column", info.column}};
    try {
        DiagnosticsState state(inner);
        return append_event_for_session(state, ev, inner->session_id).has_value();
    } catch (...) {
        return false;
    }
}

// ---- terminate -----------------------------------------------------------

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    static std::atomic<bool> entered{false};
    // Only the first entry records. A second thread, or a terminate caused by the reporting
    // itself, goes straight on to the previous handler.
    if (!entered.exchange(true)) {
        t_in_terminate = true;
        PanicInfo info;
        info.file = "unknown";
        // There may be no exception, as when a joinable std::thread is destroyed; the message then
        // stays empty.
        if (auto ep = std::current_exception()) info.message = panic_text(ep);
        try {
            report_panic(info);
        } catch (...) {}
        t_in_terminate = false;
    }
    // The comparison prevents endless recursion if this handler was already installed. A terminate
    // handler must not return, so abort() follows in case the previous one does.
    if (g_previous_terminate && g_previous_terminate != on_terminate) g_previous_terminate();
    std::abort();
}

// ---- fatal signals -------------------------------------------------------

constexpr std::array<int, 7> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Everything the handler needs, prepared outside it. Replaced, never freed:
// a handler may still be reading an older one.
struct SignalContext {
    char path[PATH_MAX];
    char prefix[512];  // {"sessionId":"...","startedAt":"...","pid":
    std::size_t prefix_len;
};

std::atomic<const SignalContext*> g_signal_context{nullptr};
// Every context ever installed; never destroyed, so a late signal during
// process exit still reads live memory.
auto* g_signal_contexts = new std::vector<std::unique_ptr<SignalContext>>();
// Lets only the first fatal signal write, since a second would truncate the file the first one
// left.
std::atomic<bool> g_signal_written{false};
struct sigaction g_previous_actions[NSIG];
std::atomic<bool> g_signals_installed{false};

// Writes a decimal number without a terminating null and returns its length, at most 20
// characters. Digits are produced lowest first and copied back in reverse: -45 fills tmp with "54"
// and out with "-45". Negating as unsigned also covers the smallest long long, whose magnitude
// does not fit the signed type.
std::size_t put_int(char* out, long long v) {
    char tmp[24];
    std::size_t n = 0;
    bool neg = v < 0;
    unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    std::size_t k = 0;
    if (neg) out[k++] = '-';
    while (n > 0) out[k++] = tmp[--n];
    return k;
}

// Leaves out the terminating null and returns the count, so calls can be chained by advancing n.
std::size_t put_str(char* out, const char* s) {
    std::size_t n = 0;
    while (s[n]) {
        out[n] = s[n];
        ++n;
    }
    return n;
}

// Async-signal-safe: open, write, close, sigaction, raise only.
void on_fatal_signal(int sig, siginfo_t* info, void*) {
    int saved_errno = errno;
    const SignalContext* ctx = g_signal_context.load(std::memory_order_acquire);
    bool skip = sig == SIGABRT && g_fatal_recorded.load(std::memory_order_acquire);
    if (ctx && !skip && !g_signal_written.exchange(true)) {
        // O_NOFOLLOW makes the open fail if the path is a symbolic link, and O_TRUNC drops an
        // older record. If the open fails, nothing is written, but the signal is still handed on
        // below.
        int fd = ::open(ctx->path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // The prefix takes at most 512 bytes; three integers of up to 20 characters and 20
            // characters of fixed text fit in the remaining 188.
            char buf[700];
            std::size_t n = 0;
            for (std::size_t i = 0; i < ctx->prefix_len; ++i) buf[n++] = ctx->prefix[i];
            n += put_int(buf + n, static_cast<long long>(::getpid()));
            n += put_str(buf + n, ",\"signal\":");
            n += put_int(buf + n, sig);
            n += put_str(buf + n, ",\"code\":");
            n += put_int(buf + n, info ? info->si_code : 0);
            n += put_str(buf + n, "}\n");
            (void)support::write_all(fd, buf, n);
            ::close(fd);
        }
    }
    // Hand the signal on: restore what was there before. A fault raised by an
    // instruction happens again on return and reaches it; a sent signal is
    // raised again and delivered once this handler returns.
    ::sigaction(sig, &g_previous_actions[sig], nullptr);
    // On Linux si_code is positive for signals the kernel generates and 0 or less for those sent
    // by kill() or raise(), which would not recur by themselves.
    if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
    // The previous action may let the interrupted code continue, and that code must not see errno
    // changed.
    errno = saved_errno;
}

void install_signal_handlers() {
    // Installing twice would save this handler as its own previous action, and handing a signal on
    // would then lead back here.
    if (g_signals_installed.exchange(true)) return;
    // An alternate stack on this thread, so a stack overflow can still be recorded.
    stack_t current{};
    // Alternate stacks belong to a thread, so this covers just the calling one, and one that is
    // already set up is kept.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        static std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
        stack_t ss{};
        ss.ss_sp = std::malloc(size);  // lives for the process
        ss.ss_size = size;
        if (ss.ss_sp) ::sigaltstack(&ss, nullptr);
    }
    for (int sig : kFatalSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal_signal;
        // SA_SIGINFO supplies the si_code the handler reads; SA_ONSTACK moves it to the alternate
        // stack where the thread has one.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &g_previous_actions[sig]);
    }
}

// Builds a new context for the handler. The caller must hold g_recorder_mutex, which also guards
// the list of contexts.
void point_signal_record_at(const DiagnosticsInner& inner) {
    auto owned = std::make_unique<SignalContext>();
    SignalContext* ctx = owned.get();
    std::string path = inner.file(kFatalSignalFile).string();
    // Quoting and escaping happen here because the handler cannot allocate. The text stops after
    // the pid key, and the handler adds the number.
    std::string prefix = fmt::format(R"({{"sessionId":{},"startedAt":{},"pid":)", json(inner.session_id).dump(),
                                     json(inner.started_at).dump());
    // The path needs room for its terminating null, the prefix has none and may fill its buffer.
    // If either is too long, the context installed before stays in use.
    if (path.size() >= sizeof ctx->path || prefix.size() > sizeof ctx->prefix) return;
    std::memcpy(ctx->path, path.c_str(), path.size() + 1);
    std::memcpy(ctx->prefix, prefix.data(), prefix.size());
    ctx->prefix_len = prefix.size();
    g_signal_contexts->push_back(std::move(owned));
    // The release store pairs with the handler's acquire load, so a handler that sees the pointer
    // also sees the filled buffers.
    g_signal_context.store(ctx, std::memory_order_release);
}

std::string signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        default: return fmt::format("signal {}", sig);
    }
}

}  // namespace

// Reduces a message to a category and the first 12 hex digits of its SHA-256, so equal messages
// can be matched without storing their text. "attempt to add with overflow" becomes "arithmetic
// overflow" plus the digest; without a message there is no digest.
std::string summarize_panic_message(std::optional<std::string_view> text) {
    if (!text) return std::string(kGenericPanicCategory);
    std::string_view t = *text;
    std::string_view category = kGenericPanicCategory;
    // The shortest prefixes tested below, "byte index" and "attempt to", have 10 bytes, so shorter
    // text cannot match.
    if (t.size() < 10) {
        category = kGenericPanicCategory;
    } else if (starts_with(t, "byte index")) {
        category = contains(t, "char boundary") ? "str slice not on a char boundary" : "str slice out of range";
    } else if (starts_with(t, "begin <= end")) {
        category = "str slice out of range";
    } else if (starts_with(t, "index out of bounds")) {
        category = "index out of bounds";
    } else if (starts_with(t, "called `Option::unwrap()` on a `None` value")) {
        category = "Option::unwrap on None";
    } else if (starts_with(t, "called `Result::unwrap()` on an `Err` value")) {
        category = "Result::unwrap on Err";
    } else if (starts_with(t, "attempt to") && contains(t, "overflow")) {
        category = "arithmetic overflow";
    }
    return fmt::format("{} [sha256:{}]", category, support::sha256_hex(t).substr(0, 12));
}

// Empties the slot, which puts the default hook back in force, and returns a hook that is never
// empty, so the caller can invoke it unchecked.
PanicHook take_panic_hook() {
    std::lock_guard<std::mutex> g(g_hook_mutex);
    PanicHook hook = std::move(g_hook);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly.
    g_hook = nullptr;
    if (!hook) hook = default_panic_hook;
    return hook;
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard<std::mutex> g(g_hook_mutex);
    g_hook = std::move(hook);
}

void report_panic(const PanicInfo& info) {
    PanicHook hook;
    {
        std::lock_guard<std::mutex> g(g_hook_mutex);
        // Called from a copy after the lock is released, because a hook that takes or sets the
        // hook itself would otherwise deadlock.
        hook = g_hook;
    }
    if (hook)
        hook(info);
    else
        default_panic_hook(info);
}

std::optional<std::string> panic_text(std::exception_ptr ex) {
    if (!ex) return std::nullopt;
    try {
        // Rethrowing is the portable way to see what an exception_ptr holds. Types other than
        // those caught by name, such as int, yield no text.
        std::rethrow_exception(ex);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        if (s) return std::string(s);
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// The location is the one passed in; an exception_ptr does not carry the place of the throw.
void record_panic(std::exception_ptr ex, std::source_location where) {
    PanicInfo info;
    info.message = panic_text(ex);
    info.file = where.file_name();
    info.line = where.line();
    info.column = where.column();
    report_panic(info);
}

// May be called again to switch to another store: the recorder, the signal context and the flags
// are replaced, while the hook and the handlers are installed once.
void install_panic_hook(const DiagnosticsState& state) {
    {
        std::lock_guard<std::mutex> g(g_recorder_mutex);
        g_recorder = state.shared();
        point_signal_record_at(state.inner());
    }
    g_signal_written.store(false);
    g_fatal_recorded.store(false);

    // One wrap is enough because record_panic_event() looks up the current recorder on each call;
    // a second would record every panic twice.
    if (!g_hook_installed.exchange(true)) {
        PanicHook previous = take_panic_hook();
        set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
            bool recorded = record_panic_event(info);
            if (recorded && t_in_terminate) g_fatal_recorded.store(true, std::memory_order_release);
            previous(info);
        });
        g_previous_terminate = std::set_terminate(on_terminate);
    }
    install_signal_handlers();
}

void complete_pending_fatal_signal(const DiagnosticsState& state) {
    fs::path file = state->file(kFatalSignalFile);
    auto text = support::read_file(file, 4096);
    if (!text) return;
    // With exceptions off, a damaged file yields a discarded value that is not an object, so both
    // lookups below return nullopt and the file is simply removed.
    json v = json::parse(*text, nullptr, false);
    auto str = [&](const char* k) -> std::optional<std::string> {
        if (!v.is_object()) return std::nullopt;
        auto it = v.find(k);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto num = [&](const char* k) -> std::optional<long long> {
        if (!v.is_object()) return std::nullopt;
        auto it = v.find(k);
        if (it == v.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<long long>();
    };
    auto session = str("sessionId");
    auto sig = num("signal");
    // Session and signal are required; pid and start time are added only if present. Signal 11
    // gives the message "fatal signal SIGSEGV (11)".
    if (session && !session->empty() && sig) {
        DiagnosticEvent ev;
        ev.event_type = "client_panic";
        ev.severity = "critical";
        ev.feature = "native_runtime";
        ev.code = std::string(kFatalSignalCode);
        ev.message = fmt::format("fatal signal {} ({})", signal_name(static_cast<int>(*sig)), *sig);
        json meta = json::object();
        if (auto pid = num("pid"); pid && *pid >= 0) meta["previousPid"] = *pid;
        if (auto started = str("startedAt")) meta["previousStartedAt"] = *started;
        ev.metadata = meta;
        // A failed append is swallowed and the file is removed all the same, so a record that
        // cannot be stored is not retried on the next call.
        try {
            (void)append_event_for_session(state, ev, *session);
        } catch (...) {}
    }
    (void)remove_file_if_exists(file);
}

}  // namespace parlanto::diagnostics
