// The image module of one list, with the owner record through which it sees the list, its fill module and the
// fragment cache. The list's record in the cache is made after the modules, so the owner takes it up at each image.
#include "builder/kwic/fragment_cache.h"
#include "builder/kwim/image_module.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/module_wiring.h"
#include "builder/utilities/fill_memory.h"

#include <new>

namespace {

// Builds, drives and tears down the image module of one display list, all in one block of the
// list's working memory. Callers hold that block as an opaque pointer, and the functions that take
// it cast it back through bundle() to reach the module instance. The owner record is filled from
// the list once at creation, so the list's fill module must exist first; only the two cache
// pointers are refreshed, at each image added. Deletion drops the list's pending images before the
// module and the block, after which the pointer is dead.
struct ImageBundle {
    KWIM_Owner owner;
    velk::FillMemory memory;
    KWIM_Instance instance;
    KWVL_InstPriv* list;
};

ImageBundle& bundle(void* images) {
    return *static_cast<ImageBundle*>(images);
}

}  // namespace

void* kwvl_images_new(KWVL_InstPriv* list) {
    auto* b = static_cast<ImageBundle*>(KWVM2_alloc_working(list->memory, sizeof(ImageBundle), KWVL_MEMORY_LIST));
    if (!b) return nullptr;
    new (b) ImageBundle{};
    b->list = list;
    b->memory = velk::fill_memory_of(list->memory);
    KWIM_Owner& o = b->owner;
    o.hardware = list->hardware ? 1 : 0;
    o.errors = list->errors;
    o.list = list->list;
    // Points into the bundle itself, so the block must stay where it was allocated; a copied or
    // moved bundle would still refer to the old one.
    o.memory = &b->memory;
    o.fills = kwvl_fill_instance(list->fills);
    o.codecs = list->codecs;
    o.codec_allocator = KWVM2_get_working_gmm(list->memory, KWVL_MEMORY_LIST);
    o.attribute_setting = list->list->attribute_setting;
    o.cache_scope = list->image_cache_scope;
    o.tickets = list->tickets;
    o.ticket = list->ticket;
    o.receptor = list->context->instance->receptor;
    o.document_number = list->context->document->number;
    o.receptor_word = &list->context->receptor_word;
    o.digireg_table = list->digireg_on ? list->digireg_table : nullptr;
    o.command_list = static_cast<KWCL_Instance*>(list->command_list);
    // Either failure gives the block back and returns null, so the caller has nothing to delete.
    if (!o.fills || !KWIM_new(&b->owner, &b->instance)) {
        KWVM2_free_working(list->memory, b, KWVL_MEMORY_LIST);
        return nullptr;
    }
    return b;
}

void kwvl_images_delete(void* images) {
    ImageBundle& b = bundle(images);
    KWVL_InstPriv* list = b.list;
    // Handles left in the fill slots are deleted through the instance, so this has to come before
    // KWIM_delete; clearing each slot keeps the list from holding a dead handle.
    for (void*& pending : list->pending_images) {
        KWIM_util_delete_image_inst(&b.instance, static_cast<KWIM_ImageStruct*>(pending));
        pending = nullptr;
    }
    (void)KWIM_delete(&b.instance);
    KWVM2_free_working(list->memory, &b, KWVL_MEMORY_LIST);
}

KWIM_ImageStruct* kwvl_images_add(void* images, KWIM_ImageStruct* handle, const KWIM_ImageParams* parameters,
                                  GOP_ImageRecord* operand, bool fallback_possible) {
    ImageBundle& b = bundle(images);
    b.owner.cache = static_cast<KWIC_Instance*>(b.list->image_cache);
    b.owner.cache_record = static_cast<KWIC_DlRecord*>(b.list->image_record);
    // A handle that goes on carries its own parameters.
    const KWIM_ImageParams none{};
    return KWIM_add_image(&b.instance, handle, parameters ? *parameters : none, operand, fallback_possible);
}

bool kwvl_images_write(void* images, KWIM_ImageStruct* handle, VELK_FillSource* fill) {
    return KWIM_write_image(&bundle(images).instance, handle, fill);
}

bool kwvl_images_link(void* images, KWIM_ImageStruct* handle, KWVM2_Instance* into) {
    // Made from the target manager rather than the bundle's own, and valid only until this call
    // returns.
    const velk::FillMemory memory = velk::fill_memory_of(into);
    return KWIM_relink_image(&bundle(images).instance, handle, &memory);
}

bool kwvl_images_done(const KWIM_ImageStruct* handle) {
    return handle->done != 0;
}

void kwvl_images_delete_handle(void* images, KWIM_ImageStruct* handle) {
    KWIM_util_delete_image_inst(&bundle(images).instance, handle);
}

bool kwvl_images_patch_decompression(void* images, VELK_FillHandle* handle) {
    return KWIM_util_alloc_and_patch_decomp(&bundle(images).instance, handle);
}
