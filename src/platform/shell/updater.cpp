/*
 * Looks for, fetches, verifies and installs a signed release of the running program. `check` asks
 * the HTTPS endpoints in turn for a release document and yields a Release when its version is
 * newer; `download` streams that package into a new staging directory and verifies it; `install`
 * verifies the staged file again, unpacks it there and renames its files into the prefix. Both
 * later steps share `verify_staged`, which ties the package bytes and the version in the trusted
 * comment to the configured public key. Errors travel as text in Status or Result, and the staging
 * directory goes away after a failed download or at the end of `install`.
 */
#include "platform/shell/updater.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "support/codec.h"
#include "support/fd.h"

namespace parlanto::platform::shell::updater {

// Returned by `verify_file` when the trusted comment carries no version and the settings demand
// one.
const std::string_view kNoSignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

namespace {

// Relative to the prefix, and compared with the unpacked file list in `install`; `running_prefix`
// expects the same layout.
constexpr std::string_view kExecutable = "bin/parlanto";

// The views point into `text`, so the caller's buffer must outlive them. A final newline adds no
// extra line, while blank lines inside are kept: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Strips spaces and tabs only, and returns a view into the same buffer.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// `substr` clamps to the length of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
    // minisign prints the key id as a little-endian 64-bit number.
    std::string out;
    // Walks from the last byte to the first, so the bytes 01 00 00 00 00 00 00 00 print as
    // 0000000000000001.
    for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
    return out;
}

bool init_sodium() {
    // `sodium_init` returns 0 the first time, 1 when already started and -1 on failure, hence the
    // test for not negative. The static keeps the first result, a failure included, for the life
    // of the process.
    static const bool ok = ::sodium_init() >= 0;
    return ok;
}

// Writes every byte; "write failed: " and the system's text.
Status write_whole(int fd, std::string_view bytes) {
    // `write_all` returns an errno value, with 0 for success.
    if (int e = support::write_all(fd, bytes)) return err(std::string("write failed: ") + std::strerror(e));
    return {};
}

// Best effort: the error code is dropped so that a failed removal cannot replace the error the
// caller is about to report.
void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

// ------------------------------------------------------------------ minisign

Result<PublicKey> parse_public_key(std::string_view base64_file) {
    // There are two layers of Base64: the setting encodes the whole key file, and the key line
    // inside that file is Base64 again.
    auto file = support::base64_decode(trim(base64_file));
    if (!file) return err("the update public key is not Base64");
    std::string text(file->begin(), file->end());
    // A view into `text`, which therefore has to stay alive until the line is decoded below.
    std::optional<std::string_view> key_line;
    for (auto line : lines_of(text)) {
        if (line.empty() || starts_with(line, "untrusted comment:")) continue;
        key_line = line;
        break;
    }
    if (!key_line) return err("the update public key holds no key");
    auto raw = support::base64_decode(trim(*key_line));
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which gives
    // the offsets 2 and 10 used below.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return err("the update public key is not an Ed25519 minisign key");
    PublicKey k;
    std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, k.key.begin());
    return k;
}

// Expects exactly four lines once trailing blank ones are dropped: untrusted comment, signature,
// trusted comment, global signature. It checks form only; the cryptographic checks are in
// `verify_file`.
Result<Signature> parse_signature(std::string_view file_text) {
    if (file_text.size() > 4096) return err("the update signature is too large");
    auto lines = lines_of(file_text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") ||
        !starts_with(lines[2], "trusted comment: "))
        return err("the update signature is not a minisign signature");
    auto raw = support::base64_decode(trim(lines[1]));
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. "Ed" signs the
    // file's bytes directly and "ED" signs their BLAKE2b hash; `prehashed` carries that choice to
    // `verify_file`.
    if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
        return err("the update signature is not an Ed25519 minisign signature");
    auto global = support::base64_decode(trim(lines[3]));
    if (!global || global->size() != 64) return err("the update signature has no valid global signature");
    Signature s;
    s.prehashed = (*raw)[1] == 'D';
    std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, s.signature.begin());
    // Kept without trimming, because the global signature covers these exact bytes; a stripped
    // space would make it fail.
    s.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
    std::copy_n(global->begin(), 64, s.global_signature.begin());
    return s;
}

