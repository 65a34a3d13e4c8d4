/*
 * Reads a finished zip archive back into plain structs so that tests can compare names, contents
 * and stored options, and captures the output of a shell command. read_zip takes the entries
 * through libzip first, then scans the raw bytes of the same file for the DOS timestamps and fills
 * them in by entry position. A failed open is reported in the error string with no entries, so
 * callers check that before anything else.
 */
#pragma once
// Reading a bundle back for the tests: every entry with its stored options.
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace parlanto::diagnostics::testing {

struct ZipEntry {
    std::string name;
    std::string data;
    int method = -1;
    unsigned mode = 0;
    // Tells which system's rules the external attributes follow; mode is meaningful as Unix
    // permission bits only when this says Unix.
    std::uint8_t opsys = 0;
    std::uint16_t dos_time = 0xffff;
    std::uint16_t dos_date = 0xffff;
    bool encrypted = false;
};

struct ZipContents {
    std::string error;  // empty when read
    std::vector<ZipEntry> entries;
    std::string comment;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : entries) out.push_back(e.name);
        return out;
    }
    // The pointer leads into entries, so it lasts only as long as this object and until the vector
    // changes. With duplicate names the first entry wins; an unknown name gives null.
    const ZipEntry* find(const std::string& name) const {
        for (auto& e : entries)
            if (e.name == name) return &e;
        return nullptr;
    }
};

inline ZipContents read_zip(const std::filesystem::path& path) {
    ZipContents out;
    int code = 0;
    // ZIP_CHECKCONS adds libzip's consistency checks, so an archive whose headers disagree fails
    // here and is not read half-way.
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!za) {
        out.error = "cannot open archive, libzip error " + std::to_string(code);
        return out;
    }
    int comment_len = 0;
    if (const char* c = zip_get_archive_comment(za, &comment_len, 0)) out.comment.assign(c, comment_len);
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        ZipEntry e;
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        e.name = st.name;
        e.method = st.comp_method;
        e.encrypted = st.encryption_method != ZIP_EM_NONE;
        zip_uint32_t attr = 0;
        zip_file_get_external_attributes(za, i, 0, &e.opsys, &attr);
        // For entries made on Unix the upper 16 bits of the attributes hold st_mode, file type
        // bits included: 0x81A40000 gives 0x81A4, which is octal 0100644.
        e.mode = attr >> 16;
        zip_file_t* f = zip_fopen_index(za, i, 0);
        if (f) {
            std::string buf(st.size, '\0');
            zip_int64_t got = zip_fread(f, buf.data(), buf.size());
            // A read error returns a negative count and leaves data empty; a short read keeps just
            // the bytes that arrived.
            buf.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
            e.data = std::move(buf);
            zip_fclose(f);
        }
        out.entries.push_back(std::move(e));
    }
    zip_close(za);
    // DOS time and date straight from the central directory (libzip converts
    // them to local time only).
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    std::size_t pos = 0;
    std::size_t index = 0;
    // Each central directory header starts with these four bytes. The nth hit is paired with the
    // nth entry, and the walk ends once every entry has its pair.
    while ((pos = bytes.find(std::string("PK\x01\x02", 4), pos)) != std::string::npos && index < out.entries.size()) {
        auto u16 = [&](std::size_t at) {
            return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                              (static_cast<unsigned char>(bytes[at + 1]) << 8));
        };
        // In a central directory header the modification time is at offset 12 and the date at 14,
        // both little-endian, hence the low byte first in u16.
        out.entries[index].dos_time = u16(pos + 12);
        out.entries[index].dos_date = u16(pos + 14);
        ++index;
        pos += 4;
    }
    return out;
}

// Output of a command (stdout), for zipinfo.
inline std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace parlanto::diagnostics::testing
