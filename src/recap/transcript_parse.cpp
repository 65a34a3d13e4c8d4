/*
 * Turns stored transcript text into numbered segments and writes them out as JSON. A bundle call
 * reads one file after another, scans its text line by line into sessions, orders the sessions by
 * creation time and only then hands out ids. A segment parsed outside a bundle therefore still has
 * id 0. The line scan works without file access, and one heading test serves both to open a
 * segment and to end the one before it.
 */
#include "recap/transcript_parse.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "commands/person_texts.h"
#include "support/console.h"
#include "support/stored_file.h"
#include "support/lines.h"
#include "support/time_format.h"
#include "transcript/labels.h"
#include "transcript/session.h"
#include "text/unicode.h"

namespace parlanto::recap {

namespace {

using OJson = nlohmann::ordered_json;

// Decodes whole code points, so Unicode spaces separate tokens as well as ASCII ones. The returned
// views point into `s` and are valid only as long as its text. Blank input gives an empty list.
std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size()) {
            auto c = text::decode_at(s, i);
            if (!text::is_white_space(c.cp)) break;
            i += c.len;
        }
        std::size_t start = i;
        while (i < s.size()) {
            auto c = text::decode_at(s, i);
            if (text::is_white_space(c.cp)) break;
            i += c.len;
        }
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// The tokens of a comment's rest, its trailing " -->" removed.
std::vector<std::string_view> comment_tokens(std::string_view rest) {
    if (rest.ends_with(" -->")) rest.remove_suffix(4);
    return split_white(rest);
}

// An unsigned 32-bit decimal with an optional leading "+".
std::uint32_t declared_count(std::string_view v) {
    // from_chars takes no leading "+", so it is stripped here. "+12" gives 12, while "12x", an
    // empty value and 4294967296 (one past the 32-bit range) give 0, which lets the count of
    // segments read win later.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::uint32_t n = 0;
    if (v.empty()) return 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return 0;
    return n;
}

// Takes views for the original and owned strings for the translation. Trimming comes before the
// cut so that outer blank space does not use up the limit, and the limit is counted in characters
// and converted to bytes so that a multi-byte character is not split.
template <class Line>
std::string joined_cut(const std::vector<Line>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined.append(lines[i]);
    }
    std::string_view t = text::trim(joined);
    return std::string(t.substr(0, text::byte_len_of_chars(t, kSegmentTextChars)));
}

// Ends a segment's translation: a rule line, a session-end comment or the
// next heading.
bool stops_segment(std::string_view trimmed) {
    return trimmed == "---" || trimmed.starts_with("<!-- session_end:") || parse_segment_heading(trimmed);
}

// A comment between blocks (a language change); the writer escapes text
// lines that would look like one.
bool is_comment_line(std::string_view trimmed) { return trimmed.starts_with("<!--") && trimmed.ends_with("-->"); }

Result<std::string> read_whole(const std::filesystem::path& path) {
    auto read = support::read_stored_file(path, transcript::kMaxSessionFileBytes);
    if (!read)
        return err(commands::person_error(
            "TRANSCRIPT_READ_FAILED", path.string(),
            read.error().error ? system_reason(read.error().error) : Error(read.error().reason)));
    // Checked before parsing, because the parser walks the text code point by code point.
    if (!text::is_valid_utf8(*read))
        return err(commands::person_error("TRANSCRIPT_READ_FAILED", path.string(), "invalid UTF-8"));
    return std::move(*read);
}

// An absent value becomes null, so its key still appears in the object.
OJson opt(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

}  // namespace