// Reads the comment as tokens parted by spaces or tabs and returns the first "version:" token that
// has a value. "timestamp:5 version:1.4.0" gives "1.4.0"; a bare "version:" is passed over.
std::optional<std::string> signed_version(std::string_view comment) {
    while (!comment.empty()) {
        auto start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        comment.remove_prefix(start);
        auto end = comment.find_first_of(" \t");
        auto token = comment.substr(0, end);
        if (starts_with(token, "version:") && token.size() > 8) return std::string(token.substr(8));
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end);
    }
    return std::nullopt;
}

// The order matters: key id, then package signature, then global signature, and only then the
// version. The trusted comment must not be believed before the global signature has covered it.
Status verify_file(const PublicKey& key, const Signature& sig, const fs::path& file, std::string_view version,
                   bool require_version) {
    if (!init_sodium()) return err("the signature library failed to start");
    // Comparing ids first gives a clear message for a changed key; the id proves nothing by
    // itself, as the signatures are still checked below.
    if (sig.key_id != key.key_id)
        return err(fmt::format("the update was signed with another key ({}, expected {})", hex_id(sig.key_id),
                               hex_id(key.key_id)));
    // O_NOFOLLOW makes the open fail if the package path itself is a symbolic link.
    support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return err(std::string("cannot read the update package: ") + std::strerror(errno));
    std::vector<unsigned char> buf(1 << 16);
    bool ok = false;
    if (sig.prehashed) {
        crypto_generichash_state st;
        // Unkeyed BLAKE2b with the 64-byte output, the hash minisign signs. A key or another
        // length would give a hash that no signature matches.
        crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
        for (;;) {
            // Hashes in blocks of 64 KiB, so the package is not held in memory. A read interrupted
            // by a signal is repeated, and 0 marks the end of the file.
            auto n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return err(std::string("cannot read the update package: ") + std::strerror(errno));
            if (n == 0) break;
            crypto_generichash_update(&st, buf.data(), static_cast<std::size_t>(n));
        }
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&st, hash, sizeof hash);
        ok = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data()) == 0;
    } else {
        // Without prehashing the signature covers the file itself, and the verify call needs it as
        // one buffer, so the whole package is held in memory.
        std::vector<unsigned char> all;
        for (;;) {
            auto n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return err(std::string("cannot read the update package: ") + std::strerror(errno));
            if (n == 0) break;
            // Tested before the insert, so the buffer does not grow past the limit.
            if (all.size() + static_cast<std::size_t>(n) > kMaxPackageBytes)
                return err("the update package is too large");
            all.insert(all.end(), buf.begin(), buf.begin() + n);
        }
        ok = crypto_sign_verify_detached(sig.signature.data(), all.data(), all.size(), key.key.data()) == 0;
    }
    if (!ok) return err("the update package does not match its signature");
    // The global signature covers the 64 signature bytes followed by the trusted comment. This
    // binds the two, so a comment taken from another signature of the same key fails here.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return err("the trusted comment of the update signature does not verify");
    // A signed version has to equal the release's text exactly, not merely rank the same:
    // "1.4.0+a" and "1.4.0" differ here although `compare_versions` calls them equal. A comment
    // without a version passes unless one is required.
    auto signed_v = signed_version(sig.trusted_comment);
    if (!signed_v) {
        if (require_version) return err(std::string(kNoSignedVersion));
    } else if (*signed_v != version) {
        return err(fmt::format("the update signature is for version {}, not {}", *signed_v, version));
    }
    return {};
}

// ------------------------------------------------------------------ versions

