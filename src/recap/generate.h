#pragma once
// Meeting recap generation: the chosen sessions are read back, the earliest
// segments that fit the prompt budget go to the listen direction's language
// model (at most two attempts), and the answer is checked against the whole
// bundle before the recap is returned.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/person_texts.h"
#include "infra/llm.h"
#include "recap/recap_answer.h"
#include "recap/transcript_parse.h"
#include "runtime/runtime.h"
#include "support/result.h"
#include "transcript/storage.h"

namespace parlanto::recap {

inline constexpr std::string_view kRecapPromptHeader =
    "Extract the professional bilingual recap from these transcript segments. Use segment ids as evidence.\n\n";
inline constexpr std::string_view kPromptTruncatedNote = "[Transcript truncated by client prompt budget.]\n";
// Characters (scalar values) of the prompt, header included, note excluded.
inline constexpr std::size_t kRecapPromptBudgetChars = 18000;
inline const Error kNoSegments = commands::person_error("RECAP_NO_SEGMENTS");

// White-space runs become one blank; leading and trailing ones go.
std::string compact_for_prompt(std::string_view text);

struct RecapPrompt {
    std::string text;
    std::size_t included = 0;  // the first n segments of the bundle
};
RecapPrompt build_recap_user_prompt(const ParsedTranscriptBundle& bundle);

// The first n segments as the model receives them (full texts).
std::vector<infra::LlmRecapSegment> recap_segments(const ParsedTranscriptBundle& bundle, std::size_t n);

// Provider errors worth one more attempt: the text, lower-cased, holds
// "output_parse_failed", "parsing failed", "failed_generation" or
// "llm 未返回 json".
bool is_recoverable_recap_generation_error(std::string_view error);

// Up to two attempts (the second with the retry flag); an unreadable answer
// is always retried once, a provider error only when recoverable.
runtime::Task<Result<RawMeetingRecap>> generate_raw_recap_with_retry(std::shared_ptr<infra::LLMProvider> provider,
                                                                     std::string user_prompt,
                                                                     std::string output_language,
                                                                     std::vector<infra::LlmRecapSegment> segments);

// The whole flow of the recap command.
runtime::Task<Result<MeetingRecap>> generate_professional_meeting_recap(transcript::TranscriptConfig config,
                                                                        std::shared_ptr<infra::LLMProvider> provider,
                                                                        std::vector<std::string> file_names,
                                                                        std::string output_language);

}  // namespace parlanto::recap
