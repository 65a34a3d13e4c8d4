#pragma once
// PDF export: the lines of the plain-text rendering set on A4 pages with
// cairo and pango, 42 lines a page, the first candidate font that FreeType can
// open embedded (subset) by cairo. The drawing is done by the PDF module
// (pdf_module.h), loaded by the first export.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace parlanto::transcript {

// Font files tried in order (face 0 of a collection): Noto Sans CJK, then
// DejaVu Sans, then Liberation Sans, at their usual Linux places. When none
// opens, fontconfig's "Helvetica" is used.
std::vector<std::filesystem::path> pdf_font_candidates_for();

// Display width of a text: East Asian Wide and Fullwidth characters count 2,
// every other character 1.
std::size_t display_width(std::string_view text);

// The output lines of one text line: a blank line gives one empty line, a
// line of at most 88 columns stays as it is, a longer one is wrapped at white
// space (runs collapse, indentation goes) and words wider than 88 columns are
// cut.
std::vector<std::string> pdf_output_lines(std::string_view line);

// The PDF bytes of the plain-text rendering; an error when the PDF module
// cannot be loaded.
Result<std::string> export_text_as_pdf(std::string_view text,
                                       const std::vector<std::filesystem::path>& font_candidates);

}  // namespace parlanto::transcript
