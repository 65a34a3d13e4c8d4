/*
 * Follows a crash from its source to the event log. Escaped exceptions and std::terminate are
 * written as panic events through a replaceable hook, while a fatal signal leaves a small pending
 * file that the next start over the same store turns into an event. Message text is reduced to a
 * category and a short hash before it is logged. Tests that must kill a process do so in a child,
 * and the parent then reads the store the child left on disk.
 */
#include "diagnostics/panic.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/codec.h"
#include "diagnostics/event_log.h"
#include "support/console.h"
#include "temp_store.h"

namespace parlanto::diagnostics {
namespace {

using json = nlohmann::json;
using testing::in_child;
using testing::TempStore;

// Twelve hex digits are enough to tell messages apart in a log without writing their text.
std::string hash12(std::string_view text) { return support::sha256_hex(text).substr(0, 12); }

TEST(SummarizePanic, Categories) {
    struct Case {
        std::string text;
        std::string category;
    };
    // Matching is case-sensitive, and text that fits no category still gets a hash after the
    // general name. Division by zero is such a case: it does not count as arithmetic overflow.
    for (const auto& c : std::vector<Case>{
             {"index out of bounds: the len is 3 but the index is 5", "index out of bounds"},
             {"byte index 3 is not a char boundary; it is inside 'é'", "str slice not on a char boundary"},
             {"byte index 10 is out of range of `abc`", "str slice out of range"},
             {"begin <= end (4 <= 2) when slicing", "str slice out of range"},
             {"called `Option::unwrap()` on a `None` value", "Option::unwrap on None"},
             {"called `Result::unwrap()` on an `Err` value: Io", "Result::unwrap on Err"},
             {"attempt to add with overflow", "arithmetic overflow"},
             {"attempt to divide by zero", "native panic"},
             {"Index out of bounds (capital I)", "native panic"},
             {"short msg", "native panic"},  // 9 bytes
             {"vector::_M_range_check: __n (which is 5) >= this->size() (which is 3)", "native panic"},
         }) {
        EXPECT_EQ(summarize_panic_message(c.text), c.category + " [sha256:" + hash12(c.text) + "]") << c.text;
    }
    // With no message there is nothing to hash, so the bracketed part is left out altogether.
    EXPECT_EQ(summarize_panic_message(std::nullopt), "native panic");
    // Only the last digit differs, so the category is the same and the hash alone keeps the two
    // apart.
    EXPECT_NE(summarize_panic_message("index out of bounds: the len is 3 but the index is 5"),
              summarize_panic_message("index out of bounds: the len is 3 but the index is 6"));
}

TEST(PanicCapture, EscapingExceptionIsRecordedThenHandedOn) {
    TempStore t;
    auto s = t.start(/*panic_capture=*/true);
    console::Capture capture;
    console::set_echo(false);
    // The expected line number is computed as __LINE__ - 1 by the statement after this call. Keep
    // the two adjacent: even a comment between them would shift the number and fail the test.
    bool ok =
        run_catching_panic([] { throw std::out_of_range("index out of bounds: the len is 1 but the index is 9"); });
    std::uint32_t line = __LINE__ - 1;
    EXPECT_FALSE(ok);

    auto rec = t.records("events.ndjson").back();
    EXPECT_EQ(rec["eventType"], "client_panic");
    EXPECT_EQ(rec["severity"], "critical");
    EXPECT_EQ(rec["feature"], "native_runtime");
    EXPECT_EQ(rec["code"], "NATIVE_PANIC");
    EXPECT_EQ(rec["sessionId"], s->session_id);
    // The logged message holds the category and hash only; the lengths and indexes in the
    // exception text do not appear.
    EXPECT_EQ(rec["message"],
              "index out of bounds [sha256:" + hash12("index out of bounds: the len is 1 but the index is 9") + "]");
    EXPECT_EQ(rec["metadata"]["file"], "panic_test.cpp");
    EXPECT_EQ(rec["metadata"]["line"], line);
    EXPECT_TRUE(rec["metadata"]["column"].is_number());
    // The previous (default) hook still reports on standard error.
    EXPECT_EQ(capture.with_prefix("[panic]").size(), 1u);

    // A payload that is not text has no hash.
    try {
        // An int carries no what() text. The call without an argument picks up the exception being
        // handled, so it has to stay inside the catch block.
        throw 42;
    } catch (...) {
        record_panic();
    }
    console::set_echo(true);
    EXPECT_EQ(t.records("events.ndjson").back()["message"], "native panic");
}

TEST(PanicCapture, ChainsToThePreviouslyInstalledHook) {
    TempStore t;
    auto s = t.start(true);
    std::vector<std::string> seen;
    // Taking the hook hands it to the caller, and the wrapper keeps its own copy so that it can
    // pass the panic on after noting the message.
    PanicHook previous = take_panic_hook();  // the diagnostics hook
    set_panic_hook([&seen, previous](const PanicInfo& info) {
        seen.push_back(info.message.value_or("none"));
        previous(info);
    });
    console::set_echo(false);
    record_panic(std::make_exception_ptr(std::runtime_error("boom in task")));
    console::set_echo(true);
    // The wrapper refers to the local vector, so it must be uninstalled before this test returns.
    set_panic_hook(previous);
    EXPECT_EQ(seen, std::vector<std::string>{"boom in task"});
    EXPECT_EQ(t.event_types().back(), "client_panic");
}

TEST(PanicCapture, PanicWhileHoldingTheFileLockIsWrittenByTheHolder) {
    TempStore t;
    auto s = t.start(true);
    console::set_echo(false);
    {
        // This thread already owns the file lock, so waiting for it while recording would never
        // end. The record is held back and written when the guard is released at the end of the
        // block.
        FileLockGuard guard(s.inner());
        record_panic(std::make_exception_ptr(std::runtime_error("failure inside an append")));
        EXPECT_EQ(t.event_types().back(), "client_session_started") << "deferred, not waited for";
    }
    console::set_echo(true);
    EXPECT_EQ(t.event_types().back(), "client_panic");
}

// An exception that reaches a noexcept boundary ends in std::terminate.
void throw_through_noexcept() noexcept {
    std::rethrow_exception(std::make_exception_ptr(std::logic_error("called `Option::unwrap()` on a `None` value")));
}

TEST(PanicCapture, TerminateIsRecordedOnceAndTheProcessStillDies) {
    TempStore t;
    // Exit code 3 marks a failed setup, which the signal check below then tells apart from the
    // expected abort.
    int status = in_child([&] {
        auto s = initialize(t.options(true));
        if (!s) ::_exit(3);
        ::close(2);  // keep the terminate report out of the test log
        throw_through_noexcept();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // Two records, the session start and the panic, show that the terminate was logged directly
    // and not left for the next start.
    auto old = t.records("events.ndjson");
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(old[1]["eventType"], "client_panic");
    EXPECT_EQ(old[1]["message"].get<std::string>().rfind("Option::unwrap on None [sha256:", 0), 0u);
    EXPECT_FALSE(t.exists("pending-fatal-signal")) << "the abort after a recorded terminate leaves no second record";

    // The dead session never closed, so this start adds an abnormal exit for it. The panic already
    // in the log must not be added a second time.
    auto s = t.start();
    EXPECT_EQ(t.event_types(), (std::vector<std::string>{"client_session_started", "client_panic",
                                                         "client_abnormal_exit", "client_session_started"}));
}

TEST(PanicCapture, FatalSignalIsCompletedAtNextStart) {
    TempStore t;
    std::string old_session;
    // The child dies by a signal and cannot return its session id, so it sends the id through this
    // pipe before raising.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int status = in_child([&] {
        auto s = initialize(t.options(true));
        if (!s) ::_exit(3);
        (void)!::write(fds[1], (*s)->session_id.data(), (*s)->session_id.size());
        ::close(2);
        ::raise(SIGSEGV);
        ::_exit(4);  // not reached
    });
    ::close(fds[1]);
    char buf[128] = {};
    // The child has ended and the parent's write end is closed, so an empty pipe gives 0 here and
    // does not block. Reading one byte less than the buffer keeps the last zero in place.
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ASSERT_GT(n, 0);
    old_session.assign(buf, static_cast<std::size_t>(n));
    // The previous disposition ran: the process ended by the signal (or a
    // sanitizer's report and exit), never by returning.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 4));
    // The dying process leaves only this file; the full event is built at the next start.
    ASSERT_TRUE(t.exists("pending-fatal-signal"));
    auto pending = json::parse(t.read("pending-fatal-signal"));
    EXPECT_EQ(pending["signal"], SIGSEGV);

    auto s = t.start();
    EXPECT_FALSE(t.exists("pending-fatal-signal"));
    auto recs = t.records("events.ndjson");
    // The order is old start, panic, abnormal exit, new start. The new process writes the middle
    // two, but they must carry the old session's id.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[1]["eventType"], "client_panic");
    EXPECT_EQ(recs[1]["code"], "FATAL_SIGNAL_PANIC");
    EXPECT_EQ(recs[1]["severity"], "critical");
    EXPECT_EQ(recs[1]["message"], fmt::format("fatal signal SIGSEGV ({})", SIGSEGV));
    EXPECT_EQ(recs[1]["sessionId"], old_session);
    EXPECT_EQ(recs[2]["eventType"], "client_abnormal_exit");
    EXPECT_EQ(recs[2]["sessionId"], old_session);
}

TEST(PanicCapture, DamagedSignalRecordIsDropped) {
    TempStore t;
    // The text stops in the middle of a key, like a write that was cut short, so it does not
    // parse. The next start must delete it and log no panic, or the same broken file would be met
    // at every start.
    t.write("pending-fatal-signal", "{\"sessionId\":\"s\",\"sig");
    auto s = t.start();
    EXPECT_FALSE(t.exists("pending-fatal-signal"));
    EXPECT_EQ(t.event_types(), std::vector<std::string>{"client_session_started"});
}

}  // namespace
}  // namespace parlanto::diagnostics
