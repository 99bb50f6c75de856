// The writer of spans that need compositing: the compositor builds the stack's result node, a stack writer turns it
// into output, and the nodes go back to the slot.
#include <cstring>

#include "renderer/compositing/node_pool.h"
#include "renderer/compositing/result_cache.h"
#include "renderer/compositing/span_compositor.h"
#include "renderer/output/output.h"
#include "renderer/output/store/store.h"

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

// A span whose pixels land straight in buffer 0 with nothing else to write: no tag or digireg plane, and no
// padding, dealing or packing, which a constant stack write fills from its one converted pixel.
bool fills_straight(const SO_OutBufs* out, int32_t count) {
    return count > 0 && velk::output::lands_straight(*out) && out->attribute.data == nullptr &&
           out->digireg.data == nullptr;
}

}  // namespace

bool SOUT_output_composited_level(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                                  const SO_OutBufs* out) {
    using namespace velk::compositing;
    // The writer turns a result into the same samples every time: a chain whose linked result was filled straight
    // once is filled with that pixel again, without a node.
    const bool straight = fills_straight(out, count);
    if (straight) {
        if (const SO_FilledPixel* filled = linked_fill(slot, level)) {
            velk::output::fill_filled_pixels(reinterpret_cast<std::byte*>(out->buffers[0].data), *filled,
                                             static_cast<size_t>(count));
            return true;
        }
    }
    SO_CompositeBufs* node = nullptr;
    if (!SOCO_composite(slot, level, x, count, &node) || !node) return false;
    slot->filled.size = 0;
    // The result chain goes back to the slot whether or not it could be written.
    const bool written = write_result(slot, level, x, count, out, node);
    if (written && straight && slot->filled.size != 0) keep_linked_fill(slot, level, slot->filled);
    give_back_chain(slot, node);
    return written;
}
