/*
 * Turns transcript segments into one of seven file formats and writes the result to a path. An
 * export first filters the segments by direction and content, then checks format and path, builds
 * the header, renders the whole file in memory and replaces the target last, so a refused or
 * failed rendering leaves an existing file as it was. SRT and VTT share one timing walk, and DOCX
 * and PDF are made from the TXT rendering. The parse functions build the segments and options from
 * JSON.
 */
#include "transcript/export.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "commands/person_texts.h"
#include "support/files.h"
#include "support/replace_file.h"
#include "support/json_strict.h"
#include "support/utf8.h"
#include "text/unicode.h"
#include "transcript/export_docx.h"
#include "transcript/export_pdf.h"
#include "transcript/session.h"

namespace parlanto::transcript {

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Timestamps come from the caller's JSON and can be any 64-bit value, where plain signed overflow
// would be undefined. A sum overflows only when both operands have the same sign, so the sign of b
// tells which limit was passed.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}
// Here the sign works the other way: kMax minus -1 passes the upper limit and gives kMax, kMin
// minus 1 gives kMin.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
}

// Looks v up by exact, case-sensitive name. The list of names grows during the search, so when
// nothing matches it is complete for the error message. A value that is not a string gets a
// different message from an unknown string.
template <class E, std::size_t N>
Result<E> choice(const Json& v, const std::array<std::pair<std::string_view, E>, N>& values) {
    std::string names;
    for (const auto& [name, e] : values) {
        if (v.is_string() && v.get_ref<const std::string&>() == name) return e;
        names += names.empty() ? "" : ", ";
        names += fmt::format("`{}`", name);
    }
    if (!v.is_string()) return err(fmt::format("invalid type: {}, expected one of {}", json::describe(v), names));
    return err(fmt::format("unknown variant `{}`, expected one of {}", v.get_ref<const std::string&>(), names));
}

constexpr std::array<std::pair<std::string_view, TranscriptTextChoice>, 3> kContent{{
    {"both", TranscriptTextChoice::Both},
    {"source", TranscriptTextChoice::Source},
    {"translation", TranscriptTextChoice::Translation},
}};
constexpr std::array<std::pair<std::string_view, TranscriptDirectionChoice>, 3> kDirection{{
    {"all", TranscriptDirectionChoice::All},
    {"listen", TranscriptDirectionChoice::Listen},
    {"speak", TranscriptDirectionChoice::Speak},
}};

// These names are also the required file extensions, in lower case. A name added here needs its
// own branch in render, which treats whatever it has not matched as PDF.
constexpr std::array<std::string_view, 7> kFormats{"txt", "md", "json", "srt", "vtt", "docx", "pdf"};

// Blank is meant in the Unicode sense, so text made only of ideographic spaces (U+3000) is blank
// too.
bool has_non_blank(std::string_view s) { return !text::trim(s).empty(); }

// A segment without a direction gets the "listen" heading, in line with select_segments, which
// counts it as listen.
std::string heading_of(const SegmentPair& s, std::string_view header_lang) {
    std::optional<std::string_view> mode;
    if (s.mode) mode = *s.mode;
    return segment_heading(header_lang, s.direction ? std::string_view(*s.direction) : "listen", mode);
}

// Splits at "\n" (a "\r" before it dropped), trims every line and keeps the
// non-empty ones.
void append_cue_lines(std::string_view text, std::vector<std::string>& out) {
    std::size_t start = 0;
    // The bound includes text.size(), so text ending in a line break gets one last round with an
    // empty line, finds no further break and leaves the loop.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim(line);
        // Blank lines must not reach a cue: in SRT and WebVTT a blank line ends the cue, and the
        // text after it would be read as something else.
        if (!line.empty()) out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// SRT wants a comma before the milliseconds and WebVTT a dot, hence sep. 3723004 with a comma
// gives 01:02:03,004. Negative times become zero, and hours do not wrap but grow beyond two
// digits.
std::string cue_time(std::int64_t ms, char sep) {
    if (ms < 0) ms = 0;
    return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, sep, ms % 1000);
}

// No line break follows the last line; the cue writers add it together with the blank line that
// closes the cue.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

