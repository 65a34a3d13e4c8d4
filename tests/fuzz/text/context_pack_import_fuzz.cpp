// A context-pack import file of any bytes, read as the import command reads
// it, then put into a translation prompt as a pasted pack would be. A read
// gives back exactly the file's bytes, and only when they are UTF-8; a
// refusal is one of the command's texts.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "text/context_pack.h"
#include "text/unicode.h"

namespace fs = std::filesystem;
using namespace parlanto;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const std::string& import_path() {
    static const std::string p = [] {
        std::string dir = (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/context-pack-fuzz-XXXXXX");
        check(::mkdtemp(dir.data()) != nullptr);
        return dir + "/glossary.csv";
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    int fd = ::open(import_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);

    auto read = text::read_context_pack_import_file(import_path());
    if (!read) {
        check((read.error() == "Unable to read the selected file as text." && !text::is_valid_utf8(bytes)) ||
              (read.error() == "The selected file is too large." && size > text::kImportMaxBytes));
        return 0;
    }
    check(*read == bytes && text::is_valid_utf8(*read));
    const std::optional<std::string> pack(*read);
    auto prompt = text::append_context_pack_to_system_prompt(text::base_system_prompt(), pack);
    check(text::is_valid_utf8(prompt));
    (void)text::parse_context_pack_fixed_writing_rules(prompt);
    (void)text::parse_context_pack_preserve_rules(prompt);
    (void)text::parse_context_pack_allowed_target_terms(prompt);
    return 0;
}
