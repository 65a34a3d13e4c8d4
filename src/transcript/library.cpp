/*
 * Keeps the consent record and works on stored session files: listing, deleting and opening them.
 * For the listing, summarize_session takes the languages and start time from a file's metadata
 * comment and counts its headings; list_sessions then sorts the results by time. This relies on
 * the exact text that session.cpp writes, so comment prefixes, token names and the heading form
 * must change in both places together. Nothing is held between calls.
 */
#include "transcript/library.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "commands/person_texts.h"
#include "platform/shell/plugins.h"
#include "support/console.h"
#include "support/files.h"
#include "support/json_strict.h"
#include "support/utf8.h"
#include "text/unicode.h"
#include "transcript/labels.h"
#include "transcript/session.h"

namespace parlanto::transcript {

namespace {

constexpr const char* kConsentFile = "consent.json";
constexpr std::size_t kHeadBytes = 2000;

// Case-sensitive: "notes.MD" is refused. So is a bare ".md", which std::filesystem takes as a stem
// without an extension.
bool is_md_name(std::string_view name) { return fs::path(std::string(name)).extension() == ".md"; }

// Splits at Unicode white space. `start` is npos between tokens, so runs of white space yield no
// empty tokens. The views point into `s` and are valid only as long as its text.
std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        const auto c = text::decode_at(s, i);
        if (text::is_white_space(c.cp)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += c.len;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// Without this, the closing "-->" would come out of split_white as a token of its own.
std::string_view strip_comment_end(std::string_view s) {
    while (s.ends_with(" -->")) s.remove_suffix(4);
    return s;
}

// An unsigned 32-bit decimal, "+" allowed in front; 0 for anything else.
std::uint32_t parse_count(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so `v` is at most 4294967295 before the next multiplication
        // and cannot overflow its 64 bits. "4294967296" gives 0.
        if (v > 0xffffffffu) return 0;
    }
    return static_cast<std::uint32_t>(v);
}

// Empty text gives no call, and a final newline adds no empty line: "a\nb\n" gives "a" and "b".
template <class Fn>
void for_each_text_line(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        fn(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// Recognises the heading that append_directional_segment_with_mode writes. In "**Me · Live send**
// `14:05:09`" the text between the asterisks is cut at the dot and trimmed to "Me", a direction
// label. Saved text that merely looks like this has a backslash or "> " in front and does not
// count.
bool is_heading_line(std::string_view line) {
    // Most lines start with a plain ASCII character other than white space
    // or "*": they cannot be headings, and need no Unicode trimming.
    if (!line.empty()) {
        const unsigned char c = static_cast<unsigned char>(line[0]);
        // Bytes from 0x80 up go on to the full check, since they may begin a Unicode space such as
        // U+3000 that the trim removes.
        if (c < 0x80 && c != '*' && c != ' ' && (c < '\t' || c > '\r')) return false;
    }
    line = text::trim(line);
    if (!line.starts_with("**")) return false;
    const std::size_t close = line.find("**", 2);
    if (close == std::string_view::npos) return false;
    std::string_view label = line.substr(2, close - 2);
    if (auto dot = label.find("\u00b7"); dot != std::string_view::npos) label = label.substr(0, dot);
    return is_direction_label(text::trim(label));
}

// The head of a text cut back to a character boundary.
std::string_view head_of(std::string_view text) {
    if (text.size() <= kHeadBytes) return text;
    return text.substr(0, text::floor_char_boundary(text, kHeadBytes));
}

// Whether the name leads to nothing at all (a dangling symlink counts as
// something that can be deleted).
bool missing(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) != 0;
}

}  // namespace

// ---------------------------------------------------------------- consent

Result<bool> check_consent(const fs::path& app_data_dir) {
    const fs::path file = app_data_dir / kConsentFile;
    struct stat st {};
    // Any failure of stat counts as no consent; errors are kept for a file that is found but
    // cannot be read or parsed.
    if (::stat(file.c_str(), &st) != 0) return false;
    auto text = support::read_file(file, 1u << 20);
    if (!text) return err(commands::person_error("CONSENT_READ_FAILED", text.error()));
    auto doc = json::parse_strict(*text);
    if (!doc) return err(commands::person_error("CONSENT_PARSE_FAILED", doc.error()));
    bool given = false;
    std::string at;
    std::uint32_t version = 0;
    json::RecordReader r(*doc, "ConsentRecord", {"consent_given", "consent_at", "version"}, json::Unknown::Ignore);
    // All three fields must be present and of the right type, or finish() fails. The time and
    // version are read for that check alone; a record holding false is valid and answers false.
    r.required("consent_given", given, json::as_bool);
    r.required("consent_at", at, json::as_string);
    r.required("version", version, json::as_u32);
    if (auto f = r.finish(); !f) return err(commands::person_error("CONSENT_PARSE_FAILED", f.error()));
    return given;
}

Status give_consent(const fs::path& app_data_dir) {
    return give_consent(app_data_dir, std::chrono::system_clock::now());
}

Status give_consent(const fs::path& app_data_dir, support::SystemTime now) {
    const fs::path file = app_data_dir / kConsentFile;
    const fs::path folder = file.parent_path();
    // An empty `app_data_dir` leaves just "consent.json", whose parent is empty. It is refused
    // rather than written to the working directory.
    if (folder.empty()) return err(commands::person_error("CONSENT_FOLDER_UNKNOWN"));
    if (auto st = ensure_dir(folder); !st) return st;
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["consent_given"] = true;
    record["consent_at"] = support::format_local_rfc3339(now);
    record["version"] = 1;
    if (auto st = support::write_atomic(file, record.dump(2), 0600); !st)
        return err(commands::person_error("CONSENT_WRITE_FAILED", st.error()));
    // Ends at 0600 whatever mode the write left. If this step fails, the caller gets an error
    // although the record is already in place.
    if (::chmod(file.c_str(), 0600) != 0)
        return err(commands::person_error("FILE_PERMISSIONS_FAILED", file.string(), system_reason(errno)));
    return {};
}

// ---------------------------------------------------------------- listing

nlohmann::ordered_json SessionMeta::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["file_name"] = file_name;
    j["created_at"] = created_at;
    j["source_lang"] = source_lang;
    j["target_lang"] = target_lang;
    j["segment_count"] = segment_count;
    return j;
}

// Makes two passes: the head gives the header values, then the whole text is scanned for headings.
// The languages are those the session started with, because update_lang records later changes in a
// comment of another form.
SessionMeta summarize_session(std::string_view file_name, std::string_view content) {
    SessionMeta meta;
    meta.file_name = std::string(file_name);
    std::uint32_t end_count = 0;
    for_each_text_line(head_of(content), [&](std::string_view line) {
        if (line.starts_with("<!-- metadata: ")) {
            // Skips the 15 characters of the prefix. Codes written by create_session hold no white
            // space, so splitting keeps them whole; an empty one is stored as "source=" and comes
            // back empty.
            for (std::string_view token : split_white(strip_comment_end(line.substr(15)))) {
                if (token.starts_with("created="))
                    meta.created_at = std::string(token.substr(8));
                else if (token.starts_with("source="))
                    meta.source_lang = std::string(token.substr(7));
                else if (token.starts_with("target="))
                    meta.target_lang = std::string(token.substr(7));
            }
        } else if (line.size() >= 18 && line.starts_with("<!-- session_end: ")) {
            for (std::string_view token : split_white(strip_comment_end(line.substr(18))))
                if (token.starts_with("segments=")) end_count = parse_count(token.substr(9));
        }
    });
    std::uint32_t headings = 0;
    for_each_text_line(content, [&](std::string_view line) {
        if (is_heading_line(line)) ++headings;
    });
    // In a long file the session end lies beyond the head and `end_count` stays 0. At the edge of
    // the head "segments=12" may be cut to "segments=1"; a cut number is never larger than the
    // whole one, so the heading count makes up for it.
    meta.segment_count = std::max(headings, end_count);
    return meta;
}

Result<std::vector<SessionMeta>> list_sessions(const TranscriptConfig& config) {
    std::vector<SessionMeta> out;
    DIR* d = ::opendir(config.dir.c_str());
    if (!d) {
        if (errno == ENOENT) return out;
        return err(commands::person_error("TRANSCRIPT_FOLDER_READ_FAILED", system_reason(errno)));
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!is_md_name(name)) continue;
        // Names end up in JSON, and nlohmann's dump() throws by default on a string that is not
        // UTF-8.
        if (!support::valid_utf8(name)) continue;
        auto content = support::read_file(config.dir / name, kMaxSessionFileBytes);
        if (content && support::valid_utf8(*content)) {
            out.push_back(summarize_session(name, *content));
            continue;
        }
        // Also reached when the read itself fails. Such an entry has only a name and a time: its
        // languages stay empty and its count 0.
        if (auto moment = parse_timestamp_from_filename(name)) {
            SessionMeta meta;
            meta.file_name = name;
            meta.created_at = support::format_local_rfc3339(*moment);
            out.push_back(std::move(meta));
        }
    }
    ::closedir(d);
    if (out.size() > 1) {
        // Times are parsed once per entry, not at each comparison. Instants are compared, not
        // text: 10:00+02:00 is 08:00 UTC and sorts below 09:00+00:00.
        std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> keys;
        keys.reserve(out.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            keys.emplace_back(support::parse_rfc3339_millis(out[i].created_at), i);
        // Two entries without a time compare false both ways, so they count as equal and keep
        // their order.
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
            if (a.first && b.first) return *a.first > *b.first;
            return a.first.has_value() && !b.first.has_value();
        });
        std::vector<SessionMeta> sorted;
        sorted.reserve(out.size());
        for (const auto& [key, i] : keys) sorted.push_back(std::move(out[i]));
        out = std::move(sorted);
    }
    return out;
}