// These three characters are markup in WebVTT cue text. Escaping ">" also keeps a spoken "-->"
// from looking like a timing line. The single pass leaves the "&" of an entity just written alone.
std::string vtt_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// A value of the NOTE line: no line break and no cue-timing arrow.
std::string vtt_note_value(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' || s[i] == '\n') {
            out.push_back(' ');
        } else if (s.substr(i).starts_with("-->")) {
            out += "--&gt;";
            // Together with the loop's own ++i this passes all three characters of the arrow.
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Calls cue(start, end, lines) for each segment that has text. A cue lasts until the next start,
// held between 1000 and 8000 ms, and the last segment gets 4000 ms. Starts of 0, 2500 and 20000
// give 0 to 2500, 2500 to 10500 and 20000 to 24000. As starts lie at least 1000 ms apart, short of
// saturation, the lower limit causes no overlap.
template <class Cue>
void for_each_cue(const std::vector<SegmentPair>& segments, std::string_view header_lang, Cue&& cue) {
    const auto starts = subtitle_start_times(segments);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto lines = subtitle_export_lines(segments[i], header_lang);
        // A segment without text shows nothing, yet its start has already been counted and still
        // limits the cue before it.
        if (lines.empty()) continue;
        std::int64_t duration = 4000;
        if (i + 1 < segments.size()) duration = std::clamp<std::int64_t>(sat_sub(starts[i + 1], starts[i]), 1000, 8000);
        cue(starts[i], sat_add(starts[i], duration), lines);
    }
}

// Gives the part after the last dot in ASCII lower case, so "talk.v2.TXT" gives "txt". A name
// whose only dot comes first, such as ".txt", has no extension. The empty result matches none of
// the formats, so the export is refused.
std::string extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    if (!support::valid_utf8(ext)) return {};
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Expects a format already checked against kFormats, as the last return takes anything left over
// as PDF.
Result<std::string> render(const std::vector<SegmentPair>& selected, const ExportHeader& header,
                           std::string_view format) {
    if (format == "txt") return export_segments_as_txt(selected, header);
    if (format == "md") return export_segments_as_md(selected, header);
    if (format == "json") {
        // The dump at the end of the JSON export throws when a string is not valid UTF-8; the
        // exception becomes an ordinary error result here.
        try {
            return export_segments_as_json(selected, header);
        } catch (const std::exception& e) {
            return err(commands::person_error("JSON_SERIALISE_FAILED", e.what()));
        }
    }
    if (format == "srt") return export_segments_as_srt(selected, header);
    if (format == "vtt") return export_segments_as_vtt(selected, header);
    const std::string text = export_segments_as_txt(selected, header);
    if (format == "docx") return export_text_as_docx(text);
    return export_text_as_pdf(text, pdf_font_candidates_for());
}

// Replaces the target through a temporary file beside it, keeping an
// existing file's mode and owner; a symlink is written through to the file
// it names. Anything but a regular file (or a
// missing one) is refused.
Status write_export(const fs::path& path, std::string_view bytes) {
    fs::path target = path;
    struct stat st {};
    // lstat examines the link itself, while stat would already follow it. The link is resolved
    // first so that the replacement happens at the file it names and the link stays in place.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(path, ec);
        if (!ec) target = resolved;
    }
    // A failing stat is let through, since a target that does not exist yet is the normal case for
    // a new export.
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return err(S_ISDIR(st.st_mode) ? commands::person_error("EXPORT_FAILED", path.string(), system_reason(EISDIR))
                                       : commands::person_error("EXPORT_TARGET_NOT_A_FILE", path.string()));
    if (auto w = support::replace_file_keeping_mode(target, bytes, 0666); !w)
        // The reason alone: the path is the first detail already, and the
        // person has no use for the temporary file's name.
        return err(
            commands::person_error("EXPORT_FAILED", path.string(),
                                   w.error().system_errno() ? system_reason(w.error().system_errno()) : w.error()));
    return {};
}

}  // namespace

// The reader gathers problems while the fields are read and reports them in finish, so s counts
// only after that check. Both texts are required, though they may be empty; the other three fields
// may be missing, and unknown fields are ignored.
Result<SegmentPair> parse_segment_pair(const Json& v) {
    SegmentPair s;
    json::RecordReader r(v, "SegmentPair", {"original", "translated", "direction", "mode", "timestamp"},
                         json::Unknown::Ignore);
    r.required("original", s.original, json::as_string);
    r.required("translated", s.translated, json::as_string);
    r.optional("direction", s.direction, json::as_string);
    r.optional("mode", s.mode, json::as_string);
    r.optional("timestamp", s.timestamp, json::as_i64);
    if (auto st = r.finish(); !st) return err(st.error());
    return s;
}

