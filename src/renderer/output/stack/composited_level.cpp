// The writer of spans that need compositing: the compositor builds the stack's result node, a stack writer turns it
// into output, and the nodes go back to the slot.
#include <cstring>

#include "renderer/compositing/node_pool.h"
#include "renderer/compositing/span_compositor.h"
#include "renderer/output/output.h"

namespace {

bool write_result(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                  SO_CompositeBufs* node) {
    SO_Inst* instance = slot->instance;
    const SOUT_StackOutputFn writer = node->opaque ? instance->stack_writer_opaque : instance->stack_writer_folding;
    if (!writer(slot, node, x, count, out)) return false;
    if (out->attribute.data && !SOUT_attr_from_stack(slot, level, x, count, out, node)) return false;
    // A composited span takes its first digireg byte throughout.
    if (out->digireg.data && count > 0 && node->digireg()) {
        std::memset(out->digireg.data, node->digireg()[0], static_cast<size_t>(count));
    }
    return true;
}

}  // namespace

bool SOUT_output_composited_level(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                                  const SO_OutBufs* out) {
    SO_CompositeBufs* node = nullptr;
    if (!SOCO_composite(slot, level, x, count, &node) || !node) return false;
    // The result chain goes back to the slot whether or not it could be written.
    const bool written = write_result(slot, level, x, count, out, node);
    velk::compositing::give_back_chain(slot, node);
    return written;
}
