// The renderer's exported calls and the instance's set-up and teardown.
#include <algorithm>
#include <climits>

#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "renderer/compositing/composite_routines.h"
#include "renderer/compositing/node_pool.h"
#include "renderer/compositing/span_compositor.h"
#include "renderer/core/band_loop.h"
#include "renderer/core/edge_tracking.h"
#include "renderer/core/group_renderer.h"
#include "renderer/core/image_decompression.h"
#include "renderer/core/instance.h"
#include "renderer/core/memory_sizing.h"
#include "renderer/core/span_levels.h"
#include "renderer/output/halftone/dither_matrix.h"
#include "renderer/output/output.h"

using namespace velk;

namespace {

constexpr Error kNoList{ErrorClass::unsupported, 982, "A VELK_DisplayList must be provided."};
constexpr Error kListHeld{ErrorClass::invalid, 983, "The display list is already held by another renderer instance."};
constexpr Error kListAfterSetUp{ErrorClass::invalid, 984, "The display list cannot change once the render is set up."};
constexpr Error kNoTicket{ErrorClass::missing_argument, 1085, "A render ticket must be provided."};
constexpr Error kSetUpWithoutList{ErrorClass::unsupported, 1086,
                                  "SO_init_render needs a display list from SO_accept_dl."};
constexpr Error kSetUpAgain{ErrorClass::invalid, 1087, "The render of this instance is already set up."};
constexpr Error kBadBand{ErrorClass::invalid, 1088, "The render ticket's band is inverted or out of range."};
constexpr Error kBadOutputFormat{ErrorClass::invalid, 1089, "The render ticket's output format cannot be rendered."};
constexpr Error kBadRenderFormat{ErrorClass::invalid, 1090,
                                 "The render ticket's render-buffer format cannot be rendered."};
constexpr Error kDepthsDiffer{ErrorClass::invalid, 1091,
                              "The render-buffer format must have the output's bits per channel."};
constexpr Error kRenderNotSetUp{ErrorClass::invalid, 1092, "SO_render needs a successful SO_init_render first."};
constexpr Error kBandFailed{ErrorClass::renderer, 1094, "The band could not be rendered."};
constexpr Error kRenderAfterFailure{ErrorClass::invalid, 1093,
                                    "After a failure or a path conversion the instance can only be deleted."};

constexpr Error kNoScratch{ErrorClass::system, 137, "Not enough render memory for i_CompressedTempSize."};
constexpr Error kCompositorSetUp{ErrorClass::system, 232, "The SOCO module could not be initialised."};
constexpr Error kOutputSetUp{ErrorClass::system, 245, "The SOUT module could not be initialised."};
constexpr Error kTrackingSetUp{ErrorClass::system, 258, "The SOET module could not be initialised."};

// Bits a pixel format may have per channel.
bool known_depth(uint32_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
}

// Only the model's upper end is tested besides the depth and the channel count, which must be at
// least one.
bool plausible_format(const SO_PixelFormat& format) {
    return known_depth(format.bits) && format.channels >= 1 && format.channels <= GBC_MAX_CHANNELS &&
           format.model <= GBC_MODEL_OTHER;
}

// The band may be empty, never inverted, and lies within a face's reach of the page's origin, so that no width or
// end line of it overflows.
bool band_in_range(const GGO_IntBox& band) {
    constexpr int32_t reach = SO_MAX_BAND_COORDINATE;
    auto inside = [](int32_t v) { return v >= -reach && v <= reach; };
    return inside(band.x0) && inside(band.y0) && inside(band.x1) && inside(band.y1) && band.x0 <= band.x1 &&
           band.y0 <= band.y1;
}

}  // namespace

namespace velk {

// What the renderer cannot render, before anything is set up. Stacks are composited in 8 or 16 bits, and the stack
// writers read composited pixels at the output's depth.
bool so_ticket_fits(SO_Inst& instance, const SO_RenderTicket& ticket) {
    // The checks stop at the first failure, so one ticket records one cause.
    if (!band_in_range(ticket.band)) return fail(instance.errors, kBadBand);
    if (!plausible_format(ticket.output_format)) return fail(instance.errors, kBadOutputFormat);
    const SO_PixelFormat& render = ticket.render_format;
    if (!plausible_format(render) || (render.bits != 8 && render.bits != 16)) {
        return fail(instance.errors, kBadRenderFormat);
    }
    // Only outputs of 8 or 16 bits tie the render depth. An 8-bit output with a 16-bit render
    // buffer is refused, while a 1-bit output goes with either.
    const uint32_t output_bits = ticket.output_format.bits;
    if ((output_bits == 8 || output_bits == 16) && render.bits != output_bits)
        return fail(instance.errors, kDepthsDiffer);
    return true;
}

bool so_band_fits(SO_Inst& instance, const GGO_IntBox& band) {
    return band_in_range(band) || fail(instance.errors, kBadBand);
}

}  // namespace velk

