#pragma once
// DOCX export: each line of the plain-text rendering becomes one paragraph of
// a minimal word-processing package of five parts, packed by our own stored
// (uncompressed) ZIP writer.
//
// The ZIP records are fixed to the byte: version made by and needed 20, flags
// 0, method 0, time and date 0, no extra fields, descriptors or comments. A
// general ZIP library writes other version and date fields (libzip 1.7 writes
// "version needed" 10, "made by" 63 and the current DOS date), so the few
// records are written here; zlib supplies the CRC-32.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlanto::transcript {

// "<w:p/>" for an empty line; else one run with xml:space="preserve" and the
// line escaped (&, <, >, ", '), characters XML 1.0 forbids (C0 controls but
// tab, U+FFFE, U+FFFF) dropped.
std::string docx_paragraph(std::string_view line);

// A stored ZIP of the (name, data) parts in order.
struct ZipPart {
    std::string name;
    std::string data;
};
std::string build_stored_zip(const std::vector<ZipPart>& parts);

// The DOCX package for a plain-text rendering: 2838 bytes plus the
// paragraphs.
std::string export_text_as_docx(std::string_view text);

}  // namespace parlanto::transcript
