// The fallback when memory runs out: what the document has drawn is rendered as a layer, the context goes on in a
// fresh list on top of it, and the operation that failed is tried again.
#include "builder/kwvl/colour_tickets.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/operand_image.h"
#include "display_list/errors.h"

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kNoContextToRender{ErrorClass::system, 14701143, "KWVL: Fallback failed in a parent drawing context."};
constexpr Error kLayerFailed{ErrorClass::system, 14701195, "KWVL: Fallback failed in a parent drawing context.",
                             GER_LEVEL_FATAL};

// What a layered render carries from one list of the context to the next.
struct CarriedAcross {
    GCM_Ticket* ticket;
    GCM_Ticket* host_ticket;
    uint32_t caller_number;
    uint32_t kind;
    uint32_t object_placement;
    uint8_t placement_flag;
    const VYM_FontInterface* font;
    uint8_t mask_object;
};

CarriedAcross carry(const KWVL_ImplDrawingContext* context) {
    const KWVL_InstPriv* p = context->open_list;
    return {p->ticket,         p->host_ticket, context->caller_number, context->kind, p->object_placement,
            p->placement_flag, p->font,        p->mask_object};
}

bool subtractive_four(const VELK_DisplayList* list) {
    return list->render_format.model == GBC_MODEL_SUBTRACTIVE && list->render_format.channels == 4;
}

// Puts every context from `from` to the newest in the failed state, each with an error of level 2.
void fail_from(KWVL_DocumentContext* document, KWVL_DrawingContextNode* from) {
    for (KWVL_DrawingContextNode* node = from; node != &document->head; node = node->previous) {
        KWVL_ImplDrawingContext* context = node->context;
        kwvl_change_drawing_state(context, KWVL_STATE_FAILED);
        if (context->errors && context->errors->level != GER_LEVEL_NONE) {
            kwvl_set_primary_error_at_least(false, GER_LEVEL_FATAL, context->errors);
        } else {
            velk::report(context->errors, kLayerFailed);
        }
    }
}

// The images of the paint that ran out of memory, kept from the rendered list for the next: their stored fragments
// are linked into the next list's memory manager before the rendered list goes, and the repeat goes on reading them.
struct PendingImages {
    void* images[KWVL_FILL_SLOTS] = {};

    // Takes the list's pending images; false, with every image given back, when one cannot be linked.
    bool take(KWVL_ImplDrawingContext* context, KWVL_InstPriv* p) {
        for (uint32_t slot = 0; slot < KWVL_FILL_SLOTS; ++slot) {
            auto* handle = static_cast<KWIM_ImageStruct*>(p->pending_images[slot]);
            if (!handle) continue;
            if (!kwvl_link_image_memory(p, context->next_memory, handle)) return give_back(p), false;
            images[slot] = handle;
            p->pending_images[slot] = nullptr;
        }
        return true;
    }
    void give_back(KWVL_InstPriv* p) {
        for (uint32_t slot = 0; slot < KWVL_FILL_SLOTS; ++slot)
            if (images[slot]) p->pending_images[slot] = images[slot], images[slot] = nullptr;
    }
    // Into the next list, after the groups were reopened: a mask object painted again there leaves its own images,
    // which go first.
    void hand_on(KWVL_ImplDrawingContext* context, KWVL_InstPriv* next) {
        const KWVL_ModuleHooks& m = context->instance->modules;
        for (uint32_t slot = 0; slot < KWVL_FILL_SLOTS; ++slot) {
            if (!images[slot]) continue;
            if (next->pending_images[slot] && m.delete_image)
                m.delete_image(next->images, static_cast<KWIM_ImageStruct*>(next->pending_images[slot]));
            next->pending_images[slot] = images[slot];
            images[slot] = nullptr;
        }
    }
    // After a failed layer nothing continues them: their sources are finished.
    void drop(KWVL_ImplDrawingContext* context) {
        KWVL_InstPriv* p = context->open_list;
        const KWVL_ModuleHooks& m = context->instance->modules;
        for (void*& image : images) {
            if (image && p && p->images && m.delete_image)
                m.delete_image(p->images, static_cast<KWIM_ImageStruct*>(image));
            image = nullptr;
        }
    }
};

}  // namespace

bool kwvl_display_list_layer(KWVL_ImplDrawingContext* context) {
    KWVL_InstPriv* p = context->open_list;
    if (!p) return false;
    VELK_Instance* instance = context->instance;
    kwvl_change_drawing_state(context, KWVL_STATE_LAYERING);
    const CarriedAcross carried = carry(context);
    context->use_last_memory_result = 1;
    const bool groups = context->innermost_group != nullptr;
    if (!kwvl_dl_layer_close_groups(context)) {
        context->use_last_memory_result = 0;
        kwvl_change_drawing_state(context, KWVL_STATE_FAILED);
        return false;
    }
    if (groups || subtractive_four(p->list))
        GIO_log(instance->log, 4, 0, "KWVL: Warning, fallback may cause incorrect output. [%s]",
                groups ? "Groups active" : "CMYK Render Space");
    PendingImages pending;
    if (!pending.take(context, p)) {
        context->use_last_memory_result = 0;
        kwvl_change_drawing_state(context, KWVL_STATE_FAILED);
        return false;
    }
    KWVM2_mark_full_ready(p->memory);
    const int layer = static_cast<int>(context->layer_number);
    GIO_log(instance->log, 4, 0, "KWVL: Performing a layered render for layer %d...", layer);
    const bool finished = kwvl_display_list_finish(context, false);
    context->use_last_memory_result = 0;
    if (!finished) {
        pending.drop(context);
        kwvl_change_drawing_state(context, KWVL_STATE_FAILED);
        return false;
    }
    GIO_log(instance->log, 4, 0, "KWVL: Layer %d rendered.", layer);
    ++context->layer_number;
    uint8_t cloned = 0;
    if (!kwvl_display_list_start(context, carried.ticket, carried.kind, carried.caller_number, nullptr, &cloned,
                                 true)) {
        pending.drop(context);
        kwvl_change_drawing_state(context, KWVL_STATE_FAILED);
        return false;
    }
    KWVL_InstPriv* next = context->open_list;
    next->host_ticket = carried.host_ticket;
    next->list->memory_context = context->memory_words;
    next->object_placement = carried.object_placement;
    next->placement_flag = carried.placement_flag;
    next->font = carried.font;
    next->mask_object = carried.mask_object;
    if (!kwvl_dl_layer_reopen_groups(context)) {
        pending.hand_on(context, context->open_list ? context->open_list : next);
        kwvl_change_drawing_state(context, KWVL_STATE_FAILED);
        return false;
    }
    pending.hand_on(context, context->open_list);
    kwvl_change_drawing_state(context, KWVL_STATE_READY);
    return true;
}

bool kwvl_perform_fallback(KWVL_ImplDrawingContext* context, GER_Inst* errors) {
    KWVL_DocumentContext* document = context->document;
    if (!document->fallback_allowed || !document->has_drawn) return false;
    KWVL_DrawingContextNode* oldest_drawn = nullptr;
    for (KWVL_DrawingContextNode* node = document->tail.previous; node != &document->head; node = node->previous) {
        if (node->context->state == KWVL_STATE_DRAWN) {
            oldest_drawn = node;
            break;
        }
    }
    if (!oldest_drawn) return fail(errors, kNoContextToRender);
    kwvl_clear_error(errors);
    const bool rendered = kwvl_display_list_layer(oldest_drawn->context);
    if (!rendered) fail_from(document, oldest_drawn);
    kwvl_recompute_has_drawn(document);
    return rendered;
}
