/*
 * Sets up and clears a fill instance, allocates the record of an image fill, and releases fills
 * held in working memory. KWFA_new comes first, because allocation and release reach memory
 * through the pointers it stores. The owner's hardware flag decides whether an image fill becomes
 * slots of the fill table or a zeroed object on the list's heap. Of the release calls, one frees
 * owned colours and the block of division nodes, the other the fill objects themselves.
 */
#include "builder/kwfa/fill_module.h"

#include "display_list/errors.h"

#include <cstring>

namespace {

using velk::Error;
using velk::ErrorClass;
using velk::fail;

constexpr Error kCannotCreateFillTable{ErrorClass::no_memory, 12700096, "KWFA: Cannot create fill table."};
constexpr Error kNoImageFillSlots{ErrorClass::no_memory, 12400092,
                                  "KWFA: Cannot allocate fill table slots for image fill."};
constexpr Error kNoImageFillHeap{ErrorClass::no_memory, 12400156, "KWFA: Cannot allocate heap memory for image fill."};

constexpr uint32_t kFillTableSlotBytes = 4;
constexpr uint64_t kFillTableSlots = 1'048'576;
constexpr uint32_t kImageFillAlignment = 32;

// The object pointer is read only under the object kind, and a null one counts as no image.
bool is_image_fill(const VELK_FillHandle& handle) {
    return velk::is_hardware_image(handle.kind) ||
           (handle.kind == velk::FillKind::object && handle.object && handle.object->type == velk::FillType::image);
}

}  // namespace

bool KWFA_new(const KWFA_Owner* owner, const velk::FillMemory* memory, KWFA_Instance* instance) {
    // Runs before the instance is written, so a failure leaves the instance untouched. The table
    // asked for is 1,048,576 slots of 4 bytes, 4 MiB in all.
    if (owner->hardware &&
        !memory->set_slot_table(memory->context, velk::MemoryType::fill_table, kFillTableSlotBytes, kFillTableSlots)) {
        return fail(owner->errors, kCannotCreateFillTable);
    }
    *instance = KWFA_Instance{};
    // Both pointers are borrowed: the owner and the memory must outlive the instance.
    instance->owner = owner;
    instance->memory = memory;
    return true;
}

bool KWFA_delete(KWFA_Instance* instance) {
    *instance = KWFA_Instance{};
    return true;
}

bool KWFA_allocate_image_fill(KWFA_Instance* instance, uint32_t entry_bytes, VELK_FillHandle* handle) {
    const velk::FillMemory& memory = *instance->memory;
    if (instance->owner->hardware) {
        uint32_t first_slot = 0;
        // Bytes become slots here, so 64 bytes take 16. The division drops a remainder, so
        // entry_bytes has to be a multiple of 4 to be covered in full.
        void* slots = memory.alloc_slots_aligned(memory.context, velk::MemoryType::fill_table, kImageFillAlignment,
                                                 entry_bytes / kFillTableSlotBytes, &first_slot);
        if (!slots) return fail(instance->owner->errors, kNoImageFillSlots);
        handle->kind = velk::FillKind::image;
        handle->first_slot = first_slot;
        handle->patch.data_word = static_cast<uint32_t*>(slots);
        handle->opaque = handle->constant = handle->decompression_patched = 0;
        ++instance->image_count;
        return true;
    }
    // A software record has a fixed size, so entry_bytes plays no part, and image_count stays as
    // it is.
    void* record = velk::list_alloc(memory, velk::MemoryType::dl_heap, sizeof(VELK_ImageFill), kImageFillAlignment);
    if (!record) return fail(instance->owner->errors, kNoImageFillHeap);
    std::memset(record, 0, sizeof(VELK_ImageFill));
    auto* fill = static_cast<VELK_ImageFill*>(record);
    fill->head.type = velk::FillType::image;
    handle->kind = velk::FillKind::object;
    handle->object = &fill->head;
    handle->opaque = handle->constant = handle->decompression_patched = 0;
    return true;
}

bool KWFA_free_fill_division_handle_list(KWFA_Instance* instance, VELK_FillDivisionList* list) {
    if (list->empty()) return true;
    const velk::FillMemory& memory = *instance->memory;
    // Owned colours go first, since the handles that point to them lie in the block freed below.
    for (VELK_FillDivision& division : *list) {
        if (velk::is_direct(division.handle.kind) && (division.handle.format & velk::kOwnsColour)) {
            velk::working_free(memory, division.handle.colour, velk::kWorkingFill);
        }
    }
    // Every node of a list lies in one block that starts with the first node.
    VELK_FillDivision* block = list->front();
    // The first handle decides the memory class for the whole block, and is read before the block
    // is released.
    velk::working_free(memory, block, is_image_fill(block->handle) ? velk::kWorkingFace : velk::kWorkingFill);
    *list = VELK_FillDivisionList{};
    return true;
}

bool KWFA_free_convert_to_image_fill(KWFA_Instance* instance, VELK_FillSource* fill) {
    const velk::FillMemory& memory = *instance->memory;
    // The handles keep their old pointers afterwards, so this may run only once for a fill.
    if (fill->single) {
        velk::working_free(memory, fill->handle.object, velk::kWorkingTemporary);
        return true;
    }
    for (VELK_FillDivision& division : fill->divisions) {
        velk::working_free(memory, division.handle.object, velk::kWorkingTemporary);
    }
    return true;
}
