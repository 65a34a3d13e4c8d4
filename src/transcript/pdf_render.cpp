// The PDF renderer module (see pdf_module.h): cairo draws the pages, pango
// lays out and shapes each line, FreeType and fontconfig find the font.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>

#include "transcript/pdf_module.h"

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
constexpr const char* kTitle = "Parlanto Meeting Transcript/Subtitles";

// A font file's bytes; nothing for a file that cannot be read or is larger
// than any font (256 MiB).
std::optional<std::string> read_font_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > (256u << 20)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.size() > (256u << 20)) return std::nullopt;
    return bytes;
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
        auto bytes = read_font_file(path);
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
            if (PANGO_IS_FC_FONT_MAP(export_font_map()))
                pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(export_font_map()));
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

std::string render(const std::vector<std::string>& lines, const std::vector<std::filesystem::path>& font_candidates) {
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
    for (const std::string& line : lines) {
        pango_layout_set_text(layout, line.data(), static_cast<int>(line.size()));
        // A line wider than the page in this font continues on the next
        // output line rather than running off the paper.
        const int count = pango_layout_get_line_count(layout);
        for (int i = 0; i < count; ++i) show(pango_layout_get_line_readonly(layout, i));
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

const PdfModule kModule{kPdfModuleInterface, &render};

}  // namespace

}  // namespace parlanto::transcript

extern "C" __attribute__((visibility("default"))) const parlanto::transcript::PdfModule* parlanto_pdf_module_v1() {
    return &parlanto::transcript::kModule;
}
