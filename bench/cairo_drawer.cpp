// Cairo's side, drawn as fast as we know how to ask for: no anti-aliasing, straight into a band buffer in its own
// pixel format, only the items that touch the band, glyphs laid out beforehand and shown from one font face that
// lives as long as the drawer (so its glyph cache stays warm), and the picture in Cairo's format before the clock
// starts.
#include "drawers.h"

#include <cairo-ft.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace bench {

// Draws a scene's page through Cairo one horizontal band at a time and returns the milliseconds
// taken. The run converts the scene's picture once, then wraps the same band memory in a new
// surface and context for each band and offers it every item. Drawing dispatches on the item's
// kind and calls itself for the content of faded and masked items. Items keep page coordinates
// throughout, and each context's translation moves them onto its surface. The font face, converted
// pictures and glyph scratch are shared by all runs, so one drawer serves one run at a time.
struct CairoDrawer::State {
    cairo_font_face_t* face = nullptr;
    cairo_font_options_t* options = nullptr;
    // Keyed by the image's address, not its content, so an image must keep its address and pixels
    // while the drawer lives. The surfaces are owned here.
    std::map<const host::Image*, cairo_surface_t*> pictures;
    // Scratch for one text item; clearing it keeps its capacity for the next.
    std::vector<cairo_glyph_t> glyphs;
};

CairoDrawer::CairoDrawer(Typesetter& type) : state_(new State) {
    // Cairo only refers to the FreeType face, which must stay open as long as this drawer's font
    // face is in use.
    state_->face = cairo_ft_font_face_create_for_ft_face(static_cast<FT_Face>(type.face()), FT_LOAD_NO_HINTING);
    state_->options = cairo_font_options_create();
    cairo_font_options_set_antialias(state_->options, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(state_->options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(state_->options, CAIRO_HINT_METRICS_OFF);
}

CairoDrawer::~CairoDrawer() {
    for (auto& [image, surface] : state_->pictures) cairo_surface_destroy(surface);
    cairo_font_options_destroy(state_->options);
    cairo_font_face_destroy(state_->face);
    delete state_;
}

void CairoDrawer::prepare_picture(const host::Image& image) {
    if (state_->pictures.count(&image)) return;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(image.width), int(image.height));
    auto* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // An opacity sample widens the step but is never read; the first three samples are taken as
    // red, green and blue, so an image needs at least three channels.
    const uint32_t step = image.channels + image.opacity;
    for (uint32_t y = 0; y < image.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
        for (uint32_t x = 0; x < image.width; ++x) {
            const uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * step];
            // Cairo's RGB24 pixel is a whole 32-bit word in native byte order: red 0x12, green
            // 0x34 and blue 0x56 give 0x00123456.
            row[x] = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        }
    }
    // Cairo must be told that the pixels were written behind its back, or it may use stale copies.
    cairo_surface_mark_dirty(surface);
    state_->pictures[&image] = surface;
}

namespace {

cairo_operator_t operator_of(uint16_t blend) {
    switch (blend) {
        case VYM_BLEND_MULTIPLY: return CAIRO_OPERATOR_MULTIPLY;
        case VYM_BLEND_SCREEN: return CAIRO_OPERATOR_SCREEN;
        case VYM_BLEND_DARKEN: return CAIRO_OPERATOR_DARKEN;
        case VYM_BLEND_LIGHTEN: return CAIRO_OPERATOR_LIGHTEN;
        case VYM_BLEND_DIFFERENCE: return CAIRO_OPERATOR_DIFFERENCE;
        // A mode not listed paints as normal.
        default: return CAIRO_OPERATOR_OVER;
    }
}

// Needs at least one point. The fill, stroke or clip that follows consumes the path, so the next
// item starts with an empty one.
void trace(cairo_t* cr, const Item& item, bool closed) {
    cairo_move_to(cr, item.points[0].x, item.points[0].y);
    for (size_t k = 1; k < item.points.size(); ++k) cairo_line_to(cr, item.points[k].x, item.points[k].y);
    if (closed) cairo_close_path(cr);
}

// Takes over the caller's reference to the pattern and drops it at the end.
void fill_with_ramp(cairo_t* cr, const Item& item, cairo_pattern_t* pattern) {
    for (size_t k = 0; k < item.stops.size(); ++k) {
        const Colour& c = item.stops[k];
        // Stops are spaced evenly, so three lie at 0, 0.5 and 1; the division needs at least two.
        cairo_pattern_add_color_stop_rgb(pattern, double(k) / double(item.stops.size() - 1), c.r, c.g, c.b);
    }
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pattern);
    trace(cr, item, true);
    cairo_fill(cr);
    cairo_pattern_destroy(pattern);
}

}  // namespace

