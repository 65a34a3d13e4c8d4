/*
 * Keeps base64-encoded WAV data as files in one private directory, and looks up, reads back and
 * deletes them by path text. The commands that take a path first get the directory from
 * audio_cache_dir, then give the text to resolve_audio_cache_file, which checks it as text only
 * and builds the result afresh from the directory and the checked name. Reading adds a second
 * check, on the path with its links resolved. The files on disk are the only state shared between
 * calls.
 */
#include "audio/audio_cache.h"

#include <fmt/format.h>

#include "commands/person_texts.h"
#include "support/wav.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/dirs.h"
#include "support/files.h"
#include "support/utf8.h"

namespace parlanto::audio {

namespace {

const Error kBadPath = commands::person_error("AUDIO_PATH_INVALID");
const Error kOutsideCache = commands::person_error("AUDIO_PATH_OUTSIDE_CACHE");
// A cached phrase is one synthesised WAV file, held to the size of a whole
// WAV the synthesis client takes.
constexpr std::size_t kMaxCachedWavBytes = 64u << 20;

// The ranges are spelled out, so the locale has no say and bytes of non-ASCII characters fail.
// Saving and resolving share this test, so a name that save_audio_file writes also passes
// resolve_audio_cache_file.
bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The components of a path as the platform's path type sees them: repeated
// separators collapse, "." components vanish (except a leading one) and a
// trailing separator is ignored.
struct Components {
    bool rooted = false;
    bool leading_dot = false;
    std::vector<std::string_view> parts;
};

// For example, "/a//./b/" gives rooted with the parts "a" and "b". A ".." stays as an ordinary
// part and is not resolved. The parts are views into p, whose text must outlive the result.
Components components(std::string_view p) {
    Components c;
    c.rooted = !p.empty() && p.front() == '/';
    bool first = true;
    std::size_t i = 0;
    // The bound is inclusive so that the piece after the last separator, even an empty one, gets
    // its pass; i then becomes p.size() + 1 and the loop ends.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (first && !c.rooted && part == ".")
            c.leading_dot = true;
        else if (!part.empty() && part != ".")
            c.parts.push_back(part);
        first = false;
        i = j + 1;
    }
    return c;
}

bool same_path(const Components& a, const Components& b) {
    return a.rooted == b.rooted && a.leading_dot == b.leading_dot && a.parts == b.parts;
}

Error io_text(const std::error_code& ec) { return system_reason(ec.value()); }

}  // namespace

// Other characters are dropped, not replaced, so "a b" and "ab" both give "ab" and share one cache
// file. The result can be empty, which save_audio_file refuses.
std::string filter_cache_key(std::string_view key) {
    std::string out;
    for (char c : key)
        if (key_char(c)) out += c;
    return out;
}

// Creates the directory even when the caller only asks whether a file exists or wants one deleted.
Result<fs::path> audio_cache_dir(const support::EnvFn& env) {
    auto dirs = support::resolve_dirs(env);
    if (!dirs) return err(commands::person_error("AUDIO_CACHE_FOLDER_UNKNOWN", "unknown path"));
    const fs::path dir = dirs->app_cache() / "audio";
    if (auto st = support::ensure_private_dir(dir); !st)
        return err(commands::person_error("AUDIO_CACHE_FOLDER_FAILED", st.error()));
    return dir;
}

Result<fs::path> resolve_audio_cache_file(const fs::path& cache_dir, std::string_view path_text) {
    const Components c = components(path_text);
    // The last component must be a plain name (not "..", not the root).
    if (c.parts.empty() || c.parts.back() == "..") return err(kBadPath);
    const std::string_view name = c.parts.back();
    // Five bytes are the four of ".wav" plus at least one for the stem, so a bare ".wav" is
    // refused. The suffix is case-sensitive.
    if (!support::valid_utf8(name) || name.size() < 5 || !name.ends_with(".wav")) return err(kBadPath);
    const std::string_view stem = name.substr(0, name.size() - 4);
    for (char ch : stem)
        if (!key_char(ch)) return err(kBadPath);

    Components parent = c;
    parent.parts.pop_back();
    // With the cache at "/c/audio", "/c//audio/k1.wav" passes, while "k1.wav" and
    // "/c/audio/../audio/k1.wav" are refused, because ".." is compared as text.
    if (!same_path(parent, components(cache_dir.native()))) return err(kOutsideCache);
    return cache_dir / (std::string(stem) + ".wav");
}

