// The update package's signature checked against a fixed key, as the
// installer checks it before anything is placed. Input: the version the
// release names, a line feed, the .minisig text, a NUL, the package bytes.
// A package passes only when the signature is the key's, over this package
// and this trusted comment, and (when asked) the comment's signed version is
// the release's version.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell/updater.h"
#include "support/codec.h"

namespace fs = std::filesystem;
namespace up = parlanto::platform::shell::updater;

namespace {

// A key made for this target only; the seeds are signed with it.
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key 50E3783A69E8162F\n"
    "RWQvFuhpOnjjUN8olBcBZzzJXJfephtz4nM5aA0Ak1xGDIJd4kWLp2jA\n";

void check(bool ok) {
    if (!ok) std::abort();
}

const up::PublicKey& key() {
    static const up::PublicKey k = [] {
        auto parsed = up::parse_public_key(parlanto::support::base64_encode(kPublicKeyFile));
        check(parsed.has_value());
        return *parsed;
    }();
    return k;
}

const fs::path& package_path() {
    static const fs::path p = [] {
        std::string dir = (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/update-sig-fuzz-XXXXXX");
        check(::mkdtemp(dir.data()) != nullptr);
        return fs::path(dir) / "parlanto.zip";
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    if (nl == std::string_view::npos) return 0;
    const std::string_view version = input.substr(0, nl);
    const std::string_view rest = input.substr(nl + 1);
    const auto nul = rest.find('\0');
    const std::string_view sig_text = rest.substr(0, nul);
    const std::string_view package = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);

    auto sig = up::parse_signature(sig_text);
    if (!sig) return 0;
    int fd = ::open(package_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(package.empty() || ::write(fd, package.data(), package.size()) == static_cast<ssize_t>(package.size()));
    ::close(fd);

    const bool signed_ok = up::verify_file(key(), *sig, package_path(), version, false).has_value();
    const bool release_ok = up::verify_file(key(), *sig, package_path(), version, true).has_value();
    if (release_ok) {
        check(signed_ok);
        auto v = up::signed_version(sig->trusted_comment);
        check(v && *v == version);
    }
    if (signed_ok) check(sig->key_id == key().key_id);
    return 0;
}
