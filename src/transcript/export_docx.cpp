/*
 * Turns plain text into the bytes of a .docx package held in one string. export_text_as_docx
 * splits the text into lines, appends one docx_paragraph result per line between the fixed start
 * and end of the document XML, then hands that and four constant parts to build_stored_zip. The
 * ZIP writer only appends and never goes back to patch, so a part's CRC, size and offset have to
 * be known before its header is written. No state outlives a call.
 */
#include "transcript/export_docx.h"

#include <zlib.h>

#include <fmt/format.h>

#include "support/lines.h"

namespace parlanto::transcript {

namespace {

// An XML declaration has to be the first thing in its part, so it is put in front of each part
// when the package is assembled, and the constants below start at their root element.
constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// The PartName values here and the Target values in kRels have to agree with the part names in
// export_text_as_docx. Renaming a part in only one of these places leaves the package without a
// findable part. PartName begins with a slash, the ZIP name does not.
constexpr std::string_view kContentTypes =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
    R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
    R"(</Relationships>)";

// The raw pieces are joined with nothing between them, so the space that opens a continuation
// piece is what separates two attributes; without it the XML is malformed.
constexpr std::string_view kCore =
    R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties")"
    R"( xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/")"
    R"( xmlns:dcmitype="http://purl.org/dc/dcmitype/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
    R"(<dc:title>Parlanto Meeting Transcript/Subtitles</dc:title><dc:creator>Parlanto</dc:creator>)"
    R"(</cp:coreProperties>)";

constexpr std::string_view kApp =
    R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties")"
    R"( xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">)"
    R"(<Application>Parlanto</Application></Properties>)";

constexpr std::string_view kDocumentStart =
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
// The section properties must be the last child of the body, hence their place after all
// paragraphs. Lengths are in twentieths of a point: 11906 by 16838 is A4, and 1440 is a margin of
// one inch.
constexpr std::string_view kDocumentEnd =
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
    R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>)";

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
// Emits the low byte first whatever the host's byte order, as ZIP requires: 0x04034b50 becomes 50
// 4B 03 04, which begins with "PK".
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t crc_of(std::string_view data) {
    // Asks zlib for the initial CRC value, which is also the result for empty data because the
    // loop then does not run.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes a uInt length; feed large data in pieces.
    while (!data.empty()) {
        // Each call continues from the previous CRC, so the split does not change the result: 2.5
        // GiB goes in as pieces of 1, 1 and 0.5 GiB.
        const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
        data.remove_prefix(n);
    }
    return static_cast<std::uint32_t>(crc);
}

// Whether a UTF-8 sequence starting at s[i] of length n is U+FFFE or U+FFFF.
bool is_nonchar_fffx(std::string_view s, std::size_t i) {
    // The length test comes first, so a sequence cut off at the end of the line is not read past.
    // The bytes matched are EF BF BE and EF BF BF.
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xEF &&
           static_cast<unsigned char>(s[i + 1]) == 0xBF &&
           (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF);
}

}  // namespace

std::string docx_paragraph(std::string_view line) {
    std::string escaped;
    escaped.reserve(line.size() + 16);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // The cast to unsigned matters here: with a signed char, UTF-8 bytes from 0x80 up would be
        // negative and dropped as controls.
        if (c < 0x20 && c != '\t') continue;
        if (is_nonchar_fffx(line, i)) {
            // Together with the loop's own step this passes all three bytes, so no stray
            // continuation bytes reach the XML.
            i += 2;
            continue;
        }
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default: escaped.push_back(static_cast<char>(c));
        }
    }
    // Tested after filtering, so a line made up only of dropped characters also becomes an empty
    // paragraph.
    if (escaped.empty()) return "<w:p/>";
    return fmt::format(R"(<w:p><w:r><w:t xml:space="preserve">{}</w:t></w:r></w:p>)", escaped);
}

std::string build_stored_zip(const std::vector<ZipPart>& parts) {
    struct Entry {
        // Views the name inside the caller's parts, which stay alive for the whole call.
        std::string_view name;
        std::uint32_t crc, size, offset;
    };
    std::vector<Entry> entries;
    std::string out;
    for (const ZipPart& p : parts) {
        // The offset is the output length before this part's header is appended, since the central
        // directory must point at the header and not at the data. The first part gets offset 0.
        const Entry e{p.name, crc_of(p.data), static_cast<std::uint32_t>(p.data.size()),
                      static_cast<std::uint32_t>(out.size())};
        put32(out, 0x04034b50);
        put16(out, 20);  // version needed to extract
        put16(out, 0);   // flags
        put16(out, 0);   // stored
        put16(out, 0);   // time
        put16(out, 0);   // date
        put32(out, e.crc);
        // Compressed and uncompressed size, in that order; they are equal because the data is
        // stored as it is.
        put32(out, e.size);
        put32(out, e.size);
        put16(out, static_cast<std::uint16_t>(p.name.size()));
        put16(out, 0);  // extra field length
        out += p.name;
        out += p.data;
        entries.push_back(e);
    }
    // The directory starts right after the last part's data. Its entries repeat the CRC, sizes and
    // name of the local headers, so a change to a field above usually needs the same change below.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    for (const Entry& e : entries) {
        put32(out, 0x02014b50);
        put16(out, 20);  // version made by
        put16(out, 20);  // version needed to extract
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, e.crc);
        put32(out, e.size);
        put32(out, e.size);
        put16(out, static_cast<std::uint16_t>(e.name.size()));
        put16(out, 0);  // extra
        put16(out, 0);  // comment
        put16(out, 0);  // disk number start
        put16(out, 0);  // internal attributes
        put32(out, 0);  // external attributes
        put32(out, e.offset);
        out += e.name;
    }
    // Measured before the end record is appended, so that it covers the directory entries alone.
    const auto cd_size = static_cast<std::uint32_t>(out.size() - cd_offset);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Entry count on this disk, then in the whole archive; the same number, as there is a single
    // disk.
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, cd_size);
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

std::string export_text_as_docx(std::string_view text) {
    std::string document = std::string(kDecl) + std::string(kDocumentStart);
    // A blank line still yields a paragraph, which keeps the spacing of the text.
    for (std::string_view line : support::split_lines(text)) document += docx_paragraph(line);
    document += kDocumentEnd;
    auto part = [](std::string_view body) { return std::string(kDecl) + std::string(body); };
    return build_stored_zip({
        {"[Content_Types].xml", part(kContentTypes)},
        {"_rels/.rels", part(kRels)},
        {"docProps/core.xml", part(kCore)},
        {"docProps/app.xml", part(kApp)},
        {"word/document.xml", std::move(document)},
    });
}

}  // namespace parlanto::transcript
