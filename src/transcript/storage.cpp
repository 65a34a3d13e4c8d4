/*
 * Prepares the transcript folder with owner-only rights, keeps the retention preference in a JSON
 * file inside it and deletes session files whose name stamp has passed that retention. Paths come
 * from the config that the callers pass in, and no call leaves state in memory for the next.
 * cleanup_old_files joins the parts: it reads the preference, turns each Markdown name into a
 * moment through local_moment and compares that with a cutoff, so file modification times play no
 * part.
 */
#include "transcript/storage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "commands/person_texts.h"
#include "support/console.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_strict.h"
#include "support/utf8.h"

namespace parlanto::transcript {

namespace {

constexpr const char* kPreferencesFile = "preferences.json";
const Error kBadRetention = commands::person_error("RETENTION_UNSUPPORTED");

bool allowed_retention(std::uint32_t days) { return days == 0 || days == 30 || days == 60 || days == 90; }

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers pass only checked digits, at most four at a time, so there is no sign to handle and the
// value stays far below the int limit: "0930" gives 930.
int number(std::string_view digits) {
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

// The local moment for a broken-down local time, trying both daylight-saving
// readings; a reading counts only when it maps back to the same wall clock.
std::optional<std::time_t> local_moment(const std::tm& wall) {
    std::optional<std::time_t> best;
    // When clocks go back, 02:30 can occur twice; the daylight reading is then the earlier moment
    // and wins below. When they go forward, mktime moves a skipped 02:30 under either reading, so
    // neither survives the comparison and the result is empty.
    for (int dst : {0, 1}) {
        std::tm t = wall;
        t.tm_isdst = dst;
        std::time_t m = std::mktime(&t);
        if (m == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        if (!localtime_r(&m, &back)) continue;
        // mktime normalizes instead of refusing, so 30 February comes back as a day in March;
        // comparing the fields turns such dates away.
        if (back.tm_year != wall.tm_year || back.tm_mon != wall.tm_mon || back.tm_mday != wall.tm_mday ||
            back.tm_hour != wall.tm_hour || back.tm_min != wall.tm_min || back.tm_sec != wall.tm_sec)
            continue;
        if (!best || m < *best) best = m;
    }
    return best;
}

}  // namespace

TranscriptConfig make_config(const fs::path& app_data_dir) {
    return TranscriptConfig{app_data_dir / "transcripts", kDefaultRetentionDays};
}

Status ensure_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(commands::person_error("FOLDER_CREATE_FAILED", dir.string(), system_reason(ec.value())));
    // create_directories leaves the mode of an existing folder alone and subjects that of a new
    // one to the umask, so the mode is set here. Parents created on the way are not changed.
    if (::chmod(dir.c_str(), 0700) != 0)
        return err(commands::person_error("FOLDER_PERMISSIONS_FAILED", dir.string(), system_reason(errno)));
    return {};
}

Status init_storage_dir(const TranscriptConfig& config, const fs::path& app_data_dir) {
    const fs::path parent = config.dir.parent_path();
    if (parent.empty()) return err(commands::person_error("PARENT_FOLDER_UNKNOWN"));
    for (const fs::path* d : {&parent, &config.dir, &app_data_dir}) {
        if (auto st = ensure_dir(*d); !st) return st;
    }
    return {};
}

std::optional<std::chrono::system_clock::time_point> parse_timestamp_from_filename(std::string_view name) {
    constexpr std::string_view prefix = "session-", suffix = ".md";
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (auto dash = stamp.find('-'); dash != std::string_view::npos) {
        // "20250301093000-2" keeps its first 14 digits as the stamp; a bare trailing dash or a
        // second dash fails here.
        if (!all_digits(stamp.substr(dash + 1))) return std::nullopt;
        stamp = stamp.substr(0, dash);
    }
    if (stamp.size() != 14 || !all_digits(stamp)) return std::nullopt;
    std::tm wall{};
    wall.tm_year = number(stamp.substr(0, 4)) - 1900;
    wall.tm_mon = number(stamp.substr(4, 2)) - 1;
    wall.tm_mday = number(stamp.substr(6, 2));
    wall.tm_hour = number(stamp.substr(8, 2));
    wall.tm_min = number(stamp.substr(10, 2));
    wall.tm_sec = number(stamp.substr(12, 2));
    // Month "00" has become -1 by now. Days too large for their month are left to local_moment.
    if (wall.tm_mon < 0 || wall.tm_mon > 11 || wall.tm_mday < 1 || wall.tm_hour > 23 || wall.tm_min > 59 ||
        wall.tm_sec > 59)
        return std::nullopt;
    auto moment = local_moment(wall);
    if (!moment) return std::nullopt;
    return std::chrono::system_clock::from_time_t(*moment);
}

Result<fs::path> transcript_file_path(const TranscriptConfig& config, std::string_view name) {
    // Without a slash the name can neither climb out of the folder nor be absolute, which would
    // make the join below drop config.dir.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return err(commands::person_error("TRANSCRIPT_NAME_INVALID"));
    // The extension as the path library reads it: ".md" alone is a stem, not
    // an extension.
    const fs::path p{std::string(name)};
    if (p.extension() != ".md") return err(commands::person_error("TRANSCRIPT_NOT_MARKDOWN"));
    return config.dir / p;
}

Result<std::uint32_t> get_retention_days(const TranscriptConfig& config) {
    const fs::path file = config.dir / kPreferencesFile;
    struct stat st {};
    // Only a missing file means that no preference is stored; other stat failures go on to the
    // read instead of quietly choosing the default.
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return config.default_retention_days;
    auto text = support::read_file(file, 1u << 20);
    if (!text) return err(commands::person_error("RETENTION_READ_FAILED", text.error()));
    auto doc = json::parse_strict(*text);
    if (!doc) return err(commands::person_error("RETENTION_PARSE_FAILED", doc.error()));
    std::uint32_t days = 0;
    json::RecordReader r(*doc, "TranscriptPreferences", {"retention_days"}, json::Unknown::Ignore);
    r.required("retention_days", days, json::as_u32);
    if (auto st = r.finish(); !st) return err(commands::person_error("RETENTION_PARSE_FAILED", st.error()));
    if (!allowed_retention(days)) return err(kBadRetention);
    return days;
}

Status set_retention_days(const TranscriptConfig& config, std::uint32_t days) {
    if (!allowed_retention(days)) return err(kBadRetention);
    if (auto st = ensure_dir(config.dir); !st) return st;
    // The temporary file sits beside its target because a rename is atomic only within one file
    // system. Its name does not end in ".md", so cleanup passes over it.
    const fs::path tmp = config.dir / fmt::format(".preferences-{}.tmp", support::uuid_v4());
    const std::string bytes = nlohmann::ordered_json{{"retention_days", days}}.dump(2);
    if (auto st = support::write_atomic(config.dir / kPreferencesFile, tmp, bytes, 0600); !st)
        return err(commands::person_error("RETENTION_SAVE_FAILED", st.error()));
    return {};
}

Result<std::uint32_t> cleanup_old_files(const TranscriptConfig& config, std::chrono::system_clock::time_point now) {
    // An unreadable or unsupported preference ends the run before anything is deleted.
    auto retention = get_retention_days(config);
    if (!retention) return err(retention.error());
    std::error_code ec;
    if (!fs::is_directory(config.dir, ec)) return 0u;
    if (*retention == 0) return 0u;
    // Days count as fixed 24-hour spans: 30 days are 2,592,000 seconds, whatever clock changes
    // fall between.
    const auto cutoff = now - std::chrono::seconds(static_cast<std::int64_t>(*retention) * 86400);

    DIR* d = ::opendir(config.dir.c_str());
    if (!d) return err(commands::person_error("TRANSCRIPT_FOLDER_READ_FAILED", system_reason(errno)));
    std::uint32_t removed = 0;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!support::valid_utf8(name) || fs::path(std::string(name)).extension() != ".md") continue;
        auto stamp = parse_timestamp_from_filename(name);
        // A file stamped exactly at the cutoff stays, as does Markdown without a session stamp.
        if (!stamp || !(*stamp < cutoff)) continue;
        const fs::path full = config.dir / std::string(name);
        if (::unlink(full.c_str()) != 0) continue;  // a file that can't be removed stays, uncounted
        ++removed;
        console::out("[transcript] cleanup expired: {}", full.string());
    }
    ::closedir(d);
    if (removed > 0) console::out("[transcript] cleanup done: {} expired files removed", removed);
    return removed;
}

}  // namespace parlanto::transcript