// The items of a band: only those that touch it.
void CairoDrawer::draw(cairo_t* cr, const Item& item, const Scene& scene, cairo_surface_t* picture, uint32_t y0,
                       uint32_t lines) {
    if (item.bottom < y0 || item.top >= y0 + lines) return;
    const Colour& c = item.colour;
    switch (item.kind) {
        case Item::polygon:
            cairo_set_operator(cr, operator_of(item.blend));
            cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
            trace(cr, item, true);
            cairo_fill(cr);
            // The other kinds don't set an operator and rely on finding this one.
            cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
            break;
        case Item::polyline:
            cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
            cairo_set_line_width(cr, item.width);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
            trace(cr, item, false);
            cairo_stroke(cr);
            break;
        case Item::text: {
            std::vector<cairo_glyph_t>& glyphs = state_->glyphs;
            glyphs.clear();
            for (const PlacedGlyph& g : item.glyphs) glyphs.push_back({g.index, g.x, g.y});
            cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
            cairo_set_font_size(cr, item.size);
            cairo_show_glyphs(cr, glyphs.data(), int(glyphs.size()));
            break;
        }
        case Item::picture: {
            cairo_save(cr);
            // User space becomes picture pixels, anchored at the page's origin with points[1] as
            // the far corner: a picture 200 pixels wide reaching x = 600 is scaled by 3.
            cairo_scale(cr, item.points[1].x / scene.picture->width, item.points[1].y / scene.picture->height);
            cairo_set_source_surface(cr, picture, 0, 0);
            // Filter and extend belong to the pattern that setting the source has just created, so
            // they must follow it. Padding keeps bilinear samples at the border from mixing with
            // transparency.
            cairo_pattern_set_filter(cairo_get_source(cr), item.smooth ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
            cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
            cairo_rectangle(cr, 0, 0, scene.picture->width, scene.picture->height);
            cairo_fill(cr);
            cairo_restore(cr);
            break;
        }
        case Item::linear:
            fill_with_ramp(cr, item, cairo_pattern_create_linear(item.from.x, item.from.y, item.to.x, item.to.y));
            break;
        case Item::radial:
            fill_with_ramp(
                cr, item,
                cairo_pattern_create_radial(item.from.x, item.from.y, 0, item.from.x, item.from.y, item.radius));
            break;
        case Item::masked: draw_masked(cr, item, scene, picture, y0, lines); break;
        case Item::faded:
            // Members are composited together first and faded once: where two opaque members
            // overlap at alpha 0.5, the result covers 0.5, not 0.75. A blending member sees only
            // the group, not the page.
            cairo_push_group(cr);
            for (const Item& member : item.content) draw(cr, member, scene, picture, y0, lines);
            cairo_pop_group_to_source(cr);
            cairo_paint_with_alpha(cr, item.colour.a);
            break;
    }
}

// Cairo masks by opacity alone: the mask's content is drawn on black, in the band or once in its cell, and each
// pixel's luminance (0.3 red, 0.59 green and 0.11 blue) becomes an opacity, which the colour is painted through
// inside the mask's rectangle.
void CairoDrawer::draw_masked(cairo_t* cr, const Item& item, const Scene& scene, cairo_surface_t* picture, uint32_t y0,
                              uint32_t lines) {
    const GGO_Box& cell = item.cell;
    const int width = item.tiled ? int(cell.x1 - cell.x0) : int(kPageWidth);
    const int height = item.tiled ? int(cell.y1 - cell.y0) : int(lines);
    // A new image surface starts zeroed, which is black here, so places the content leaves bare
    // end with opacity 0.
    cairo_surface_t* content = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* inside = cairo_create(content);
    cairo_set_antialias(inside, CAIRO_ANTIALIAS_NONE);
    if (item.tiled) {
        cairo_translate(inside, -cell.x0, -cell.y0);
        // Members are culled against the cell's own lines, not the band's, because a repeat in
        // this band may need any part of the cell.
        for (const Item& member : item.content)
            draw(inside, member, scene, picture, uint32_t(cell.y0), uint32_t(height));
    } else {
        cairo_translate(inside, 0, -double(y0));
        for (const Item& member : item.content) draw(inside, member, scene, picture, y0, lines);
    }
    cairo_destroy(inside);
    // Pending drawing must reach memory before the pixels are read directly.
    cairo_surface_flush(content);
    cairo_surface_t* opacity = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
    const uint8_t* from = cairo_image_surface_get_data(content);
    uint8_t* to = cairo_image_surface_get_data(opacity);
    const int from_stride = cairo_image_surface_get_stride(content),
              to_stride = cairo_image_surface_get_stride(opacity);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(from + size_t(y) * from_stride);
        uint8_t* out = to + size_t(y) * to_stride;
        for (int x = 0; x < width; ++x) {
            const uint32_t p = row[x];
            // The weights add up to 100 and the 50 rounds to nearest: white gives 25550 / 100 =
            // 255, pure red 7700 / 100 = 77.
            out[x] = uint8_t((30 * (p >> 16 & 0xFF) + 59 * (p >> 8 & 0xFF) + 11 * (p & 0xFF) + 50) / 100);
        }
    }
    cairo_surface_mark_dirty(opacity);
    cairo_surface_destroy(content);
    cairo_save(cr);
    trace(cr, item, true);
    cairo_clip(cr);
    const Colour& c = item.colour;
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_pattern_t* mask = cairo_pattern_create_for_surface(opacity);
    cairo_pattern_set_filter(mask, CAIRO_FILTER_NEAREST);
    cairo_matrix_t place;
    if (item.tiled) {
        cairo_pattern_set_extend(mask, CAIRO_EXTEND_REPEAT);
        // A pattern's matrix maps page space to mask pixels, hence the minus signs: the cell's
        // corner lands on mask pixel (0, 0), and repetition does the rest.
        cairo_matrix_init_translate(&place, -cell.x0, -cell.y0);
    } else {
        // The mask holds this band only, so page line y0 + 5 reads mask row 5.
        cairo_matrix_init_translate(&place, 0, -double(y0));
    }
    cairo_pattern_set_matrix(mask, &place);
    cairo_mask(cr, mask);
    cairo_pattern_destroy(mask);
    cairo_surface_destroy(opacity);
    cairo_restore(cr);
}

