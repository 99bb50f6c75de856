// The output tests link without the compositor and the render-time decompression. The compositor stands in as a
// chain of nodes that a test prepares; the rest output only calls for layouts and fills that these tests do not write.
#include "neighbour_stand_ins.h"

namespace output_test {
SO_CompositeBufs* composite_result = nullptr;
}

bool SOCO_composite(SO_RenderSlot*, SO_ActiveLevel*, int32_t, int32_t, SO_CompositeBufs** result) {
    *result = output_test::composite_result;
    return *result != nullptr;
}

bool SOCO_output_general_from_render_buffer(SO_RenderSlot*, SO_ActiveLevel*, int32_t, int32_t, const SO_OutBufs*) {
    return false;
}

bool soic_decompress_image(SO_Inst*, VELK_ImageFill*) {
    return false;
}

bool soic_decompress_attr(SO_Inst*, VELK_ImageFill*) {
    return false;
}