namespace {

// The list's mark says that an instance renders it: the render state in its levels and groups is that instance's.
void let_go_of_list(SO_Inst& instance) {
    // The mark is cleared only if this instance set it; otherwise deleting an instance that was
    // refused the list would release it under the one rendering it.
    if (instance.holds_list && instance.display_list) instance.display_list->renderer_held = 0;
    instance.holds_list = false;
}

// The bytes that active levels may take: the ticket's limit less the other modules' needs, but at
// least the minimum for levels. With a limit of 100, others at 70 and a minimum of 40, the result
// is 40, not 30. A limit of zero means no limit and gives UINT32_MAX.
uint64_t active_level_budget(const SO_Inst& instance) {
    const SO_RenderTicket& ticket = *instance.ticket;
    if (ticket.memory_limit == 0) return UINT32_MAX;
    const SO_SizingFacts facts = so_sizing_facts(*instance.display_list);
    const uint64_t b = instance.block_size;
    const uint64_t u = instance.usable_block_bytes;
    const uint64_t other = so_calc_memory_other_modules(facts, ticket.render_format, ticket.output_format, b, u);
    const SO_ByteRange levels = so_calc_active_level_memory_requirements(facts, b, u);
    // Tested before subtracting, because the values are unsigned and the difference would wrap to
    // a huge budget.
    if (other > ticket.memory_limit) return levels.minimum;
    return std::max(ticket.memory_limit - other, levels.minimum);
}

// The ticket tells whether set-up was ever begun: it is stored just before so_init_render, so
// without one there is nothing to free. A set-up that failed halfway has a ticket and comes
// through here as well.
void so_delete(SO_Inst& instance) {
    if (!instance.ticket) return;
    // The fills belong to the list, not to the instance, so they must point at their own data
    // again before the list is let go for another renderer.
    soic_restore_patched_fills(instance);
    SOET_cleanup(&instance);
    soic_cleanup_hr_render(instance);
    compositing::soco_free_nodes(&instance.slot);
    SOUT_cleanup(&instance);
    GMM_free(instance.allocator, instance.slot.temp_allocation);
    instance.slot.temp_allocation = nullptr;
    instance.slot.temp_line = nullptr;
    pool_release(instance, instance.active_levels);
    pool_release(instance, instance.group_records);
    GMM_free(instance.allocator, instance.colour_starts);
    instance.colour_starts = nullptr;
    GMM_free(instance.allocator, instance.scratch);
    instance.scratch = nullptr;
}

}  // namespace

namespace velk {

// Needs the ticket and the list already stored in the instance. On failure it returns without
// undoing earlier steps; what they allocated stays until so_delete.
bool so_init_render(SO_Inst& instance) {
    const SO_RenderTicket& ticket = *instance.ticket;
    VELK_DisplayList& list = *instance.display_list;
    instance.colour_starts = nullptr;
    const uint32_t scratch = list.statistics.i_CompressedTempSize;
    // A list that states no need gets no scratch buffer. Decompression enlarges the buffer later
    // if the statistic has grown by then.
    if (scratch != 0) {
        instance.scratch = static_cast<uint8_t*>(GMM_alloc(instance.allocator, scratch));
        if (!instance.scratch) return fail(instance.errors, kNoScratch);
        instance.scratch_size = scratch;
    }
    // The band, the budget and the slot's link back to the instance are filled in before the
    // modules start, as these are handed nothing but the instance.
    instance.band = ticket.band;
    instance.active_level_budget = active_level_budget(instance);
    instance.slot.instance = &instance;
    if (!SOCO_init(&instance)) return fail(instance.errors, kCompositorSetUp);
    if (!SOUT_init(&instance)) return fail(instance.errors, kOutputSetUp);
    if (!SOET_init(&instance)) return fail(instance.errors, kTrackingSetUp);
    // Group-structured lists have their own set-up and take neither the prepare callback nor the
    // edge loading below.
    if (list.group_structured) {
        instance.current_line = ticket.band.y0;
        return soic_init_hr_render(instance);
    }
    const SO_RenderCallbacks* callbacks = instance.callbacks;
    // A refusal defers the loading: the first band prepares the start lists and loads line 0 itself.
    if (callbacks && callbacks->band_prepare &&
        !callbacks->band_prepare(callbacks->context, SO_BAND_PREPARE_AT_SETUP, ticket.band.y0)) {
        return true;
    }
    // The start lists must be prepared before edges are loaded from them for the band's first
    // line.
    SOET_setup_non_hr_display_list(&instance);
    return SOET_load_active_edges(&instance, ticket.band.y0, true);
}

}  // namespace velk