// A missing field keeps the default already in o, while a value that choice does not know makes
// the whole record fail.
Result<TranscriptExportOptions> parse_export_options(const Json& v) {
    TranscriptExportOptions o;
    json::RecordReader r(v, "TranscriptExportOptions", {"content", "direction"}, json::Unknown::Ignore);
    r.with_default("content", o.content, [](const Json& x) { return choice(x, kContent); });
    r.with_default("direction", o.direction, [](const Json& x) { return choice(x, kDirection); });
    if (auto st = r.finish(); !st) return err(st.error());
    return o;
}

// An id not listed here is shown as it came.
std::string shown_meeting_source(std::string_view id) {
    if (id == "manual_export") return "Parlanto manual export";
    if (id == "auto_save") return "Parlanto auto-save";
    if (id == "subtitle_window") return "Parlanto subtitle window";
    return std::string(id);
}

// Holds raw values next to shown ones: JSON writes the language codes and the source id, the
// readable formats write the display names. labels points at the object returned by header_labels
// and does not own it, so that object must outlive the header.
ExportHeader make_export_header(const ExportRequest& request, support::SystemTime now) {
    ExportHeader h;
    h.labels = &header_labels(request.header_lang);
    h.header_lang = request.header_lang;
    h.created = support::format_local_rfc3339(now);
    h.source_lang = request.source_lang;
    h.target_lang = request.target_lang;
    h.source_name = display_language_label(request.source_lang, request.header_lang);
    h.target_name = display_language_label(request.target_lang, request.header_lang);
    h.meeting_source_id = request.meeting_source.value_or("manual_export");
    h.meeting_source_shown = shown_meeting_source(h.meeting_source_id);
    return h;
}

std::optional<std::string> format_segment_timestamp(std::optional<std::int64_t> timestamp) {
    if (!timestamp) return std::nullopt;
    const std::int64_t ms = *timestamp;
    // Rounds down where integer division would round towards zero. For -1500 ms the quotient is -1
    // and the remainder -500, so the result is -2; without the correction, times before 1970 would
    // come out one second late.
    const std::int64_t secs = ms / 1000 - ((ms % 1000) < 0 ? 1 : 0);
    return support::format_local_rfc3339_seconds(secs);
}

// Works on copies and leaves the caller's list unchanged. A segment of the wrong direction loses
// both texts, and the content choice clears one of them. A segment without a direction matches
// listen but not speak.
std::vector<SegmentPair> select_segments(const std::vector<SegmentPair>& segments, std::string_view format,
                                         const TranscriptExportOptions& options) {
    const bool subtitles = format == "srt" || format == "vtt";
    std::vector<SegmentPair> out;
    out.reserve(segments.size());
    for (const SegmentPair& s : segments) {
        bool matches = true;
        if (options.direction == TranscriptDirectionChoice::Listen)
            matches = !s.direction || *s.direction == "listen";
        else if (options.direction == TranscriptDirectionChoice::Speak)
            matches = s.direction && *s.direction == "speak";
        SegmentPair copy = s;
        if (!matches) {
            copy.original.clear();
            copy.translated.clear();
        } else if (options.content == TranscriptTextChoice::Source) {
            copy.translated.clear();
        } else if (options.content == TranscriptTextChoice::Translation) {
            copy.original.clear();
        }
        // Subtitle formats keep emptied segments, because subtitle_start_times needs each
        // timestamp to place the others; for_each_cue leaves them out later. Other formats drop
        // them here, so their numbering and segment count cover only what is written.
        if (subtitles || has_non_blank(copy.original) || has_non_blank(copy.translated)) out.push_back(std::move(copy));
    }
    return out;
}

// DOCX and PDF are built from this text, so a change to the layout shows up in all three formats.
// h.labels must be set. The number at the end counts the segments passed in, after selection.
std::string export_segments_as_txt(const std::vector<SegmentPair>& segments, const ExportHeader& h) {
    const HeaderLabels& l = *h.labels;
    std::string out = fmt::format("{}\n\n{}: {}\n{}: {}\n{}: {}\n{}: {}\n{}: {}\n\n---\n", l.title, l.date, h.created,
                                  l.source_language, h.source_name, l.target_language, h.target_name, l.meeting_source,
                                  h.meeting_source_shown, l.privacy, l.privacy_notice);
    std::size_t n = 0;
    for (const SegmentPair& s : segments) {
        out += fmt::format("\n{}. {}\n", ++n, heading_of(s, h.header_lang));
        if (auto t = format_segment_timestamp(s.timestamp)) out += fmt::format("{}: {}\n", l.time, *t);
        out += fmt::format("{}\n{}\n", text::trim(s.original), text::trim(s.translated));
    }
    out += fmt::format("\n---\n{}: {}\n", l.segments, segments.size());
    return out;
}

