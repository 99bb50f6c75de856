// Drawing contexts: making one for a face or an off-page result, the drawing state that decides which calls it takes,
// and its end by drawing finish (the list goes to the receptor) or drawing discard (everything is dropped).
#include "builder/kwvl/colour_tickets.h"
#include "builder/kwvl/kwvl.h"
#include "display_list/errors.h"

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

// Each failure has its own number, even where the text repeats: the size checks for faces and
// memory contexts read alike, as do the three ticket releases, so the number tells which path
// failed.
constexpr Error kNoContext{ErrorClass::no_memory, 14704242, "KWVL: Cannot create KWVL_ImplDrawingContext."};
constexpr Error kNoChild{ErrorClass::no_memory, 14704487, "KWVL: Cannot create KWVM child instance."};
constexpr Error kCannotKeepTicket{ErrorClass::component, 14704556, "KWVL: Cannot keep colour ticket."};
constexpr Error kFaceTooLarge{ErrorClass::unsupported, 14704745, "KWVL: Face is too large for VELK coordinate system"};
constexpr Error kNoTicket{ErrorClass::invalid, 14704758, "KWVL: Colour Ticket is NULL."};
constexpr Error kMemoryContextTooLarge{ErrorClass::unsupported, 14704760,
                                       "KWVL: Face is too large for VELK coordinate system"};
constexpr Error kNoNode{ErrorClass::no_memory, 14706136, "KWVL: Cannot allocate memory for drawing context node."};
constexpr Error kUnexpectedState{ErrorClass::system, 14706027, "KWVL: Drawing Context is in an unexpected state.",
                                 GER_LEVEL_FATAL};
constexpr Error kUnknownState{ErrorClass::system, 14706041, "KWVL: Drawing Context is in an unknown state.",
                              GER_LEVEL_FATAL};
constexpr Error kReleaseAtFinish{ErrorClass::component, 14705788, "KWVL: Cannot release colour ticket.",
                                 GER_LEVEL_FATAL};
constexpr Error kReleaseAtDiscard{ErrorClass::component, 14705447, "KWVL: Cannot release colour ticket.",
                                  GER_LEVEL_FATAL};
constexpr Error kReleaseAtListDiscard{ErrorClass::component, 14705584, "KWVL: Cannot release colour ticket.",
                                      GER_LEVEL_FATAL};
constexpr Error kResourcePaint{ErrorClass::invalid, 14804293, "KWVL: Cannot handle resources."};
constexpr Error kResourceMask{ErrorClass::invalid, 14804196, "KWVL: Cannot handle resources."};

constexpr Error kEmptyFace{ErrorClass::invalid, 14704750, "KWVL: Face has no width or no height."};

constexpr uint32_t kMaxFaceSize = VYM_MAX_FACE_SIZE;
// Stands in when the caller gives no transform.
constexpr GGO_Xform kIdentity{1, 0, 0, 1, 0, 0};

// The table carries contexts as untyped pointers. The cast holds because kwvl_fill_drawing_table
// stores a KWVL_ImplDrawingContext in the entries it fills.
KWVL_ImplDrawingContext* context_of_pair(void* context) {
    return static_cast<KWVL_ImplDrawingContext*>(context);
}

VELK_Instance* instance_of(const VYM_SystemTable* table) {
    return kwvl_instance_of(table);
}

// Removes and frees the context's node. A context that isn't in the list leaves it unchanged. The
// context itself must still be alive, since its instance frees the node.
void unlink_node(KWVL_DocumentContext* document, KWVL_ImplDrawingContext* context) {
    for (KWVL_DrawingContextNode* node = document->head.next; node != &document->tail; node = node->next) {
        if (node->context != context) continue;
        node->previous->next = node->next;
        node->next->previous = node->previous;
        kwvl_system_free(context->instance, node, KWVL_MEMORY_LIST);
        // The node has just been freed, so the loop must not go on to read its next pointer.
        break;
    }
    // The removed context may have been the only drawn one, so the document's flag is worked out
    // again from those that remain.
    kwvl_recompute_has_drawn(document);
}

