/*
 * Assembles the diagnostics ZIP in memory and then replaces the target file with it in one step.
 * Exports and uploads both run write_bundle_bytes, which adds the manifest, the tail of the events
 * file, a privacy note and the recent logs, whose text passes through filter_log_text first. A
 * failure while the archive is being assembled ends the work before the target is touched.
 * prepare_upload_bundle also hashes the bytes and files the path under a new id, where
 * upload_bundle_path and delete_upload_bundle find it under upload_bundles_lock.
 */
#include "diagnostics/bundle.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "commands/person_texts.h"
#include "diagnostics/sanitize.h"
#include "support/codec.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/time_format.h"

namespace parlanto::diagnostics {

namespace {

using commands::person_error;

// Tags of the components whose lines must reach support, tested in this
// order on the unchanged line. Three of them are open-ended prefixes.
constexpr std::array<std::string_view, 9> kKeepTags = {
    "[app]",        "[latency]", "[remote_config]",      "[audio-route]", "[process-tap", "[capture:process-tap]",
    "[virtual-mic", "[renderer", "[client-diagnostics]",
};

// Mentions of user content or credentials, tested on the ASCII-lowered line.
constexpr std::array<std::string_view, 11> kDropWords = {
    "transcript",    "translation=", "source_text", "target_text", "context_pack", "prompt=",
    "authorization", "api_key",      "x-api-key",   "cookie",      "email",
};

// DOS date of 1980-01-01 (year offset 0, month 1, day 1) and time 00:00:00.
constexpr zip_uint16_t kDosDate = (0u << 9) | (1u << 5) | 1u;
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kEntryMode = S_IFREG | 0600;
constexpr zip_uint32_t kDeflateLevel = 6;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Length of the UTF-8 sequence starting at s[i] (input known valid).
std::size_t utf8_len(unsigned char lead) {
    // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so three.
    // What is left can only be a four-byte lead because the input is valid.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
}

// An archive assembled in memory. Entry bytes are kept alive here until the
// archive is finished, as libzip reads them only then.
class ZipBuilder {
public:
    ZipBuilder() {
        zip_error_t ze;
        zip_error_init(&ze);
        source_ = zip_source_buffer_create(nullptr, 0, 0, &ze);
        if (!source_) {
            error_ = zip_error_strerror(&ze);
            zip_error_fini(&ze);
            return;
        }
        // Opening the archive hands over one reference to the source, and closing it gives that
        // one up. The extra reference lets finish() read the buffer afterwards.
        zip_source_keep(source_);
        archive_ = zip_open_from_source(source_, ZIP_CREATE | ZIP_TRUNCATE, &ze);
        if (!archive_) {
            error_ = zip_error_strerror(&ze);
            // A failed open takes no reference, so both are still held here: this drops one and
            // the destructor the other.
            zip_source_free(source_);
        }
        zip_error_fini(&ze);
    }
    // The archive goes before the source it writes to. Discarding writes nothing, and finish()
    // clears archive_ on success so that a closed archive is not discarded.
    ~ZipBuilder() {
        if (archive_) zip_discard(archive_);
        if (source_) zip_source_free(source_);
    }
    ZipBuilder(const ZipBuilder&) = delete;
    ZipBuilder& operator=(const ZipBuilder&) = delete;

    // Empty when the archive could be started; else the ZIP writer's text.
    const std::string& open_error() const { return error_; }

    bool has(const std::string& name) const { return names_.contains(name); }

    // write_zip_entry: starts one entry and hands it its bytes.
    Status add(const std::string& name, std::string bytes) {
        auto start_failed = [&](std::string text) {
            return err(person_error("DIAGNOSTIC_BUNDLE_ENTRY_START_FAILED", name, std::move(text)));
        };
        if (names_.contains(name)) return start_failed("file already exists");
        // The source refers to these bytes without copying or owning them. A deque leaves its
        // elements in place when it grows at the end; a vector could move short strings and leave
        // earlier entries pointing at freed memory.
        const std::string& data = data_.emplace_back(std::move(bytes));
        zip_source_t* src = zip_source_buffer(archive_, data.data(), data.size(), 0);
        if (!src)
            return err(person_error("DIAGNOSTIC_BUNDLE_ENTRY_WRITE_FAILED", name, std::string(zip_strerror(archive_))));
        zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // Only a successful zip_file_add takes ownership of the source.
            zip_source_free(src);
            return start_failed(zip_strerror(archive_));
        }
        auto idx = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive_, idx, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
            zip_file_set_external_attributes(archive_, idx, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0 ||
            zip_file_set_dostime(archive_, idx, kDosTime, kDosDate, 0) != 0 ||
            zip_file_set_encryption(archive_, idx, ZIP_EM_NONE, nullptr) != 0)
            return start_failed(zip_strerror(archive_));
        names_.insert(name);
        return {};
    }