// ------------------------------------------------------- deleting, opening

Status delete_session(const TranscriptConfig& config, std::string_view file_name) {
    auto path = transcript_file_path(config, file_name);
    if (!path) return err(path.error());
    // The check does not follow a symlink, and unlink likewise removes the link itself, not its
    // target.
    if (missing(*path)) return err(commands::person_error("FILE_NOT_FOUND", file_name));
    if (::unlink(path->c_str()) != 0)
        return err(commands::person_error("FILE_DELETE_FAILED", path->string(), system_reason(errno)));
    console::out("[transcript] deleted: {}", path->string());
    return {};
}

// Goes on after a file that cannot be deleted: if the second of three fails, the other two are
// gone and the answer is that error, not 2. Names that are not UTF-8 are deleted too, though
// list_sessions leaves them out.
Result<std::uint32_t> clear_all(const TranscriptConfig& config) {
    DIR* d = ::opendir(config.dir.c_str());
    if (!d) {
        if (errno == ENOENT) return 0u;
        return err(commands::person_error("TRANSCRIPT_FOLDER_READ_FAILED", system_reason(errno)));
    }
    std::uint32_t count = 0;
    std::optional<Error> last_error;
    while (true) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be 0 before each call.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) last_error = commands::person_error("TRANSCRIPT_FOLDER_READ_FAILED", system_reason(errno));
            break;
        }
        const std::string name = e->d_name;
        if (!is_md_name(name)) continue;
        const fs::path full = config.dir / name;
        if (::unlink(full.c_str()) != 0) {
            last_error = commands::person_error("FILE_DELETE_FAILED", full.string(), system_reason(errno));
            continue;
        }
        ++count;
    }
    ::closedir(d);
    console::out("[transcript] cleared all: {} files", count);
    if (last_error) return err(*last_error);
    return count;
}

