/*
 * Writes one Markdown file per session: create_session makes it with a header, segments and
 * language changes are appended as they come, and close_session adds the footer. The
 * TranscriptSession carries the path, languages, start time and segment count from call to call;
 * no descriptor stays open, since append_piece opens the path anew for each piece. Spoken text is
 * normalised, then quoted or escaped line by line, so that readers can tell it from headings,
 * comments and rules. unescape_text_line is the reader's side of that escaping.
 */
#include "transcript/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "commands/person_texts.h"
#include "support/console.h"
#include "support/fd.h"
#include "text/unicode.h"
#include "transcript/labels.h"
#include "transcript/storage.h"

namespace parlanto::transcript {

namespace {

// Opens an existing session file for appending: never creates it and never
// follows a symlink put in its place.
int open_for_append(const fs::path& path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW); }

// The errors of an append that fails opening the file or writing to it,
// made from the system's reason.
struct PieceErrors {
    // Gets the errno of a failed open.
    Error (*open)(int errnum);
    // Gets the errno of a failed fstat or of the write.
    Error (*write)(int errnum);
};

// Appends one piece whole or not at all: a write that fails part-way (a disk
// that fills) is cut back to the size the file had before, so the file holds
// whole pieces only.
Status append_piece(const fs::path& path, std::string_view piece, PieceErrors errors) {
    support::UniqueFd fd(open_for_append(path));
    if (!fd) return err(errors.open(errno));
    // This session is the file's only writer, so its end now is where the
    // piece begins.
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return err(errors.write(errno));
    if (int e = support::write_all(fd.get(), piece); e != 0) {
        // Retried only when a signal interrupts it. The write's own error was saved in `e`, so the
        // errno of this call does not replace it.
        while (::ftruncate(fd.get(), before.st_size) != 0 && errno == EINTR) {}
        return err(errors.write(e));
    }
    return {};
}

// "\r\n" and a lone "\r" become "\n"; then Unicode white space is trimmed.
std::string normalize_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return std::string(text::trim(out));
}

// True when a reader could take the line for structure: first non-blank
// characters ">", "**" or "<!--", "---" once trimmed, or one of these already
// escaped by a backslash.
bool needs_escape(std::string_view line) {
    const std::string_view rest = text::trim_start(line);
    if (rest.starts_with(">") || rest.starts_with("**") || rest.starts_with("<!--") || text::trim(rest) == "---")
        return true;
    // Text that already has a backslash before a marker needs one more, or unescaping would take
    // away the user's own. "\> a" is stored as "\\> a" and read back as "\> a", while "\hello"
    // needs nothing.
    return rest.starts_with("\\") && needs_escape(rest.substr(1));
}

// The backslash goes after the leading white space, which is kept: "  **x" becomes "  \**x".
std::string escape_line(std::string_view line) {
    if (!needs_escape(line)) return std::string(line);
    const std::size_t lead = line.size() - text::trim_start(line).size();
    std::string out(line.substr(0, lead));
    out.push_back('\\');
    out.append(line.substr(lead));
    return out;
}

// Unlike a reader's line loop, this calls `fn` at least once: empty text gives one empty line, and
// a final "\n" gives an empty last line.
template <class Fn>
void for_each_line(std::string_view s, Fn&& fn) {
    std::size_t start = 0;
    while (true) {
        std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            fn(s.substr(start));
            return;
        }
        fn(s.substr(start, nl - start));
        start = nl + 1;
    }
}

// "a\nb" becomes "a\n> b". No escaping is needed, as each line ends up behind "> ".
std::string quote_original(std::string_view original) {
    std::string out;
    bool first = true;
    for_each_line(original, [&](std::string_view line) {
        if (!first) out.append("\n> ");
        first = false;
        out.append(line);
    });
    return out;  // the template supplies the first "> "
}

// Translated lines stand in the file without a prefix, so each one is escaped on its own.
std::string escape_translation(std::string_view translated) {
    std::string out;
    bool first = true;
    for_each_line(translated, [&](std::string_view line) {
        if (!first) out.push_back('\n');
        first = false;
        out.append(escape_line(line));
    });
    return out;
}

