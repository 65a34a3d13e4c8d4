#include "transcript/export_pdf.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <unicode/uchar.h>

#include <mutex>
#include <optional>
#include <set>

#include "support/files.h"
#include "text/unicode.h"
#include "transcript/export_docx.h"

namespace parlanto::transcript {

namespace {

constexpr double kPageWidth = 595.2756;
constexpr double kPageHeight = 841.8898;
constexpr double kPointsPerMm = 2.834646;
constexpr double kLeft = 18 * kPointsPerMm;
constexpr double kFirstBaselineFromBottom = 277 * kPointsPerMm;
// Lines never reach into the last 12 mm of the page width, so nothing is
// inked in its rightmost 10 mm even in a wide font.
constexpr double kRightLimit = kPageWidth - 12 * kPointsPerMm;
constexpr double kFontSize = 10.5;
constexpr double kLineHeight = 15;
constexpr int kLinesPerPage = 42;
constexpr std::size_t kColumns = 88;
constexpr const char* kTitle = "Parlanto Meeting Transcript/Subtitles";

std::size_t char_width(char32_t cp) {
    const int ea = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
    return ea == U_EA_WIDE || ea == U_EA_FULLWIDTH ? 2 : 1;
}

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

// One font map for the process, kept for its life: it follows fontconfig's
// current configuration, to which the chosen font files are added.
PangoFontMap* export_font_map() {
    static PangoFontMap* map = pango_cairo_font_map_new();
    return map;
}

// The font chosen for this export: its family name, once FreeType has opened
// the file's first face; the file is made known to fontconfig.
std::optional<std::string> load_font_family(const std::vector<std::filesystem::path>& candidates) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) return std::nullopt;
    std::optional<std::string> family;
    for (const auto& path : candidates) {
        auto bytes = support::read_file(path, 256u << 20);
        if (!bytes) continue;
        FT_Face face = nullptr;
        if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes->data()),
                               static_cast<FT_Long>(bytes->size()), 0, &face) != 0)
            continue;
        if (face->family_name && *face->family_name) family = face->family_name;
        FT_Done_Face(face);
        if (!family) continue;
        static std::set<std::filesystem::path> added;
        if (added.insert(path).second) {
            FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(path.c_str()));
            if (PANGO_IS_FC_FONT_MAP(export_font_map())) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(export_font_map()));
        }
        break;
    }
    FT_Done_FreeType(lib);
    return family;
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Pango and fontconfig state is shared by the process; exports take turns.
std::mutex& render_mutex() {
    static std::mutex mu;
    return mu;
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
    std::string storage;
    line = text::ensure_valid(line, storage);
    if (text::trim(line).empty()) return {std::string()};
    if (display_width(line) <= kColumns) return {std::string(line)};
    std::vector<std::string> out;
    std::string current;
    std::size_t width = 0;
    auto emit = [&] {
        out.push_back(std::move(current));
        current.clear();
        width = 0;
    };
    for (std::string_view word : words_of(line)) {
        const std::size_t ww = display_width(word);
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
            if (width + cw > kColumns && !current.empty()) emit();
            current.append(word.substr(i, c.len));
            width += cw;
            i += c.len;
        }
    }
    if (!current.empty()) emit();
    return out;
}

std::string export_text_as_pdf(std::string_view text, const std::vector<std::filesystem::path>& font_candidates) {
    std::lock_guard lock(render_mutex());
    const std::string family = load_font_family(font_candidates).value_or("Helvetica");

    std::string out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_bytes, &out, kPageWidth, kPageHeight);
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, kTitle);
    cairo_t* cr = cairo_create(surface);

    PangoContext* context = pango_font_map_create_context(export_font_map());
    pango_cairo_update_context(cr, context);
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, family.c_str());
    pango_font_description_set_absolute_size(desc, kFontSize * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_layout_set_width(layout, static_cast<int>((kRightLimit - kLeft) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // A word cut at the page edge keeps its characters: no hyphen is added.
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);

    cairo_set_source_rgb(cr, 0, 0, 0);
    const double first_baseline = kPageHeight - kFirstBaselineFromBottom;
    int on_page = 0;
    auto show = [&](PangoLayoutLine* line) {
        if (on_page == kLinesPerPage) {
            cairo_show_page(cr);
            on_page = 0;
        }
        cairo_move_to(cr, kLeft, first_baseline + kLineHeight * on_page);
        pango_cairo_show_layout_line(cr, line);
        ++on_page;
    };
    for (std::string_view text_line : split_export_lines(text)) {
        for (const std::string& line : pdf_output_lines(text_line)) {
            pango_layout_set_text(layout, line.data(), static_cast<int>(line.size()));
            // A line wider than the page in this font continues on the next
            // output line rather than running off the paper.
            const int count = pango_layout_get_line_count(layout);
            for (int i = 0; i < count; ++i) show(pango_layout_get_line_readonly(layout, i));
        }
    }
    cairo_show_page(cr);  // the last page; an empty text still gives one

    pango_font_description_free(desc);
    g_object_unref(layout);
    g_object_unref(context);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return out;
}

}  // namespace parlanto::transcript