Result<std::vector<std::uint8_t>> read_cache_file_checked(const fs::path& cache_dir, const fs::path& file) {
    std::error_code ec;
    const fs::path real_file = fs::canonical(file, ec);
    if (ec) return err(commands::person_error("AUDIO_FILE_READ_FAILED", io_text(ec)));
    // The directory is resolved as well, since it may itself be reached through a link and would
    // then never equal the file's resolved parent.
    const fs::path real_dir = fs::canonical(cache_dir, ec);
    if (ec) return err(commands::person_error("AUDIO_FOLDER_READ_FAILED", io_text(ec)));
    if (!real_file.has_parent_path() || real_file.parent_path() != real_dir) return err(kOutsideCache);
    // The resolved file itself: a link put in its place since is refused.
    auto read = support::read_stored_file(real_file, kMaxCachedWavBytes);
    // A nonzero error number becomes the system's message; otherwise the reader's own reason is
    // passed on.
    if (!read)
        return err(commands::person_error("AUDIO_FILE_READ_FAILED", read.error().error
                                                                        ? system_reason(read.error().error)
                                                                        : Error(read.error().reason)));
    return std::vector<std::uint8_t>(read->begin(), read->end());
}

// The data is decoded and the key checked before the directory is touched, so bad input creates
// nothing on disk. The bytes are not parsed as WAV here; read_cached_audio does that.
Result<std::string> save_audio_file(std::string_view wav_base64, std::string_view key, const support::EnvFn& env) {
    auto bytes = support::base64_decode(wav_base64);
    if (!bytes) return err(commands::person_error("BASE64_DECODE_FAILED", bytes.error()));
    const std::string name = filter_cache_key(key);
    if (name.empty()) return err(commands::person_error("AUDIO_CACHE_KEY_INVALID"));
    auto dir = audio_cache_dir(env);
    if (!dir) return err(dir.error());
    const fs::path target = *dir / (name + ".wav");
    // A temporary file beside the target, then a rename: a link planted at
    // the target is replaced, never followed.
    const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto st = support::write_atomic(target, data, 0600); !st)
        return err(commands::person_error("AUDIO_FILE_WRITE_FAILED", st.error()));
    const std::string full = support::utf8_lossy(target.native());
    console::out("[audio] saved audio file: {}", full);
    return full;
}

Result<bool> audio_file_exists(std::string_view path_text, const support::EnvFn& env) {
    auto dir = audio_cache_dir(env);
    if (!dir) return err(dir.error());
    auto file = resolve_audio_cache_file(*dir, path_text);
    // A refused path counts as "no such file"; only a failure to get the directory is an error.
    if (!file) return false;
    std::error_code ec;
    const auto st = fs::status(*file, ec);  // follows links: a dangling one is no file
    return !ec && fs::exists(st);
}

Status delete_audio_file(std::string_view path_text, const support::EnvFn& env) {
    auto dir = audio_cache_dir(env);
    if (!dir) return err(dir.error());
    auto file = resolve_audio_cache_file(*dir, path_text);
    if (!file) return err(file.error());
    std::error_code ec;
    const auto st = fs::status(*file, ec);
    // Deleting a file that is already gone succeeds, so the call can be repeated.
    if (ec || !fs::exists(st)) return {};
    // Removes the entry itself: if it is a link, the link goes and its target stays.
    fs::remove(*file, ec);
    if (ec) return err(commands::person_error("AUDIO_FILE_DELETE_FAILED", io_text(ec)));
    console::out("[audio] deleted audio file: {}", path_text);
    return {};
}

Result<std::string> read_cached_audio(std::string_view path_text, const support::EnvFn& env) {
    auto dir = audio_cache_dir(env);
    if (!dir) return err(dir.error());
    auto file = resolve_audio_cache_file(*dir, path_text);
    if (!file) return err(file.error());
    auto bytes = read_cache_file_checked(*dir, *file);
    if (!bytes) return err(bytes.error());
    // Decoding serves only as a check; the caller gets the file's original bytes, not re-encoded
    // audio.
    if (auto wav = support::decode_wav(*bytes); !wav) return err(wav.error());
    return support::base64_encode(*bytes);
}

}  // namespace parlanto::audio