namespace {

// `pre` holds views into the parsed string, so a Version must not outlive the text it came from.
// An empty `pre` means a final release.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string_view> pre;
};

// False for an empty string, which `all_of` alone would accept.
bool numeric(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
    // 18 digits stay below 10^18 and so fit in 64 bits without an overflow check. "0" is accepted,
    // "01" is not.
    if (!numeric(s) || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

// Takes three numbers with an optional pre-release part: "1.2.3-rc.1+b5" gives 1, 2, 3 and the
// identifiers "rc" and "1". Build metadata is cut off first, so a dash inside it is not taken for
// the start of a pre-release.
std::optional<Version> parse_version(std::string_view s) {
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    std::string_view pre;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        pre = s.substr(dash + 1);
        s = s.substr(0, dash);
        if (pre.empty()) return std::nullopt;
    }
    Version v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = s.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = number(s.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    }
    while (!pre.empty()) {
        auto dot = pre.find('.');
        auto id = pre.substr(0, dot);
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            }))
            return std::nullopt;
        v.pre.push_back(id);
        if (dot == std::string_view::npos) break;
        pre.remove_prefix(dot + 1);
        // Refuses a trailing dot such as "rc."; the loop condition would otherwise end quietly and
        // accept it.
        if (pre.empty()) return std::nullopt;
    }
    return v;
}

}  // namespace

// Gives -1, 0 or 1, or nothing when either text is not a valid version, so callers must test for a
// value first. For example 1.0.0-rc < 1.0.0-rc.1 < 1.0.0, while 1.0.0+a equals 1.0.0+b.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto x = parse_version(a);
    auto y = parse_version(b);
    if (!x || !y) return std::nullopt;
    auto cmp = [](auto p, auto q) { return p < q ? -1 : (p > q ? 1 : 0); };
    if (int c = cmp(x->major, y->major)) return c;
    if (int c = cmp(x->minor, y->minor)) return c;
    if (int c = cmp(x->patch, y->patch)) return c;
    // The compared values are booleans, true for a final release, so "1.2.0" against "1.2.0-rc.1"
    // is true against false and gives 1. Two final releases give 0.
    if (x->pre.empty() || y->pre.empty()) return cmp(x->pre.empty(), y->pre.empty());
    for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
        auto p = x->pre[i], q = y->pre[i];
        bool pn = numeric(p), qn = numeric(q);
        // Both stay text, so an identifier of any length is compared without overflow. With equal
        // lengths, text order is number order.
        if (pn && qn) {
            if (int c = cmp(p.size(), q.size())) return c;  // no leading zeros: longer is larger
            if (int c = cmp(p, q)) return c;
        } else if (pn != qn) {
            // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before 1.0.0-rc.
            return pn ? -1 : 1;
        } else if (int c = cmp(p, q)) {
            return c;
        }
    }
    // The shared identifiers are all equal here, so the longer list wins: "rc" is below "rc.1".
    return cmp(x->pre.size(), y->pre.size());
}

// ------------------------------------------------------------------- release

