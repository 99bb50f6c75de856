// The blend-mode and raster-operation kernels and the dispatchers that choose one per span.
//
// A kernel composites `count` pixels of one layout (one or two units of four channels, 8 or 16 bits) with one
// operator and both opacities in full; it is chosen from a table by the operator, the kept regions, the constant
// inputs, the unit count and the depth, so that its loop tests only opacities. The dispatchers also set the
// result node's constant and opaque flags. Kernels round their 16-bit products (channel_math.h).
#pragma once

#include <array>
#include <cstdint>

#include "renderer/render_records.h"
#include "renderer/routines.h"

namespace velk::compositing {

// Slot of a kernel: operator | (1 - a) << 4 | (1 - b) << 5 | (1 - c) << 6 | (1 - d) << 7 | (units - 1) << 8 |
// sixteen << 9, where a and b keep the source-only and backdrop-only regions and c and d mark a constant source
// and backdrop. The operator is the blend mode 1 to 11, or the raster-operation code minus one.
constexpr uint32_t kernel_slot(uint32_t op, bool keep_source, bool keep_backdrop, bool constant_source,
                               bool constant_backdrop, uint32_t units, bool sixteen) {
    return op | uint32_t{!keep_source} << 4 | uint32_t{!keep_backdrop} << 5 | uint32_t{!constant_source} << 6 |
           uint32_t{!constant_backdrop} << 7 | (units - 1) << 8 | uint32_t{sixteen} << 9;
}

}  // namespace velk::compositing

// The blend kernels by slot; the slots of modes 0 and 12 to 15 are empty.
extern const std::array<SOCO_KernelFn, 1024> soco_pdfs_single_list;
// The raster-operation kernels by slot, every slot filled.
extern const std::array<SOCO_KernelFn, 1024> soco_rop2_single_list;
// The kernels without the overlap term, by the slot's bits 4 to 9 moved down by four.
extern const std::array<SOCO_KernelFn, 64> soco_rop2_single_no_sropd_list;

// Composites a separable-blend span with both opacities in full. `region_flags` are already narrowed by the level's
// region mask; `depth` is 8 or 16. The kernel blends against `previous`; the reference backdrop gives only its
// flags. A mode outside 1 to 11 sets the flags and writes no pixel. Pixels of five or more colour channels are
// mixed whole, every colour channel complemented, by the node's own stride.
void soco_composite_PDF_separable_full_op(uint32_t depth, uint32_t mode, uint32_t region_flags, int32_t count,
                                          const SO_CompositeBufs* source, const SO_CompositeBufs* reference_backdrop,
                                          const SO_CompositeBufs* previous, SO_CompositeBufs* result);

// The same for a raster operation of code 1 to 16, or 0 for the mix without the overlap term. Up to four colour
// channels.
void soco_composite_GDI_single_full_op(uint32_t depth, uint32_t op, uint32_t region_flags, int32_t count,
                                       const SO_CompositeBufs* source, const SO_CompositeBufs* reference_backdrop,
                                       const SO_CompositeBufs* previous, SO_CompositeBufs* result);

// Code 13 copies the source's first unit, code 11 the reference backdrop's, with the opacity forced to full; the
// result is flagged opaque whatever the code.
void soco_composite_GDI_single_full_op_force_opaque(uint32_t depth, uint32_t code, int32_t count,
                                                    const SO_CompositeBufs* source,
                                                    const SO_CompositeBufs* reference_backdrop,
                                                    SO_CompositeBufs* result);
