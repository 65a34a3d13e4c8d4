/*
 * Switches transcript saving on and off and reports its state, as plain functions on the shared
 * state with dispatcher commands wrapped around them. The switch and the open session both live in
 * the transcript part of that state, under its own mutex. Turning saving on may open a session at
 * once; turning it off moves the session out of the shared state and then closes it.
 */
#include "realtime/listen/auto_save.h"

#include <mutex>
#include <optional>

#include "support/console.h"
#include "support/utf8.h"
#include "transcript/session.h"

namespace parlanto::realtime {

using commands::Call;
using commands::OrderedJson;

Status set_auto_save(SharedRealtimeState& shared, const transcript::TranscriptConfig* config, bool enabled,
                     const std::function<void(bool)>& emit) {
    console::out("[realtime:cmd] auto_save set to: {}", enabled);
    std::optional<transcript::TranscriptSession> to_close;
    {
        std::lock_guard lock(shared.mu);
        // Both locks are needed: shared.mu covers the pipeline check, the transcript mutex covers
        // the switch and the session. Code that takes both must keep this order, or two threads
        // can deadlock.
        std::lock_guard transcript_lock(shared.transcript->mu);
        auto& st = shared.transcript->saved;
        if (enabled) {
            if (config && shared.state.listen_pipeline && !st.transcript_session) {
                auto session = transcript::create_session(config->dir, st.source_lang, st.target_lang,
                                                          st.header_lang.empty() ? std::string("en") : st.header_lang);
                if (!session) {
                    console::error("[realtime:cmd] retroactive session creation failed: {}", session.error());
                    // Returning before auto_save is set leaves the switch as it was.
                    return err(session.error());
                }
                console::out("[realtime:cmd] transcript session created retroactively: {}", session->path.string());
                st.transcript_session = std::move(*session);
            }
            st.auto_save = true;
        } else {
            st.auto_save = false;
            to_close = std::move(st.transcript_session);
            // A moved-from optional still holds a value, so without the reset the status would go
            // on reporting an open session.
            st.transcript_session.reset();
        }
    }
    Status result;
    if (to_close) {
        if (auto closed = transcript::close_session(*to_close); !closed) {
            console::error("[realtime:cmd] transcript session close on disable failed: {}", closed.error());
            result = err(closed.error());
        }
    }
    emit(enabled);
    return result;
}

transcript::AutoSaveStatus get_auto_save_status(SharedRealtimeState& shared) {
    // One lock over the whole read makes the flag, file name and segment count belong to the same
    // moment.
    std::lock_guard lock(shared.transcript->mu);
    const auto& st = shared.transcript->saved;
    transcript::AutoSaveStatus status;
    status.enabled = st.auto_save;
    status.is_saving = st.transcript_session.has_value();
    if (st.transcript_session) {
        status.session_file = support::utf8_lossy(st.transcript_session->path.filename().string());
        status.segment_count = st.transcript_session->segment_count;
    }
    return status;
}

void bind_auto_save_commands(commands::Dispatcher& d) {
    d.bind_async("set_auto_save", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        auto shared = c.state<SharedRealtimeState>();
        if (!shared) co_return err(std::string(kStateMissingText));
        auto config = c.state<transcript::TranscriptConfig>();
        const RealtimeHost host(c.app());
        // Capturing host by reference holds because set_auto_save calls emit before it returns.
        auto st = set_auto_save(*shared, config.get(), c.boolean("enabled"),
                                [&host](bool enabled) { host.emit(AutoSaveChangedEvent{enabled}); });
        if (!st) co_return err(st.error());
        co_return OrderedJson(nullptr);
    });
    d.bind_async("get_auto_save_status", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        auto shared = c.state<SharedRealtimeState>();
        if (!shared) co_return err(std::string(kStateMissingText));
        co_return get_auto_save_status(*shared).to_json();
    });
}

}  // namespace parlanto::realtime
