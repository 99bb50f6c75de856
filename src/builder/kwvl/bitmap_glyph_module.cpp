// The font layer's built-in glyph as the idioms ask for it: a 1-bit image whose pixels the host hands over directly.
#include "builder/kwfl/font_layer.h"
#include "builder/kwvl/module_wiring.h"

const GSH_ShapeHolder* kwvl_font_bitmap_glyph(void* font_context, const GOP_ImageRecord* image,
                                              const GGO_Xform& image_matrix, const GGO_Xform& transform, bool inverted,
                                              uint16_t polarity) {
    // Rows read through the host's callbacks would outlive nothing here: such an image is painted as it came.
    if (!font_context || !image->imp_DirectImage.pixels) return nullptr;
    const GOP_Operand& gop = *image->operand;
    return KWFL_create_bitmap_glyph_from_image(kwvl_font_layer_context(font_context), image->image_id,
                                               static_cast<const uint8_t*>(image->imp_DirectImage.pixels),
                                               gop.image.width, gop.image.height, image_matrix, transform, inverted,
                                               polarity, image);
}
