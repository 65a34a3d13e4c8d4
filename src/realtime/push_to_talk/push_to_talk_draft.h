#pragma once
// Push-to-talk drafts: the end of a recording turned into a text for review
// (finish_speak_voice_capture), and a typed or edited text translated into
// the same form (preview_speak_voice_translation).
//
// Both go through build_speak_voice_draft. Mode "safe" asks the language
// model for a translation with its safety review and keeps only the findings
// about names; when that gives no usable translation the plain path runs
// without a word to the user. The plain path is the constraint-retry batch
// translation of one sentence with the pipeline system prompt.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/person_texts.h"
#include "infra/asr/asr.h"
#include "infra/llm.h"
#include "realtime/core/shell_outlets.h"
#include "realtime/push_to_talk/push_to_talk.h"
#include "runtime/runtime.h"
#include "support/result.h"

namespace parlanto::realtime {

inline const Error kNoSpeakVoiceRecordingText = commands::person_error("NO_VOICE_RECORDING");
inline const Error kNoSpeechRecognisedText = commands::person_error("NO_SPEECH_RECOGNISED");
inline const Error kNothingToTranslateText = commands::person_error("NOTHING_TO_TRANSLATE");
inline const Error kEmptyTranslationText = commands::person_error("EMPTY_TRANSLATION");

struct SpeakVoiceSafetyItem {
    std::string kind;
    std::vector<std::string> source;
    std::vector<std::string> translated;

    nlohmann::ordered_json to_json() const;
    bool operator==(const SpeakVoiceSafetyItem&) const = default;
};

struct SpeakVoiceDraft {
    std::string original_text;
    std::string translated_text;
    std::vector<SpeakVoiceSafetyItem> safety_items;

    nlohmann::ordered_json to_json() const;
};

// The safe translation's answer as read here.
struct SafeSpeakVoiceTranslation {
    std::string translation;
    std::vector<SpeakVoiceSafetyItem> safety_items;
};

// The argument "config" of preview_speak_voice_translation: an object or an
// array of the five values.
struct SpeakVoiceTranslationConfig {
    std::string original_text;
    std::string source_lang;
    std::string target_lang;
    bool safety_review = false;
    std::optional<std::string> context_pack_prompt;
};

Result<SpeakVoiceTranslationConfig> parse_speak_voice_translation_config(const nlohmann::json& v);

// The answer of the safe translation: a JSON object, alone, fenced by three
// backticks (optionally tagged json or JSON), or with prose around it.
// Nothing when it cannot be read.
std::optional<SafeSpeakVoiceTranslation> parse_safe_speak_voice_translation(std::string_view answer);

// Keeps the items of kind exactly "name" that name something, in order.
std::vector<SpeakVoiceSafetyItem> filter_speak_voice_safety_items(std::vector<SpeakVoiceSafetyItem> items);

// The text of a recording: its final results cut into sentences and joined
// with one blank, else the last non-blank result (interim included).
std::string select_speak_voice_text(const std::vector<infra::asr::AsrResult>& results);

// At least one letter or digit of any script (ASCII alphanumerics; from U+00AA
// the Alphabetic characters and those of categories Nd, Nl and No).
bool contains_speakable_content(std::string_view text);

// The two paths (no transcribe-only).
runtime::Task<Result<SpeakVoiceDraft>> translate_speak_voice_draft_with_context(
    std::optional<std::string> context_pack_prompt, std::string source_lang, std::string target_lang, std::string text,
    std::string mode, std::shared_ptr<infra::LLMProvider> llm);

// Transcribe-only answers the text alone and calls no model.
runtime::Task<Result<SpeakVoiceDraft>> build_speak_voice_draft(std::optional<std::string> context_pack_prompt,
                                                               std::string source_lang, std::string target_lang,
                                                               std::string text, std::string mode,
                                                               std::shared_ptr<infra::LLMProvider> llm,
                                                               bool transcribe_only);

// The two commands.
runtime::Task<Result<SpeakVoiceDraft>> finish_speak_voice_capture(RealtimeHost host,
                                                                  std::optional<SpeakVoiceRequestConfig> config);
runtime::Task<Result<SpeakVoiceDraft>> preview_speak_voice_translation(RealtimeHost host,
                                                                       SpeakVoiceTranslationConfig config);

}  // namespace parlanto::realtime