    // Writes the central directory and returns the archive's bytes.
    Result<std::string> finish() {
        // Compression happens here, when libzip reads the entry bytes, so data_ may be cleared
        // only afterwards. On failure the archive stays open for the destructor to discard.
        if (zip_close(archive_) != 0) {
            std::string text = zip_strerror(archive_);
            return err(text);
        }
        archive_ = nullptr;
        data_.clear();
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_source_stat(source_, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            return err(zip_error_strerror(zip_source_error(source_)));
        if (zip_source_open(source_) != 0) return err(zip_error_strerror(zip_source_error(source_)));
        std::string out(static_cast<std::size_t>(st.size), '\0');
        std::size_t have = 0;
        // A read may return less than was asked for, so it repeats until the size is reached;
        // after an early end, resize() trims the unused rest.
        while (have < out.size()) {
            zip_int64_t n = zip_source_read(source_, out.data() + have, out.size() - have);
            if (n < 0) {
                std::string text = zip_error_strerror(zip_source_error(source_));
                zip_source_close(source_);
                return err(text);
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        zip_source_close(source_);
        out.resize(have);
        return out;
    }

private:
    zip_source_t* source_ = nullptr;
    zip_t* archive_ = nullptr;
    std::string error_;
    std::deque<std::string> data_;
    std::set<std::string> names_;
};

// The temporary file beside the target a bundle is written to:
// "<bundle>.tmp-<12 hex digits>", the name start-up's leftover sweep knows.
fs::path bundle_temporary(const fs::path& target) {
    // Six random bytes make the 12 digits. The suffix is appended to the whole path, which keeps
    // the file in the target's folder and so on the same file system, as an atomic rename needs.
    std::array<unsigned char, 6> rnd{};
    support::random_bytes(rnd.data(), rnd.size());
    fs::path tmp = target;
    tmp += ".tmp-" + support::hex_lower(rnd.data(), rnd.size());
    return tmp;
}

// Steps 1 to 8 of the writer; the archive's bytes on success.
Result<std::string> write_bundle_bytes(const DiagnosticsState& state, const fs::path& path, bool local_only,
                                       bool upload_authorized) {
    const DiagnosticsInner& d = state.inner();
    if (!path.has_parent_path() || path.parent_path().empty()) return err(person_error("DIAGNOSTIC_BUNDLE_NO_PARENT"));
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err(person_error("DIAGNOSTIC_BUNDLE_FOLDER_FAILED", system_reason(ec.value())));

    // A directory in the way is refused before any work.
    struct stat st {};
    // stat follows links, so a link to a directory is refused too; a path that does not exist yet
    // fails the call and passes.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return err(person_error("DIAGNOSTIC_BUNDLE_CREATE_FAILED", system_reason(EISDIR)));

    ZipBuilder zip;
    if (!zip.open_error().empty()) return err(person_error("DIAGNOSTIC_BUNDLE_CREATE_FAILED", zip.open_error()));

    std::string manifest =
        bundle_manifest_json(state, support::rfc3339_utc_millis_now(), local_only, upload_authorized);
    if (auto s = zip.add("manifest.json", std::move(manifest)); !s) return err(s.error());

    fs::path events = d.diagnostics_dir / kEventsFile;
    // Having no events file is normal and leaves the entry out, but one that exists and cannot be
    // read fails the bundle.
    if (fs::exists(events, ec)) {
        auto tail = read_tail(events);
        if (!tail) return err(tail.error());
        if (auto s = zip.add("events.ndjson", std::move(*tail)); !s) return err(s.error());
    }

    if (auto s = zip.add("logs/README.txt", std::string(kBundleReadme)); !s) return err(s.error());

    auto logs = recent_log_files(d.log_dir);
    if (!logs) return err(logs.error());
    for (const fs::path& log : *logs) {
        auto tail = read_tail(log);
        if (!tail) return err(tail.error());
        std::string kept = filter_log_text(*tail);
        // Skipped before a name is chosen, so a log with no surviving line neither adds an empty
        // entry nor uses up a number.
        if (kept.empty()) continue;
        std::string base = sanitize_file_name(log.filename().native());
        // Two files whose safe names coincide (or a log named like the
        // privacy note) each keep their own entry.
        std::string name = "logs/" + base;
        if (zip.has(name)) {
            fs::path p(base);
            std::string stem = p.stem().native();
            std::string ext = p.extension().native();
            // "a b.log" and "a_b.log" both become "a_b.log"; the second is stored as
            // "logs/a_b-2.log", and a third would get -3.
            for (int n = 2; zip.has(name); ++n) name = fmt::format("logs/{}-{}{}", stem, n, ext);
        }
        if (auto s = zip.add(name, std::move(kept)); !s) return err(s.error());
    }

    auto bytes = zip.finish();
    if (!bytes) return err(person_error("DIAGNOSTIC_BUNDLE_FINISH_FAILED", bytes.error()));
    // Replaced as every stored file is; the temporary file goes whatever
    // step fails. The reason alone: the person chose the path.
    if (auto r = support::replace_atomically(path, bundle_temporary(path), *bytes, 0666); !r)
        return err(r.error().step == support::ReplaceFailure::Step::Create
                       ? person_error("DIAGNOSTIC_BUNDLE_CREATE_FAILED", system_reason(r.error().error))
                       : person_error("DIAGNOSTIC_BUNDLE_FINISH_FAILED", system_reason(r.error().error)));
    // Returned so that an upload can hash and measure exactly what was written without reading the
    // file again.
    return std::move(*bytes);
}

}  // namespace

nlohmann::ordered_json DiagnosticUploadBundle::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["bundleId"] = bundleId;
    j["bundleSha256"] = bundleSha256;
    j["bundleSizeBytes"] = bundleSizeBytes;
    j["occurrenceId"] = occurrenceId;
    j["appVersion"] = appVersion;
    j["os"] = os;
    j["architecture"] = architecture;
    return j;
}

std::string bundle_manifest_json(const DiagnosticsState& state, std::string_view created_at, bool local_only,
                                 bool upload_authorized) {
    const DiagnosticsInner& d = state.inner();
    nlohmann::json privacy = {
        {"excludes",
         {"raw audio", "transcripts and translations", "meeting recaps and context packs",
          "credentials, cookies, and account data"}},
        {"localOnly", local_only},
        {"uploadAuthorized", upload_authorized},
    };
    nlohmann::json m = nlohmann::json::object();
    m["appVersion"] = d.app_version;
    m["architecture"] = d.architecture;
    m["createdAt"] = std::string(created_at);
    m["installId"] = d.install_id;
    m["os"] = d.os;
    m["privacy"] = std::move(privacy);
    m["product"] = "Parlanto";
    m["schemaVersion"] = 1;
    m["sessionId"] = d.session_id;
    // nlohmann::json sorts its keys, so the order of the assignments above does not show. Invalid
    // UTF-8 in a value is replaced instead of making dump() throw.
    return m.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> read_tail(const fs::path& path) {
    // Never more than the cap, even when the file grows meanwhile.
    auto tail = support::read_stored_tail(path, kBundleTailBytes);
    if (!tail) {
        const auto& e = tail.error();
        return err(e.fault == support::ReadFault::Missing || e.fault == support::ReadFault::Failed ? e.reason : e.text);
    }
    std::string out = std::move(tail->bytes);
    // A cut tail can start inside a line, so everything up to the first line feed goes: "ode
    // ok\n[app] start" becomes "[app] start". A fragment could have lost the very word for which
    // filter_log_line would drop it.
    if (tail->cut) {
        auto lf = out.find('\n');
        if (lf != std::string::npos) out.erase(0, lf + 1);
    }
    return out;
}

Result<std::vector<fs::path>> recent_log_files(const fs::path& log_dir) {
    struct stat dir_st {};
    // A failed stat, as for a folder not created yet, gives an empty list, so the bundle is still
    // made; a folder that is there but cannot be opened is an error.
    if (::stat(log_dir.c_str(), &dir_st) != 0) return std::vector<fs::path>{};
    std::error_code ec;
    fs::directory_iterator it(log_dir, ec);
    if (ec) return err(ec.message());
    struct Candidate {
        fs::path path;
        struct timespec mtime;
    };
    std::vector<Candidate> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        struct stat own {};
        // lstat supplies the time and stat the type: a link to a regular file is taken but ordered
        // by the link's own time, and a dangling link is skipped.
        if (::lstat(p.c_str(), &own) != 0) continue;
        struct stat target {};
        if (::stat(p.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
        found.push_back({p, own.st_mtim});
    }
    // Newest first, down to the nanosecond, so the limit below drops the oldest; files with equal
    // times keep the order in which the directory listed them.
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        return a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < found.size() && i < kBundleMaxLogFiles; ++i) out.push_back(found[i].path);
    return out;
}

// Puts one underscore in place of each character outside the plain set, however many bytes it has:
// "log é.txt" becomes "log__.txt". Names that are not UTF-8 share one fixed name, which
// write_bundle_bytes then numbers apart.
std::string sanitize_file_name(std::string_view name) {
    if (!is_valid_utf8(name)) return "parlanto.log";
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        std::size_t len = utf8_len(c);
        bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.' || c == '_');
        out.push_back(keep ? static_cast<char>(c) : '_');
        i += len;
    }
    return out;
}

// A line must contain a keep tag and none of the drop words. "[renderer:2] ready" passes through
// the open prefix, "[APP] ready" fails because tags are case-sensitive, and "[app] Cookie set" is
// dropped because words are compared in lower case.
std::optional<std::string> filter_log_line(std::string_view line) {
    bool tagged = std::any_of(kKeepTags.begin(), kKeepTags.end(),
                              [&](std::string_view tag) { return line.find(tag) != std::string_view::npos; });
    if (!tagged) return std::nullopt;
    std::string lowered = ascii_lower(line);
    for (std::string_view word : kDropWords)
        if (lowered.find(word) != std::string::npos) return std::nullopt;
    return sanitize_text(line);
}

std::string filter_log_text(std::string_view bytes) {
    // `rest` and `line` are views into `text`, which must outlive the loop. Decoding first gives
    // the filter valid UTF-8 whatever bytes the log holds.
    std::string text = utf8_lossy(bytes);
    std::string out;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos) {
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            rest.remove_prefix(lf + 1);
        } else {
            rest = {};
        }
        if (auto kept = filter_log_line(line)) {
            out += *kept;
            // The last kept line gets a line feed even if the log ended without one.
            out += '\n';
        }
    }
    return out;
}

