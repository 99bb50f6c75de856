// Stand-ins for the output and compositing routines that the core calls, so that the core's own behaviour can be
// tested alone: one-channel 8-bit output, a level's writer putting its colour's first sample, and a composited
// span taking the colour of the top record of its stack.
#include <vym_velk/halftone.h>

#include <cstring>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/core/neighbours.h"
#include "renderer/render_records.h"

namespace {

uint8_t colour_of(const SO_ActiveLevel* record) {
    return static_cast<uint8_t>(record->fill->colour->values[0] & 0xFF);
}

bool write_flat(SO_RenderSlot*, SO_ActiveLevel* level, int32_t, int32_t count, const SO_OutBufs* out) {
    std::memset(out->buffers[0].data, colour_of(level), count);
    return true;
}

bool write_white(SO_RenderSlot*, SO_ActiveLevel*, int32_t, int32_t count, const SO_OutBufs* out) {
    std::memset(out->buffers[0].data, 0xFF, count);
    return true;
}

void mark(SO_RenderSlot* slot, uint8_t value, int32_t count, const SO_OutBufs* out) {
    std::memset(out->attribute.data, value, count);
    slot->instance->attributes_seen[value] = 1;
}

// Composited spans are written by SOUT_output_composited_level below, so the routines themselves do nothing.
void composite_nothing(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t,
                       const SO_CompositeBufs*, const SO_CompositeBufs*, const SO_CompositeBufs*, SO_CompositeBufs*) {}

}  // namespace

// Only the slot of one-channel stacks without opacity is filled: the tests composite in that format alone.
const SOCO_CompositeFn SOCO_composite_routines[128] = {composite_nothing};

void SOCO_composite_gpc(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t,
                        const SO_CompositeBufs*, const SO_CompositeBufs*, const SO_CompositeBufs*, SO_CompositeBufs*) {}

bool SOCO_init(SO_Inst*) {
    return true;
}

bool SOUT_init(SO_Inst* instance) {
    instance->background_writer = write_white;
    return true;
}

bool SOUT_choose_output_functions(SO_RenderSlot*, SO_ActiveLevel* level) {
    level->output = write_flat;
    level->stack = write_flat;
    return true;
}

bool SOUT_output_generic(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    return SOUT_choose_output_functions(slot, level) && level->output(slot, level, x, count, out);
}

bool SOUT_stack_generic(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    return SOUT_choose_output_functions(slot, level) && level->stack(slot, level, x, count, out);
}

bool SOUT_output_nothing(SO_RenderSlot*, SO_ActiveLevel*, int32_t, int32_t, const SO_OutBufs*) {
    return true;
}

bool SOUT_output_composited_level(SO_RenderSlot*, SO_ActiveLevel* level, int32_t, int32_t count,
                                  const SO_OutBufs* out) {
    while (level->above) level = level->above;
    std::memset(out->buffers[0].data, colour_of(level), count);
    return true;
}

bool SOUT_attr_white(SO_RenderSlot* slot, SO_ActiveLevel*, int32_t, int32_t count, const SO_OutBufs* out) {
    mark(slot, slot->instance->ticket->white_attribute, count, out);
    return true;
}

bool SOUT_attr_background(SO_RenderSlot*, SO_ActiveLevel*, int32_t, int32_t, const SO_OutBufs*) {
    return true;
}

bool SOUT_attr_level(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t, int32_t count, const SO_OutBufs* out) {
    mark(slot, level->level->attribute, count, out);
    return true;
}

bool SOUT_digireg_attr_white(SO_RenderSlot*, SO_ActiveLevel*, int32_t, int32_t count, const SO_OutBufs* out) {
    std::memset(out->digireg.data, 0, count);
    return true;
}

bool SOUT_digireg_attr_level(SO_RenderSlot*, SO_ActiveLevel*, int32_t, int32_t count, const SO_OutBufs* out) {
    std::memset(out->digireg.data, 1, count);
    return true;
}

void SOUT_dither_plane_next_line(SO_DitherPlane*, uint32_t) {}
