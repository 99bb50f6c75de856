// Idioms: requests that are masks in disguise, painted in a cheaper form with the same pixels.
#pragma once

#include "builder/kwvl/kwvl.h"

namespace kwvl {

// Rows of an image that the host delivers only through its callbacks; at most this many are read for an idiom.
inline constexpr uint32_t kIndirectImageBytes = 5414;

// The 1-bit mask of at most 4,541 pixels: (w + 7) / 8 bytes a row for h rows is at most w h / 8 + h.
inline constexpr uint32_t kMaskBytes = 4541 / 8 + 4541 + 1;

// What an idiom keeps for the length of one paint call: a fallback within the paint replaces the list and its
// working memory, and the repeat still reads these.
struct IdiomBuffers {
    alignas(8) uint8_t indirect[kIndirectImageBytes + 512];
    uint8_t mask[kMaskBytes];
};

// Whether a 1-bit image may serve as a ROP3's mask painted as a glyph; `inverted` when its set bits are clear.
bool rop3_mask_qualifies(const VYM_Operand& image, bool* inverted);

}  // namespace kwvl

// True when an idiom took the paint over; `result` is then the paint's result. It may point `operand2` at the
// paint's own copy of an indirect image, which the normal paint then reads.
bool kwvl_object_paint_idiom_detection(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags,
                                       const VYM_Operator* op, const GSH_ShapeHolder* shape, uint32_t placement,
                                       KWVL_ClipInEffect* clips, VYM_Operand** operand1, VYM_Operand** operand2,
                                       VYM_Operand** operand3, kwvl::IdiomBuffers* buffers, bool* result);
bool kwvl_optimize_pdover_maskin(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags, const VYM_Operator* op,
                                 const GSH_ShapeHolder* shape, uint32_t placement, KWVL_ClipInEffect* clips,
                                 VYM_Operand** operand1, VYM_Operand** operand2, VYM_Operand** operand3,
                                 kwvl::IdiomBuffers* buffers);
bool kwvl_paint_rop3_mask_as_clip(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags,
                                  const VYM_Operator* op, const GSH_ShapeHolder* shape, uint32_t placement,
                                  KWVL_ClipInEffect* clips, VYM_Operand** operand1, VYM_Operand** operand2,
                                  VYM_Operand** operand3);
