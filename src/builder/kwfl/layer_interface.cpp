// The font layer as a font interface, for the glyph edges and for the box walk of a painted string: the built-in
// font is answered here, host fonts are forwarded, and a bitmap glyph that a transform or the built-in font needs in
// device pixels comes back rescaled, under the identity matrix.
#include "builder/kwfl/font_layer.h"

namespace {

// An empty rescaled glyph: a bitmap without pixels, which the glyph edges take as whitespace.
constexpr GFI_GlyphData kEmptyBitmap{GFI_GLYPH_BITMAP, 0, {0, 0}, 0, 0, 0, 1, nullptr, 0};
constexpr GGO_Xform kIdentity{1, 0, 0, 1, 0, 0};
constexpr uint32_t kDeviceFormat = GGO_XFORM_IDENTITY | GGO_XFORM_TRANSLATES;

KWFL_ContextInstance& layer(void* context) {
    return *static_cast<KWFL_ContextInstance*>(context);
}

bool built_in(const KWFL_ContextInstance& context, const GFI_Font* font) {
    return context.system && font == &context.system->font;
}

bool string_start(void* c, const GFI_Font* font, const GGO_Xform* transform, uint32_t x_oversampling,
                  uint32_t y_oversampling, const void* string, double flatness, uint32_t* font_handle,
                  GGO_Xform* glyph_matrix, uint32_t* matrix_flags) {
    KWFL_ContextInstance& context = layer(c);
    return KWFL_string_start(&context, font, transform, x_oversampling, y_oversampling, string, flatness,
                             built_in(context, font), font_handle, glyph_matrix, matrix_flags);
}

bool glyph_index_get(void* c, bool* more, uint32_t* glyph_id, uint32_t* variant, GGO_Point* advance, GGO_Box* box) {
    return KWFL_glyph_index_get(&layer(c), more, glyph_id, variant, advance, box);
}

bool glyph_get_fixed_format(void* c, uint32_t kind, bool* more, bool* restore, GGO_Xform* glyph_matrix,
                            uint32_t* matrix_flags, GFI_Glyph* glyph) {
    return KWFL_glyph_get_fixed_format(&layer(c), kind, more, restore, glyph_matrix, matrix_flags, glyph);
}

void in_device_pixels(const GFI_GlyphData* data, bool* matrix_changed, GGO_Xform* glyph_matrix, uint32_t* matrix_flags,
                      GFI_Glyph* glyph) {
    *glyph = {data, nullptr};
    *glyph_matrix = kIdentity;
    *matrix_flags = kDeviceFormat;
    *matrix_changed = true;
}

bool glyph_get(void* c, uint32_t glyph_id, bool* matrix_changed, GGO_Xform* glyph_matrix, uint32_t* matrix_flags,
               GFI_Glyph* glyph) {
    KWFL_ContextInstance& context = layer(c);
    // The built-in glyph, rescaled once, stands for itself until another image becomes the built-in glyph.
    if (context.built_in_active && context.resampled && context.resampled_built_in) {
        in_device_pixels(&context.resampled->data, matrix_changed, glyph_matrix, matrix_flags, glyph);
        return true;
    }
    bool rescale = false;
    if (!KWFL_glyph_get(&context, glyph_id, *matrix_flags, matrix_changed, glyph_matrix, matrix_flags, glyph, &rescale))
        return false;
    if (!rescale) return true;
    kwfl_free_resampled(&context);
    KWFL_BitmapGlyph* made = nullptr;
    const bool ok = kwfl_resample_bitmap_glyph(&context, *glyph->data, *glyph_matrix, &made);
    // The expanded FBE rows were only the source of the rescale.
    kwfl_free_bitmap(*context.memory, context.fbe_copy);
    context.fbe_copy = nullptr;
    if (!ok) return false;
    context.resampled = made;
    context.resampled_built_in = made && context.built_in_active;
    in_device_pixels(made ? &made->data : &kEmptyBitmap, matrix_changed, glyph_matrix, matrix_flags, glyph);
    return true;
}

}  // namespace

bool KWFL_glyph_get_fixed_format(const KWFL_ContextInstance* context, uint32_t kind, bool* more, bool* restore,
                                 GGO_Xform* glyph_matrix, uint32_t* matrix_flags, GFI_Glyph* glyph) {
    if (context->built_in_active || !context->fonts || !context->fonts->glyph_get_fixed_format) return false;
    return context->fonts->glyph_get_fixed_format(context->fonts->context, kind, more, restore, glyph_matrix,
                                                  matrix_flags, glyph);
}

const GFI_FontInterface* KWFL_font_interface(KWFL_ContextInstance* context) {
    GFI_FontInterface& f = context->layer;
    f.string_start = string_start;
    f.glyph_index_get = glyph_index_get;
    f.glyph_get_fixed_format = glyph_get_fixed_format;
    f.glyph_get = glyph_get;
    f.context = context;
    f.engine_name = context->fonts ? context->fonts->engine_name : nullptr;
    return &f;
}
