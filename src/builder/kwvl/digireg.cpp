#include "builder/kwvl/digireg.h"

#include <algorithm>
#include <cmath>

namespace {

enum Plane { kCyan, kMagenta, kYellow, kBlack };

const KWVL_DigiregPlanes* planes_of(const KWVL_DigiregTable& table, uint32_t code) {
    switch (code) {
        case VELK_DIGIREG_FILL: return &table.fill;
        case VELK_DIGIREG_BLEND: return &table.blend;
        case VELK_DIGIREG_LARGE_TEXT: return &table.large_text;
        case VELK_DIGIREG_SMALL_TEXT: return &table.small_text;
        case VELK_DIGIREG_THICK_LINE: return &table.thick_line;
        case VELK_DIGIREG_THIN_LINE: return &table.thin_line;
        case VELK_DIGIREG_IMAGE: return &table.image;
        case VELK_DIGIREG_EDGE_BITMAP: return &table.edge_bitmap;
        case VELK_DIGIREG_DOT_BITMAP: return &table.dot_bitmap;
        default: return nullptr;
    }
}

// The colour's inks in 8 bits, cyan first; false for a channel count that names no ink set.
bool inks_of(const GBC_Color& colour, int ink[4]) {
    const uint32_t channels = GBC_color_channels(&colour);
    const uint16_t* v = colour.values;
    if (channels == 4) {
        for (int i = 0; i < 4; ++i) ink[i] = v[i];
        return true;
    }
    if (channels == 3) {
        ink[kBlack] = v[0] == 0 && v[1] == 0 && v[2] == 0 ? 255 : 0;
        for (int i = 0; i < 3; ++i) ink[i] = 255 - v[i] - ink[kBlack];
        return true;
    }
    if (channels == 1) {
        ink[kBlack] = v[0] == 0 ? 255 : 0;
        for (int i = 0; i < 3; ++i) ink[i] = 255 - v[0] - ink[kBlack];
        return true;
    }
    return false;
}

}  // namespace

bool kwvl_digireg_get_ctrlflags(const KWVL_DigiregTable* table, uint32_t code, const GBC_Color* colour,
                                uint8_t flags[4]) {
    const KWVL_DigiregPlanes* planes = table ? planes_of(*table, code) : nullptr;
    if (!planes || !flags) return false;
    const auto all = [&](uint8_t value) {
        std::fill(flags, flags + 4, value);
        return true;
    };
    if (code == VELK_DIGIREG_IMAGE || code == VELK_DIGIREG_BLEND || planes->at_or_above == planes->below)
        return all(planes->at_or_above);
    int ink[4];
    if (!colour || colour->bits != 8 || !inks_of(*colour, ink)) return all(0);
    const uint8_t thresholds[4] = {planes->cyan, planes->magenta, planes->yellow, planes->black};
    // The flags run K, Y, M, C.
    for (int plane = 0; plane < 4; ++plane)
        flags[3 - plane] = ink[plane] < thresholds[plane] ? planes->below : planes->at_or_above;
    return true;
}

bool KWVL_set_fillhandle_digireg_param(const KWVL_DigiregTable* table, VELK_FillHandle* handle, const GBC_Color* colour,
                                       uint32_t code) {
    uint8_t flags[4];
    if (!kwvl_digireg_get_ctrlflags(table, code, colour, flags)) return false;
    uint8_t set = 0, clear = 0;
    for (uint8_t flag : flags) {
        set = static_cast<uint8_t>((set << 1) | (flag ? 1 : 0));
        clear = static_cast<uint8_t>((clear << 1) | (flag ? 0 : 1));
    }
    handle->planes_set = set;
    handle->planes_clear = clear;
    handle->digireg_code = code;
    return true;
}

uint32_t kwvl_decide_digireg_attribute(const GSH_ShapeHolder* shape, const VYM_Operand* operand,
                                       const KWVL_ImplDrawingContext* context) {
    const GOP_Operand* op = operand ? operand->operand : nullptr;
    if (!op) return VELK_DIGIREG_NONE;
    if (op->go_OpType >= GOP_OPERAND_LINEAR_BLEND && op->go_OpType <= GOP_OPERAND_RADIAL_BLEND)
        return VELK_DIGIREG_BLEND;
    if (op->go_OpType == GOP_OPERAND_IMAGE || op->go_OpType == GOP_OPERAND_IMAGE_TILE) return VELK_DIGIREG_IMAGE;
    if (op->go_OpType != GOP_OPERAND_COLOR || !shape || !shape->shape) return VELK_DIGIREG_NONE;
    const KWVL_DigiregTable* table = context->digireg_table;
    if (!table) return VELK_DIGIREG_NONE;
    const GSH_Shape& s = *shape->shape;
    switch (s.kind) {
        case GSH_PATH: return VELK_DIGIREG_FILL;
        case GSH_TEXT: {
            const GGO_Xform& m = s.matrix;
            const GGO_Xform& k = context->transform;
            const double a = m.a * k.a + m.b * k.c, b = m.a * k.b + m.b * k.d;
            const double c = m.c * k.a + m.d * k.c, d = m.c * k.b + m.d * k.d;
            const GFI_Font* font = shape->font;
            const double size = font && font->descriptor ? double(font->descriptor->size) : 0.0;
            const double t = table->glyph_size_threshold;
            return size * (std::fabs(a * d - b * c) * size) > t * t ? VELK_DIGIREG_LARGE_TEXT : VELK_DIGIREG_SMALL_TEXT;
        }
        case GSH_STROKED_PATH: {
            const GGO_Xform& base = context->base_transform;
            const float scale = std::max({std::fabs(float(base.a)), std::fabs(float(base.b)), std::fabs(float(base.c)),
                                          std::fabs(float(base.d))});
            const float threshold = float(table->line_width_threshold) * (scale / 600.0f);
            return s.stroke.width > threshold ? VELK_DIGIREG_THICK_LINE : VELK_DIGIREG_THIN_LINE;
        }
        default: return VELK_DIGIREG_NONE;
    }
}