double CairoDrawer::run(const Scene& scene, Picture* keep) {
    if (scene.picture) prepare_picture(*scene.picture);
    // The conversion above has to come first, since this lookup would otherwise insert a null
    // surface.
    cairo_surface_t* picture = scene.picture ? state_->pictures[scene.picture] : nullptr;
    // Our page is painted on white paper, so a blend mode over bare paper blends with white; Cairo's band starts
    // white too.
    const cairo_format_t format = CAIRO_FORMAT_RGB24;
    const int stride = cairo_format_stride_for_width(format, int(kPageWidth));
    std::vector<uint8_t> band(size_t(stride) * kBandHeight);
    if (keep) *keep = Picture{kPageWidth, kPageHeight, std::vector<uint8_t>(size_t(kPageWidth) * kPageHeight * 3)};

    const auto start = std::chrono::steady_clock::now();
    for (uint32_t y0 = 0; y0 < kPageHeight; y0 += kBandHeight) {
        // The last band may be shorter: 1000 lines in bands of 64 would leave 40.
        const uint32_t lines = std::min(kBandHeight, kPageHeight - y0);
        std::memset(band.data(), 0xFF, size_t(stride) * lines);
        // The surface borrows the band's memory, so it is finished with before the next band
        // overwrites it.
        cairo_surface_t* surface =
            cairo_image_surface_create_for_data(band.data(), format, int(kPageWidth), int(lines), stride);
        cairo_t* cr = cairo_create(surface);
        // A new context starts from Cairo's defaults, so these settings are repeated for every
        // band.
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_font_face(cr, state_->face);
        cairo_set_font_options(cr, state_->options);
        cairo_translate(cr, 0, -double(y0));
        for (const Item& item : scene.items) draw(cr, item, scene, picture, y0, lines);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
        // With a picture to keep, this copy falls within the time returned.
        if (keep)
            for (uint32_t y = 0; y < lines; ++y) {
                const auto* row = reinterpret_cast<const uint32_t*>(band.data() + size_t(y) * stride);
                uint8_t* out = &keep->pixels[(size_t(y0) + y) * kPageWidth * 3];
                for (uint32_t x = 0; x < kPageWidth; ++x, out += 3)
                    out[0] = uint8_t(row[x] >> 16), out[1] = uint8_t(row[x] >> 8), out[2] = uint8_t(row[x]);
            }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
