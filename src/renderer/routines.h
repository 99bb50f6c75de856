// The signatures that join the renderer's rooms: the pixel writers of output, the stack writers that turn a
// composited node into output, the composite routines and kernels of compositing, and the attribute handlers.
// Each routine's first argument is the render slot, whose first field is the instance; a routine that hands a
// call on passes it unchanged. The tables of routines live with their members; only their shapes are here.
#pragma once

#include <vym_velk/renderer.h>

#include <cstdint>

struct SO_RenderSlot;
struct SO_ActiveLevel;
struct SO_CompositeBufs;

// Writes `count` pixels of the level's fill, those of columns x to x + count - 1 on the instance's current line,
// at the data pointers of `out`, which stand at column x; it leaves the pointers where they are. When `out` is a
// compositing node's own record the pixels go into the node in the level's stack format. Attribute and
// digital-registration writers have the same shape; background writers get a null level.
using SOUT_OutputFn = bool (*)(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                               const SO_OutBufs* out);

// What the band loop does once a piece of a span is written: its bounds, its planes beside the colour and the move
// of the buffers past it; false fails the span.
struct SOUT_PieceDone {
    void* context;
    bool (*done)(void* context, int32_t x, int32_t count);
};

// A writer's form for a span longer than a piece: the same pixels as the writer called for each piece of at most
// 2,048 pixels in turn, with `done` after each, from one set-up of what the writer reads.
using SOUT_SpanOutputFn = bool (*)(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t length,
                                   const SO_OutBufs* out, const SOUT_PieceDone& done);

// A writer and its form for a span longer than a piece; both null where there is none.
struct SOUT_SpanForm {
    SOUT_OutputFn writer;
    SOUT_SpanOutputFn span;
};

// Writes the `count` composited pixels of `node` (its first pixel throughout when it holds a constant run) into
// the host's buffers at their data pointers, in the output format; `x` places packed output.
using SOUT_StackOutputFn = bool (*)(SO_RenderSlot* slot, SO_CompositeBufs* node, int32_t x, int32_t count,
                                    const SO_OutBufs* out);

// The regions of a composite: where both inputs are present, where only the source is, where only the backdrop
// is. Composite routines intersect the flags with the level's region mask. With SOCO_REGION_SPECIAL the other
// three bits name a special result-opacity mode.
enum SOCO_RegionFlags : uint32_t {
    SOCO_REGION_OPERATOR = 1,
    SOCO_REGION_SOURCE_ONLY = 2,    // honoured only where the reference backdrop is not opaque
    SOCO_REGION_BACKDROP_ONLY = 4,  // honoured only where the source is not opaque
    SOCO_REGION_SPECIAL = 8,
    SOCO_REGIONS_ALL = 15,
};

// Marks that turn a raster-operation code (11 leave the backdrop, 13 copy the source) into a copy code.
enum SOCO_OperationFlags : uint32_t {
    SOCO_OP_NO_SROPD = 0x20000000,      // no operator region: the result is the backdrop and is not opaque
    SOCO_OP_FORCE_OPAQUE = 0x40000000,  // a plain copy whose result is opaque
};

// Composites one level over what lies below, for a span of `count` pixels (1 to 2,048) from column x: writes the
// result's pixels (one when it marks the result constant) and its constant and opaque flags. `op` is the level's
// operator or a copy code; `reference_backdrop` is the group's starting backdrop inside a knockout group, otherwise
// the same node as `previous`. It cannot fail.
using SOCO_CompositeFn = void (*)(SO_RenderSlot* slot, uint32_t op, uint32_t region_flags, const SO_ActiveLevel* level,
                                  int32_t x, int32_t count, const SO_CompositeBufs* source,
                                  const SO_CompositeBufs* reference_backdrop, const SO_CompositeBufs* previous,
                                  SO_CompositeBufs* result);

// One kernel of a blend or raster-operation family: `count` pixels (1 when every input is constant) of spans in the
// layout that the kernel was made for. It writes only `result`.
using SOCO_KernelFn = void (*)(int32_t count, const void* source, const void* backdrop, void* result);

// Decides the tags (or the digital-registration bytes) of `result` from those of `source` and `previous`, and
// their constant flag. `op` is the level's operator byte as stored; `region_flags` is 15; the ninth node is null.
using SOCO_AttrCompositeFn = void (*)(SO_RenderSlot* slot, uint32_t op, uint32_t region_flags,
                                      const SO_ActiveLevel* level, int32_t x, int32_t count,
                                      const SO_CompositeBufs* source, const SO_CompositeBufs* previous,
                                      const SO_CompositeBufs* unused, SO_CompositeBufs* result);

// The same for a ternary raster operation, whose colour came from the `low` (pattern 0) and `high` (pattern 1)
// halves merged under `pattern`.
using SOCO_AttrRop3CompositeFn = void (*)(SO_RenderSlot* slot, uint32_t rop3, const SO_ActiveLevel* level, int32_t x,
                                          int32_t count, const SO_CompositeBufs* source,
                                          const SO_CompositeBufs* pattern, const SO_CompositeBufs* previous,
                                          const SO_CompositeBufs* low, const SO_CompositeBufs* high,
                                          SO_CompositeBufs* result);