bool valid_code_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// The allowed characters exclude white space, "=" and ">", so a code can neither split the
// metadata tokens nor close the comment. An empty code stays empty; the fallback is for codes that
// are too long or hold another character: "en US" with fallback "auto" gives "auto".
std::string clean_language_code(std::string_view code, std::string_view fallback) {
    if (code.empty()) return {};
    if (code.size() > 35) return std::string(fallback);
    for (char c : code)
        if (!valid_code_char(c)) return std::string(fallback);
    return std::string(code);
}

// Minutes are not carried into hours: 59 gives "59s", 60 gives "1m0s" and 3725 gives "62m5s". A
// negative span, possible when the clock is set back, gives "0s".
std::string format_duration(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return fmt::format("{}s", seconds);
    return fmt::format("{}m{}s", seconds / 60, seconds % 60);
}

// Undoes escape_line by removing one backslash, and only where the rest would have needed
// escaping. Other backslashes are the user's and stay. Expects a single line without its line
// break.
std::string unescape_text_line(std::string_view line) {
    const std::size_t lead = line.size() - text::trim_start(line).size();
    const std::string_view rest = line.substr(lead);
    if (rest.starts_with("\\") && needs_escape(rest.substr(1)))
        return std::string(line.substr(0, lead)) + std::string(rest.substr(1));
    return std::string(line);
}

Result<TranscriptSession> create_session(const fs::path& dir, std::string_view source_lang,
                                         std::string_view target_lang, std::string_view header_lang) {
    return create_session(dir, source_lang, target_lang, header_lang, std::chrono::system_clock::now());
}

Result<TranscriptSession> create_session(const fs::path& dir, std::string_view source_lang,
                                         std::string_view target_lang, std::string_view header_lang,
                                         support::SystemTime now) {
    if (auto st = ensure_dir(dir); !st) return err(st.error());

    TranscriptSession session;
    session.source_lang = clean_language_code(source_lang, "auto");
    session.target_lang = clean_language_code(target_lang, "unknown");
    session.header_lang = std::string(header_lang);
    session.created_at = now;

    const HeaderLabels& labels = header_labels(header_lang);
    // summarize_session looks for the metadata comment by its prefix and token names, near the
    // start of the file. The header ends in one newline and each later piece begins with one,
    // which puts a blank line between them.
    const std::string header = fmt::format(
        "# {}\n<!-- metadata: created={} source={} target={} -->\n<!-- privacy: {} -->\n\n---\n", labels.title,
        support::format_local_rfc3339(now), session.source_lang, session.target_lang, labels.privacy_notice);

    const std::string base = fmt::format("{}-{}.{}", "session", support::format_local(now, "%Y%m%d%H%M%S"), "md");
    const std::string stem = base.substr(0, base.size() - 3);
    // Sessions created in the same second want the same name: the first gets the plain one, the
    // next "-1" before ".md", then "-2".
    for (std::uint32_t n = 0;; ++n) {
        const std::string name = n == 0 ? base : fmt::format("{}-{}.md", stem, n);
        const fs::path path = dir / name;
        // O_EXCL makes the test for a free name and the creation one step, so two sessions cannot
        // end up with the same file.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            // Saved at once, before building the message can change errno.
            const int e = errno;
            if (e == EEXIST) {
                // Stops here because another increment would wrap `n` to 0 and start the names
                // over.
                if (n == std::numeric_limits<std::uint32_t>::max())
                    return err(commands::person_error("TRANSCRIPT_NAME_CONFLICTS"));
                continue;
            }
            return err(commands::person_error("TRANSCRIPT_CREATE_FAILED", path.string(), system_reason(e)));
        }
        support::UniqueFd file(fd);
        // The umask may have taken bits from the mode given to open; fchmod is not subject to it.
        // The header is written only if this succeeds.
        int e = ::fchmod(fd, 0600) == 0 ? 0 : errno;
        if (e == 0) e = support::write_all(fd, header);
        // Removes the file again, so a failed start leaves no entry with a missing or partial
        // header for the listing to find.
        if (e != 0) {
            ::unlink(path.c_str());
            return err(commands::person_error("TRANSCRIPT_CREATE_FAILED", path.string(), system_reason(e)));
        }
        session.path = path;
        break;
    }
    console::out("[transcript] session created: {} (source={}, target={}, lang={})", session.path.string(),
                 session.source_lang, session.target_lang, session.header_lang);
    return session;
}

Status append_directional_segment_with_mode(TranscriptSession& session, std::string_view direction,
                                            std::optional<std::string_view> mode, std::string_view original,
                                            std::string_view translated) {
    return append_directional_segment_with_mode(session, direction, mode, original, translated,
                                                std::chrono::system_clock::now());
}

