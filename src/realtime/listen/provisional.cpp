/*
 * Decides when a caption still being spoken has enough new text to translate, and runs that draft
 * translation as a task of its own. The throttle weighs counted words and characters, the time
 * since the last start and the text used then. The task sends captions to the language model and
 * emits DraftTranslation events. After each wait it checks the session, and drops results of
 * another epoch, while a changed generation only marks them as late. Atomic counters record the
 * outcomes.
 */
#include "realtime/listen/provisional.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/console.h"
#include "text/constrained_translate.h"
#include "text/context_pack.h"
#include "text/unicode.h"

namespace parlanto::realtime {

// ---------------------------------------------------------------------------
// stats

std::string ListenTranslationStats::line(PipelineRole role, std::string_view event) const {
    // Each counter is loaded on its own, so the line is not a snapshot of a single instant.
    return fmt::format(
        "[realtime:{}] translation_stats epoch={} event={} provisional_started={} displayed={} stale={} "
        "final_calls={} final_sentences={}",
        role_name(role), epoch.load(std::memory_order_acquire), event,
        provisional_started.load(std::memory_order_acquire), displayed.load(std::memory_order_acquire),
        stale.load(std::memory_order_acquire), final_calls.load(std::memory_order_acquire),
        final_sentences.load(std::memory_order_acquire));
}

void ListenTranslationStats::print(PipelineRole role, std::string_view event) const {
    console::write(console::Stream::Out, line(role, event));
}

void ListenTranslationStats::reset(std::uint64_t new_epoch) {
    epoch.store(new_epoch, std::memory_order_release);
    provisional_started.store(0, std::memory_order_release);
    displayed.store(0, std::memory_order_release);
    stale.store(0, std::memory_order_release);
    final_calls.store(0, std::memory_order_release);
    final_sentences.store(0, std::memory_order_release);
}

// A missing holder and a holder without a prompt both come back as nullopt.
std::optional<std::string> read_context_pack_prompt(const SharedContextPack& pack) {
    if (!pack) return std::nullopt;
    return pack->read();
}

// ---------------------------------------------------------------------------
// throttle

namespace {

// Wider than ideographs: kana, Hangul syllables, CJK punctuation and full-width forms count too,
// so "。" is one.
bool is_provisional_cjk(char32_t cp) {
    return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFF00 && cp <= 0xFFEF);
}

bool is_ascii_punctuation(char32_t cp) {
    return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
           (cp >= 0x7B && cp <= 0x7E);
}

}  // namespace

// Words are runs without white space. "Hi, Bob" gives 2 words and 5 visible characters, as the
// comma is left out; "你好吗" gives 1 word, 3 visible and 3 CJK characters.
ProvisionalTextUnits provisional_text_units(std::string_view text_in) {
    std::string storage;
    // Invalid UTF-8 is repaired before decoding; storage must outlive s, which may point into it.
    const std::string_view s = text::ensure_valid(text_in, storage);
    ProvisionalTextUnits u;
    bool in_word = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = text::decode_at(s, i);
        i += c.len;
        const bool space = text::is_white_space(c.cp);
        if (space) {
            in_word = false;
        } else {
            if (!in_word) ++u.words;
            in_word = true;
            if (!is_ascii_punctuation(c.cp)) ++u.visible_chars;
        }
        if (is_provisional_cjk(c.cp)) ++u.cjk_chars;
    }
    return u;
}

// A single CJK character switches to the CJK rule, so "你好 hello world" fails with 2 of 4 despite
// its three words. Without CJK, "hello" is too short, while "hello there" and "internet" pass.
bool is_enough_provisional_text(const ProvisionalTextUnits& u) {
    if (u.cjk_chars > 0) return u.cjk_chars >= 4;
    return u.words >= 2 || u.visible_chars >= 8;
}

// Only a true result records the time and text. A refused text changes nothing, so the next one is
// still compared with the last that was started.
bool ProvisionalTranslationThrottle::should_start(std::string_view text_in, Clock::time_point now) {
    const std::string_view t = text::trim(text_in);
    if (!is_enough_provisional_text(provisional_text_units(t))) return false;
    if (last_started_at_) {
        // A time earlier than the last start counts as no time passed, rather than as a negative
        // span.
        const auto since = now > *last_started_at_ ? now - *last_started_at_ : Clock::duration::zero();
        if (since < kMinSpacing) return false;
    }
    const std::string_view prev = text::trim(last_started_text_);
    if (t.empty() || t == prev) return false;
    // Applies when the new text merely extends the old one. Going from "今天天气" to "今天天气很好" adds 2
    // CJK characters, fewer than 4, so it waits. Growth without CJK passes, and so does a
    // rewritten beginning.
    if (!prev.empty() && prev.size() < t.size() && t.starts_with(prev)) {
        const auto growth = provisional_text_units(text::trim(t.substr(prev.size())));
        if (growth.cjk_chars > 0 && growth.cjk_chars < 4) return false;
    }
    last_started_at_ = now;
    // prev is a view into this string, so it must not be used after the assignment.
    last_started_text_ = std::string(t);
    return true;
}

