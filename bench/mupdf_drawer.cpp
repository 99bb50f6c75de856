// MuPDF's side, asked for as Cairo is: its draw device with anti-aliasing off, straight into a band pixmap of 8-bit
// RGB whose origin is the band's first line, only the items that touch the band, the glyphs laid out beforehand and
// shown from one font that lives as long as the drawer, and the picture as a MuPDF image before the clock starts. The
// paths are built once a run, on the clock as it starts, and kept for every band.
#include "drawers.h"

extern "C" {
#include <mupdf/fitz.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace bench {

// What the drawer keeps between runs. Each pointer starts null, so a constructor that stops
// halfway still leaves a state the destructor can take apart.
struct MupdfDrawer::State {
    fz_context* context = nullptr;
    fz_font* font = nullptr;
    fz_stroke_state* stroke = nullptr;
    // Keyed by the image's address, not its content: a second run with the same address gets the
    // picture made the first time, even if the pixels have changed since.
    std::map<const host::Image*, fz_image*> pictures;
    std::string error;
};

MupdfDrawer::MupdfDrawer(const std::string& font_path) : state_(new State) {
    // No locks are passed, so the context must be used by one thread at a time.
    fz_context* context = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    state_->context = context;
    if (!context) {
        state_->error = "MuPDF has no context";
        return;
    }
    // The level belongs to the context, so setting it once holds for every band's device; at 0 a
    // pixel is either wholly painted by a shape or not at all.
    fz_set_aa_level(context, 0);
    // If the font does not load, the jump to fz_catch skips the stroke state too. Both stay null
    // and only `error()` tells, so callers must look at it before `run`.
    fz_try(context) {
        state_->font = fz_new_font_from_file(context, "bench", font_path.c_str(), 0, 0);
        state_->stroke = fz_new_stroke_state(context);
    }
    fz_catch(context) {
        state_->error = fz_caught_message(context);
    }
}

MupdfDrawer::~MupdfDrawer() {
    if (fz_context* context = state_->context) {
        for (auto& [image, picture] : state_->pictures) fz_drop_image(context, picture);
        // MuPDF's drop functions take null, which covers a constructor that failed. The context
        // goes last because every other drop needs it.
        fz_drop_stroke_state(context, state_->stroke);
        fz_drop_font(context, state_->font);
        fz_drop_context(context);
    }
    delete state_;
}

const std::string& MupdfDrawer::error() const {
    return state_->error;
}

void MupdfDrawer::prepare_picture(const host::Image& image) {
    if (state_->pictures.count(&image)) return;
    fz_context* context = state_->context;
    fz_pixmap* pixmap = fz_new_pixmap(context, fz_device_rgb(context), int(image.width), int(image.height), nullptr, 0);
    // With 3 channels and an opacity the step is 4: pixel 10 is read from element 40 and written
    // to byte 30, its opacity left behind.
    const uint32_t step = image.channels + image.opacity;
    unsigned char* samples = fz_pixmap_samples(context, pixmap);
    for (size_t p = 0; p < size_t(image.width) * image.height; ++p)
        std::memcpy(samples + p * 3, &image.pixels[p * step], 3);
    // The image holds its own reference to the pixmap, so the drop below gives up only ours.
    state_->pictures[&image] = fz_new_image_from_pixmap(context, pixmap, nullptr);
    fz_drop_pixmap(context, pixmap);
}

namespace {

int blend_of(uint16_t blend) {
    switch (blend) {
        case VYM_BLEND_MULTIPLY: return FZ_BLEND_MULTIPLY;
        case VYM_BLEND_SCREEN: return FZ_BLEND_SCREEN;
        case VYM_BLEND_DARKEN: return FZ_BLEND_DARKEN;
        case VYM_BLEND_LIGHTEN: return FZ_BLEND_LIGHTEN;
        case VYM_BLEND_DIFFERENCE: return FZ_BLEND_DIFFERENCE;
        default: return FZ_BLEND_NORMAL;
    }
}

// Reads `points[0]` unasked, so there must be at least one point. The caller owns the path and has
// to drop it.
fz_path* trace(fz_context* context, const std::vector<GGO_Point>& points, bool closed) {
    fz_path* path = fz_new_path(context);
    fz_moveto(context, path, float(points[0].x), float(points[0].y));
    for (size_t k = 1; k < points.size(); ++k) fz_lineto(context, path, float(points[k].x), float(points[k].y));
    if (closed) fz_closepath(context, path);
    return path;
}

// A ramp of evenly spaced stops, padded at its ends, sampled at the 256 places MuPDF's shadings keep.
fz_shade* ramp(fz_context* context, const Item& item) {
    fz_shade* shade = fz_malloc_struct(context, fz_shade);
    // The count starts at one reference, and the last fz_drop_shade frees the shade together with
    // the colour space, which is why that one is kept and not just borrowed.
    FZ_INIT_STORABLE(shade, 1, fz_drop_shade_imp);
    shade->colorspace = fz_keep_colorspace(context, fz_device_rgb(context));
    shade->matrix = fz_identity;
    shade->use_function = 1;
    shade->type = item.kind == Item::linear ? FZ_LINEAR : FZ_RADIAL;
    const GGO_Point a = item.points[0], b = item.points[2];
    // Corners 0 and 2 are opposite ones, as long as `points` goes round the rectangle.
    shade->bbox = fz_make_rect(float(a.x), float(a.y), float(b.x), float(b.y));
    shade->u.l_or_r.extend[0] = shade->u.l_or_r.extend[1] = 1;
    // A radial ramp is given as two circles about the same centre, the first of radius 0 and the
    // second of the item's radius.
    const GGO_Point to = item.kind == Item::linear ? item.to : item.from;
    const float coords[2][3] = {{float(item.from.x), float(item.from.y), 0},
                                {float(to.x), float(to.y), item.kind == Item::linear ? 0 : float(item.radius)}};
    std::memcpy(shade->u.l_or_r.coords, coords, sizeof coords);
    // Two stops are the least this can take: with one, `spans` is 0 and `spans - 1` below wraps
    // round.
    const size_t spans = item.stops.size() - 1;
    for (int i = 0; i < 256; ++i) {
        const double t = i / 255.0 * double(spans);
        // With three stops there are two spans: place 128 gives t = 1.004, so k = 1 and f = 0.004.
        // Place 255 gives t = 2, which the minimum holds to k = 1 with f = 1, the last stop
        // exactly, without reading past it.
        const size_t k = std::min(spans - 1, size_t(t));
        const double f = t - double(k);
        const Colour &c0 = item.stops[k], &c1 = item.stops[k + 1];
        shade->function[i][0] = float(c0.r + (c1.r - c0.r) * f);
        shade->function[i][1] = float(c0.g + (c1.g - c0.g) * f);
        shade->function[i][2] = float(c0.b + (c1.b - c0.b) * f);
        shade->function[i][3] = 1;
    }
    return shade;
}

}  // namespace

// An item and those within it, one path each in the order they are drawn: the outline of a polygon, a polyline or a
// mask, and none for the others.
void MupdfDrawer::trace_all(const Item& item, Paths& paths) {
    fz_context* context = state_->context;
    const bool outlined = item.kind == Item::polygon || item.kind == Item::polyline || item.kind == Item::masked;
    // The null keeps a slot for items without an outline, so that places stay in step with `draw`.
    // A mask over a ramp, followed by a polygon, gives mask, null, polygon.
    paths.push_back(outlined ? trace(context, item.points, item.kind != Item::polyline) : nullptr);
    for (const Item& member : item.content) trace_all(member, paths);
}

// The number of slots `trace_all` fills for an item: 31 for a mask over 30 polygons.
size_t MupdfDrawer::items_in(const Item& item) {
    size_t count = 1;
    for (const Item& member : item.content) count += items_in(member);
    return count;
}

// The items of a band: only those that touch it; `at` is the place of the item's path. Errors are thrown to the run's
// fz_try.
void MupdfDrawer::draw(const Band& band, const Item& item, const Paths& paths, size_t& at) {
    // A band at 128 of 128 lines holds rows 128 to 255: an item whose top is 256 is skipped, one
    // whose bottom is 128 is drawn. A skipped item must still move `at` past its own slot and
    // those of its content, or all later items would get the wrong paths.
    if (item.bottom < band.y0 || item.top >= band.y0 + band.lines) {
        at += items_in(item);
        return;
    }
    fz_context* context = state_->context;
    fz_device* device = band.device;
    fz_image* picture = band.picture;
    fz_colorspace* rgb = fz_device_rgb(context);
    const Colour& c = item.colour;
    const float colour[3] = {c.r, c.g, c.b};
    // Taken before any member is drawn, since `trace_all` puts an item's path ahead of its
    // content's.
    fz_path* const path = paths[at++];
    switch (item.kind) {
        case Item::polygon:
            if (item.blend == VYM_BLEND_NORMAL) {
                fz_fill_path(context, device, path, 0, fz_identity, rgb, colour, c.a, fz_default_color_params);
            } else {
                // The blend mode and the opacity both belong to the group, so the fill inside it
                // has opacity 1; passing `c.a` there as well would apply it twice.
                fz_begin_group(context, device, fz_bound_path(context, path, nullptr, fz_identity), nullptr, 1, 0,
                               blend_of(item.blend), c.a);
                fz_fill_path(context, device, path, 0, fz_identity, rgb, colour, 1, fz_default_color_params);
                fz_end_group(context, device);
            }
            break;
        case Item::polyline:
            // One stroke state serves all polylines, so the width has to be set again before each
            // stroke.
            state_->stroke->linewidth = item.width;
            state_->stroke->start_cap = state_->stroke->end_cap = FZ_LINECAP_BUTT;
            state_->stroke->linejoin = FZ_LINEJOIN_BEVEL;
            fz_stroke_path(context, device, path, state_->stroke, fz_identity, rgb, colour, c.a,
                           fz_default_color_params);
            break;
        case Item::text: {
            fz_text* text = fz_new_text(context);
            for (const PlacedGlyph& g : item.glyphs) {
                // The scale is negative in y because glyph outlines point up while page rows count
                // down.
                const fz_matrix place{float(item.size), 0, 0, -float(item.size), float(g.x), float(g.y)};
                fz_show_glyph(context, text, state_->font, place, int(g.index), 0, 0, 0, FZ_BIDI_LTR, FZ_LANG_UNSET);
            }
            fz_fill_text(context, device, text, fz_identity, rgb, colour, c.a, fz_default_color_params);
            fz_drop_text(context, text);
            break;
        }
        case Item::picture: {
            picture->interpolate = item.smooth;
            // MuPDF draws an image into the unit square, so the scale is the far corner itself,
            // which a picture item keeps in `points[1]`.
            const fz_matrix place{float(item.points[1].x), 0, 0, float(item.points[1].y), 0, 0};
            fz_fill_image(context, device, picture, place, 1, fz_default_color_params);
            break;
        }
        case Item::linear:
        case Item::radial: {
            fz_shade* shade = ramp(context, item);
            fz_fill_shade(context, device, shade, fz_identity, 1, fz_default_color_params);
            fz_drop_shade(context, shade);
            break;
        }
        case Item::masked: {
            // A luminosity mask on black, drawn in the band or once in its cell and repeated, then the colour through
            // it.
            const float black[3] = {0, 0, 0};
            const fz_rect area = fz_bound_path(context, path, nullptr, fz_identity);
            // What is drawn up to fz_end_mask becomes the mask, and from there it clips until
            // fz_pop_clip. The three calls must stay paired around the content and the fill.
            fz_begin_mask(context, device, area, 1, rgb, black, fz_default_color_params);
            const GGO_Box& cell = item.cell;
            if (item.tiled) {
                const fz_rect view = fz_make_rect(float(cell.x0), float(cell.y0), float(cell.x1), float(cell.y1));
                fz_begin_tile(context, device, area, view, view.x1 - view.x0, view.y1 - view.y0, fz_identity);
                // The cell is drawn once and then repeated, so its members are tested against the
                // cell's own rows. Tested against the page's band, they would be missing from
                // every repeat that lies below the first cell's rows.
                const Band whole_cell{device, uint32_t(cell.y0), uint32_t(cell.y1 - cell.y0), picture};
                for (const Item& member : item.content) draw(whole_cell, member, paths, at);
                fz_end_tile(context, device);
            } else {
                for (const Item& member : item.content) draw(band, member, paths, at);
            }
            fz_end_mask(context, device);
            fz_fill_path(context, device, path, 0, fz_identity, rgb, colour, c.a, fz_default_color_params);
            fz_pop_clip(context, device);
            break;
        }
        case Item::faded: {
            const fz_rect box = fz_make_rect(float(item.points[0].x), float(item.points[0].y), float(item.points[2].x),
                                             float(item.points[2].y));
            // The members are drawn at their own colours and the opacity is applied once to the
            // finished group, so overlaps inside it do not show through. Only the alpha of the
            // item's colour is used.
            fz_begin_group(context, device, box, nullptr, 1, 0, FZ_BLEND_NORMAL, c.a);
            for (const Item& member : item.content) draw(band, member, paths, at);
            fz_end_group(context, device);
            break;
        }
    }
}

// Returns milliseconds even when drawing failed; the failure shows only in `error()`, which keeps
// its text until another replaces it. The time covers tracing, all bands and, with `keep`, the
// copying.
double MupdfDrawer::run(const Scene& scene, Picture* keep) {
    fz_context* context = state_->context;
    if (scene.picture) prepare_picture(*scene.picture);
    fz_image* picture = scene.picture ? state_->pictures[scene.picture] : nullptr;
    // Our page is painted on white paper, so a blend mode over bare paper blends with white; MuPDF's band starts
    // white too.
    const int channels = 3;
    std::vector<uint8_t> band(size_t(kPageWidth) * channels * kBandHeight);
    if (keep) *keep = Picture{kPageWidth, kPageHeight, std::vector<uint8_t>(size_t(kPageWidth) * kPageHeight * 3)};
    Paths paths;
    fz_colorspace* rgb = fz_device_rgb(context);

    const auto start = std::chrono::steady_clock::now();
    fz_try(context) {
        for (const Item& item : scene.items) trace_all(item, paths);
        for (uint32_t y0 = 0; y0 < kPageHeight; y0 += kBandHeight) {
            const uint32_t lines = std::min(kBandHeight, kPageHeight - y0);
            const fz_irect box{0, int(y0), int(kPageWidth), int(y0 + lines)};
            // The pixmap draws into `band` without owning it, so one buffer serves all bands, and
            // each must be cleared of the one before. Its box starts at y0, which lets items keep
            // their page coordinates under the identity matrix. The last band starts at 6912 and
            // has 104 lines.
            fz_pixmap* pixmap = fz_new_pixmap_with_bbox_and_data(context, rgb, box, nullptr, 0, band.data());
            fz_clear_pixmap_with_value(context, pixmap, 0xFF);
            fz_device* device = fz_new_draw_device(context, fz_identity, pixmap);
            Band band_of{device, y0, lines, picture};
            size_t at = 0;
            for (const Item& item : scene.items) draw(band_of, item, paths, at);
            // Closing finishes the drawing, so it comes before the drop and before the lines are
            // copied out.
            fz_close_device(context, device);
            fz_drop_device(context, device);
            fz_drop_pixmap(context, pixmap);
            if (keep)
                for (uint32_t y = 0; y < lines; ++y)
                    for (uint32_t x = 0; x < kPageWidth; ++x)
                        std::memcpy(&keep->pixels[((size_t(y0) + y) * kPageWidth + x) * 3],
                                    &band[(size_t(y) * kPageWidth + x) * channels], 3);
        }
    }
    fz_catch(context) {
        state_->error = fz_caught_message(context);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Declared outside fz_try so that the paths are dropped after a failure too; the null slots
    // are harmless here.
    for (fz_path* path : paths) fz_drop_path(context, path);
    return ms;
}

}  // namespace bench