Status append_directional_segment_with_mode(TranscriptSession& session, std::string_view direction,
                                            std::optional<std::string_view> mode, std::string_view original,
                                            std::string_view translated, support::SystemTime now) {
    const std::string heading = segment_heading(session.header_lang, direction, mode);
    // With "Hi\nyou" and "Hallo" the block is a blank line, the heading with its time, a blank
    // line, "> Hi", "> you" and "Hallo". Normalising comes first, so that quoting and escaping see
    // the final line breaks.
    const std::string block =
        fmt::format("\n**{}** `{}`\n\n> {}\n{}\n", heading, support::format_local(now, "%H:%M:%S"),
                    quote_original(normalize_text(original)), escape_translation(normalize_text(translated)));
    if (auto st =
            append_piece(session.path, block,
                         {[](int e) { return commands::person_error("TRANSCRIPT_APPEND_FAILED", system_reason(e)); },
                          [](int e) { return commands::person_error("TRANSCRIPT_WRITE_FAILED", system_reason(e)); }});
        !st)
        return st;
    // Counted only after the append succeeded, so the footer's number matches the headings in the
    // file.
    ++session.segment_count;
    return {};
}

Status update_lang(TranscriptSession& session, std::string_view source_lang, std::string_view target_lang) {
    return update_lang(session, source_lang, target_lang, std::chrono::system_clock::now());
}

Status update_lang(TranscriptSession& session, std::string_view source_lang, std::string_view target_lang,
                   support::SystemTime now) {
    std::string source = clean_language_code(source_lang, "auto");
    std::string target = clean_language_code(target_lang, "unknown");
    // Compared after cleaning, so two different invalid codes that fall back to the same value
    // count as no change and write nothing.
    if (source == session.source_lang && target == session.target_lang) return {};
    // Built before the session's fields are overwritten, since it needs the old codes. With en to
    // fr and de to ja it reads "en→fr, de→ja"; a side that did not change is left out.
    std::string changes;
    if (source != session.source_lang) changes = fmt::format("{}\u2192{}", session.source_lang, source);
    if (target != session.target_lang) {
        if (!changes.empty()) changes.append(", ");
        changes.append(fmt::format("{}\u2192{}", session.target_lang, target));
    }
    session.source_lang = std::move(source);
    session.target_lang = std::move(target);
    const std::string comment =
        fmt::format("\n<!-- {}: {} @ {} -->\n", header_labels(session.header_lang).language_changed, changes,
                    support::format_local(now, "%H:%M:%S"));
    return append_piece(
        session.path, comment,
        {[](int e) { return commands::person_error("TRANSCRIPT_LANGUAGE_APPEND_FAILED", system_reason(e)); },
         [](int e) { return commands::person_error("TRANSCRIPT_LANGUAGE_WRITE_FAILED", system_reason(e)); }});
}

Status close_session(const TranscriptSession& session) {
    return close_session(session, std::chrono::system_clock::now());
}

// The duration runs from `created_at`, in whole seconds with the fraction dropped. The session is
// const and is not marked as closed, so each call appends another footer.
Status close_session(const TranscriptSession& session, support::SystemTime now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - session.created_at).count();
    const std::string duration = format_duration(elapsed);
    const HeaderLabels& labels = header_labels(session.header_lang);
    // Gives the totals twice: a line in the label language for people, and a comment with fixed
    // keys that summarize_session parses. Three segments in 125 seconds give "segments=3
    // duration=2m5s".
    const std::string footer =
        fmt::format("\n---\n\n*{}: {} \u00b7 {}: {}*\n\n<!-- session_end: segments={} duration={} -->\n",
                    labels.segments, session.segment_count, labels.duration, duration, session.segment_count, duration);
    if (auto st = append_piece(
            session.path, footer,
            {[](int e) { return commands::person_error("TRANSCRIPT_FOOTER_APPEND_FAILED", system_reason(e)); },
             [](int e) { return commands::person_error("TRANSCRIPT_FOOTER_WRITE_FAILED", system_reason(e)); }});
        !st)
        return st;
    console::out("[transcript] session closed: {} ({} segments, {})", session.path.string(), session.segment_count,
                 duration);
    return {};
}

}  // namespace parlanto::transcript
