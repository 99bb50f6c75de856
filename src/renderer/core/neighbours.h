// What the core calls of output and compositing: their per-render set-up, the lazy choice of a level's writers, the
// writers that span processing installs, and the compositor's tables. The routines have the shapes of
// renderer/routines.h; output and compositing define them.
#pragma once

#include "renderer/render_records.h"

struct SO_DitherPlane;

// Per-render set-up: compositing's fetcher, handlers and node pool; output's stack and background writers.
bool SOCO_init(SO_Inst* instance);
bool SOUT_init(SO_Inst* instance);

// Chooses the output and stack writers of an active level from its fill and formats.
bool SOUT_choose_output_functions(SO_RenderSlot* slot, SO_ActiveLevel* level);

// Lazy writers: the first call chooses the level's real writer and runs it.
bool SOUT_output_generic(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);
bool SOUT_stack_generic(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);

bool SOUT_output_nothing(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);
// Composites the span's chain and writes the result.
bool SOUT_output_composited_level(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                                  const SO_OutBufs* out);

// The attribute and digital-registration writers.
bool SOUT_attr_white(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);
bool SOUT_attr_background(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);
bool SOUT_attr_level(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);
bool SOUT_digireg_attr_white(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                             const SO_OutBufs* out);
bool SOUT_digireg_attr_level(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                             const SO_OutBufs* out);

// Moves a dither plane's row cursors to a line of packed output.
void SOUT_dither_plane_next_line(SO_DitherPlane* plane, uint32_t line);

// The composite routines by operator class, model, depth and kind, and the microcode levels' own routine.
extern const SOCO_CompositeFn SOCO_composite_routines[128];
void SOCO_composite_gpc(SO_RenderSlot* slot, uint32_t op, uint32_t region_flags, const SO_ActiveLevel* level, int32_t x,
                        int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* reference_backdrop,
                        const SO_CompositeBufs* previous, SO_CompositeBufs* result);
