// A hardware list's edge memory on the display-list memory manager.
#include "builder/kwet/edges.h"
#include "builder/memory/instance.h"

#include <cstring>

namespace velk::edges {

// Each callback is a captureless lambda that gets the manager back by casting its first argument,
// so callers must pass `context` there, and the manager must outlive every use of the result.
HardwareListMemory hardware_list_memory(KWVM2_Instance* memory, KWCL_Instance* command_list) {
    HardwareListMemory m;
    m.context = memory;
    m.alloc_addressed = [](void* context, uint32_t type, uint32_t alignment, uint64_t size, jva* address) -> void* {
        void* block = KWVM2_alloc_ex(static_cast<KWVM2_Instance*>(context), type, alignment, size, address, nullptr);
        // Blocks are handed out zeroed: copy_to_addressed copies nothing when its source is null,
        // and its block then reads as zeros. A null block skips the clearing and goes back for the
        // caller to report.
        if (block) std::memset(block, 0, size);
        return block;
    };
    // lear_node asks for its 20 bytes here before it makes the node, so a refusal leaves the start
    // list unchanged.
    m.reserve_instructions = [](void* context, int32_t bytes) {
        return KWVM2_reserve(static_cast<KWVM2_Instance*>(context), KWVM2_MT_INSTRUCTIONS, bytes);
    };
    m.patch_level_list = [](void* context, uint32_t reference, uint32_t* word) {
        return KWVM2_level_list_patch(static_cast<KWVM2_Instance*>(context), reference, word);
    };
    m.alloc_slots = [](void* context, uint32_t type, uint32_t count, uint32_t* index) {
        return KWVM2_alloc_slots(static_cast<KWVM2_Instance*>(context), type, count, index);
    };
    m.level_list_add = [](void* context, uint32_t alignment, uint32_t length, const void* data, uint8_t channel,
                          uint32_t* reference) {
        return KWVM2_level_list_add(static_cast<KWVM2_Instance*>(context), alignment, length, data, channel, reference);
    };
    m.open_slot_table = [](void* context, uint32_t type, uint32_t slot_bytes, uint32_t maximum) {
        auto* manager = static_cast<KWVM2_Instance*>(context);
        KWVM2_ExtendedOp op;
        op.operation = KWVM2_EXT_SET_SLOT_SIZE;
        op.amount = slot_bytes;
        // A refused slot size ends the call before the maximum is touched; a refused maximum also
        // returns false, but with the slot size already set.
        if (!KWVM2_extended_function(manager, type, &op)) return false;
        op.operation = KWVM2_EXT_SET_MAXIMUM;
        op.amount = maximum;
        return KWVM2_extended_function(manager, type, &op);
    };
    m.command_list = command_list;
    return m;
}

}  // namespace velk::edges