std::optional<SegmentHeading> parse_segment_heading(std::string_view line) {
    line = text::trim(line);
    if (!line.starts_with("**")) return std::nullopt;
    // The search starts after the opening pair; from 0 it would find that pair itself. "****"
    // closes at 2 and is refused for its empty label.
    const auto close = line.find("**", 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view label = text::trim(line.substr(2, close - 2));
    if (label.empty()) return std::nullopt;
    SegmentHeading h{std::string(label), std::nullopt};
    std::string_view rest = line.substr(close + 2);
    // The time is optional: with no backtick, an unpaired one or only blanks between the pair, the
    // line still counts as a heading, just without a time.
    const auto first = rest.find('`');
    if (first != std::string_view::npos) {
        const auto second = rest.find('`', first + 1);
        if (second != std::string_view::npos) {
            std::string_view time = text::trim(rest.substr(first + 1, second - first - 1));
            if (!time.empty()) h.time = std::string(time);
        }
    }
    return h;
}

ParsedTranscriptSession parse_transcript_text(std::string_view file_name, std::string_view content) {
    ParsedTranscriptSession session;
    session.file_name = std::string(file_name);
    const auto lines = support::split_lines(content);

    std::uint32_t declared = 0;
    for (std::size_t i = 0; i < lines.size() && i < kHeaderScanLines; ++i) {
        std::string_view t = text::trim(lines[i]);
        if (t.starts_with("<!-- metadata: ")) {
            // 15 is the length of the prefix just matched, as 18 is for the session-end comment
            // below. Values end at white space, since the rest is split there.
            for (auto tok : comment_tokens(t.substr(15))) {
                if (tok.starts_with("created="))
                    session.created_at = std::string(tok.substr(8));
                else if (tok.starts_with("source="))
                    session.source_lang = std::string(tok.substr(7));
                else if (tok.starts_with("target="))
                    session.target_lang = std::string(tok.substr(7));
            }
        } else if (t.starts_with("<!-- session_end: ")) {
            for (auto tok : comment_tokens(t.substr(18)))
                if (tok.starts_with("segments=")) declared = declared_count(tok.substr(9));
        }
    }

    std::size_t i = 0;
    while (i < lines.size()) {
        auto heading = parse_segment_heading(text::trim(lines[i]));
        // Stepping on before the test makes each round use up at least one line, so the loop ends
        // even when no line is a heading.
        ++i;
        if (!heading) continue;
        while (i < lines.size() && text::trim(lines[i]).empty()) ++i;

        std::vector<std::string_view> original;
        while (i < lines.size()) {
            std::string_view l = text::trim_start(lines[i]);
            if (!l.starts_with(">")) break;
            original.push_back(text::trim_start(l.substr(1)));
            ++i;
        }
        // Translation lines come back as the person wrote them: the writer's
        // escape of structure-like lines is taken off.
        std::vector<std::string> translated;
        // The stopping line is not consumed: the outer loop sees it again, and a heading there
        // opens the next segment. The test runs on the still escaped line, so an escaped "---"
        // stays text. Blank lines are dropped, so paragraph breaks do not survive.
        while (i < lines.size()) {
            std::string_view t = text::trim(lines[i]);
            if (stops_segment(t)) break;
            if (!t.empty() && !is_comment_line(t)) translated.push_back(transcript::unescape_text_line(t));
            ++i;
        }

        ParsedTranscriptSegment seg;
        seg.original = joined_cut(original);
        seg.translated = joined_cut(translated);
        // A heading without text is skipped before an index is given, so indexes run from 1
        // without gaps.
        if (seg.original.empty() && seg.translated.empty()) continue;

        std::string_view label = heading->label;
        std::string_view speaker = label, mode_label;
        // "A · B · C" gives speaker "A" and mode label "B"; the rest is ignored. Without a dot the
        // whole label is the speaker and the mode label stays empty.
        if (auto dot = label.find("\u00B7"); dot != std::string_view::npos) {
            speaker = label.substr(0, dot);
            mode_label = label.substr(dot + 2);  // U+00B7 is two bytes
            if (auto next = mode_label.find("\u00B7"); next != std::string_view::npos)
                mode_label = mode_label.substr(0, next);
            mode_label = text::trim(mode_label);
        }
        speaker = text::trim(speaker);
        seg.session_file = session.file_name;
        seg.index = static_cast<std::uint32_t>(session.segments.size() + 1);
        seg.speaker = std::string(speaker);
        // A speaker label that is not recognised as speaking counts as listening.
        seg.direction = transcript::is_speak_label(speaker) ? "speak" : "listen";
        if (auto code = transcript::mode_code_for_label(mode_label)) seg.mode = std::string(*code);
        seg.time = heading->time;
        session.segments.push_back(std::move(seg));
    }
    // May exceed the number of segments held: 12 declared and 10 read gives 12. Do not use it as a
    // bound for `segments`.
    session.segment_count = std::max<std::uint32_t>(declared, static_cast<std::uint32_t>(session.segments.size()));
    return session;
}

Result<ParsedTranscriptSession> parse_transcript_session(const transcript::TranscriptConfig& config,
                                                         std::string_view file_name) {
    auto path = transcript::transcript_file_path(config, file_name);
    if (!path) return err(path.error());
    auto content = read_whole(*path);
    if (!content) return err(content.error());
    return parse_transcript_text(file_name, *content);
}

// All or nothing: no partial bundle is returned. A name given twice is parsed twice, and its
// segments get separate ids.
Result<ParsedTranscriptBundle> parse_transcript_sessions(const transcript::TranscriptConfig& config,
                                                         const std::vector<std::string>& file_names) {
    std::vector<ParsedTranscriptSession> sessions;
    sessions.reserve(file_names.size());
    for (const auto& name : file_names) {
        auto s = parse_transcript_session(config, name);
        if (!s) return err(s.error());
        sessions.push_back(std::move(*s));
    }

    if (sessions.size() >= 2) {
        std::vector<std::optional<std::int64_t>> keys;
        keys.reserve(sessions.size());
        for (const auto& s : sessions) keys.push_back(support::parse_rfc3339_millis(s.created_at));
        // Positions are sorted instead of sessions, so `keys` keeps matching `sessions`
        // throughout.
        std::vector<std::size_t> order(sessions.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        // Sessions whose creation time cannot be read go last, and ties keep the caller's order.
        // Keys {none, 200, 100} give the order {2, 1, 0}.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (keys[a] && keys[b]) return *keys[a] < *keys[b];
            return keys[a].has_value() && !keys[b].has_value();
        });
        std::vector<ParsedTranscriptSession> sorted;
        sorted.reserve(sessions.size());
        for (auto k : order) sorted.push_back(std::move(sessions[k]));
        sessions = std::move(sorted);
    }

    ParsedTranscriptBundle bundle;
    std::uint64_t next = 1;
    for (auto& s : sessions) {
        // The reference matters: the id is set in the session's own segment and then copied to the
        // flat list, so both carry the same id. Sessions of 3 and 2 segments get 1 to 3 and 4 to
        // 5.
        for (auto& seg : s.segments) {
            seg.id = next++;
            bundle.segments.push_back(seg);
        }
    }
    bundle.segment_count = bundle.segments.size();
    bundle.sessions = std::move(sessions);

    // Logged in the order the caller gave, not in the sorted order.
    std::string files;
    for (std::size_t k = 0; k < file_names.size(); ++k) {
        if (k) files += ',';
        files += file_names[k];
    }
    console::out("[meeting_recap] parsed sessions={} segments={} files={}", bundle.sessions.size(),
                 bundle.segment_count, files);
    return bundle;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
OJson to_json(const ParsedTranscriptSegment& s) {
    OJson j = OJson::object();
    j["id"] = s.id;
    j["session_file"] = s.session_file;
    j["index"] = s.index;
    j["direction"] = s.direction;
    j["mode"] = opt(s.mode);
    j["speaker"] = s.speaker;
    j["time"] = opt(s.time);
    j["original"] = s.original;
    j["translated"] = s.translated;
    return j;
}

OJson to_json(const ParsedTranscriptSession& s) {
    OJson j = OJson::object();
    j["file_name"] = s.file_name;
    j["created_at"] = s.created_at;
    j["source_lang"] = s.source_lang;
    j["target_lang"] = s.target_lang;
    j["segment_count"] = s.segment_count;
    OJson segs = OJson::array();
    for (const auto& seg : s.segments) segs.push_back(to_json(seg));
    j["segments"] = std::move(segs);
    return j;
}

// Segments appear twice, inside their session and in the flat list, matched by id.
OJson to_json(const ParsedTranscriptBundle& b) {
    OJson j = OJson::object();
    OJson sessions = OJson::array();
    for (const auto& s : b.sessions) sessions.push_back(to_json(s));
    j["sessions"] = std::move(sessions);
    OJson segs = OJson::array();
    for (const auto& s : b.segments) segs.push_back(to_json(s));
    j["segments"] = std::move(segs);
    j["segment_count"] = b.segment_count;
    return j;
}

}  // namespace parlanto::recap
