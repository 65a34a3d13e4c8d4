/*
 * Turns a finished recording or a typed text into a draft that holds the original, its translation
 * and any findings about names. Finishing takes the session out of the shared realtime state,
 * stops it, picks a text from the recognition results and then translates it; a preview starts
 * directly at the translation. Both meet in build_speak_voice_draft, which may skip the model
 * altogether. The shared state is touched only under its mutex, and the lock is released before
 * each wait, so a cancel can arrive in between and is looked for again afterwards.
 */
#include "realtime/push_to_talk/push_to_talk_draft.h"

#include <fmt/format.h>

#include "infra/llm_states.h"
#include "realtime/core/realtime_state.h"
#include "support/console.h"
#include "support/json_strict.h"
#include "text/accumulator.h"
#include "text/constrained_translate.h"
#include "text/context_pack.h"
#include "text/unicode.h"

namespace parlanto::realtime {

namespace {

constexpr std::string_view kFence = "```";

// Only "kind" has to be present. The two lists may be left out and then stay empty, and fields not
// named here are ignored.
Result<SpeakVoiceSafetyItem> read_safety_item(const nlohmann::json& v) {
    static const std::vector<std::string> kFields{"kind", "source", "translated"};
    SpeakVoiceSafetyItem item;
    json::RecordReader r(v, "SpeakVoiceSafetyItem", kFields, json::Unknown::Ignore);
    r.required("kind", item.kind, json::as_string);
    r.with_default("source", item.source, json::as_string_list);
    r.with_default("translated", item.translated, json::as_string_list);
    if (auto st = r.finish(); !st) return err(st.error());
    return item;
}

// One bad item fails the whole list. For a safe answer this makes
// parse_safe_speak_voice_translation return nothing, and the translation then takes the plain
// path.
Result<std::vector<SpeakVoiceSafetyItem>> read_safety_items(const nlohmann::json& v) {
    if (!v.is_array()) return err(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
    std::vector<SpeakVoiceSafetyItem> out;
    for (const auto& e : v) {
        auto item = read_safety_item(e);
        if (!item) return err(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

// The result is a view into `answer`, so it must not be used after that text is gone.
std::optional<std::string_view> json_text_of(std::string_view answer) {
    const std::string_view trimmed = text::trim(answer);
    if (trimmed.size() > 2 && trimmed.starts_with(kFence)) {
        std::size_t start = kFence.size();
        // The tag is skipped only in these two spellings. With "Json" the start stays 3, the tag
        // remains in the body, and the strict parser then refuses it.
        if (trimmed.size() >= 7 && (trimmed.substr(3, 4) == "json" || trimmed.substr(3, 4) == "JSON")) start = 7;
        std::string_view body = trimmed.substr(start);
        // The closing fence is looked for after the opening one was cut off, so a lone "```"
        // leaves an empty body and yields nothing. Text after the closing fence also yields
        // nothing; the brace search below is not tried for fenced answers.
        if (!body.ends_with(kFence)) return std::nullopt;
        body.remove_suffix(kFence.size());
        return text::trim(body);
    }
    // Takes everything from the first opening to the last closing brace. In `Sure: {"a":1} ok`
    // these are at 6 and 12, so 12 - 6 + 1 = 7 characters are kept. Two separate objects would
    // come out as one span, which the parser refuses.
    const auto open = trimmed.find('{');
    const auto close = trimmed.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    return trimmed.substr(open, close - open + 1);
}

}  // namespace

nlohmann::ordered_json SpeakVoiceSafetyItem::to_json() const {
    nlohmann::ordered_json j;
    j["kind"] = kind;
    j["source"] = source;
    j["translated"] = translated;
    return j;
}

nlohmann::ordered_json SpeakVoiceDraft::to_json() const {
    nlohmann::ordered_json j;
    j["original_text"] = original_text;
    j["translated_text"] = translated_text;
    // Set up as an array before the loop, so that a draft without findings still carries the key,
    // with [] as its value.
    j["safety_items"] = nlohmann::ordered_json::array();
    for (const auto& item : safety_items) j["safety_items"].push_back(item.to_json());
    return j;
}

Result<SpeakVoiceTranslationConfig> parse_speak_voice_translation_config(const nlohmann::json& v) {
    static const std::vector<std::string> kFields{"original_text", "source_lang", "target_lang", "safety_review",
                                                  "context_pack_prompt"};
    SpeakVoiceTranslationConfig out;
    json::RecordReader r(v, "SpeakVoiceTranslationConfig", kFields, json::Unknown::Ignore);
    r.required("original_text", out.original_text, json::as_string);
    r.required("source_lang", out.source_lang, json::as_string);
    r.required("target_lang", out.target_lang, json::as_string);
    r.required("safety_review", out.safety_review, json::as_bool);
    r.optional("context_pack_prompt", out.context_pack_prompt, json::as_string);
    // Errors of the reader are returned before the length check below, so they win when both
    // apply.
    if (auto st = r.finish(); !st) return err(st.error());
    // In the array form every value is there, null standing for no pack.
    if (v.is_array() && v.size() < kFields.size())
        return err(fmt::format("invalid length {}, expected struct SpeakVoiceTranslationConfig with {} elements",
                               v.size(), kFields.size()));
    return out;
}

// Every failure, from missing braces to a wrong field type, ends in the same empty result; the
// caller learns only that the answer is unusable.
std::optional<SafeSpeakVoiceTranslation> parse_safe_speak_voice_translation(std::string_view answer) {
    const auto text = json_text_of(answer);
    if (!text) return std::nullopt;
    auto doc = json::parse_strict(*text);
    if (!doc) return std::nullopt;
    static const std::vector<std::string> kFields{"translation", "safety_items"};
    SafeSpeakVoiceTranslation out;
    json::RecordReader r(*doc, "SafeSpeakVoiceTranslation", kFields, json::Unknown::Ignore);
    // The field must be there but may be blank. The check for blank text is left to
    // translate_speak_voice_draft_with_context.
    r.required("translation", out.translation, json::as_string);
    r.with_default("safety_items", out.safety_items, read_safety_items);
    if (!r.finish()) return std::nullopt;
    return out;
}

// The kind is compared exactly, so "Name" is dropped. An item with just one of its two lists
// filled is kept; it goes only when both are empty. The argument is taken by value because the
// kept items are moved out of it.
std::vector<SpeakVoiceSafetyItem> filter_speak_voice_safety_items(std::vector<SpeakVoiceSafetyItem> items) {
    std::vector<SpeakVoiceSafetyItem> kept;
    for (auto& item : items)
        if (item.kind == "name" && !(item.source.empty() && item.translated.empty())) kept.push_back(std::move(item));
    return kept;
}

std::string select_speak_voice_text(const std::vector<infra::asr::AsrResult>& results) {
    std::string fallback;
    std::vector<std::string> sentences;
    text::CrossUtteranceAccumulator accumulator;
    for (const auto& result : results) {
        const std::string_view trimmed = text::trim(result.text);
        if (trimmed.empty()) continue;
        // Each non-blank result overwrites this, interim or final, so the last one wins. With the
        // interim results "hel" and "hello" and no final one, the answer is "hello".
        fallback = std::string(trimmed);
        // Only final results enter the accumulator. Interim text can reach the answer through the
        // fallback alone, and that is used only when the final results give no text.
        if (result.is_final) {
            if (auto sentence = accumulator.feed(trimmed)) sentences.push_back(std::move(*sentence));
        }
        while (auto sentence = accumulator.try_emit_next()) sentences.push_back(std::move(*sentence));
    }
    // Hands out what is still held back after the last result; without it, closing words that did
    // not complete a sentence would be lost.
    if (auto rest = accumulator.flush()) sentences.push_back(std::move(*rest));
    std::string joined;
    for (const auto& s : sentences) {
        // Trimming each piece and skipping blank ones keeps the separator to one blank: "Hi. ", "
        // " and "Bye" become "Hi. Bye".
        const std::string_view t = text::trim(s);
        if (t.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += t;
    }
    if (!text::trim(joined).empty()) return joined;
    return fallback;
}

bool contains_speakable_content(std::string_view input) {
    // The view `s` may refer to this buffer, so it has to be declared outside the loop and live as
    // long as the view.
    std::string storage;
    const std::string_view s = text::ensure_valid(input, storage);
    for (std::size_t i = 0; i < s.size();) {
        const auto c = text::decode_at(s, i);
        // Moves on by at least one byte, so the loop ends even if a decoded length were 0.
        i += std::max<std::size_t>(c.len, 1);
        if (text::is_ascii_alnum(c.cp)) return true;
        // The lower bound spares the table lookups for ASCII and the range just above it, where no
        // further letters occur. "?!" gives false, while "?5" returns true at the digit.
        if (c.cp >= 0xAA && (text::is_alphabetic(c.cp) || text::is_numeric(c.cp))) return true;
    }
    return false;
}

// The parameters are values because the coroutine still needs them after it has waited for the
// model. An error in the safe attempt is never returned; only the plain path can fail with a
// translation error.
runtime::Task<Result<SpeakVoiceDraft>> translate_speak_voice_draft_with_context(
    std::optional<std::string> context_pack_prompt, std::string source_lang, std::string target_lang, std::string text,
    std::string mode, std::shared_ptr<infra::LLMProvider> llm) {
    // A missing model is refused here for either mode, before any request is built.
    if (!llm) co_return err("speak language model is not available");
    // Any mode other than the exact word "safe" goes straight to the plain path.
    if (mode == "safe") {
        infra::LlmTranslationRequest request;
        request.role = infra::LlmRole::Speak;
        request.kind = infra::TranslationKind::SpeakSend;
        request.source_language = source_lang;
        request.target_language = target_lang;
        // Copied, not moved: the text is needed again for the draft, and for the plain path if
        // this attempt gives nothing.
        request.input_text = text;
        request.context_pack_prompt = context_pack_prompt;
        auto asking = llm->translate_speak_safe(std::move(request));
        auto answer = co_await std::move(asking);
        if (answer) {
            if (auto safe = parse_safe_speak_voice_translation(*answer)) {
                const std::string_view translation = text::trim(safe->translation);
                if (!translation.empty()) {
                    SpeakVoiceDraft draft;
                    draft.original_text = text;
                    draft.translated_text = std::string(translation);
                    draft.safety_items = filter_speak_voice_safety_items(std::move(safe->safety_items));
                    co_return draft;
                }
            }
        }
    }

    // Reached for other modes and whenever the safe attempt failed, could not be read or was
    // blank. A draft made here has no safety items, so it looks just like a safe one in which no
    // names were found.
    text::TranslationSetup setup;
    setup.llm = llm;
    setup.system_prompt = text::realtime::build_system_prompt_for_pipeline_with_context(context_pack_prompt);
    setup.source_language = source_lang;
    setup.target_language = target_lang;
    setup.context_pack = context_pack_prompt;
    setup.role = infra::LlmRole::Speak;
    setup.kind = infra::TranslationKind::SpeakSend;
    std::vector<std::string> batch{text};
    auto translating = text::batch_translate_inner_with_constraint_retry(std::move(setup), std::move(batch));
    auto translated = co_await std::move(translating);
    if (!translated) co_return err(std::move(translated.error()));
    // Has to come before front(), which is undefined on an empty vector.
    if (translated->empty()) co_return err(kEmptyTranslationText);
    const std::string_view first = text::trim(translated->front());
    if (first.empty()) co_return err(kEmptyTranslationText);
    SpeakVoiceDraft draft;
    draft.original_text = text;
    draft.translated_text = std::string(first);
    co_return draft;
}

runtime::Task<Result<SpeakVoiceDraft>> build_speak_voice_draft(std::optional<std::string> context_pack_prompt,
                                                               std::string source_lang, std::string target_lang,
                                                               std::string text, std::string mode,
                                                               std::shared_ptr<infra::LLMProvider> llm,
                                                               bool transcribe_only) {
    // Returns before `llm` is looked at, so a null model is fine here. The translated text and the
    // findings stay empty.
    if (transcribe_only) {
        SpeakVoiceDraft draft;
        draft.original_text = std::move(text);
        co_return draft;
    }
    auto translating = translate_speak_voice_draft_with_context(std::move(context_pack_prompt), std::move(source_lang),
                                                                std::move(target_lang), std::move(text),
                                                                std::move(mode), std::move(llm));
    co_return co_await std::move(translating);
}

runtime::Task<Result<SpeakVoiceDraft>> finish_speak_voice_capture(RealtimeHost host,
                                                                  std::optional<SpeakVoiceRequestConfig> config) {
    // Without a request id none of the three cancel checks below can match, and the finish runs
    // through.
    const std::optional<std::uint64_t> id = config ? config->request_id : std::nullopt;
    const bool transcribe_only = config && config->transcribe_only;
    console::out("[speak-voice:cmd] finish capture request={}", debug_request_id(id));
    auto shared = host.realtime();
    if (!shared) co_return err(std::string(kStateMissingText));
    // A cancel that came first refuses the finish; otherwise the session
    // leaves its slot for good.
    std::optional<SpeakVoiceSession> taken;
    {
        // The block ends before the first co_await. A std::mutex must be unlocked by the thread
        // that locked it, and a coroutine may resume on another one.
        std::lock_guard lock(shared->mu);
        auto& st = shared->state;
        // erase() returns how many ids it removed, so the test also uses up the cancel mark. It
        // comes before the session check, so a cancelled request is told so even when no recording
        // is left.
        if (id && st.cancelled_capture_requests.erase(*id)) co_return err(kSpeakVoiceCancelledText);
        if (!st.speak_voice_session) co_return err(kNoSpeakVoiceRecordingText);
        // Moving out of the slot leaves the optional engaged, which is why the reset follows. A
        // second finish then finds no session and is refused.
        taken.emplace(std::move(*st.speak_voice_session));
        st.speak_voice_session.reset();
    }
    // These are copied out first because the session is moved away by the stop below.
    const std::string source_lang = taken->source_lang;
    const std::string target_lang = taken->target_lang;
    const std::string send_mode = taken->send_mode;
    const std::optional<std::string> context_pack_prompt = taken->context_pack_prompt;
    auto stopping = stop_speak_voice_session(std::move(*taken), true);
    const std::vector<infra::asr::AsrResult> results = co_await std::move(stopping);
    taken.reset();

    // A cancel that came while the recording stopped refuses the finish.
    {
        std::lock_guard lock(shared->mu);
        if (id && shared->state.cancelled_capture_requests.erase(*id)) co_return err(kSpeakVoiceCancelledText);
    }
    std::string text = select_speak_voice_text(results);
    // Results made up only of punctuation or blanks end here, so no model is called for them.
    if (!contains_speakable_content(text)) co_return err(kNoSpeechRecognisedText);

    // A missing model is passed on as null: transcription alone still works, and a translation
    // fails with its own error.
    auto llm_state = host.state<infra::SpeakLLM>();
    auto building = build_speak_voice_draft(context_pack_prompt, source_lang, target_lang, std::move(text), send_mode,
                                            llm_state ? llm_state->llm : nullptr, transcribe_only);
    // The lock is not held during this wait, which can be long, so a cancel can be recorded
    // meanwhile and is found by the last check.
    auto draft = co_await std::move(building);
    if (!draft) co_return err(std::move(draft.error()));

    // A draft overtaken by a cancel is dropped.
    {
        std::lock_guard lock(shared->mu);
        if (id && shared->state.cancelled_capture_requests.erase(*id)) co_return err(kSpeakVoiceCancelledText);
    }
    co_return std::move(*draft);
}

// Works on the given text alone: it takes no request id, touches no recording session and has no
// cancel check.
runtime::Task<Result<SpeakVoiceDraft>> preview_speak_voice_translation(RealtimeHost host,
                                                                       SpeakVoiceTranslationConfig config) {
    const std::string text(text::trim(config.original_text));
    if (!contains_speakable_content(text)) co_return err(kNothingToTranslateText);
    auto llm_state = host.state<infra::SpeakLLM>();
    // The review flag is turned into a mode name. "confirm" has no special meaning to the
    // translation; it merely differs from "safe" and so selects the plain path.
    auto building =
        build_speak_voice_draft(config.context_pack_prompt, config.source_lang, config.target_lang, text,
                                config.safety_review ? "safe" : "confirm", llm_state ? llm_state->llm : nullptr, false);
    co_return co_await std::move(building);
}

}  // namespace parlanto::realtime
