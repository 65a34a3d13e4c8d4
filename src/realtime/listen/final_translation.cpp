/*
 * Takes complete listen sentences from their commit to their published or failed translation.
 * Enqueueing commits them to the shared reading captions and queues a job together with the gate
 * it was made under. The worker sleeps on a notification, drains the whole queue and makes one
 * pass over it, so jobs that pile up during a request share the next pass. Within a pass a slot
 * follows each non-blank sentence of a job that was still open. The slot's gate is looked at again
 * once a request has returned, because the processing session can end during the wait.
 */
#include "realtime/listen/final_translation.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "realtime/core/realtime_error.h"
#include "realtime/listen/caption_publish.h"
#include "realtime/core/realtime_state.h"
#include "support/console.h"
#include "text/constrained_translate.h"
#include "text/context_pack.h"
#include "text/language.h"
#include "text/unicode.h"
#include "transcript/storage.h"

namespace parlanto::realtime {

namespace latency = diagnostics::latency;

// ---------------------------------------------------------------------------
// dispatcher

ListenFinalTranslationDispatcher ListenFinalTranslationDispatcher::create() {
    // push(), drain_pending() and the enqueue function dereference these two pointers without a
    // check, so a dispatcher has to come from here; a default-constructed one has neither.
    ListenFinalTranslationDispatcher d;
    d.reading_captions = std::make_shared<SharedReadingCaptions>();
    d.queue_ = std::make_shared<Queue>();
    return d;
}

// Const because the queue sits behind a shared pointer. The length is read under the same lock as
// the append, so it counts this job even if the worker drains right afterwards.
std::size_t ListenFinalTranslationDispatcher::push(ListenFinalTranslationJob job) const {
    std::lock_guard lock(queue_->mu);
    queue_->pending.push_back(std::move(job));
    return queue_->pending.size();
}

std::vector<ListenFinalTranslationJob> ListenFinalTranslationDispatcher::drain_pending() const {
    std::vector<ListenFinalTranslationJob> out;
    std::lock_guard lock(queue_->mu);
    // Swapping with the empty vector keeps the lock for a few pointer moves, so a caller of push()
    // does not wait while the jobs are processed.
    out.swap(queue_->pending);
    return out;
}

// The channel holds one entry. A second notification finds it full and is dropped, which loses
// nothing: one wake-up drains every job queued by then.
void ListenFinalTranslationDispatcher::notify() const { (void)notify_.try_send('n'); }
runtime::Task<void> ListenFinalTranslationDispatcher::notified() const { return notify_.wait_ready(); }
void ListenFinalTranslationDispatcher::take_notification() const { (void)notify_.try_receive(); }

void enqueue_listen_final_translation(std::vector<std::string> sentences, const PipelineOutlets& outlets,
                                      const ListenFinalTranslationDispatcher& dispatcher, std::string_view open_text,
                                      EmitGate gate, std::optional<std::vector<std::string>> detected_languages,
                                      const std::optional<LatencyTrace>& anchor_trace) {
    std::vector<text::Caption> committed;
    {
        auto& rc = *dispatcher.reading_captions;
        std::lock_guard lock(rc.mu);
        // The context is read, the sentences committed and the open text replaced under one lock,
        // so another holder of it cannot see a state where only part of this has happened. The
        // commit uses the context as it was before the new open text went in.
        const auto context = rc.captions.context();
        committed = rc.captions.commit(sentences, context);
        (void)rc.captions.update(open_text, context);
    }
    // The open text has been updated by now even when nothing was committed; there is just no job
    // to queue.
    if (committed.empty()) return;
    // A closed gate silences the pending events but does not stop the hand-over. The job takes its
    // gate along, and the processing run decides by it whether the job is stale.
    if (gate.is_open()) {
        for (const auto& c : committed) {
            outlets.emit(CaptionEvent{
                .kind = CaptionEventKind::Pending, .id = c.id, .revision = c.revision, .original = c.original});
        }
    }
    // Positional, in member order: captions, sentences, languages, traces, gate. Captions and
    // traces start empty and are filled below; missing detected languages become an empty list.
    ListenFinalTranslationJob job{{}, {}, detected_languages.value_or(std::vector<std::string>{}), {}, gate};
    job.sentences.reserve(committed.size());
    job.traces.reserve(committed.size());
    for (const auto& c : committed) {
        job.sentences.push_back(c.original);
        // Without an anchor the sentence still gets a trace, started from an unanchored one, so
        // that sentences and traces stay the same length.
        LatencyTrace trace = anchor_trace ? LatencyTrace::sentence(*anchor_trace)
                                          : LatencyTrace::sentence(LatencyTrace::unanchored("listen_flush"));
        trace.generation("listen_epoch", gate.epoch());
        trace.mark("translation_queued");
        job.traces.push_back(std::move(trace));
    }
    // Moved after the loops, which still read the committed captions.
    job.captions = std::move(committed);
    // The push has to come before notify(). The other way round, the worker could wake, find the
    // queue empty and go back to sleep with this job left in it.
    const std::size_t queued = dispatcher.push(std::move(job));
    if (queued > 1) console::out("[realtime:Listen] final translation backlog coalescing jobs={}", queued);
    dispatcher.notify();
}

// ---------------------------------------------------------------------------
// processing run

namespace {

// One sentence on its way through a run. A ready slot carries its text in `translation` and its
// `position` stays 0 without meaning, so code that uses `position` has to rule out ready slots
// first.
struct OutputSlot {
    text::Caption caption;
    std::string text;
    LatencyTrace trace;
    EmitGate gate;
    bool ready = false;
    std::string translation;   // ready slots
    std::size_t position = 0;  // pending slots: index into the run's batch
    bool failed = false;
};

// One open slot is enough, ready and failed ones included. With job A closed and job B open, a
// batch holding sentences of both is still sent, and A's answers are dropped at publication.
bool any_open(const std::vector<OutputSlot>& slots) {
    for (const auto& s : slots)
        if (s.gate.is_open()) return true;
    return false;
}

// The failure of one still-open caption: it leaves the reading captions, is
// saved as unconfirmed, and the UI hears "realtime-segment-failed".
void fail_slot(const FinalTranslationContext& ctx, OutputSlot& slot, std::string_view message) {
    // Set before the early returns, so the publishing loops skip the slot whatever happens below.
    slot.failed = true;
    const auto& appends = ctx.outlets.transcript;
    if (!appends.transcript || !ctx.reading_captions) return;
    {
        // The transcript lock is taken before the captions lock, the same order as in
        // stop_listen_pipeline_inner(); the reverse order here could deadlock with a stop.
        std::lock_guard lock(appends.transcript->mu);
        {
            auto& rc = *ctx.reading_captions;
            std::lock_guard captions_lock(rc.mu);
            // complete() decides who finishes the caption. If it declines, nothing is saved or
            // reported here; a stop that has taken the unfinished captions saves and reports them
            // itself.
            if (!rc.captions.complete(slot.caption)) return;
        }
        if (appends.config) {
            // A failed append is logged and the failure event still goes out. The same holds
            // without a transcript config, where nothing is saved.
            if (auto saved = appends.transcript->saved.append_auto_saved_unconfirmed_segment(*appends.config,
                                                                                             slot.caption.original);
                !saved)
                console::error("[transcript] append failed original: {}", saved.error());
        }
    }
    // Emitted after both locks are released, so a listener's work does not hold up the transcript
    // or the captions.
    ctx.outlets.emit(CaptionEvent{.kind = CaptionEventKind::Failed,
                                  .id = slot.caption.id,
                                  .revision = slot.caption.revision,
                                  .original = slot.text,
                                  .stage = "llm",
                                  .message = std::string(message)});
}

void publish(const FinalTranslationContext& ctx, OutputSlot& slot, std::string_view translation,
             std::string_view target) {
    slot.trace.mark("subtitle_emitted");
    emit_listen_caption(ctx.outlets, ctx.reading_captions.get(), slot.text, translation, slot.caption, ctx.source_lang,
                        target);
}

}  // namespace

// Sorts the jobs' sentences into slots, requests translations for those that need one, then
// publishes. Slots and batch are built in arrival order. A batch slot's `position` is its index
// both in `batch` and in `results`, and the steps below keep that true.
runtime::Task<void> process_listen_translation_jobs(std::vector<ListenFinalTranslationJob> jobs,
                                                    FinalTranslationContext ctx) {
    const auto name = role_name(ctx.role);
    const PipelineOutlets& outlets = ctx.outlets;
    // Read once for the whole run: a target change during a request takes effect with the next
    // run, so one batch does not mix two languages.
    const std::string target = ctx.target_lang->read();
    const bool auto_source = text::trim(ctx.source_lang) == "auto";

    std::vector<OutputSlot> slots;
    std::vector<std::string> batch;
    std::vector<LatencyTrace> batch_traces;
    std::size_t stale = 0;
    for (auto& job : jobs) {
        if (!job.gate.is_open()) {
            ++stale;
            continue;
        }
        // The shortest of the three lists bounds the loop, since k indexes all of them. With 3
        // sentences, 3 captions and 2 traces, n is 2.
        const std::size_t n = std::min({job.sentences.size(), job.traces.size(), job.captions.size()});
        std::optional<std::string> same;
        // The comparison is made per job and only for the source "auto"; with a fixed source
        // language the detected ones are not consulted.
        if (auto_source) same = text::detected_language_matches_target(job.detected_languages, target);
        if (same) {
            console::out("[realtime:{}] auto detected source equals target, bypass queued LLM: detected={}, target={}",
                         name, *same, target);
            outlets.emit(SourceMatchesTargetEvent{*same, target});
        }
        for (std::size_t k = 0; k < n; ++k) {
            const std::string trimmed(text::trim(job.sentences[k]));
            if (trimmed.empty()) continue;
            OutputSlot slot{.caption = job.captions[k],
                            .text = trimmed,
                            .trace = job.traces[k],
                            .gate = job.gate,
                            .ready = false,
                            .translation = {},
                            .position = 0,
                            .failed = false};
            if (same) {
                // The original stands in as its own translation and stays out of the batch, so a
                // run made up of such jobs sends no request.
                slot.ready = true;
                slot.translation = trimmed;
            } else {
                slot.position = batch.size();
                batch.push_back(trimmed);
                batch_traces.push_back(job.traces[k]);
            }
            slots.push_back(std::move(slot));
        }
    }
    if (stale > 0) console::out("[realtime:{}] drop {} stale queued final translation job(s)", name, stale);
    if (slots.empty()) co_return;

    const bool remote = ctx.llm->routes_translation_remotely();
    std::vector<std::string> results;
    if (!batch.empty()) {
        const auto pack = read_context_pack_prompt(ctx.context_pack);
        const std::string system_prompt = text::realtime::build_system_prompt_for_pipeline_with_context(pack);
        if (batch.size() == 1)
            console::out("[realtime:{}] queued sentence ready: {:?}", name, batch.front());
        else
            console::out("[realtime:{}] queued batch {} sentences ready: {:?}...", name, batch.size(), batch.front());

        // The service route sends one sentence per request, the other route the whole batch in
        // one. For 3 sentences that gives the ranges [0,1), [1,2), [2,3) or the single range
        // [0,3).
        const std::size_t chunk = remote ? 1 : batch.size();
        for (std::size_t start = 0; start < batch.size(); start += chunk) {
            const std::size_t end = std::min(batch.size(), start + chunk);
            // Equal to `start`, because each finished request leaves `results` grown by its full
            // range. This is what lets `position` index both vectors.
            const std::size_t base = results.size();
            // Checked before each request, so no further one is sent once the sessions behind all
            // slots have ended.
            if (!any_open(slots)) break;
            auto& stats = *ctx.stats;
            // Counted before the request goes out, so failed requests are in the numbers too.
            stats.final_calls.fetch_add(1, std::memory_order_acq_rel);
            stats.final_sentences.fetch_add(end - start, std::memory_order_acq_rel);
            stats.print(ctx.role, "final_call");

            text::TranslationSetup setup;
            setup.llm = ctx.llm;
            setup.system_prompt = system_prompt;
            setup.source_language = ctx.source_lang;
            setup.target_language = target;
            setup.context_pack = pack;
            setup.role = infra::LlmRole::Listen;
            setup.kind = infra::TranslationKind::Final;
            std::vector<std::string> sentences(batch.begin() + start, batch.begin() + end);
            latency::TaskTraces traces(
                std::vector<LatencyTrace>(batch_traces.begin() + start, batch_traces.begin() + end));
            const auto began = std::chrono::steady_clock::now();
            auto translated = co_await latency::measure(
                traces, std::string("llm_batch"),
                text::batch_translate_inner_for_remote(std::move(setup), std::move(sentences), traces));
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();

            if (!translated) {
                const Error& e = translated.error();
                // The session can end during the wait. An error that then concerns no open slot is
                // logged as stale, without an error event or failed captions.
                if (!any_open(slots)) {
                    console::out("[realtime:{}] suppress stale queued final LLM error: {}", name, e);
                    break;
                }
                console::error("[realtime:{}] queued final LLM error: {}", name, e);
                emit_realtime_error(outlets.events, "listen", "llm", e);
                // The break below ends the remaining requests as well, so every open batch slot
                // from `base` on fails, not just the one asked for. With 4 sentences on the
                // service route and an error on the second, positions 1, 2 and 3 fail, while
                // position 0 was handled before.
                for (auto& slot : slots)
                    if (!slot.ready && slot.position >= base && slot.gate.is_open()) fail_slot(ctx, slot, e);
                break;
            }
            auto& v = *translated;
            if (v.size() == 1)
                console::out("[realtime:{}] ⏱ queued LLM translated in {:.0f}ms: {:?}", name, ms, v.front());
            else
                console::out("[realtime:{}] ⏱ queued LLM batch translated {}/{} in {:.0f}ms", name, v.size(),
                             batch.size(), ms);
            // An answer with fewer entries than sentences: the sentences
            // without one fail like a failed request (without the error
            // event), so their captions do not stay pending unseen.
            const std::size_t got = std::min(v.size(), end - start);
            // Surplus entries in the answer are ignored. For 3 sentences and 2 entries, `got` is 2
            // and the loop after this one fails position 2.
            for (std::size_t k = 0; k < got; ++k) results.push_back(std::move(v[k]));
            for (auto& slot : slots)
                if (!slot.ready && slot.position >= start + got && slot.position < end && slot.gate.is_open())
                    fail_slot(ctx, slot, kMissingBatchTranslationText);
            // Pads missing entries with empty strings, so the next request's `base` matches its
            // `start` again.
            results.resize(base + (end - start));

            // On the service route a sentence goes out as soon as its own request returns instead
            // of waiting for the rest. The position test leaves just the slot of this request.
            if (remote) {
                for (auto& slot : slots) {
                    if (slot.ready || slot.failed || slot.position < base || slot.position >= results.size()) continue;
                    if (!slot.gate.is_open()) continue;
                    const std::string_view t = text::trim(results[slot.position]);
                    if (t.empty()) continue;
                    publish(ctx, slot, t, target);
                }
            }
        }
    }

    // Publishes what is left: the ready slots on either route, and the batch slots of the
    // single-request route. Batch slots of the service route were dealt with in the request loop.
    for (auto& slot : slots) {
        if (!slot.ready && remote) continue;
        if (slot.failed) continue;
        // The last gate check before the caption goes out; it also covers ready slots whose
        // session ended while other sentences were being translated.
        if (!slot.gate.is_open()) {
            slot.trace.mark("stale");
            console::out("[realtime:{}] drop stale queued final segment after LLM", name);
            continue;
        }
        std::string_view t;
        if (slot.ready) {
            t = slot.translation;
        } else {
            // After a failed or skipped request `results` is shorter than the batch, so a position
            // can lie beyond its end.
            if (slot.position >= results.size()) continue;
            t = text::trim(results[slot.position]);
        }
        if (t.empty()) continue;
        publish(ctx, slot, t, target);
    }
}

// Sleeps until a stop or a notification, and handles one pass at a time. A stop that arrives
// during a pass takes effect when that pass returns.
runtime::Task<void> listen_final_translation_worker(FinalTranslationContext ctx,
                                                    ListenFinalTranslationDispatcher dispatcher,
                                                    runtime::WatchReceiver<bool> stop) {
    const auto name = role_name(ctx.role);
    console::out("[realtime:{}] listen_final_translation_worker started", name);
    // A stop can only raise the signal; its value is checked besides the
    // change, so a change seen by a losing branch is not missed.
    auto stopped = [&stop] { return stop.has_changed() || stop.is_closed() || stop.borrow(); };
    while (!stopped()) {
        // The race yields the index of the branch that finished: 0 is the stop signal, 1 the
        // notification. Waiting does not consume the notification, so a lost race leaves it
        // stored.
        const auto first = co_await runtime::race(stop.async_changed(boost::asio::deferred),
                                                  dispatcher.async_notified(boost::asio::deferred));
        if (first == 0) break;
        // Taken before draining. If the order were reversed, a job pushed between the two steps
        // would lose its notification and lie in the queue until the next one.
        dispatcher.take_notification();
        auto jobs = dispatcher.drain_pending();
        // An empty queue is normal here: a job pushed just before a drain is taken by it, and its
        // notification then wakes the worker once more.
        if (jobs.empty()) continue;
        co_await process_listen_translation_jobs(std::move(jobs), ctx);
    }
    // Jobs queued up to the stop get one last pass. It still checks the gates, so jobs of an ended
    // session are dropped without a request.
    auto jobs = dispatcher.drain_pending();
    if (!jobs.empty()) co_await process_listen_translation_jobs(std::move(jobs), ctx);
    console::out("[realtime:{}] listen_final_translation_worker stopped", name);
}

}  // namespace parlanto::realtime