Result<Release> parse_release(std::string_view json, std::string_view platform) {
    // With exceptions turned off, malformed JSON comes back as a discarded value and is tested
    // below.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return err("the update channel answered no release document");
    Release r;
    r.raw_json = std::string(json);
    // Absent and null count as the same: an error for a required field, otherwise `out` is left as
    // it was. A value of another type is an error even for an optional field.
    auto text = [&](const nlohmann::json& obj, const char* key, std::string& out, bool required) -> Status {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) {
            if (required) return err(fmt::format("the release document lacks `{}`", key));
            return {};
        }
        if (!it->is_string()) return err(fmt::format("`{}` of the release document is not text", key));
        out = it->get<std::string>();
        return {};
    };
    if (auto s = text(doc, "version", r.version, true); !s) return std::unexpected(s.error());
    // Comparing the version with itself yields no value exactly when it does not parse, so this
    // serves as the validity test.
    if (!compare_versions(r.version, r.version)) return err("the release document names no valid version");
    if (auto s = text(doc, "notes", r.notes, false); !s) return std::unexpected(s.error());
    if (auto s = text(doc, "pub_date", r.pub_date, false); !s) return std::unexpected(s.error());
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return err("the release document lists no platforms");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return err(fmt::format("the release has no package for {}", platform));
    if (auto s = text(*entry, "url", r.url, true); !s) return std::unexpected(s.error());
    std::string sig_b64;
    if (auto s = text(*entry, "signature", sig_b64, true); !s) return std::unexpected(s.error());
    if (!starts_with(r.url, "https://")) return err("the update package is not offered over HTTPS");
    // The field is Base64 of the whole signature file. Only this layer is removed here;
    // `verify_staged` parses the text later.
    auto sig = support::base64_decode(trim(sig_b64));
    if (!sig) return err("the update signature is not Base64");
    r.signature.assign(sig->begin(), sig->end());
    return r;
}

// --------------------------------------------------------------- operations

Result<std::optional<Release>> check(const Settings& settings, std::chrono::milliseconds timeout) {
    // An empty optional means there is no newer release, which is not an error. Endpoints are
    // tried in order, and the first one that delivers a document decides the answer.
    if (!settings.fetch) return err("the updater has no transport");
    if (settings.endpoints.empty()) return err("the updater has no endpoint");
    std::string last_error;
    for (const auto& endpoint : settings.endpoints) {
        // An endpoint without HTTPS is skipped, not fatal, so a later one can still answer.
        if (!starts_with(endpoint, "https://")) {
            last_error = "the update endpoint is not HTTPS";
            continue;
        }
        std::string body;
        FetchRequest req;
        req.url = endpoint;
        req.timeout = timeout;
        req.max_bytes = 64 * 1024;
        req.on_chunk = [&body](std::string_view piece) {
            body.append(piece);
            return true;
        };
        if (auto s = settings.fetch(req); !s) {
            last_error = s.error();
            continue;
        }
        auto release = parse_release(body, settings.platform);
        // Only a failed transfer moves on to the next endpoint; a document that does not parse
        // ends the check with its error.
        if (!release) return std::unexpected(release.error());
        auto order = compare_versions(release->version, settings.current_version);
        if (!order) return err("the running version is not a valid version");
        // Equal counts as not newer, so the running version is not offered again and an older one
        // is not offered at all.
        if (*order <= 0) return std::optional<Release>{};
        return std::optional<Release>{std::move(*release)};
    }
    // Reached when each endpoint was skipped or failed; the text is that of the last one.
    return err(last_error);
}

