#pragma once
// The PDF renderer lives in its own shared module ("parlanto-pdf.so" beside
// the executable), loaded by the first PDF export, so a process that exports
// no PDF never maps cairo, pango, fontconfig, FreeType and the libraries under
// them. The module calls nothing in the executable.
#include <filesystem>
#include <string>
#include <vector>

namespace parlanto::transcript {

// Bumped whenever this table or the types it passes change shape.
inline constexpr int kPdfModuleInterface = 1;

struct PdfModule {
    int interface_version;
    // The PDF bytes of these output lines (already cut to the page's columns)
    // on A4 pages, in the first candidate font FreeType can open.
    std::string (*render)(const std::vector<std::string>& lines,
                          const std::vector<std::filesystem::path>& font_candidates);
};

}  // namespace parlanto::transcript

// The module's one exported entry point.
#define PARLANTO_PDF_MODULE_ENTRY "parlanto_pdf_module_v1"
#define PARLANTO_PDF_MODULE_FILE "parlanto-pdf.so"
