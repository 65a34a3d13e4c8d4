/*
 * Turns the chosen transcript sessions into a finished recap by way of a language model. The
 * sessions are parsed into a bundle, its leading segments are laid out as prompt text until the
 * character budget is reached, and the same segments go along in the request as structured data.
 * The raw answer is then joined with the full bundle, so evidence ids are looked up among the
 * segments left out of the prompt too. The steps share no state beyond what they pass on.
 */
#include "recap/generate.h"

#include <fmt/format.h>

#include "support/console.h"
#include "text/unicode.h"

namespace parlanto::recap {

std::string compact_for_prompt(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_blank = false;
    for (std::size_t i = 0; i < s.size();) {
        auto c = text::decode_at(s, i);
        if (text::is_white_space(c.cp)) {
            // The blank is held back until a visible character follows, so trailing white space is
            // never written; while the output is empty none is held, which drops leading white
            // space. "  a \n b " becomes "a b".
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(s.substr(i, c.len));
        }
        i += c.len;
    }
    return out;
}

RecapPrompt build_recap_user_prompt(const ParsedTranscriptBundle& bundle) {
    RecapPrompt p;
    p.text = std::string(kRecapPromptHeader);
    std::size_t chars = text::char_count(p.text);
    for (const auto& s : bundle.segments) {
        std::string entry = fmt::format("[{}] file={} time={} direction={} mode={}\nORIGINAL: {}\nTRANSLATED: {}\n\n",
                                        s.id, s.session_file, s.time.value_or(""), s.direction, s.mode.value_or(""),
                                        compact_for_prompt(s.original), compact_for_prompt(s.translated));
        const std::size_t entry_chars = text::char_count(entry);
        // An entry goes in whole or not at all. At 17,900 characters an entry of 100 still fits,
        // since 18,000 is not above the budget, while one of 101 ends the prompt. Later, shorter
        // entries are not tried, so `included` always counts a prefix of the bundle; it is 0 when
        // even the first entry is too long.
        if (chars + entry_chars > kRecapPromptBudgetChars) {
            p.text += kPromptTruncatedNote;
            return p;
        }
        p.text += entry;
        chars += entry_chars;
        ++p.included;
    }
    return p;
}

std::vector<infra::LlmRecapSegment> recap_segments(const ParsedTranscriptBundle& bundle, std::size_t n) {
    std::vector<infra::LlmRecapSegment> out;
    // Clamped so that a count above the bundle's size cannot index past its end.
    n = std::min(n, bundle.segments.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = bundle.segments[i];
        out.push_back(
            {static_cast<std::size_t>(s.id), s.session_file, s.time, s.direction, s.mode, s.original, s.translated});
    }
    return out;
}

bool is_recoverable_recap_generation_error(std::string_view error) {
    const std::string lower = text::unicode_lower(error);
    // Only the error text is lowered, so a marker with a capital letter would never match.
    for (std::string_view marker : {"output_parse_failed", "parsing failed", "failed_generation", "llm 未返回 json"})
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

runtime::Task<Result<RawMeetingRecap>> generate_raw_recap_with_retry(std::shared_ptr<infra::LLMProvider> provider,
                                                                     std::string user_prompt,
                                                                     std::string output_language,
                                                                     std::vector<infra::LlmRecapSegment> segments) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Built afresh from copies on each attempt: the request is moved into the provider, and a
        // second attempt needs the same texts again.
        infra::LlmRecapRequest request;
        request.user_prompt = user_prompt;
        request.output_language = output_language;
        request.segments = segments;
        request.retry = attempt == 1;
        auto call = provider->generate_recap(std::move(request));
        Result<std::string> answer = co_await std::move(call);
        if (!answer) {
            if (attempt == 1 || !is_recoverable_recap_generation_error(answer.error())) co_return err(answer.error());
            console::out("[meeting_recap] retrying generation after provider output parse failure");
            continue;
        }
        auto raw = parse_llm_recap_json(*answer);
        if (raw) co_return std::move(*raw);
        if (attempt == 1) co_return err(raw.error());
        console::out("[meeting_recap] retrying generation after invalid recap JSON");
    }
    co_return err(kNoJsonObject);  // not reached: attempt 1 always returns
}

runtime::Task<Result<MeetingRecap>> generate_professional_meeting_recap(transcript::TranscriptConfig config,
                                                                        std::shared_ptr<infra::LLMProvider> provider,
                                                                        std::vector<std::string> file_names,
                                                                        std::string output_language) {
    auto bundle = parse_transcript_sessions(config, file_names);
    if (!bundle) co_return err(bundle.error());
    // Checked before the prompt is built, so a selection without segments ends here and makes no
    // model call.
    if (bundle->segments.empty()) co_return err(kNoSegments);

    RecapPrompt prompt = build_recap_user_prompt(*bundle);
    // Taking the count from the prompt keeps the structured segments in step with the entries in
    // its text.
    auto segments = recap_segments(*bundle, prompt.included);
    auto generation = generate_raw_recap_with_retry(std::move(provider), std::move(prompt.text),
                                                    std::move(output_language), std::move(segments));
    auto raw = co_await std::move(generation);
    if (!raw) co_return err(raw.error());

    MeetingRecap recap = build_meeting_recap(*bundle, *raw);
    const auto& st = recap.stats;
    console::out(
        "[meeting_recap] generated sessions={} segments={} decisions={} actions={} numbers={} dates={} "
        "commitments={} terms={}",
        st.selected_session_count, st.evidence_segment_count, st.decision_count, st.action_item_count, st.number_count,
        st.date_count, st.commitment_count, st.unconfirmed_term_count);
    co_return recap;
}

}  // namespace parlanto::recap
