// A session file of any bytes in the transcript directory, read as the
// application reads it: the listing (which lists a file that is not UTF-8 by
// the time in its name) and the recap's whole-file reader (which refuses
// it). Neither may fail on a readable directory, the file is always listed,
// and the recap's segments are numbered densely with valid, bounded texts.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "recap/transcript_parse.h"
#include "text/unicode.h"
#include "transcript/library.h"

namespace fs = std::filesystem;
using namespace parlanto;

namespace {

constexpr const char* kName = "session-20250301093000.md";

const transcript::TranscriptConfig& config() {
    static const transcript::TranscriptConfig c = [] {
        std::string base = (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/transcript-fuzz-XXXXXX");
        if (!::mkdtemp(base.data())) std::abort();
        return transcript::TranscriptConfig{base, 30};
    }();
    return c;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& cfg = config();
    const fs::path file = cfg.dir / kName;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool utf8 = text::is_valid_utf8(bytes);

    auto listed = transcript::list_sessions(cfg);
    check(listed.has_value());
    check(listed->size() == 1 && listed->front().file_name == kName);
    (void)listed->front().to_json().dump();

    auto parsed = recap::parse_transcript_session(cfg, kName);
    check(parsed.has_value() == utf8);
    if (!parsed) return 0;
    check(parsed->segment_count >= parsed->segments.size());
    for (std::size_t i = 0; i < parsed->segments.size(); ++i) {
        const auto& s = parsed->segments[i];
        check(s.index == i + 1 && !(s.original.empty() && s.translated.empty()));
        for (const auto* t : {&s.original, &s.translated})
            check(text::is_valid_utf8(*t) && text::char_count(*t) <= recap::kSegmentTextChars);
    }
    (void)recap::to_json(*parsed).dump();
    return 0;
}