Status open_transcript_dir(const TranscriptConfig& config) {
    std::error_code ec;
    if (!fs::exists(config.dir, ec)) {
        if (auto st = ensure_dir(config.dir); !st) return st;
    }
    if (auto st = platform::shell::open_path(config.dir); !st)
        return err(commands::person_error("TRANSCRIPT_FOLDER_OPEN_FAILED", st.error()));
    return {};
}

Status open_transcript_file(const TranscriptConfig& config, std::string_view file_name, bool reveal) {
    auto path = transcript_file_path(config, file_name);
    if (!path) return err(path.error());
    std::error_code ec;
    // Follows symlinks, so a dangling one is FILE_NOT_FOUND here although delete_session can
    // remove it.
    if (!fs::exists(*path, ec)) return err(commands::person_error("FILE_NOT_FOUND", file_name));
    if (reveal) {
        const fs::path canonical = fs::canonical(*path, ec);
        if (ec) return err(commands::person_error("FILE_REVEAL_FAILED", system_reason(ec.value())));
        if (auto st = platform::shell::reveal_item_in_dir(canonical); !st)
            return err(commands::person_error("FILE_REVEAL_FAILED", st.error()));
        return {};
    }
    if (auto st = platform::shell::open_path(*path); !st)
        return err(commands::person_error("FILE_OPEN_FAILED", st.error()));
    return {};
}

// ---------------------------------------------------------------- auto-save

nlohmann::ordered_json AutoSaveStatus::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["enabled"] = enabled;
    j["is_saving"] = is_saving;
    // With no open session the key is still written, holding null.
    j["session_file"] = session_file ? nlohmann::ordered_json(*session_file) : nlohmann::ordered_json(nullptr);
    j["segment_count"] = segment_count;
    return j;
}

}  // namespace parlanto::transcript