std::string export_segments_as_md(const std::vector<SegmentPair>& segments, const ExportHeader& h) {
    const HeaderLabels& l = *h.labels;
    std::string out = fmt::format("# {}\n\n- {}: {}\n- {}: {}\n- {}: {}\n- {}: {}\n- {}: {}\n\n---\n", l.title, l.date,
                                  h.created, l.source_language, h.source_name, l.target_language, h.target_name,
                                  l.meeting_source, h.meeting_source_shown, l.privacy, l.privacy_notice);
    for (const SegmentPair& s : segments) {
        // Carries its own line breaks: with a timestamp it forms a separate paragraph, and when
        // empty it leaves just the blank line that Markdown wants between heading and quote.
        std::string time;
        if (auto t = format_segment_timestamp(s.timestamp)) time = fmt::format("\n{}: {}\n", l.time, *t);
        out += fmt::format("\n**{}**\n{}\n> {}\n{}\n", heading_of(s, h.header_lang), time, text::trim(s.original),
                           text::trim(s.translated));
    }
    // Written as an HTML comment, so the count stays in the file but does not show in rendered
    // Markdown.
    out += fmt::format("\n---\n\n<!-- session_end: {}={} -->\n", l.segments, segments.size());
    return out;
}

// Keeps the texts untrimmed, unlike TXT and Markdown. Absent fields are written as null, so every
// segment has the same five keys. nlohmann::json sorts object keys by name, so the order of the
// assignments has no effect on the file.
std::string export_segments_as_json(const std::vector<SegmentPair>& segments, const ExportHeader& h) {
    Json list = Json::array();
    for (const SegmentPair& s : segments) {
        Json seg = Json::object();
        seg["direction"] = s.direction ? Json(*s.direction) : Json(nullptr);
        seg["mode"] = s.mode ? Json(*s.mode) : Json(nullptr);
        seg["original"] = s.original;
        seg["timestamp"] = s.timestamp ? Json(*s.timestamp) : Json(nullptr);
        seg["translated"] = s.translated;
        list.push_back(std::move(seg));
    }
    Json doc = Json::object();
    doc["created_at"] = h.created;
    doc["format"] = "parlanto-transcript-export";
    doc["meeting_source"] = h.meeting_source_id;
    doc["privacy"] = h.labels->privacy_notice;
    doc["segments"] = std::move(list);
    doc["source_lang"] = h.source_lang;
    doc["source_language_label"] = h.source_name;
    doc["target_lang"] = h.target_lang;
    doc["target_language_label"] = h.target_name;
    doc["version"] = 2;
    return doc.dump(2);
}

// Gives one start per segment, in milliseconds from the first timestamp present. The first start
// is 0, a segment without a timestamp follows 4000 ms after the one before, and each start lies at
// least 1000 ms after its predecessor unless the sum saturates. Timestamps 10000, none, 10500 and
// 30000 give 0, 4000, 5000 and 20000.
std::vector<std::int64_t> subtitle_start_times(const std::vector<SegmentPair>& segments) {
    std::optional<std::int64_t> base;
    for (const SegmentPair& s : segments)
        if (s.timestamp) {
            base = s.timestamp;
            break;
        }
    std::vector<std::int64_t> starts;
    starts.reserve(segments.size());
    for (const SegmentPair& s : segments) {
        // *base is read only for a segment with a timestamp, and one such segment is enough for
        // base to be set. Times earlier than base become 0.
        const std::optional<std::int64_t> rel =
            s.timestamp ? std::optional(std::max<std::int64_t>(0, sat_sub(*s.timestamp, *base))) : std::nullopt;
        if (starts.empty()) {
            starts.push_back(rel.value_or(0));
            continue;
        }
        const std::int64_t prev = starts.back();
        const std::int64_t candidate = rel ? *rel : sat_add(prev, 4000);
        // Late or repeated timestamps are pushed forward here, so the cues stay in list order.
        starts.push_back(std::max(candidate, sat_add(prev, 1000)));
    }
    return starts;
}

