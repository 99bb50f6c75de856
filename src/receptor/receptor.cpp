// The private receptor: every list it is offered is a software list on blocks of one arena, and every list it is
// handed is rendered at once into a path, which is all that survives of it.
#include "receptor/receptor.h"

#include "display_list/errors.h"

#include <cstring>
#include <new>

using velk::Error;
using velk::ErrorClass;

namespace {

constexpr Error kCannotInitialise{ErrorClass::no_memory, 74900439, "RP: Unable to initialise RP."};

constexpr char kErrorPrefix[] = "RP RCPT: ";

}  // namespace

// A list's handle: the receptor, and the block operations the list's memory manager calls. The builder keeps using
// the first list's operations for the layers after it, so records go only with the receptor.
struct RP_ListRecord {
    VELK_BlockMemoryOps blocks;
    RP_Receptor* receptor;
    RP_ListRecord* next;
};

namespace {

RP_Receptor& receptor_of(const VELK_ReceptorInterface* interface) {
    return *static_cast<RP_Receptor*>(interface->context);
}

GAM_Inst* arena_of(VELK_BlockMemoryOps* ops) {
    return static_cast<GAM_Inst*>(ops->context);
}

void* block_at(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

// ---------------------------------------------------------------------------------------------------------------
// Blocks: one run of the arena, whose host and physical addresses are the same.

uint32_t rp_receptor_alloc(VELK_BlockMemoryOps* ops, uint64_t* host, uint64_t* physical, uint32_t count, uint32_t,
                           uint32_t, uint32_t, bool* consecutive) {
    GAM_Inst* arena = arena_of(ops);
    *consecutive = true;
    void* first = nullptr;
    if (count == 0 || !arena->AllocBlock(arena, &first, count, 0, 0)) return 0;
    const uint64_t size = arena->GetBlockSize(arena);
    for (uint32_t i = 0; i < count; ++i) {
        host[i] = reinterpret_cast<uintptr_t>(first) + i * size;
        if (physical) physical[i] = host[i];
    }
    return count;
}

// The arena takes back any piece of a run, so blocks go back one by one in whatever order they come.
bool rp_receptor_free(VELK_BlockMemoryOps* ops, uint32_t, const uint64_t* host, const uint64_t* physical,
                      uint32_t count) {
    GAM_Inst* arena = arena_of(ops);
    const uint64_t* blocks = host ? host : physical;
    for (uint32_t i = 0; blocks && i < count; ++i) arena->FreeBlock(arena, block_at(blocks[i]), 1);
    return true;
}

bool rp_receptor_mark_full(VELK_BlockMemoryOps*, uint32_t, const uint64_t*, const uint64_t*, uint32_t) {
    return true;
}

bool rp_receptor_mark_transient(VELK_BlockMemoryOps*, const uint64_t*, uint32_t) {
    return true;
}

uint64_t rp_receptor_block_size(VELK_BlockMemoryOps* ops) {
    return arena_of(ops)->GetBlockSize(arena_of(ops));
}

bool rp_receptor_inc_ref(VELK_BlockMemoryOps* ops, uint32_t, const uint64_t* host, const uint64_t*, uint32_t count) {
    GAM_Inst* arena = arena_of(ops);
    bool ok = true;
    for (uint32_t i = 0; host && i < count; ++i) {
        void* const block = block_at(host[i]);
        ok = arena->IncRef(arena, &block, 1) && ok;
    }
    return ok;
}

bool rp_receptor_register_min(VELK_BlockMemoryOps*, GMM_MinimiseFn, void*) {
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// The receptor's slots

bool rp_receptor_document_start(const VELK_ReceptorInterface*, uint32_t, uint8_t* digireg, KWVL_DigiregTable*) {
    *digireg = 0;
    return true;
}

bool rp_receptor_document_finish(const VELK_ReceptorInterface*, uint32_t, void*) {
    return true;
}

bool rp_receptor_start(const VELK_ReceptorInterface* interface, void**, const VELK_SystemConfig*, uint32_t, uint32_t,
                       uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, void** list_handle,
                       uint32_t* form, VELK_BlockMemoryOps** block_memory, GAM_Inst** second_arena,
                       VELK_ReusableMemory**, const uint8_t** attribute_map, DigiShiftPoint*) {
    RP_Receptor& self = receptor_of(interface);
    *form = VELK_LIST_SOFTWARE;
    auto* record = static_cast<RP_ListRecord*>(GMM_calloc(self.allocator, sizeof(RP_ListRecord)));
    if (!record) return false;
    record->blocks = {self.arena,
                      rp_receptor_alloc,
                      rp_receptor_free,
                      rp_receptor_mark_full,
                      rp_receptor_mark_transient,
                      rp_receptor_block_size,
                      rp_receptor_inc_ref,
                      rp_receptor_register_min};
    record->receptor = &self;
    record->next = self.lists;
    self.lists = record;
    *list_handle = record;
    *block_memory = &record->blocks;
    *second_arena = self.arena;
    *attribute_map = self.list_value;
    return true;
}

bool rp_receptor_delayed_context_start(void*, VELK_DisplayList*, void*, void*, void*) {
    return true;
}

bool rp_receptor_update_to_sw(void*, VELK_DisplayList*) {
    return true;
}

// The list is rendered into a path and deleted here. A list the renderer cannot take stays the builder's, which
// deletes it; one that reached the renderer is taken whatever the render gave, and `rendered` with `empty` and the
// result slot tell the caller what came of it.
bool rp_receptor_notify(void* list_handle, uint8_t final, VELK_DisplayList* list, const DigiShiftPoint*) {
    RP_Receptor& self = *static_cast<RP_ListRecord*>(list_handle)->receptor;
    list->final_flag = final;
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = {8, false, false, 3, GBC_MODEL_ADDITIVE};
    ticket.render_format = {8, true, false, 3, GBC_MODEL_ADDITIVE};
    ticket.band = {0, 0, static_cast<int32_t>(list->width), static_cast<int32_t>(list->height)};
    SO_Inst* renderer = SO_new(self.arena, self.allocator, self.errors, self.services->codecs, self.services->os);
    if (!renderer) return false;
    if (!SO_accept_dl(renderer, list, nullptr)) {
        SO_delete(renderer);
        return false;
    }
    // The clips a collapse stands for must cover exactly the pixels the list paints, and only the outline of those
    // pixels does: an outline of the edges' own segments, drawn again, can move a sample point that lies within a
    // fraction of a sixteenth of an edge to its other side.
    const int32_t mode = SO_PATH_STAIRCASES;
    uint8_t empty = 0;
    GSH_ShapeHolder* path = SO_render_path(renderer, &ticket, &empty, false, false, mode, nullptr);
    SO_delete(renderer);
    if (*self.result) GMM_free(self.allocator, *self.result);
    *self.result = path;
    self.empty = path ? 0 : empty;
    self.rendered = 1;
    list->render_done(list->drawing_context, list->document_number, list->list_id);
    VELK_display_list_delete(list);
    return true;
}

bool rp_receptor_document_cancel(void*, uint32_t, uint32_t) {
    return true;
}

void free_records(RP_Receptor* self) {
    for (RP_ListRecord* record = self->lists; record;) {
        RP_ListRecord* next = record->next;
        GMM_free(self->allocator, record);
        record = next;
    }
    self->lists = nullptr;
    GMM_free(self->allocator, self->errors);
    GMM_free(self->allocator, self->receptor);
    GMM_free(self->allocator, self);
}

}  // namespace

bool RP_receptor_init(RP_Receptor** where, GSH_ShapeHolder** result, GMM_Inst* allocator, GAM_Inst* arena,
                      const VELK_HostServices* services, const uint8_t* list_value, GER_Inst* errors,
                      const VELK_ColourInterfaces* colour, const VELK_SystemConfig* configuration) {
    *where = nullptr;
    auto* self = static_cast<RP_Receptor*>(GMM_calloc(allocator, sizeof(RP_Receptor)));
    auto* interface = static_cast<VELK_ReceptorInterface*>(GMM_calloc(allocator, sizeof(VELK_ReceptorInterface)));
    auto* own_errors = static_cast<GER_Inst*>(GMM_calloc(allocator, sizeof(GER_Inst)));
    if (!self || !interface || !own_errors) {
        GMM_free(allocator, own_errors);
        GMM_free(allocator, interface);
        GMM_free(allocator, self);
        if (errors && errors->level == GER_LEVEL_NONE) velk::report(errors, kCannotInitialise);
        return false;
    }
    GER_init(own_errors, services->log, kErrorPrefix);
    own_errors->allocator = allocator;
    self->result = result;
    self->arena = arena;
    self->allocator = allocator;
    self->services = services;
    self->receptor = interface;
    self->list_value = list_value;
    self->errors = own_errors;
    interface->context = self;
    interface->document_start = rp_receptor_document_start;
    interface->list_start = rp_receptor_start;
    interface->delayed_context_start = rp_receptor_delayed_context_start;
    interface->dl_update_to_sw = rp_receptor_update_to_sw;
    interface->notify = rp_receptor_notify;
    interface->cancel = rp_receptor_document_cancel;
    interface->document_finish = rp_receptor_document_finish;
    if (!VELK_builder_initialise(&self->table, nullptr, arena, services, errors, interface, colour, configuration,
                                 SO_create_image)) {
        if (errors && errors->level == GER_LEVEL_NONE) velk::report(errors, kCannotInitialise);
        free_records(self);
        return false;
    }
    *where = self;
    return true;
}

bool RP_receptor_destroy(RP_Receptor* receptor, void* unused, void* value) {
    if (!receptor) return true;
    (void)VELK_builder_shutdown(&receptor->table, unused, value);
    free_records(receptor);
    return true;
}
