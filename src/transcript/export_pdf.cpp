/*
 * Wraps plain text into lines of bounded display width and passes them to a separately loaded
 * module that draws the PDF. export_text_as_pdf gets the module first, then runs each text line
 * through pdf_output_lines and gives the collected lines to render. Widths are counted in columns
 * per code point, not in bytes. The loaded module is the one piece of state shared between calls.
 */
#include "transcript/export_pdf.h"

#include <unicode/uchar.h>

#include "support/lines.h"
#include "support/program_module.h"
#include "text/unicode.h"
#include "transcript/export_docx.h"
#include "transcript/pdf_module.h"

namespace parlanto::transcript {

namespace {

constexpr std::size_t kColumns = 88;

std::size_t char_width(char32_t cp) {
    const int ea = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
    return ea == U_EA_WIDE || ea == U_EA_FULLWIDTH ? 2 : 1;
}

// Returns views into s, so s must outlive the result. npos in start means "between words", which
// is why a run of white space adds no empty words: "ab  cd" gives "ab" and "cd".
std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        const auto c = text::decode_at(s, i);
        if (text::is_white_space(c.cp)) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += c.len;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

const support::LoadedModule<PdfModule>& pdf_module() {
    // Loaded once, on the first call; the outcome is kept for the life of the process, a failure
    // included, so later exports report the same error without a new attempt.
    static const auto loaded =
        support::load_module_table<PdfModule>(PARLANTO_PDF_MODULE_FILE, PARLANTO_PDF_MODULE_BUILD_PATH,
                                              PARLANTO_PDF_MODULE_ENTRY, "PDF", kPdfModuleInterface);
    return loaded;
}

}  // namespace

std::vector<std::filesystem::path> pdf_font_candidates_for() {
    return {
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    };
}

std::size_t display_width(std::string_view s) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = text::decode_at(s, i);
        w += char_width(c.cp);
        i += c.len;
    }
    return w;
}

std::vector<std::string> pdf_output_lines(std::string_view line) {
    // Must outlive line, which may point into it once the text has been made valid.
    std::string storage;
    line = text::ensure_valid(line, storage);
    if (text::trim(line).empty()) return {std::string()};
    if (display_width(line) <= kColumns) return {std::string(line)};
    std::vector<std::string> out;
    std::string current;
    std::size_t width = 0;
    auto emit = [&] {
        out.push_back(std::move(current));
        // A moved-from string has no guaranteed content, so it is cleared before reuse.
        current.clear();
        width = 0;
    };
    for (std::string_view word : words_of(line)) {
        const std::size_t ww = display_width(word);
        // The extra 1 is the joining space: at width 40 a word of 47 columns still fits (88), one
        // of 48 starts a new line.
        if (!current.empty() && width + ww + 1 > kColumns) {
            emit();
        } else if (!current.empty()) {
            current.push_back(' ');
            ++width;
        }
        if (ww <= kColumns) {
            current.append(word);
            width += ww;
            continue;
        }
        for (std::size_t i = 0; i < word.size();) {
            const auto c = text::decode_at(word, i);
            const std::size_t cw = char_width(c.cp);
            // A double-width character is not split: at width 87 it goes to the next line, leaving
            // this one a column short. The remainder of a cut word stays in current, so the next
            // word can join it.
            if (width + cw > kColumns && !current.empty()) emit();
            current.append(word.substr(i, c.len));
            width += cw;
            i += c.len;
        }
    }
    if (!current.empty()) emit();
    return out;
}

Result<std::string> export_text_as_pdf(std::string_view text,
                                       const std::vector<std::filesystem::path>& font_candidates) {
    const auto& loaded = pdf_module();
    if (!loaded.module) return err(loaded.error);
    std::vector<std::string> lines;
    for (std::string_view text_line : support::split_lines(text))
        for (std::string& line : pdf_output_lines(text_line)) lines.push_back(std::move(line));
    return loaded.module->render(lines, font_candidates);
}

}  // namespace parlanto::transcript
