/*
 * Gives the transcript tests desktop services they can inspect. A generated shell script, named in
 * PARLANTO_OPENER, logs the paths it is started with, and a test polls that log. A private
 * dbus-daemon hosts a file manager name, served by a thread with its own GLib main loop that
 * records the URIs sent to ShowItems; a scope helper points DBUS_SESSION_BUS_ADDRESS at a given
 * bus. Environment variables are process-wide, so tests using these must not run at the same time
 * in one process.
 */
#pragma once
// Desktop pieces the transcript suites talk to: an opener program that
// records the paths it receives, and a file manager on a private session bus
// that records the items it is asked to show.
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transcript/temp_env.h"

namespace parlanto::transcript::ttest {

using namespace std::chrono_literals;

// Records the paths the opener program receives.
class OpenerScript {
public:
    // The script appends each argument on a line of its own, so n opened paths give the n newlines
    // that `wait_lines` counts.
    explicit OpenerScript(const fs::path& dir) : log_(dir / "opened.log"), script_(dir / "opener.sh") {
        std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log_.string() << "'\n";
        // Without the execute bit the script could not be started as a program.
        fs::permissions(script_, fs::perms(0700));
        ::setenv("PARLANTO_OPENER", script_.c_str(), 1);
    }
    const fs::path& script() const { return script_; }
    ~OpenerScript() { ::unsetenv("PARLANTO_OPENER"); }
    // Waits for n lines (the opener runs detached).
    std::string wait_lines(std::size_t n) const {
        // Waits up to 200 × 25 ms = 5 s. Running out of time is not reported here: the caller gets
        // what the log holds and sees the gap in its own comparison.
        for (int i = 0; i < 200; ++i) {
            const std::string s = read_text(log_);
            if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= n) return s;
            std::this_thread::sleep_for(25ms);
        }
        return read_text(log_);
    }

private:
    fs::path log_;
    fs::path script_;
};

// A private session bus with a file manager that records ShowItems calls.
class FakeFileManager {
public:
    FakeFileManager(const fs::path& dir) {
        const fs::path addr_file = dir / "bus.address";
        // With `--fork` the daemon moves to the background and the command returns, leaving the
        // address on the first line of the file and the process id on the second.
        const std::string cmd =
            "dbus-daemon --session --fork --print-address=1 --print-pid=1 > '" + addr_file.string() + "' 2>/dev/null";
        // If the daemon cannot be started, there is no loop and no thread, and `ready()` stays
        // false. The destructor tests each member, so it copes with this state.
        if (std::system(cmd.c_str()) != 0) return;
        std::ifstream in(addr_file);
        std::getline(in, address_);
        in >> daemon_pid_;
        // The loop exists before the thread runs it, so the destructor can
        // stop it at any time without sharing the pointer's write.
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        thread_ = std::thread([this] { serve(); });
        // Gives the thread up to 200 × 10 ms = 2 s and then carries on, so callers have to check
        // `ready()`.
        for (int i = 0; i < 200 && !ready_; ++i) std::this_thread::sleep_for(10ms);
    }
    ~FakeFileManager() {
        // Quits from inside the loop: a quit before the thread has entered
        // g_main_loop_run would be lost.
        if (ctx_) {
            g_main_context_invoke(
                ctx_,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        }
        // The thread uses the loop, the context and the recorded calls, so it is joined before
        // they are released. The daemon is ended last, which lets the thread close its connection
        // while the bus still runs.
        if (thread_.joinable()) thread_.join();
        if (loop_) g_main_loop_unref(loop_);
        if (ctx_) g_main_context_unref(ctx_);
        if (daemon_pid_ > 0) ::kill(daemon_pid_, SIGTERM);
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    // Returns a copy made under the lock, because the bus thread may append meanwhile.
    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    void serve() {
        GMainContext* ctx = ctx_;
        // GDBus delivers method calls to the context that is the thread default at registration;
        // this push makes them run in this thread's loop. Both ways out must pop it again.
        g_main_context_push_thread_default(ctx);
        GError* error = nullptr;
        // The message-bus flag makes GDBus send the Hello that a bus daemon requires before other
        // requests.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            g_main_context_pop_thread_default(ctx);
            return;
        }
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               GDBusMethodInvocation* inv, gpointer self) {
                // The user data given at registration; a lambda without captures has no other way
                // to the object.
                auto* me = static_cast<FakeFileManager*>(self);
                GVariantIter* it = nullptr;
                const gchar* startup = nullptr;
                // The iterator is allocated and must be freed, while the `&s` strings are borrowed
                // from `params`, so `push_back` has to copy them.
                g_variant_get(params, "(as&s)", &it, &startup);
                const gchar* uri;
                while (g_variant_iter_next(it, "&s", &uri)) {
                    std::lock_guard lock(me->mu_);
                    me->calls_.push_back(uri);
                }
                g_variant_iter_free(it);
                // Each call needs an answer, or the caller would wait for its timeout; null is the
                // empty result.
                g_dbus_method_invocation_return_value(inv, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        // The name is requested after the object is registered, so a client that finds the name
        // also finds the object.
        GVariant* r =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        // Set once the setup is through; a method call that arrives before the loop runs waits in
        // the context.
        ready_ = r != nullptr;
        g_main_loop_run(loop_);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(ctx);
    }

    std::string address_;
    // -1 means no daemon. The destructor signals only ids above 0, since `kill` takes 0 and
    // negative ids as process groups.
    pid_t daemon_pid_ = -1;
    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // Atomic because the constructor polls it while the bus thread sets it.
    std::atomic<bool> ready_{false};
    std::mutex mu_;
    std::vector<std::string> calls_;
};

// Swaps the bus address for the length of a scope. A variable that was unset is told apart from
// one that was set to an empty string, so the destructor either removes it or puts the old text
// back.
class ScopedBusAddress {
public:
    explicit ScopedBusAddress(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~ScopedBusAddress() {
        if (old_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace parlanto::transcript::ttest