// Returns null, with an error recorded, when the allocator is missing, the allocation fails or the
// arena's blocks are too small. A null arena counts as a block size of zero and fails the same
// test.
SO_Inst* SO_new(GAM_Inst* arena, GMM_Inst* allocator, GER_Inst* errors, const GCD_Services* codecs,
                const GOS_Services* system) {
    auto* instance = static_cast<SO_Inst*>(allocator ? GMM_calloc(allocator, sizeof(SO_Inst)) : nullptr);
    // No pooled record would fit a smaller block.
    const uint64_t block_size = arena ? arena->GetBlockSize(arena) : 0;
    if (!instance || block_size < SO_MIN_BLOCK_SIZE) {
        GER_error_set(errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, 900, "Failed to allocate SO_Inst");
        GMM_free(allocator, instance);
        return nullptr;
    }
    instance->arena = arena;
    instance->allocator = allocator;
    instance->errors = errors;
    instance->codecs = codecs;
    instance->system = system;
    instance->block_size = block_size;
    instance->usable_block_bytes = block_size - GMM_BLOCK_OVERHEAD;
    return instance;
}

// May be called again, with the same or another list, until the render is set up. Each accepted
// call also replaces the callbacks and resets the visible set.
bool SO_accept_dl(SO_Inst* instance, VELK_DisplayList* list, const SO_RenderCallbacks* callbacks) {
    if (!instance) return false;
    if (!list) return fail(instance->errors, kNoList);
    // The pools and the visible set would be dropped under a render that is set up.
    if (instance->stage != SO_Stage::created && instance->stage != SO_Stage::list_accepted) {
        return fail(instance->errors, kListAfterSetUp);
    }
    // A list this instance already holds carries its own mark, so testing the mark again would
    // refuse it wrongly.
    if (list != instance->display_list || !instance->holds_list) {
        // Tested before the former list is let go, so a refusal leaves the instance with the list
        // it had.
        if (list->renderer_held) return fail(instance->errors, kListHeld);
        let_go_of_list(*instance);
        list->renderer_held = 1;
        instance->holds_list = true;
    }
    instance->display_list = list;
    instance->callbacks = callbacks;
    instance->active_levels = {};
    instance->group_records = {};
    reset_visible_set(*instance);
    instance->stage = SO_Stage::list_accepted;
    return true;
}

// A null ticket or a call at the wrong stage leaves the stage as it was, so the caller may try
// again. A ticket that does not fit, or a failed set-up, ends in the failed stage, after which the
// instance can only be deleted.
bool SO_init_render(SO_Inst* instance, const SO_RenderTicket* ticket, const void*) {
    if (!instance) return false;
    if (!ticket) return fail(instance->errors, kNoTicket);
    if (instance->stage == SO_Stage::created) return fail(instance->errors, kSetUpWithoutList);
    if (instance->stage != SO_Stage::list_accepted) return fail(instance->errors, kSetUpAgain);
    if (!so_ticket_fits(*instance, *ticket)) {
        instance->stage = SO_Stage::failed;
        return false;
    }
    // The ticket is kept by pointer, not copied, so it has to stay valid for as long as the render
    // reads it.
    instance->ticket = ticket;
    const bool ok = so_init_render(*instance);
    instance->stage = ok ? SO_Stage::initialised : SO_Stage::failed;
    return ok;
}

// Returns the number of lines asked for, or -1. A request for no lines, or without buffers,
// returns 0 before the stage is looked at, so it records nothing even on a failed instance.
int32_t SO_render(SO_Inst* instance, int32_t lines, SO_OutBufs* buffers, SO_OutInfo* info) {
    if (!instance) return -1;
    if (lines < 1 || !buffers) return 0;
    if (instance->stage == SO_Stage::failed || instance->stage == SO_Stage::spent) {
        report(instance->errors, kRenderAfterFailure);
        return -1;
    }
    if (instance->stage != SO_Stage::initialised) {
        report(instance->errors, kRenderNotSetUp);
        return -1;
    }
    instance->out = buffers;
    instance->out_info = info;
    // With 100 lines asked and 60 left in the band, 60 are rendered and the call returns -1, which
    // the host must not take as proof that nothing was written.
    const int32_t rendered = so_render(*instance, lines);
    // A step that failed without a word still leaves a cause for the host to read.
    if (instance->stage == SO_Stage::failed && instance->errors && instance->errors->level == GER_LEVEL_NONE) {
        report(instance->errors, kBandFailed);
    }
    // Fewer lines than asked were left: they are rendered all the same.
    return rendered == lines ? lines : -1;
}

// The order matters: the teardown still writes to the list's fills, so the list is let go after
// it, and the instance that holds the allocator's pointer is freed last.
void SO_delete(SO_Inst* instance) {
    if (!instance) return;
    so_delete(*instance);
    let_go_of_list(*instance);
    GMM_free(instance->allocator, instance);
}