namespace {

// Makes the directory next to the prefix, "/opt/app" giving "/opt/.parlanto-update-" and six
// characters. `install` moves files by rename, which cannot cross file systems, and a sibling
// directory is normally on the same one.
Result<fs::path> make_staging(const fs::path& prefix) {
    if (prefix.empty()) return err("this installation cannot be updated in place");
    auto parent = prefix.parent_path();
    if (parent.empty()) parent = ".";
    // `mkdtemp` writes the chosen name over the X characters in place, so `tmpl` holds the real
    // path afterwards.
    std::string tmpl = (parent / ".parlanto-update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))  // mkdtemp creates it 0700
        return err(std::string("cannot create the update staging directory: ") + std::strerror(errno));
    return fs::path(tmpl);
}

// Parses key and signature anew on each call, so `download` and `install` apply the same checks to
// the file as it is at that moment.
Status verify_staged(const Settings& settings, const Release& release, const fs::path& package) {
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature(release.signature);
    if (!sig) return std::unexpected(sig.error());
    return verify_file(*key, *sig, package, release.version, settings.require_signed_version);
}

}  // namespace

// On success the staging directory is left in place for `install`, which removes it. The progress
// callbacks are optional and run from within the fetch.
Result<Staged> download(const Settings& settings, const Release& release, std::chrono::milliseconds timeout,
                        const Progress& progress) {
    if (!settings.fetch) return err("the updater has no transport");
    if (!starts_with(release.url, "https://")) return err("the update package is not offered over HTTPS");
    // Refused before anything is fetched: a release that is not newer.
    auto order = compare_versions(release.version, settings.current_version);
    if (!order || *order <= 0) return err("the offered update is not newer than the running version");
    auto dir = make_staging(settings.prefix);
    if (!dir) return std::unexpected(dir.error());
    Staged staged{*dir, *dir / "package.zip"};
    // Once the staging directory exists, error returns go through here so that it is removed with
    // them.
    auto fail = [&](std::string text) -> Result<Staged> {
        remove_tree(staged.dir);
        return err(std::move(text));
    };
    // O_EXCL requires that the file does not exist yet, and 0600 keeps it to the user.
    support::UniqueFd fd(::open(staged.package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(std::string("cannot create the update package file: ") + std::strerror(errno));
    std::string write_error;
    FetchRequest req;
    req.url = release.url;
    req.timeout = timeout;
    req.max_bytes = kMaxPackageBytes;
    req.on_length = [&](std::optional<std::uint64_t> length) {
        if (progress.started) progress.started(length);
    };
    // Cancellation is looked at before each piece is written. Returning false signals a stop, and
    // `write_error` keeps the reason for after the fetch.
    req.on_chunk = [&](std::string_view piece) {
        if (progress.cancelled && progress.cancelled()) {
            write_error = "the update download was cancelled";
            return false;
        }
        if (auto s = write_whole(fd.get(), piece); !s) {
            write_error = s.error();
            return false;
        }
        if (progress.chunk) progress.chunk(piece.size());
        return true;
    };
    auto fetched = settings.fetch(req);
    // Tested before the fetch result, so the user sees "cancelled" or the disk error and not the
    // transport's own account of a stopped transfer.
    if (!write_error.empty()) return fail(write_error);
    if (!fetched) return fail(fetched.error());
    // Makes the system report delayed write errors now, before the package is verified and handed
    // on.
    if (::fsync(fd.get()) != 0) return fail(std::string("cannot write the update package: ") + std::strerror(errno));
    if (auto v = verify_staged(settings, release, staged.package); !v) return fail(v.error());
    return staged;
}

namespace {

// A package entry's path, checked: relative, no "." or ".." components, no
// empty components (a trailing "/" marks a directory).
Result<std::pair<fs::path, bool>> entry_path(std::string_view name) {
    // "lib/x/" gives lib/x and true, "bin/parlanto" gives itself and false. A lone "/" becomes
    // empty once its slash is removed and is refused below with the empty name.
    bool dir = !name.empty() && name.back() == '/';
    if (dir) name.remove_suffix(1);
    if (name.empty() || name.front() == '/') return err(fmt::format("the update package holds an absolute entry"));
    fs::path out;
    std::string_view rest = name;
    while (true) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..")
            return err(fmt::format("the update package holds an entry outside its tree: {}", name));
        out /= std::string(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::pair{out, dir};
}

// `zip_discard` closes the archive without writing anything back, which suits one opened for
// reading.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// One file already moved into the prefix. `backup` is empty when nothing stood at `target`, and
// `roll_back` then removes the new file instead of renaming an old one back.
struct Placed {
    fs::path target;
    std::optional<fs::path> backup;
};

// Puts the replaced files back and removes the new ones, newest first.
void roll_back(const std::vector<Placed>& placed, const std::vector<fs::path>& made_dirs) {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        std::error_code ec;
        if (it->backup)
            fs::rename(*it->backup, it->target, ec);
        else
            fs::remove(it->target, ec);
    }
    // Newest first means children before parents. `fs::remove` takes only an empty directory, so
    // one that has gained other content stays.
    for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it) {
        std::error_code ec;
        fs::remove(*it, ec);
    }
}

// Returns the paths of the files, relative to `tree` and in archive order. Directory entries are
// created but not listed, so `install` does not carry over empty ones. A failure may leave a
// partial tree, which goes with the staging directory.
Result<std::vector<fs::path>> unpack(const fs::path& package, const fs::path& tree) {
    int zerr = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
    if (!z) return err("the update package is not a valid ZIP archive");
    // `mkdir` fails if the directory exists, so unpacking starts from an empty tree.
    if (::mkdir(tree.c_str(), 0700) != 0) return err(std::string("cannot unpack the update: ") + std::strerror(errno));
    std::vector<fs::path> files;
    auto count = zip_get_num_entries(z.get(), 0);
    std::vector<char> buf(1 << 16);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto idx = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(z.get(), idx, ZIP_FL_ENC_RAW);
        if (!raw_name) return err("the update package has an unreadable entry");
        auto path = entry_path(raw_name);
        if (!path) return std::unexpected(path.error());
        zip_uint8_t opsys = 0;
        zip_uint32_t attrs = 0;
        mode_t mode = 0644;
        // Archives made on Unix keep the file mode in the upper 16 bits of the attributes. Entries
        // without it keep the default 0644.
        if (zip_file_get_external_attributes(z.get(), idx, 0, &opsys, &attrs) == 0 && opsys == ZIP_OPSYS_UNIX) {
            auto unix_mode = static_cast<mode_t>(attrs >> 16);
            auto type = unix_mode & S_IFMT;
            // Refusing links keeps a later entry from being written through one to a place outside
            // the tree.
            if (type != 0 && type != S_IFREG && type != S_IFDIR)
                return err(fmt::format("the update package holds a link or special entry: {}", raw_name));
            if (type == S_IFDIR) path->second = true;
            // Only the execute bits count: 0100700 becomes 0755 and 0100600 becomes 0644, so
            // set-user-id and similar bits are not carried over.
            if (unix_mode & 0111) mode = 0755;
        }
        const auto target = tree / path->first;
        std::error_code ec;
        if (path->second) {
            fs::create_directories(target, ec);
            if (ec) return err("cannot unpack the update: " + ec.message());
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) return err("cannot unpack the update: " + ec.message());
        // O_EXCL turns a second entry with the same path into an error instead of an overwrite.
        // The umask may cut the mode given here, so `fchmod` sets it again once the data is
        // written.
        support::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!out) return err(fmt::format("cannot unpack {}: {}", raw_name, std::strerror(errno)));
        zip_file_t* f = zip_fopen_index(z.get(), idx, 0);
        if (!f) return err(fmt::format("cannot read {} from the update package", raw_name));
        // Collects the error instead of returning from the loop, so that `f` is closed on each way
        // out.
        Status st;
        for (;;) {
            auto n = zip_fread(f, buf.data(), buf.size());
            if (n < 0) {
                st = err(fmt::format("cannot read {} from the update package", raw_name));
                break;
            }
            if (n == 0) break;
            if (auto w = write_whole(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
                st = w;
                break;
            }
        }
        zip_fclose(f);
        if (!st) return std::unexpected(st.error());
        ::fchmod(out.get(), mode);
        // The contents should be on disk before `install` renames the file over a working one.
        if (::fsync(out.get()) != 0) return err(std::string("cannot unpack the update: ") + std::strerror(errno));
        files.push_back(path->first);
    }
    return files;
}

}  // namespace

// Verifies, unpacks, then swaps the files in one by one, undoing the finished ones if a step
// fails. The staging directory is removed whatever the outcome, so a Staged can be used once;
// another try needs a new download.
Status install(const Settings& settings, const Release& release, const Staged& staged) {
    // Runs at each return. The replaced files are kept in this same directory, so `roll_back` has
    // to be called before returning.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { remove_tree(dir); }
    } cleanup{staged.dir};
    // Time may have passed since the download, so the file is verified as it is now, before
    // anything is unpacked.
    if (auto v = verify_staged(settings, release, staged.package); !v) return v;
    auto order = compare_versions(release.version, settings.current_version);
    if (!order || *order <= 0) return err("the offered update is not newer than the running version");