// With no time stored, the next text that is long enough starts without waiting for the spacing.
void ProvisionalTranslationThrottle::reset() {
    last_started_text_.clear();
    last_started_at_.reset();
}

// ---------------------------------------------------------------------------
// the task

namespace {

// Compares the live epoch with the one this gate was made for; the provisional generation plays no
// part.
bool same_session(const EmitGate& gate) { return gate.gate().active() && gate.gate().epoch() == gate.epoch(); }

runtime::Task<void> provisional_translation_task(ProvisionalTranslationInputs in, ProvisionalInFlightGuard guard) {
    (void)guard;  // lives as long as the task's frame
    // Leaves before the started counter is raised, so such runs do not show in the statistics.
    if (in.captions.empty() || !in.gate.is_open()) co_return;
    const auto name = role_name(in.role);
    // Language and context pack are read once, so every batch of this run uses the same ones even
    // if they are changed meanwhile.
    const std::string target = in.target_lang ? in.target_lang->read() : std::string();
    const auto pack = read_context_pack_prompt(in.context_pack);
    const std::string system_prompt = text::realtime::build_system_prompt_for_pipeline_with_context(pack);

    in.stats->provisional_started.fetch_add(1, std::memory_order_acq_rel);
    in.stats->print(in.role, "provisional_started");

    // Three captions make three requests with a remote route, each shown as soon as it is ready,
    // and a single request otherwise.
    const std::size_t chunk = in.llm->routes_translation_remotely() ? 1 : in.captions.size();
    bool displayed = false;
    for (std::size_t start = 0; start < in.captions.size(); start += chunk) {
        // The gate may have closed during the previous await, so it is checked again before
        // another request is paid for.
        if (!in.gate.is_open()) co_return;
        const std::size_t end = std::min(in.captions.size(), start + chunk);
        const auto began = std::chrono::steady_clock::now();
        std::vector<std::string> texts;
        for (std::size_t k = start; k < end; ++k) texts.push_back(in.captions[k].original);
        text::TranslationSetup setup;
        setup.llm = in.llm;
        setup.system_prompt = system_prompt;
        setup.source_language = in.source_lang;
        setup.target_language = target;
        setup.context_pack = pack;
        setup.role = in.role == PipelineRole::Listen ? infra::LlmRole::Listen : infra::LlmRole::Speak;
        setup.kind = infra::TranslationKind::Provisional;
        auto result = co_await text::batch_translate_inner_with_constraint_retry(std::move(setup), std::move(texts));
        // One failed batch ends the run, and the captions after it are not tried. The message goes
        // to the error stream only if the gate is open and the generation still matches.
        if (!result) {
            if (in.gate.is_open() && in.provisional_generation->load(std::memory_order_acquire) == in.generation)
                console::error("[realtime:{}] provisional LLM error: {}", name, result.error());
            else
                console::out("[realtime:{}] suppress stale provisional LLM error: {}", name, result.error());
            co_return;
        }
        if (!same_session(in.gate)) {
            in.stats->stale.fetch_add(1, std::memory_order_acq_rel);
            in.stats->print(in.role, "stale");
            console::out("[realtime:{}] drop stale provisional LLM result", name);
            co_return;
        }
        // If the run began as generation 5 and the counter now reads 6, the draft is still
        // emitted, with late set to true.
        const bool late = in.provisional_generation->load(std::memory_order_acquire) != in.generation;
        // Counts runs, not captions or batches, and is raised before blank translations are
        // skipped.
        if (!displayed) {
            displayed = true;
            in.stats->displayed.fetch_add(1, std::memory_order_acq_rel);
            in.stats->print(in.role, "displayed");
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        console::out("[realtime:{}] caption batch translated in {:.0f}ms", name, ms);
        const auto& translations = *result;
        // Bounded by both sizes: two translations for three captions leave the third without an
        // event, and surplus ones are ignored.
        for (std::size_t k = 0; k < translations.size() && start + k < end; ++k) {
            if (text::trim(translations[k]).empty()) continue;
            // Translations are matched by position, so start is added to find the caption in the
            // full list; its id and revision are those from when the run was spawned.
            const auto& caption = in.captions[start + k];
            in.outlets.emit(CaptionEvent{.kind = CaptionEventKind::DraftTranslation,
                                         .id = caption.id,
                                         .revision = caption.revision,
                                         .original = caption.original,
                                         .translated = translations[k],
                                         .source_lang = in.source_lang,
                                         .target_lang = target,
                                         .late = late});
        }
    }
}

}  // namespace

// Throws when called outside the runtime. The guard is built before inputs is moved away and goes
// into the task's arguments, so it exists before the task first runs. The handle is kept in tasks.
void spawn_provisional_translation(ProvisionalTasks& tasks, ProvisionalTranslationInputs inputs) {
    auto* rt = runtime::Runtime::current();
    if (!rt) throw std::logic_error("provisional translation outside the runtime");
    ProvisionalInFlightGuard guard(inputs.provisional_in_flight);
    auto handle = rt->spawn_abortable(provisional_translation_task(std::move(inputs), std::move(guard)),
                                      "provisional_translation");
    tasks.tasks.emplace_back(std::move(handle));
}

}  // namespace parlanto::realtime