// Puts the context directly behind the head sentinel, so head.next is the newest context; the
// retry in KWVL_memory_context_start relies on that order. On failure the list is unchanged.
bool link_node(KWVL_DocumentContext* document, KWVL_ImplDrawingContext* context, VYM_DrawingContextTable* table) {
    auto* node = static_cast<KWVL_DrawingContextNode*>(
        kwvl_system_alloc(context->instance, sizeof(KWVL_DrawingContextNode), KWVL_MEMORY_LIST));
    if (!node) return false;
    node->context = context;
    node->table = table;
    node->previous = &document->head;
    node->next = document->head.next;
    // The old first node must be reached through head.next before that is overwritten. In an empty
    // list it is the tail sentinel, so no null check is needed.
    document->head.next->previous = node;
    document->head.next = node;
    return true;
}

// Frees just the font context and the structure. The node, list, child memory and ticket must
// already have been dealt with, because the pointers to them go with the structure.
void free_context(KWVL_ImplDrawingContext* context) {
    if (context->font_context && context->instance->modules.font_context_delete)
        context->instance->modules.font_context_delete(context->font_context);
    kwvl_system_free(context->instance, context, KWVL_MEMORY_CONTEXT);
}

// Everything of a context that never reached its host, in reverse order of making.
void undo_creation(KWVL_ImplDrawingContext* context, bool linked) {
    // The node exists only once link_node has succeeded, which the caller knows and passes in.
    if (linked) unlink_node(context->document, context);
    if (context->open_list) kwvl_display_list_abandon(context);
    if (context->next_memory) KWVM2_delete(context->next_memory);
    context->next_memory = nullptr;
    // Only a ticket cloned by the list start is held here. An uncloned one is kept in the last
    // step of creation, so if creation failed, that hold was never obtained.
    if (context->ticket_cloned) (void)kwvl::ticket_release(context->instance->tickets, context->ticket);
    free_context(context);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Making a context

KWVL_ImplDrawingContext* kwvl_create_impl_drawing_context(
    KWVM2_Instance*, GER_Inst* errors, KWVL_DocumentContext* document, VYM_DrawingContextTable* table, uint32_t width,
    uint32_t height, const GGO_Xform* transform, uint8_t backdrop, const VYM_FontInterface* font, GCM_Ticket* ticket,
    uint32_t placement, uint32_t flags, uint32_t kind, uint32_t caller_number, void* const* values) {
    VELK_Instance* instance = document->instance;
    auto* context = static_cast<KWVL_ImplDrawingContext*>(
        kwvl_system_alloc(instance, sizeof(KWVL_ImplDrawingContext), KWVL_MEMORY_CONTEXT));
    if (!context) return fail(errors, kNoContext);
    *context = KWVL_ImplDrawingContext{};
    context->memory = instance->system_memory;
    // The caller's font interface is copied into the context, which then points at its own copy.
    // Without one, the context shares the document's.
    if (font) {
        context->font_copy = *font;
        context->font = &context->font_copy;
    } else {
        context->font = document->font;
    }
    // Page contexts draw from one counter, memory and delayed memory contexts from another. The
    // step is two: a counter at 4 gives the id 6, then 8.
    uint32_t& ids = kind == VELK_CONTEXT_PAGE ? document->page_context_ids : document->offpage_context_ids;
    ids += 2;
    context->id = ids;
    context->instance = instance;
    context->document = document;
    context->caller_number = caller_number;
    context->state = KWVL_STATE_READY;
    context->errors = errors;
    context->transparent_backdrop_allowed = backdrop;
    context->opaque_backdrop = !backdrop;
    context->width = width;
    context->height = height;
    // All three transforms start out equal; a null transform means the identity.
    context->base_transform = context->transform = context->saved_transform = transform ? *transform : kIdentity;
    context->ticket = context->host_ticket = ticket;
    context->flags = flags;
    context->kind = kind;
    context->digireg_table = document->digireg_table;
    context->digireg_on = document->digireg_on;
    // A width of 0 or 1 overrides the caller's placement: width 1 with placement 0 gets placement
    // 1, while width 2 keeps 0. Delayed contexts, made with width 0, are therefore forced too.
    context->forced_placement = width <= 1;
    context->placement = width <= 1 ? 1u : placement;
    context->table = table;
    // The context's own reference, given up at the end of finish or discard.
    context->references = 1;
    if (values)
        for (int i = 0; i < 3; ++i) context->receptor_values[i] = values[i];

    const KWVL_ModuleHooks& m = instance->modules;
    // The font layer is optional. If its hook fails, nothing but the structure exists yet, so
    // free_context is enough and undo_creation isn't needed.
    if (m.font_context_new) {
        context->font_context = m.font_context_new(instance->font_layer, document);
        if (!context->font_context) {
            free_context(context);
            kwvl_lower_error_after_failed_start(errors);
            return nullptr;
        }
    }
    // Shared exit for the steps below: takes back what has been made so far, then lowers the
    // recorded error. `linked` says whether the document's list already holds the context.
    auto failed = [&](bool linked) -> KWVL_ImplDrawingContext* {
        undo_creation(context, linked);
        kwvl_lower_error_after_failed_start(errors);
        return nullptr;
    };
    // The list has to be started first, because the child memory below is made from the open
    // list's memory. The call also reports whether it cloned the ticket, which decides who holds
    // it later.
    if (!kwvl_display_list_start(context, ticket, kind, caller_number, values, &context->ticket_cloned, false))
        return failed(false);
    const KWVM2_ChildRecord child{context->open_list->memory, nullptr};
    context->next_memory = KWVM2_child_new(&child);
    // The comma expression records the error first, so that the exit has it to lower, and then
    // returns the null of the failed start.
    if (!context->next_memory) return (void)fail(errors, kNoChild), failed(false);
    kwvl_fill_drawing_table(table, context);
    if (!link_node(document, context, table)) return (void)fail(errors, kNoNode), failed(false);
    // Either the clone or this keep gives the context one hold on the ticket, matching the single
    // release in finish or discard. The node is linked by now, hence `true`.
    if (!context->ticket_cloned && !kwvl::ticket_keep(instance->tickets, ticket))
        return (void)fail(errors, kCannotKeepTicket), failed(true);
    return context;
}

// Makes the context for a page. A missing document, face or table returns false with no error
// recorded, while a bad size or missing ticket records one.
bool KWVL_face_start(GER_Inst* errors, VYM_SystemTable*, KWVL_DocumentContext* document,
                     VYM_DrawingContextTable* drawing, const VYM_FontInterface* font, uint32_t face_number,
                     const VYM_FaceDescription* face, GCM_Ticket* ticket, uint32_t placement) {
    if (!document || !face || !drawing) return false;
    // The comparison is strict, so a face of exactly the maximum size is accepted.
    if (static_cast<float>(face->width) > static_cast<float>(kMaxFaceSize) ||
        static_cast<float>(face->height) > static_cast<float>(kMaxFaceSize))
        return fail(errors, kFaceTooLarge);
    // A face without pixels has no list the renderer could take: its band and every row would be empty.
    if (face->width == 0 || face->height == 0) return fail(errors, kEmptyFace);
    if (!ticket) return fail(errors, kNoTicket);
    // The face number becomes the caller number, and the fixed 1 allows a transparent backdrop.
    // There are no receptor values, as the size is already known.
    return kwvl_create_impl_drawing_context(document->instance->system_memory, errors, document, drawing, face->width,
                                            face->height, &face->transform, 1, font, ticket, placement, face->flags,
                                            VELK_CONTEXT_PAGE, face_number, nullptr) != nullptr;
}

// Makes an off-page context of known size. Unlike a face start, it may be tried several times when
// memory runs out.
bool KWVL_memory_context_start(GER_Inst* errors, VYM_SystemTable* table, KWVL_DocumentContext* document,
                               VYM_DrawingContextTable* drawing, uint32_t width, uint32_t height,
                               const GGO_Xform* transform, uint8_t transparent_backdrop, uint32_t,
                               const VYM_FontInterface* font, GCM_Ticket* ticket, uint32_t placement,
                               const VELK_MemoryContextWords* words) {
    VELK_Instance* instance = instance_of(table);
    if (!instance || !drawing) return false;
    // Without a document the context joins the instance's dummy document, whose list the retry
    // below then searches for contexts to render.
    if (!document) document = instance->dummy_document;
    if (!ticket) return fail(errors, kNoTicket);
    if (width > kMaxFaceSize || height > kMaxFaceSize) return fail(errors, kMemoryContextTooLarge);
    // One complete attempt. A failed one takes back everything it made, its node included, so it
    // can simply be repeated.
    auto start = [&] {
        KWVL_ImplDrawingContext* context = kwvl_create_impl_drawing_context(
            instance->system_memory, errors, document, drawing, width, height, transform, transparent_backdrop, font,
            ticket, placement, 0, VELK_CONTEXT_MEMORY, UINT32_MAX, nullptr);
        if (!context) return false;
        // The words go into both the context and its list. The open list exists here because
        // creation fails without one.
        if (words) {
            context->memory_words = *words;
            context->open_list->list->memory_context = *words;
        }
        return true;
    };
    if (start()) return true;
    // Out of memory: the document's newest context renders a layer to make room, and the start is tried again.
    while (kwvl_out_of_memory(errors) && document->head.next != &document->tail) {
        // A failed start has left no node behind, so head.next is an earlier context and not the
        // one being made. The loop gives up when the fallback fails, the error is no longer out of
        // memory or no context is left.
        if (!kwvl_perform_fallback(document->head.next->context, errors)) return false;
        if (start()) return true;
    }
    return false;
}

// Makes an off-page context whose size isn't known yet: it is created as 0 by 0 and carries three
// receptor values instead. There is a single attempt, with no fallback rendering.
bool KWVL_delayed_memory_context_start(GER_Inst* errors, VYM_SystemTable* table, KWVL_DocumentContext* document,
                                       VYM_DrawingContextTable* drawing, const GGO_Xform* transform,
                                       uint8_t transparent_backdrop, uint32_t, const VYM_FontInterface* font,
                                       GCM_Ticket* ticket, uint32_t placement, void* first, void* second, void* third) {
    VELK_Instance* instance = instance_of(table);
    if (!instance || !drawing) return false;
    if (!document) document = instance->dummy_document;
    if (!ticket) return fail(errors, kNoTicket);
    void* const values[3] = {first, second, third};
    return kwvl_create_impl_drawing_context(instance->system_memory, errors, document, drawing, 0, 0, transform,
                                            transparent_backdrop, font, ticket, placement, 0,
                                            VELK_CONTEXT_DELAYED_MEMORY, UINT32_MAX, values) != nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Drawing state

void kwvl_change_drawing_state(KWVL_ImplDrawingContext* context, uint32_t state) {
    // Relies on the enumerators from DRAWN to FINISHED being contiguous; a value outside that
    // range becomes FAILED.
    context->state = state >= KWVL_STATE_DRAWN && state <= KWVL_STATE_FINISHED ? state : KWVL_STATE_FAILED;
    // The flag is only raised here. A context leaving DRAWN doesn't clear it, because another one
    // may still be drawn; kwvl_recompute_has_drawn settles that.
    if (context->state == KWVL_STATE_DRAWN) context->document->has_drawn = 1;
}

// Tells whether the context still takes calls. This isn't a pure query: a finished or unknown
// state records a fatal error, while a failed state just returns false.
bool kwvl_drawing_state_is_valid(KWVL_ImplDrawingContext* context) {
    // An error already recorded decides the answer before the state is looked at, so it isn't
    // covered by a second one.
    if (context->errors && context->errors->level != GER_LEVEL_NONE) return false;
    switch (context->state) {
        case KWVL_STATE_DRAWN:
        case KWVL_STATE_LAYERING:
        case KWVL_STATE_READY: return true;
        case KWVL_STATE_FAILED: return false;
        case KWVL_STATE_FINISHED: return fail(context->errors, kUnexpectedState);
        default: return fail(context->errors, kUnknownState);
    }
}

// Walks from the tail, oldest context first, and stops at the first drawn one. An empty list
// leaves the flag at 0.
void kwvl_recompute_has_drawn(KWVL_DocumentContext* document) {
    document->has_drawn = 0;
    for (KWVL_DrawingContextNode* node = document->tail.previous; node != &document->head; node = node->previous) {
        if (node->context->state == KWVL_STATE_DRAWN) {
            document->has_drawn = 1;
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Lifetime

void kwvl_context_release(KWVL_ImplDrawingContext* context) {
    // The last release frees the structure, so the list, child memory and ticket must have been
    // handled by then. Null is accepted.
    if (context && --context->references == 0) free_context(context);
}

// Only the context is read: the number and id name the list, which the context no longer needs.
void kwvl_render_done(KWVL_ImplDrawingContext* context, uint32_t, uint32_t) {
    // This may be the last reference, after which the context is gone.
    kwvl_context_release(context);
}

// ---------------------------------------------------------------------------------------------------------------
// Finish and discard

namespace {

// Discard's work once the context is known to be discardable. Returns the combined result.
bool discard(KWVL_ImplDrawingContext* context) {
    VELK_Instance* instance = context->instance;
    unlink_node(context->document, context);
    bool ok = true;
    // Noted before the list is abandoned, because the choice of error and the raising of its level
    // further down still depend on it.
    const bool had_list = context->open_list != nullptr;
    while (context->innermost_group) kwvl_group_destroy_light(context);
    if (had_list) {
        kwvl_display_list_abandon(context);
        const KWVL_ModuleHooks& m = instance->modules;
        if (instance->glyph_cache && m.glyph_cache_face_done &&
            !m.glyph_cache_face_done(instance->glyph_cache, context->errors))
            ok = false;
    }
    // A failure above doesn't stop the work: the ticket and child memory are released regardless,
    // and `ok` carries the failure to the end.
    if (!kwvl::ticket_release(instance->tickets, context->ticket))
        ok = fail(context->errors, had_list ? kReleaseAtListDiscard : kReleaseAtDiscard);
    if (context->next_memory) KWVM2_delete(context->next_memory);
    context->next_memory = nullptr;
    if (had_list) kwvl_set_primary_error_at_least(ok, GER_LEVEL_FATAL, context->errors);
    // Has to come last, since it may free the context whose error record was used just before.
    kwvl_context_release(context);
    return ok;
}

}  // namespace

// Closes open groups, folds a tile context into the one it draws for, then finishes the list and
// gives up what the context holds. A failure on the way discards the context.
bool KWVL_drawing_finish(VYM_DrawingContextTable* table) {
    KWVL_ImplDrawingContext* context = context_of_pair(table->drawing_finish.context);
    if (!context) return false;
    // A context already finished stays as it is: its list may still be on its way through the receptor.
    if (context->state == KWVL_STATE_FINISHED) return kwvl_drawing_state_is_valid(context);
    // A tile context stands in the table for the context it draws for: a failure drops both.
    auto failed = [&] {
        // Copied out first, because the discard may free the context and the error level is raised
        // after it.
        GER_Inst* errors = context->errors;
        if (context->tile_context) {
            (void)KWVL_drawing_discard(table);
        } else {
            (void)discard(context);
        }
        kwvl_set_primary_error_at_least(false, GER_LEVEL_FATAL, errors);
        // A later discard by the host then finds no context and returns true without touching the
        // freed one.
        table->drawing_discard.context = nullptr;
        return false;
    };
    if (!kwvl_drawing_state_is_valid(context)) return failed();
    // Groups the host left open are finished here, innermost first, before the list is closed.
    while (context->innermost_group)
        if (!KWVL_group_finish(table)) return failed();
    if (context->tile_context) {
        // The tile is finished and painted in its group first; the table then names the context it drew for.
        if (!KWVL_group_finish(table)) {
            // The table shows how far the failed group finish came. If it still names the tile,
            // the tile and its parent are both dropped by the usual exit; otherwise `context` may
            // be gone, and only the context now in the table is discarded.
            if (context_of_pair(table->drawing_finish.context) == context) return failed();
            (void)KWVL_drawing_discard(table);
            table->drawing_discard.context = nullptr;
            return false;
        }
        // The table now names the context the tile drew for. That one may have open groups or be a
        // tile itself, so it goes through the same steps from the start.
        return KWVL_drawing_finish(table);
    }
    // Held until the end, however soon the receptor renders the list and calls render-done.
    ++context->references;
    VELK_Instance* instance = context->instance;
    GER_Inst* errors = context->errors;
    // Once out of the document's list, the context can no longer be picked for a fallback render,
    // nor count as drawn.
    unlink_node(context->document, context);
    bool ok = kwvl_display_list_finish(context, true);
    // Released even if the list failed to finish; likewise the child memory and the glyph cache
    // call below run whatever `ok` says.
    if (!kwvl::ticket_release(instance->tickets, context->ticket)) ok = fail(errors, kReleaseAtFinish);
    if (context->next_memory) KWVM2_delete(context->next_memory);
    context->next_memory = nullptr;
    if (instance->glyph_cache && instance->modules.glyph_cache_face_done &&
        !instance->modules.glyph_cache_face_done(instance->glyph_cache, errors))
        ok = false;
    if (!ok) {
        kwvl_set_primary_error_at_least(false, GER_LEVEL_FATAL, errors);
        table->drawing_discard.context = nullptr;
    }
    kwvl_context_release(context);  // the reference taken above
    kwvl_context_release(context);  // the context's own
    // The count went from 1 to 2 above and drops by two here, so the context may be freed already;
    // only a local is read.
    return ok;
}

// Drops the context and everything it holds. A null context counts as success, so a repeated
// discard does no harm.
bool KWVL_drawing_discard(VYM_DrawingContextTable* table) {
    KWVL_ImplDrawingContext* context = context_of_pair(table->drawing_discard.context);
    if (!context) return true;
    // The list of a finished context belongs to the receptor, and with it the context.
    if (context->state == KWVL_STATE_FINISHED) return kwvl_drawing_state_is_valid(context);
    if (context->tile_context) {
        // The context the tile draws for goes first, with its groups and their tiles; the tile context last.
        VYM_DrawingContextTable tile_table = *table;
        *table = context->parent_table;
        // With the mark cleared, the second discard below treats the tile as an ordinary context
        // instead of restoring the parent's table again.
        context->tile_context = 0;
        context->group_clips = nullptr;
        const bool parent_discarded = KWVL_drawing_discard(table);
        // The tile's discard stands on the left of && so that it runs even when the parent's has
        // failed. It works through the copied table, as the original now names the parent.
        return KWVL_drawing_discard(&tile_table) && parent_discarded;
    }
    // Cleared before the work, since discard may free the context and the table must not lead back
    // to it.
    table->drawing_discard.context = nullptr;
    return discard(context);
}

// Finds the context through its own table entry and returns null if there is none.
GER_Inst* KWVL_get_error(VYM_DrawingContextTable* table) {
    KWVL_ImplDrawingContext* context = context_of_pair(table->get_error.context);
    return context ? context->errors : nullptr;
}

// Bands need no preparation here, so the call just succeeds.
bool KWVL_band_start(VYM_DrawingContextTable*) {
    return true;
}

// Resources aren't supported: the call records an error for the context and draws nothing.
bool KWVL_resource_paint(VYM_DrawingContextTable* table, VYM_Resource*) {
    return fail(KWVL_get_error(table), kResourcePaint);
}

bool KWVL_object_paint_with_resource_mask(VYM_DrawingContextTable* table, VYM_Resource*) {
    return fail(KWVL_get_error(table), kResourceMask);
}

// Hands out the list while it is still open; it stays attached to the context. The two marks are
// set on the list itself, so they remain with it afterwards. Null comes back for a missing table,
// context or open list.
VELK_API VELK_DisplayList* KWVL_get_display_list(VYM_DrawingContextTable* table) {
    KWVL_ImplDrawingContext* context = table ? context_of_pair(table->get_error.context) : nullptr;
    if (!context || !context->open_list) return nullptr;
    VELK_DisplayList* list = context->open_list->list;
    list->handed_out = 1;
    list->host_addresses = 1;
    return list;
}

// Pairs each entry with its function and the same context. The functions read the context from an
// entry of the table, so copying or replacing the whole table, as is done for tiles, switches
// contexts.
void kwvl_fill_drawing_table(VYM_DrawingContextTable* table, KWVL_ImplDrawingContext* context) {
    table->object_paint = {KWVL_object_paint, context};
    table->paint_and_stroke = {KWVL_object_paint_and_stroke, context};
    table->group_start = {KWVL_group_start, context};
    table->group_finish = {KWVL_group_finish, context};
    table->resource_paint = {KWVL_resource_paint, context};
    table->paint_with_resource_mask = {KWVL_object_paint_with_resource_mask, context};
    table->mask_group_start = {KWVL_object_paint_with_mask_group_start, context};
    table->band_start = {KWVL_band_start, context};
    table->get_error = {KWVL_get_error, context};
    table->drawing_finish = {KWVL_drawing_finish, context};
    table->drawing_discard = {KWVL_drawing_discard, context};
}
