/*
 * Gives the recap tests their input in three ways: the stored fixture files, a scratch transcript
 * directory that tests fill themselves, and a bundle built in memory without any parsing.
 * TempTranscripts hands out the config that parse_transcript_sessions takes, so files written
 * through it are the ones a parse then finds. make_bundle keeps the numbering rules of a parsed
 * bundle, with ids running across sessions and indexes restarting in each.
 */
#pragma once
// Shared pieces of the recap suites: the fixture transcripts, a private
// temporary transcript directory and a bundle made in code.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "recap/transcript_parse.h"
#include "support/temp_files.h"
#include "transcript/storage.h"

namespace parlanto::recap::testing {

namespace fs = std::filesystem;

// Without the variable, the path is relative, so the tests must then run from the source root.
inline fs::path fixtures_dir() {
    const char* src = std::getenv("PARLANTO_SOURCE_DIR");
    return fs::path(src ? src : ".") / "tests" / "recap" / "fixtures";
}

using test::read_text;

class TempTranscripts {
public:
    // The directory must exist before write() is used, since an output stream does not create
    // missing parents.
    TempTranscripts() {
        config_.dir = root_.path() / "transcripts";
        fs::create_directories(config_.dir);
    }
    const transcript::TranscriptConfig& config() const { return config_; }
    // Binary mode keeps the bytes as given, including CR and invalid UTF-8.
    void write(const std::string& name, std::string_view bytes) const {
        std::ofstream(config_.dir / name, std::ios::binary) << bytes;
    }
    void copy_fixture(const std::string& name) const {
        fs::copy_file(fixtures_dir() / "transcripts" / name, config_.dir / name, fs::copy_options::overwrite_existing);
    }

private:
    test::TempDir root_{"parlanto-recap-"};
    transcript::TranscriptConfig config_;
};

// Two sessions of `first` and `second` segments, ids from 1 across both.
inline ParsedTranscriptBundle make_bundle(std::size_t first, std::size_t second) {
    ParsedTranscriptBundle b;
    std::uint64_t id = 1;
    for (auto [name, count] : {std::pair<std::string, std::size_t>{"a.md", first}, {"b.md", second}}) {
        ParsedTranscriptSession s;
        s.file_name = name;
        s.created_at = "2025-03-01T09:30:00+01:00";
        s.source_lang = "en";
        s.target_lang = "zh";
        for (std::size_t i = 1; i <= count; ++i) {
            ParsedTranscriptSegment seg;
            seg.id = id++;
            seg.session_file = name;
            seg.index = static_cast<std::uint32_t>(i);
            seg.direction = i % 2 ? "listen" : "speak";
            if (i % 2 == 0) seg.mode = "live";
            seg.speaker = i % 2 ? "Other person" : "Me";
            // Segment 2 of a session has no time. The digit wraps, so segment 10 gets 10:00:00.
            if (i != 2) seg.time = "10:00:0" + std::to_string(i % 10);
            seg.original = "original " + std::to_string(seg.id);
            seg.translated = "译文 " + std::to_string(seg.id);
            s.segments.push_back(seg);
            b.segments.push_back(seg);
        }
        s.segment_count = static_cast<std::uint32_t>(count);
        b.sessions.push_back(std::move(s));
    }
    b.segment_count = b.segments.size();
    return b;
}

}  // namespace parlanto::recap::testing
