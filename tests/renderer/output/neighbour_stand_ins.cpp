// The output tests link without the compositor and the render-time decompression, whose calls output only makes for
// layouts and fills that these tests do not write.
#include "renderer/output/output.h"

bool SOCO_output_general_from_render_buffer(SO_RenderSlot*, SO_ActiveLevel*, int32_t, int32_t, const SO_OutBufs*) {
    return false;
}

bool soic_decompress_image(SO_Inst*, VELK_ImageFill*) {
    return false;
}

bool soic_decompress_attr(SO_Inst*, VELK_ImageFill*) {
    return false;
}
