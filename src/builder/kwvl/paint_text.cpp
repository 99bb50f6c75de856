// The box walk of a glyph string. Boxes and advances come in glyph space; the glyph matrix takes them to the device
// without its translation, which is the object transform's own and is added once at the end, as the glyph edges
// place the pen.
#include "builder/kwvl/paint_text.h"

#include "builder/kwvl/module_wiring.h"
#include "display_list/errors.h"

#include <algorithm>
#include <cmath>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kNoFont{ErrorClass::invalid, 14801330, "KWVL: Glyph string without a font interface."};
constexpr Error kStringStart{ErrorClass::component, 14801367, "KWVL: Error starting the string."};
constexpr Error kGlyphIndex{ErrorClass::component, 14801415, "KWVL: Error getting glyph index."};

constexpr double kLargeExtent = 1048576.0;

bool empty(const GGO_Box& b) {
    return !(b.x0 <= b.x1 && b.y0 <= b.y1);
}

GGO_Box unite(const GGO_Box& a, const GGO_Box& b) {
    if (empty(a)) return b;
    if (empty(b)) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// A glyph that names no box is given a generous one: centred on the middle of its advance and three advances wide
// each way, or, without an advance, two seventy-seconds of the font size each way, so that culling never cuts it.
GGO_Box assumed_box(GGO_Point advance, double size) {
    const double length = std::hypot(advance.x, advance.y);
    const double reach = length > 0 ? 3 * length : 2 * size / 72;
    const GGO_Point centre{advance.x / 2, advance.y / 2};
    return {centre.x - reach, centre.y - reach, centre.x + reach, centre.y + reach};
}

// The linear part of `m` only.
GGO_Box map_linear(const GGO_Xform& m, const GGO_Box& box) {
    const GGO_Xform linear{m.a, m.b, m.c, m.d, 0, 0};
    return GGO_xform_apply_to_box(&linear, &box);
}

}  // namespace

float kwvl_glyph_string_size(const GSH_ShapeHolder& holder) {
    const GFI_Font* font = holder.font;
    return font && font->descriptor ? font->descriptor->size : 0.0f;
}

bool kwvl_glyph_string_box(KWVL_ImplDrawingContext* context, const GSH_ShapeHolder& holder, const GGO_Xform& t,
                           GGO_Box* box) {
    GER_Inst* errors = context->errors;
    // The font layer answers the built-in font as well as the host's; a builder without one asks the host.
    const VYM_FontInterface* layer = kwvl_font_layer_interface(context->font_context);
    const VYM_FontInterface* font = layer ? layer : context->font;
    const VYM_FontInterface* host = context->font;
    const bool host_font = host && host->string_start && host->glyph_index_get;
    if (!host_font && !(layer && kwvl_font_is_built_in(context->instance->font_layer, holder.font)))
        return fail(errors, kNoFont);
    GGO_Point* advanced = context->open_list ? &context->open_list->last_string_advance : nullptr;
    if (advanced) *advanced = {0, 0};
    uint32_t handle = 0, matrix_flags = 0;
    GGO_Xform glyph_matrix{};
    if (!font->string_start(font->context, holder.font, &t, 1, 1, holder.string, 0.0, &handle, &glyph_matrix,
                            &matrix_flags))
        return fail(errors, kStringStart);
    const double size = kwvl_glyph_string_size(holder);
    const bool stroked = holder.shape->kind == GSH_STROKED_TEXT;
    const double widen = stroked ? holder.shape->stroke.width / 2.0 : 0.0;
    GGO_Box all{1, 1, -1, -1};
    bool any = false;
    GGO_Point origin{0, 0};
    for (;;) {
        bool more = false;
        uint32_t id = 0, variant = 0;
        GGO_Point advance{0, 0};
        GGO_Box own{1, 1, -1, -1};
        if (!font->glyph_index_get(font->context, &more, &id, &variant, &advance, &own))
            return fail(errors, kGlyphIndex);
        if (!more) break;
        any = true;
        if (empty(own)) own = assumed_box(advance, size);
        const GGO_Box placed{origin.x + own.x0 - widen, origin.y + own.y0 - widen, origin.x + own.x1 + widen,
                             origin.y + own.y1 + widen};
        all = unite(all, map_linear(glyph_matrix, placed));
        origin.x += advance.x;
        origin.y += advance.y;
        if (advanced) {
            advanced->x += glyph_matrix.a * advance.x + glyph_matrix.c * advance.y;
            advanced->y += glyph_matrix.b * advance.x + glyph_matrix.d * advance.y;
        }
    }
    if (!any) {
        *box = {-kLargeExtent, -kLargeExtent, kLargeExtent, kLargeExtent};
        return true;
    }
    // The pen starts at the translation as the edges round it, through single precision.
    const double ex = static_cast<float>(t.e), ey = static_cast<float>(t.f);
    *box = {all.x0 + ex, all.y0 + ey, all.x1 + ex, all.y1 + ey};
    return true;
}