    const auto tree = staged.dir / "tree";
    auto files = unpack(staged.package, tree);
    if (!files) return std::unexpected(files.error());
    // Needs an exact path match. The rotation below keeps the order of the other files: a,
    // bin/parlanto, b becomes a, b, bin/parlanto.
    auto exe = std::find(files->begin(), files->end(), fs::path(kExecutable));
    if (exe == files->end()) return err("the update package holds no bin/parlanto");
    // The executable last: a start in between still finds the old one whole.
    std::rotate(exe, exe + 1, files->end());

    // Mirrors the layout of the prefix, so files with the same name in different directories do
    // not collide.
    const auto backup = staged.dir / "replaced";
    std::vector<Placed> placed;
    std::vector<fs::path> made_dirs;
    for (const auto& rel : *files) {
        const auto target = settings.prefix / rel;
        std::error_code ec;
        // Parent directories, each created only when missing.
        std::vector<fs::path> missing;
        // Climbs from the file's directory towards the prefix and collects the missing ones,
        // deepest first. For share/a/x with no share, that is share/a, then share; the loop below
        // creates them in reverse. `symlink_status` counts a link as present, so the climb stops
        // there.
        for (auto p = target.parent_path(); p != settings.prefix && !fs::exists(fs::symlink_status(p, ec));
             p = p.parent_path())
            missing.push_back(p);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0755) != 0) {
                roll_back(placed, made_dirs);
                return err(fmt::format("cannot create {}: {}", it->string(), std::strerror(errno)));
            }
            // Recorded at once, so that a failure on the next level removes this one too.
            made_dirs.push_back(*it);
        }
        Placed p{target, std::nullopt};
        // Does not follow links, so a link at the target is itself moved aside and what it points
        // to is left alone.
        auto st = fs::symlink_status(target, ec);
        if (fs::is_directory(st)) {
            roll_back(placed, made_dirs);
            return err(fmt::format("cannot replace the directory {}", target.string()));
        }
        if (fs::exists(st)) {
            auto saved = backup / rel;
            fs::create_directories(saved.parent_path(), ec);
            if (!ec) fs::rename(target, saved, ec);
            if (ec) {
                roll_back(placed, made_dirs);
                return err(fmt::format("cannot replace {}: {}", target.string(), ec.message()));
            }
            p.backup = saved;
        }
        fs::rename(tree / rel, target, ec);
        if (ec) {
            // This file is not in `placed` yet, so `roll_back` does not know of it and its old
            // version is put back here first.
            if (p.backup) {
                std::error_code ignore;
                fs::rename(*p.backup, target, ignore);
            }
            roll_back(placed, made_dirs);
            return err(fmt::format("cannot place {}: {}", target.string(), ec.message()));
        }
        // Added only after the rename succeeded, as `roll_back` takes each record to mean that the
        // new file is in place.
        placed.push_back(std::move(p));
    }
    // Files in the prefix that the package does not name stay untouched. The replaced ones are
    // deleted with the staging directory.
    return {};
}

// "/opt/app/bin/parlanto" gives "/opt/app"; another layout is refused. The link follows the
// running file when `install` moves it aside, so the prefix has to be read before an install.
Result<fs::path> running_prefix() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err("cannot find the running executable");
    auto bin = exe.parent_path();
    if (bin.filename() != "bin" || exe.filename() != "parlanto")
        return err("this installation cannot be updated in place");
    return bin.parent_path();
}

}  // namespace parlanto::platform::shell::updater