// An empty result tells for_each_cue to skip the segment, so the heading is added only once there
// is text to go under it.
std::vector<std::string> subtitle_export_lines(const SegmentPair& segment, std::string_view header_lang) {
    std::vector<std::string> text_lines;
    append_cue_lines(segment.original, text_lines);
    append_cue_lines(segment.translated, text_lines);
    if (text_lines.empty()) return {};
    std::vector<std::string> lines{heading_of(segment, header_lang)};
    lines.insert(lines.end(), std::make_move_iterator(text_lines.begin()), std::make_move_iterator(text_lines.end()));
    return lines;
}

std::string export_segments_as_srt(const std::vector<SegmentPair>& segments, const ExportHeader& h) {
    std::string out;
    std::size_t n = 0;
    for_each_cue(segments, h.header_lang, [&](std::int64_t start, std::int64_t end, const std::vector<std::string>& l) {
        // n grows only when a cue is written, so skipped segments leave no gap in the numbering.
        out += fmt::format("{}\n{} --> {}\n{}\n\n", ++n, cue_time(start, ','), cue_time(end, ','), join_lines(l));
    });
    return out;
}

// The blank line after the NOTE closes that block; without it the first cue would be read as part
// of the note.
std::string export_segments_as_vtt(const std::vector<SegmentPair>& segments, const ExportHeader& h) {
    std::string out = fmt::format(
        "WEBVTT\n\nNOTE source_lang={} source_language={} target_lang={} target_language={} meeting_source={} "
        "privacy={}\n\n",
        vtt_note_value(clean_language_code(h.source_lang, "unknown")), vtt_note_value(h.source_name),
        vtt_note_value(clean_language_code(h.target_lang, "unknown")), vtt_note_value(h.target_name),
        vtt_note_value(h.meeting_source_shown), vtt_note_value(h.labels->privacy_notice));
    for_each_cue(segments, h.header_lang, [&](std::int64_t start, std::int64_t end, const std::vector<std::string>& l) {
        std::vector<std::string> escaped;
        escaped.reserve(l.size());
        // The lines include the heading, so its text is escaped as well.
        for (const auto& line : l) escaped.push_back(vtt_escape(line));
        out += fmt::format("{} --> {}\n{}\n\n", cue_time(start, '.'), cue_time(end, '.'), join_lines(escaped));
    });
    return out;
}

// Expects segments that went through select_segments with the same format, since only the subtitle
// formats cope with emptied entries by skipping them.
Status export_segments_to_path(const std::vector<SegmentPair>& selected, const ExportRequest& request,
                               support::SystemTime now) {
    const std::string& format = request.format;
    if (std::find(kFormats.begin(), kFormats.end(), format) == kFormats.end())
        return err(commands::person_error("EXPORT_FORMAT_UNSUPPORTED", format));
    const std::string& raw = request.path.native();
    // The C calls in write_export would end the path at a NUL byte and reach a different file than
    // the one checked. An absolute path keeps the target independent of the working directory.
    // "/a/talk.TXT" passes for "txt", and each failed test gives the same error code.
    if (raw.find('\0') != std::string::npos || !support::valid_utf8(raw) || !request.path.is_absolute() ||
        extension_of(request.path) != format)
        return err(commands::person_error("EXPORT_EXTENSION_MISMATCH", format));
    const ExportHeader header = make_export_header(request, now);
    auto bytes = render(selected, header, format);
    if (!bytes) return err(bytes.error());
    return write_export(request.path, *bytes);
}

// Takes the current time for the header's creation date; the overload below receives it as an
// argument, so its output depends on its inputs and the local time zone.
Status export_selected_segments_to_path(const std::vector<SegmentPair>& segments, const ExportRequest& request,
                                        const TranscriptExportOptions& options) {
    return export_selected_segments_to_path(segments, request, options, std::chrono::system_clock::now());
}

Status export_selected_segments_to_path(const std::vector<SegmentPair>& segments, const ExportRequest& request,
                                        const TranscriptExportOptions& options, support::SystemTime now) {
    // Selection and rendering use the same request.format, which decides whether emptied segments
    // are kept for timing.
    return export_segments_to_path(select_segments(segments, request.format, options), request, now);
}

}  // namespace parlanto::transcript
