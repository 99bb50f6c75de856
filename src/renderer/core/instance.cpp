// The renderer's exported calls and the instance's set-up and teardown.
#include <algorithm>
#include <climits>

#include "display_list/display_list.h"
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

void fail(SO_Inst& instance, int error_class, uint32_t code, const char* message) {
    GER_error_set(instance.errors, GER_LEVEL_ERROR, error_class, code, "%s", message);
}

uint64_t active_level_budget(const SO_Inst& instance) {
    const SO_RenderTicket& ticket = *instance.ticket;
    if (ticket.memory_limit == 0) return UINT32_MAX;
    const SO_SizingFacts facts = so_sizing_facts(*instance.display_list);
    const uint64_t b = instance.block_size;
    const uint64_t u = instance.usable_block_bytes;
    const uint64_t other = so_calc_memory_other_modules(facts, ticket.render_format, ticket.output_format, b, u);
    const SO_ByteRange levels = so_calc_active_level_memory_requirements(facts, b, u);
    if (other > ticket.memory_limit) return levels.minimum;
    return std::max(ticket.memory_limit - other, levels.minimum);
}

void so_delete(SO_Inst& instance) {
    if (!instance.ticket) return;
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

bool so_init_render(SO_Inst& instance) {
    const SO_RenderTicket& ticket = *instance.ticket;
    VELK_DisplayList& list = *instance.display_list;
    instance.colour_starts = nullptr;
    const uint32_t scratch = list.statistics.i_CompressedTempSize;
    if (scratch != 0) {
        instance.scratch = static_cast<uint8_t*>(GMM_alloc(instance.allocator, scratch));
        if (!instance.scratch) {
            fail(instance, GER_CLASS_SYSTEM, 137, "Not enough render memory for i_CompressedTempSize.");
            return false;
        }
        instance.scratch_size = scratch;
    }
    instance.band = ticket.band;
    instance.active_level_budget = active_level_budget(instance);
    instance.slot.instance = &instance;
    if (!SOCO_init(&instance)) {
        fail(instance, GER_CLASS_SYSTEM, 232, "The SOCO module could not be initialised.");
        return false;
    }
    if (!SOUT_init(&instance)) {
        fail(instance, GER_CLASS_SYSTEM, 245, "The SOUT module could not be initialised.");
        return false;
    }
    if (!SOET_init(&instance)) {
        fail(instance, GER_CLASS_SYSTEM, 258, "The SOET module could not be initialised.");
        return false;
    }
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
    SOET_setup_non_hr_display_list(&instance);
    return SOET_load_active_edges(&instance, ticket.band.y0, true);
}

}  // namespace velk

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

bool SO_accept_dl(SO_Inst* instance, VELK_DisplayList* list, const SO_RenderCallbacks* callbacks) {
    if (!list) {
        fail(*instance, GER_CLASS_UNSUPPORTED, 982, "A VELK_DisplayList must be provided.");
        return false;
    }
    instance->display_list = list;
    instance->callbacks = callbacks;
    instance->active_levels = {};
    instance->group_records = {};
    reset_visible_set(*instance);
    return true;
}

bool SO_init_render(SO_Inst* instance, const SO_RenderTicket* ticket, const void*) {
    if (!ticket) {
        fail(*instance, GER_CLASS_MISSING_ARGUMENT, 1085, "A render ticket must be provided.");
        return false;
    }
    instance->ticket = ticket;
    return so_init_render(*instance);
}

int32_t SO_render(SO_Inst* instance, int32_t lines, SO_OutBufs* buffers, SO_OutInfo* info) {
    if (lines < 1 || !buffers) return 0;
    instance->out = buffers;
    instance->out_info = info;
    const int32_t rendered = so_render(*instance, lines);
    // Fewer lines than asked were left: they are rendered all the same.
    return rendered == lines ? lines : -1;
}

void SO_delete(SO_Inst* instance) {
    if (!instance) return;
    so_delete(*instance);
    GMM_free(instance->allocator, instance);
}