Status write_bundle(const DiagnosticsState& state, const fs::path& path, bool local_only, bool upload_authorized) {
    auto bytes = write_bundle_bytes(state, path, local_only, upload_authorized);
    if (!bytes) return err(bytes.error());
    return {};
}

Status export_bundle(const DiagnosticsState& state, std::string_view path) {
    const Error not_zip = person_error("DIAGNOSTIC_BUNDLE_NOT_ZIP");
    // System calls stop at a NUL, so "/tmp/a\0.zip" would pass the extension test yet name
    // "/tmp/a".
    if (path.find('\0') != std::string_view::npos || !is_valid_utf8(path)) return err(not_zip);
    fs::path p{std::string(path)};
    // The extension is compared without regard to case, so ".ZIP" is accepted; a relative path
    // would depend on the working directory.
    if (!p.is_absolute() || ascii_lower(p.extension().native()) != ".zip") return err(not_zip);
    return write_bundle(state, p, true, false);
}

Result<DiagnosticUploadBundle> prepare_upload_bundle(const DiagnosticsState& state) {
    DiagnosticsInner& d = state.inner();
    std::string id = random_identifier("bundle");
    fs::path path = d.diagnostics_dir / kPendingUploadsDir / (id + ".zip");
    auto bytes = write_bundle_bytes(state, path, false, true);
    if (!bytes) return err(bytes.error());

    DiagnosticUploadBundle bundle;
    bundle.bundleId = id;
    bundle.bundleSha256 = support::sha256_hex(*bytes);
    bundle.bundleSizeBytes = bytes->size();
    bundle.occurrenceId = d.session_id;
    bundle.appVersion = d.app_version;
    bundle.os = d.os;
    bundle.architecture = d.architecture;

    // Registered only once the file is complete, so a failed bundle leaves no id behind. The lock
    // covers the map, not the slow writing above.
    std::lock_guard lock(d.upload_bundles_lock);
    d.upload_bundles[id] = path;
    return bundle;
}

std::optional<fs::path> upload_bundle_path(const DiagnosticsState& state, std::string_view bundle_id) {
    DiagnosticsInner& d = state.inner();
    std::lock_guard lock(d.upload_bundles_lock);
    auto it = d.upload_bundles.find(std::string(bundle_id));
    if (it == d.upload_bundles.end()) return std::nullopt;
    // Returned as a copy, since the entry may be erased once the lock is released.
    return it->second;
}

Status delete_upload_bundle(const DiagnosticsState& state, std::string_view bundle_id) {
    DiagnosticsInner& d = state.inner();
    // upload_bundle_path takes and releases the lock itself, so it must not be held here.
    auto path = upload_bundle_path(state, bundle_id);
    if (!path) return err("diagnostic upload bundle was not found");
    // The file goes before the entry: if removal fails, the id still leads to the path and the
    // call can be repeated.
    if (auto s = remove_file_if_exists(*path); !s) return s;
    std::lock_guard lock(d.upload_bundles_lock);
    d.upload_bundles.erase(std::string(bundle_id));
    return {};
}

}  // namespace parlanto::diagnostics
