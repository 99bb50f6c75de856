// The life of one display list: its start (render mode, receptor, memory manager, per-list state and modules), the
// memory check asked after every step that grows it, its finish (completion and notify) and its discard.
#include "builder/kwvl/colour_tickets.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/render_mode.h"
#include "display_list/errors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kInsufficientMemory{ErrorClass::no_memory, 14701432, "KWVL: Insufficient render memory.",
                                    GER_LEVEL_ERROR, velk::kSourcePrivate};
constexpr Error kNoRenderSpace{ErrorClass::component, 14701879,
                               "KWVL: Could not get render space info from colour ticket."};
constexpr Error kNoOutputSpace{ErrorClass::component, 14701920,
                               "KWVL: Could not get output space info from colour ticket."};
constexpr Error kCannotOutputTrial{ErrorClass::invalid, 14702003, "KWVL: Cannot output %d-channel%s %s %s color"};
constexpr Error kListStartFailed{ErrorClass::invalid, 14702093, "KWVL: Receptor DL start call failed."};
constexpr Error kCannotOutput{ErrorClass::invalid, 14702132, "KWVL: Cannot output %d-channel%s %s %s color"};
constexpr Error kNoLayerChild{ErrorClass::no_memory, 14702176, "KWVL: Cannot create KWVM child instance."};
constexpr Error kNoListMemory{ErrorClass::no_memory, 14702217, "KWVL: Cannot create KWVM2 instance."};
constexpr Error kNoShifts{ErrorClass::no_memory, 14702242, "KWVL: Cannot create DigiShiftPoint structure."};
constexpr Error kNoListState{ErrorClass::no_memory, 14702274, "KWVL: Cannot create final_dl KWVL_InstPriv instance."};
constexpr Error kNoListAllocator{ErrorClass::no_memory, 14702372, "KWVL: Cannot create DL allocator."};
constexpr Error kCloneNoMemory{ErrorClass::no_memory, 14702600, "KWVL: Insufficient memory to clone color ticket"};
constexpr Error kCloneFailed{ErrorClass::system, 14702610, "KWVL: Unable to clone color ticket"};
constexpr Error kValidateNoMemory{ErrorClass::no_memory, 14702664, "KWVL: Could not validate CT, insufficient memory"};
constexpr Error kValidateFailed{ErrorClass::system, 14702674, "KWVL: Failure to validate CT"};
constexpr Error kTicketInvalid{ErrorClass::invalid, 14702688, "KWVL: Invalid color ticket"};
constexpr Error kChangeFailed{ErrorClass::system, 14702712, "KWVL: Change Render Space call failed"};
constexpr Error kNoMemoryContext{ErrorClass::no_memory, 14702885, "KWVL: Cannot create KWVL_ReceptorMemReqContext."};
constexpr Error kNoGreyMode{ErrorClass::component, 14702924,
                            "KWVL: Could not get grayscale detect mode from colour ticket."};
constexpr Error kDelayedStartFailed{ErrorClass::invalid, 14702990, "KWVL: Receptor Delayed Context start call failed."};
constexpr Error kNoListModule{ErrorClass::no_memory, 14703060, "KWVL: Cannot create display list module."};
constexpr Error kNoFreeList{ErrorClass::no_memory, 14703051, "KWVL: Unable to setup freelist."};
constexpr Error kNotifyFailed{ErrorClass::system, 14704018, "KWVL: Cannot pass Brevin job to receptor.",
                              GER_LEVEL_FATAL};
constexpr Error kCompletionFailed{ErrorClass::system, 14704019, "KWVL: Cannot complete display list.", GER_LEVEL_FATAL};

constexpr char kListName[] = "velk-out";
constexpr uint32_t kFineLineMarker = VELK_FINE_LINE_MARKER;
constexpr uint32_t kHardwareNestingDepth = 16;

void report_cannot_output(GER_Inst* errors, const Error& error, const SO_PixelFormat& output) {
    velk::report(errors, error, static_cast<int>(output.channels), output.opacity ? "+alpha" : "",
                 output.premultiplied ? "premultiplied" : "", kwvl::model_name(output.model));
}

// The configuration's thresholds in hundredths.
uint32_t fine_line_hundredths(const VELK_SystemConfig& c) {
    if (c.fine_line_marker != kFineLineMarker || !(c.fine_line_width > 0)) return 0;
    return static_cast<uint32_t>(std::fmin(c.fine_line_width * 100.0, 4.0e9));
}
uint32_t small_text_hundredths(const VELK_SystemConfig& c) {
    if (!(c.small_text_size > 0)) return 0;
    return static_cast<uint32_t>(std::fmin(std::trunc(c.small_text_size), 4.0e7)) * 100u;
}

uint32_t cache_scope(const VELK_SystemConfig& c, GIO_Log* log) {
    if (c.image_cache_scope <= KWVL_CACHE_DEFAULT) return c.image_cache_scope;
    GIO_log(log, 4, 0, "KWVL: Unknown image cache scope supplied: %d", static_cast<int>(c.image_cache_scope));
    return KWVL_CACHE_DEFAULT;
}

// Replaces the ticket in use by a clone whose render space is `render`. Message codes differ by caller.
bool clone_with_render_space(KWVL_ImplDrawingContext* context, GCM_Ticket* ticket, const SO_PixelFormat& render,
                             GCM_Ticket** clone) {
    VELK_Instance* instance = context->instance;
    const VELK_ColourTicketInterface* t = instance->tickets;
    GER_Inst* errors = context->errors;
    GER_Inst* colour_errors = instance->colour_errors;
    if (!t || !t->clone || !t->clone(ticket, colour_errors, GCM_CLONE_FOR_LIST, clone) || !*clone)
        return fail(errors,
                    colour_errors && colour_errors->error_class == GER_CLASS_NO_MEMORY ? kCloneNoMemory : kCloneFailed);
    const GCM_ColourFormat space{
        GCM_FAMILY_DEVICE, static_cast<uint8_t>(render.channels), 0, {0, 0}, render.channels == 4 ? 3u : 0u};
    GCM_SpaceRequest request{};
    request.format = &space;
    bool valid = false;
    auto give_back = [&] {
        (void)kwvl::ticket_release(t, *clone);
        *clone = nullptr;
    };
    if (!t->validate || !t->validate(t->context, &request, colour_errors, &valid)) {
        const bool no_memory = colour_errors && colour_errors->error_class == GER_CLASS_NO_MEMORY;
        give_back();
        return fail(errors, no_memory ? kValidateNoMemory : kValidateFailed);
    }
    if (!valid) return give_back(), fail(errors, kTicketInvalid);
    const GCM_RenderOptions options{1, 1, 1, 0};
    if (!t->change_render_space || !t->change_render_space(*clone, &request, &options, render.bits, true, false))
        return give_back(), fail(errors, kChangeFailed);
    return true;
}

void set_list_fields(KWVL_ImplDrawingContext* context, VELK_DisplayList* list, const kwvl::RenderModeChoice& choice,
                     const SO_PixelFormat& output) {
    std::strncpy(list->name, kListName, sizeof list->name - 1);
    list->magic = VELK_DISPLAY_LIST_MAGIC;
    list->list_id = context->list_id;
    list->document_number = context->document->number;
    list->context_number = context->caller_number;
    list->document_id = static_cast<uint32_t>(context->document->id);
    list->render_done = kwvl_render_done;
    list->drawing_context = context;
    list->width = context->width;
    list->height = context->height;
    list->attribute_setting = context->instance->configuration->attribute_setting;
    list->context_kind = context->kind;
    list->layer_number = context->layer_number;
    list->recovery_register = 0;
    list->page_is_grey = 1;
    list->render_to_path = 1;
    list->scale_x = static_cast<float>(std::fabs(context->transform.a));
    list->scale_y = static_cast<float>(std::fabs(context->transform.d));
    list->receptor_word = &context->receptor_word;
    list->render_format = choice.render;
    list->output_format = output;
    list->render_mode = choice.mode;
    list->memory_context = context->memory_words;
}

// Made in this order; the list's modules are deleted in reverse by release. A maker reports its own failure; one
// that could not even be set up is reported here.
bool make_modules(KWVL_ImplDrawingContext* context, KWVL_InstPriv* p) {
    VELK_Instance* instance = context->instance;
    const KWVL_ModuleHooks& m = instance->modules;
    const VELK_SystemConfig* configuration = instance->configuration;
    auto made = [&](void* module) {
        if (!module && context->errors && context->errors->level == GER_LEVEL_NONE)
            velk::report(context->errors, kNoListModule);
        return module != nullptr;
    };
    if (m.command_list_new && !made(p->command_list = m.command_list_new(p, configuration))) return false;
    if (p->hardware) {
        p->list->statistics.nesting_depth = kHardwareNestingDepth;
        if (!KWVM2_setup_hw_freelist(p->memory)) return fail(context->errors, kNoFreeList);
    }
    if (m.edges_new && !made(p->edges = m.edges_new(p, configuration, instance->glyph_allocator))) return false;
    if (m.levels_new && !made(p->levels = m.levels_new(p))) return false;
    if (m.font_list_start && !m.font_list_start(p, context->font_context)) return false;
    p->font_layer = context->font_context;
    if (m.fills_new && !made(p->fills = m.fills_new(p))) return false;
    if (m.images_new && !made(p->images = m.images_new(p))) return false;
    for (void*& image : p->pending_images) image = nullptr;
    return true;
}

// Transparent white in the render format: colour at full scale in an additive space, 0 in a subtractive one, and no
// opacity.
GBC_Color transparent_white(const SO_PixelFormat& format) {
    GBC_Color colour{};
    colour.bits = static_cast<uint8_t>(format.bits > 16 ? 16 : format.bits);
    colour.has_opacity = true;
    const uint32_t channels = std::min(format.channels, uint32_t{GBC_MAX_CHANNELS});
    colour.channels = static_cast<uint16_t>(channels + 1);
    colour.opacity = 0;
    const uint16_t white = format.model == GBC_MODEL_SUBTRACTIVE ? 0 : static_cast<uint16_t>((1u << colour.bits) - 1u);
    for (uint32_t i = 0; i < channels; ++i) colour.values[i] = white;
    return colour;
}

bool make_backdrop(KWVL_InstPriv* p, const KWVL_ModuleHooks& m) {
    p->backdrop_colour = transparent_white(p->list->render_format);
    if (m.add_flat_fill && !m.add_flat_fill(p->fills, &p->backdrop_colour, &p->backdrop)) return false;
    p->ready = 1;
    return true;
}

bool begin_cache_records(KWVL_ImplDrawingContext* context, KWVL_InstPriv* p) {
    VELK_Instance* instance = context->instance;
    const KWVL_ModuleHooks& m = instance->modules;
    const uint32_t number = context->document->number;
    if (instance->glyph_cache && m.glyph_cache_list_begin) {
        if (!m.glyph_cache_list_begin(instance->glyph_cache, p, context->errors, number, context->list_id))
            return false;
        p->glyph_cache = instance->glyph_cache;
    }
    if (instance->image_cache && m.image_cache_list_begin) {
        if (!m.image_cache_list_begin(instance->image_cache, p, context->errors, number, context->list_id))
            return false;
        p->image_cache = instance->image_cache;
    }
    return true;
}

// Ends the list's records in the caches; false when either could not be ended.
bool end_cache_records(KWVL_ImplDrawingContext* context, KWVL_InstPriv* p) {
    const KWVL_ModuleHooks& m = context->instance->modules;
    const uint32_t number = context->document->number;
    bool ok = true;
    if (p->glyph_cache && m.glyph_cache_list_finish)
        ok = m.glyph_cache_list_finish(p->glyph_cache, p, context->errors, number, context->list_id);
    p->glyph_cache = nullptr;
    if (p->image_cache && m.image_cache_list_done)
        ok = m.image_cache_list_done(p->image_cache, context->errors, number, context->list_id) && ok;
    p->image_cache = nullptr;
    return ok;
}

void cancel_at_receptor(KWVL_ImplDrawingContext* context, uint32_t document) {
    const VELK_ReceptorInterface* receptor = context->instance->receptor;
    if (context->receptor_handle && receptor->cancel)
        (void)receptor->cancel(context->receptor_handle, document, context->caller_number);
    context->receptor_handle = nullptr;
}

// Undoes a list start from the memory manager on.
void undo_list_start(KWVL_ImplDrawingContext* context, KWVM2_Instance* memory, GCM_Ticket* clone) {
    KWVL_InstPriv* p = context->open_list;
    if (p) {
        (void)end_cache_records(context, p);
        const KWVL_ModuleHooks& m = context->instance->modules;
        if (m.font_list_finish && p->font_layer) m.font_list_finish(p->font_layer, context->instance->tickets);
        kwvl_display_list_release(context, false);
    }
    context->open_list = nullptr;
    if (clone) {
        (void)kwvl::ticket_release(context->instance->tickets, clone);
        context->ticket = context->host_ticket;
        context->ticket_cloned = 0;
    }
    if (context->shifts) KWVM2_free_working(context->document->memory, context->shifts, KWVL_MEMORY_DOCUMENT);
    context->shifts = nullptr;
    KWVM2_delete(memory);
}

}  // namespace

bool kwvl_display_list_start(KWVL_ImplDrawingContext* context, GCM_Ticket* ticket, uint32_t kind,
                             uint32_t caller_number, void* const* values, uint8_t* ticket_cloned,
                             bool keep_host_ticket) {
    VELK_Instance* instance = context->instance;
    KWVL_DocumentContext* document = context->document;
    GER_Inst* errors = context->errors;
    const VELK_ColourTicketInterface* t = instance->tickets;
    context->open_list = nullptr;

    SO_PixelFormat render{}, output{};
    if (!kwvl::ticket_render_space(t, ticket, &render)) return fail(errors, kNoRenderSpace);
    if (!kwvl::ticket_output_space(t, ticket, &output)) return fail(errors, kNoOutputSpace);
    const kwvl::RenderModeChoice trial = kwvl::determine_render_mode(true, render, output);
    if (!trial.possible) return report_cannot_output(errors, kCannotOutputTrial, output), false;

    uint32_t& list_ids = kind == VELK_CONTEXT_PAGE ? document->page_list_ids : document->offpage_list_ids;
    list_ids += 2;
    context->list_id = list_ids;
    context->receptor_document_number = document->number;
    context->receptor_caller_number = caller_number;
    context->receptor_document_id = static_cast<uint32_t>(document->id);
    context->receptor_word = nullptr;

    const VELK_ReceptorInterface* receptor = instance->receptor;
    uint32_t form = VELK_LIST_SOFTWARE;
    VELK_BlockMemoryOps* block_memory = nullptr;
    GAM_Inst* second_arena = nullptr;
    VELK_ReusableMemory reusable_record{};
    VELK_ReusableMemory* reusable = &reusable_record;
    const uint8_t* attribute_map = nullptr;
    DigiShiftPoint shifts{};
    context->receptor_handle = nullptr;
    if (!receptor || !receptor->list_start ||
        !receptor->list_start(receptor, &context->receptor_word, instance->configuration, kind,
                              (context->flags & VYM_FACE_RECEPTOR_FLAG) ? 1u : 0u, context->width, context->height,
                              trial.render.channels, trial.render.bits / 8, trial.render.opacity, 0, 0,
                              &context->receptor_handle, &form, &block_memory, &second_arena, &reusable, &attribute_map,
                              context->digireg_on ? &shifts : nullptr))
        return fail(errors, kListStartFailed);

    const bool software = form == VELK_LIST_SOFTWARE;
    const kwvl::RenderModeChoice choice = kwvl::determine_render_mode(software, render, output);
    if (!choice.possible) {
        report_cannot_output(errors, kCannotOutput, output);
        cancel_at_receptor(context, static_cast<uint32_t>(document->id));
        return false;
    }

    KWVM2_Instance* memory = nullptr;
    if (context->layer_number != 0) {
        memory = context->next_memory;
        const KWVM2_ChildRecord child{memory, nullptr};
        context->next_memory = memory ? KWVM2_child_new(&child) : nullptr;
        if (!context->next_memory) {
            KWVM2_delete(memory);
            (void)fail(errors, kNoLayerChild);
            cancel_at_receptor(context, static_cast<uint32_t>(document->id));
            return false;
        }
    } else {
        KWVM2_Config config{};
        config.main_arena = instance->arena;
        config.second_arena = second_arena;
        config.block_provider = block_memory;
        config.mark_ready = !software;
        config.hardware = !software;
        config.make_display_list = true;
        config.os = document->os;
        config.log = instance->log;
        config.memory_size = &instance->configuration->memory_size;
        config.kind = KWVL_MEMORY_LIST;
        const KWVM2_ReusableMemory reuse{reusable ? reusable->area : nullptr, reusable ? reusable->size : 0};
        config.reusable = &reuse;
        config.name = "kwvm_dl";
        memory = KWVM2_new(&config);
        if (!memory) {
            (void)fail(errors, kNoListMemory);
            cancel_at_receptor(context, static_cast<uint32_t>(document->id));
            return false;
        }
    }
    GCM_Ticket* clone = nullptr;
    auto undo = [&] {
        undo_list_start(context, memory, clone);
        cancel_at_receptor(context, static_cast<uint32_t>(document->id));
        return false;
    };

    if (context->digireg_on) {
        context->shifts = static_cast<DigiShiftPoint*>(
            KWVM2_alloc_working(document->memory, sizeof(DigiShiftPoint), KWVL_MEMORY_DOCUMENT));
        if (!context->shifts) return (void)fail(errors, kNoShifts), undo();
        *context->shifts = shifts;
    }
    VELK_DisplayList* list = KWVM2_get_display_list(memory);
    if (!list) return (void)fail(errors, kNoListAllocator), undo();
    auto* p = static_cast<KWVL_InstPriv*>(KWVM2_alloc_working(memory, sizeof(KWVL_InstPriv), KWVL_MEMORY_LIST));
    if (!p) return (void)fail(errors, kNoListState), undo();
    *p = KWVL_InstPriv{};
    p->list = list;
    p->context = context;
    p->ticket = ticket;
    p->fine_line_hundredths = fine_line_hundredths(*instance->configuration);
    p->small_text_hundredths = small_text_hundredths(*instance->configuration);
    if (!keep_host_ticket) p->host_ticket = context->host_ticket;
    p->shifts = context->shifts;
    p->digireg_table = context->digireg_table;
    p->digireg_on = context->digireg_on;
    set_list_fields(context, list, choice, output);
    if (ticket_cloned) *ticket_cloned = 0;
    // Owned by the context from here, so that every undo path sees it.
    context->open_list = p;
    p->memory = memory;

    if (!choice.keep) {
        GIO_log(instance->log, 4, 0, "KWVL: Changed render space to %d-channel%s %s",
                static_cast<int>(choice.render.channels), choice.render.opacity ? "+alpha" : "",
                kwvl::model_name(choice.render.model));
        if (!clone_with_render_space(context, ticket, choice.render, &clone)) return undo();
        context->ticket = clone;
        p->ticket = clone;
        if (ticket_cloned) *ticket_cloned = 1;
        context->ticket_cloned = 1;
    }
    list->colour_ticket = p->ticket;
    list->transparent_backdrop = context->transparent_backdrop_allowed && list->render_format.opacity;
    list->fold = list->transparent_backdrop && choice.fold;

    p->document_memory = document->memory;
    p->hardware = software ? 0 : 1;
    p->opaque_backdrop = context->opaque_backdrop;
    p->placement = context->placement;
    p->placement_flag = context->placement_flag;
    p->font = context->font;
    p->errors = errors;
    p->os = instance->os;
    p->log = instance->log;
    p->codecs = instance->codecs;
    p->tickets = t;
    p->converters = instance->converters;
    p->colour_host_value = instance->colour_host_value;
    p->image_cache_scope = cache_scope(*instance->configuration, instance->log);
    p->image_cache_min_size = instance->configuration->image_cache_min_size;
    p->image_check = receptor->image_check;
    p->image_value = receptor->image_value;
    p->single_fragment_limit = KWVL_LARGE_IMAGE_LIMIT;
    p->uncompressed_limit = KWVL_LARGE_IMAGE_LIMIT;
    p->tile_buffer_limit = KWVL_TILE_BUFFER_LIMIT;
    p->memory_check = kwvl_mem_required_from_receptr_cb;
    p->last_memory_result = kwvl_get_last_mem_req_result_cb;
    p->attribute_map = attribute_map;
    p->create_image = instance->create_image;

    p->memory_context = static_cast<KWVL_ReceptorMemReqContext*>(
        KWVM2_alloc_working(memory, sizeof(KWVL_ReceptorMemReqContext), KWVL_MEMORY_LIST));
    if (!p->memory_context) return (void)fail(errors, kNoMemoryContext), undo();
    *p->memory_context = KWVL_ReceptorMemReqContext{context, 0, 0, 0};

    float rgb_tolerance = 0, cmyk_tolerance = 0;
    if (!kwvl::ticket_grey_detection(t, p->ticket, &p->grey_detection, &rgb_tolerance, &cmyk_tolerance))
        return (void)fail(errors, kNoGreyMode), undo();
    p->grey_tolerance_rgb = static_cast<uint16_t>(std::fmin(std::fmax(rgb_tolerance, 0.0f), 1.0f) * 65535.0f);
    p->grey_tolerance_cmyk = static_cast<uint16_t>(std::fmin(std::fmax(cmyk_tolerance, 0.0f), 1.0f) * 65535.0f);

    list->handed_out = 1;
    list->host_addresses = 1;
    if (kind == VELK_CONTEXT_DELAYED_MEMORY) {
        void* first = values ? values[0] : nullptr;
        void* second = values ? values[1] : nullptr;
        void* third = values ? values[2] : nullptr;
        if (!receptor->delayed_context_start ||
            !receptor->delayed_context_start(context->receptor_handle, list, first, second, third))
            return (void)fail(errors, kDelayedStartFailed), undo();
    }
    // Group structure is settled first: the edge and level modules take its hooks only when it is on.
    if (!kwvl_hr_setup_controller(p, instance->configuration)) return undo();
    if (!make_modules(context, p)) return undo();
    if (!make_backdrop(p, instance->modules)) return undo();
    if (!begin_cache_records(context, p)) return undo();
    const KWVL_ModuleHooks& m = instance->modules;
    if (p->hardware && context->layer_number != 0 && m.add_fallback_level &&
        !m.add_fallback_level(p->levels, p->edges, context->width, context->height))
        return undo();
    if (!kwvl_check_memory(p)) return undo();
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// The memory check

namespace {

// A refused check takes the sizing statistics back to the last check that passed. A hardware list keeps what its
// tables already hold, though: the refused step's levels stay in the level tables and in its clips' level lists, and
// the level count, fill-table index and microcode programs of the finished job must cover every entry they name.
void restore_statistics(VELK_DisplayList* list, bool hardware) {
    const VELK_DisplayListStatistics written = list->statistics;
    list->statistics = list->saved_statistics;
    if (!hardware) return;
    list->statistics.levels = written.levels;
    list->statistics.fill_index = written.fill_index;
    list->statistics.gpc_programs = written.gpc_programs;
}

}  // namespace

bool kwvl_mem_required_from_receptr_cb(KWVL_ReceptorMemReqContext* memory, uint64_t* first, uint64_t* second) {
    KWVL_ImplDrawingContext* context = memory->context;
    if (context->use_last_memory_result) return kwvl_get_last_mem_req_result_cb(memory, first, second);
    KWVL_InstPriv* p = context->open_list;
    VELK_DisplayList* list = p->list;
    uint64_t a = 0, b = 0;
    bool yes = true;
    if (p->hardware) {
        yes = KWVM2_GetMemoryReq(p->memory, &a, &b);
    } else {
        const VELK_ReceptorInterface* receptor = context->instance->receptor;
        if (receptor->memory_required) yes = receptor->memory_required(context->receptor_handle, list, &a, &b);
    }
    if (!yes) {
        restore_statistics(list, p->hardware);
        return fail(context->errors, kInsufficientMemory);
    }
    list->saved_statistics = list->statistics;
    memory->first = a;
    memory->second = b;
    memory->computed = 1;
    if (first) *first = a;
    if (second) *second = b;
    return true;
}

bool kwvl_get_last_mem_req_result_cb(KWVL_ReceptorMemReqContext* memory, uint64_t* first, uint64_t* second) {
    if (!memory->computed) return false;
    if (first) *first = memory->first;
    if (second) *second = memory->second;
    return true;
}

bool kwvl_check_memory(KWVL_InstPriv* list) {
    return list && list->memory_check && list->memory_check(list->memory_context, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Finish, release and discard

void kwvl_display_list_release(KWVL_ImplDrawingContext* context, bool clear) {
    KWVL_InstPriv* p = context->open_list;
    if (!p) return;
    const KWVL_ModuleHooks& m = context->instance->modules;
    if (p->images && m.images_delete) m.images_delete(p->images);
    if (p->fills && m.fills_delete) m.fills_delete(p->fills);
    if (p->levels && m.levels_delete) m.levels_delete(p->levels);
    if (p->edges && m.edges_delete) m.edges_delete(p->edges);
    if (p->command_list && m.command_list_delete) m.command_list_delete(p->command_list);
    p->images = p->fills = p->levels = p->edges = p->command_list = nullptr;
    if (clear) {
        KWVM2_Instance* memory = p->memory;
        *p = KWVL_InstPriv{};
        context->open_list = nullptr;
        KWVM2_delete(memory);
    }
}

void kwvl_display_list_abandon(KWVL_ImplDrawingContext* context) {
    KWVL_InstPriv* p = context->open_list;
    if (!p) return;
    const KWVL_ModuleHooks& m = context->instance->modules;
    if (m.font_list_finish && p->font_layer) m.font_list_finish(p->font_layer, context->instance->tickets);
    (void)end_cache_records(context, p);
    KWVM2_Instance* memory = p->memory;
    kwvl_display_list_release(context, false);
    context->open_list = nullptr;
    if (context->shifts) KWVM2_free_working(context->document->memory, context->shifts, KWVL_MEMORY_DOCUMENT);
    context->shifts = nullptr;
    KWVM2_delete(memory);
    kwvl_reset_fill_cache(context);
    cancel_at_receptor(context, context->document->number);
}

bool kwvl_display_list_finish(KWVL_ImplDrawingContext* context, bool final) {
    KWVL_InstPriv* p = context->open_list;
    if (!p) return false;
    VELK_Instance* instance = context->instance;
    const KWVL_ModuleHooks& m = instance->modules;
    if (m.font_list_finish && p->font_layer) m.font_list_finish(p->font_layer, instance->tickets);
    VELK_DisplayList* list = p->list;
    const bool software = !p->hardware;
    bool exported = false;  // completion hands the list its blocks, even when a step of it fails
    const bool completed = [&] {
        if (!end_cache_records(context, p)) return false;
        list->handed_out = software ? 1 : 0;
        list->host_addresses = software ? 1 : 0;
        list->layer_number = context->layer_number;
        list->not_final = !final;
        const KWVM2_CompletionSteps steps{p->levels, m.levels_complete, p->command_list, m.generate_job,
                                          m.generate_recovery};
        exported = true;
        return KWVM2_complete(p->memory, &steps, p->level_list_patch);
    }();
    if (final && context->next_memory) {
        KWVM2_delete(context->next_memory);
        context->next_memory = nullptr;
    }
    if (!completed) {
        // A list that did not complete is no list: it goes, and the receptor hears that it will not come.
        kwvl_display_list_abandon(context);
        if (exported) VELK_display_list_delete(list);
        if (final) kwvl_change_drawing_state(context, KWVL_STATE_FINISHED);
        return fail(context->errors, kCompletionFailed);
    }
    kwvl_display_list_release(context, true);
    kwvl_reset_fill_cache(context);
    if (final) kwvl_change_drawing_state(context, KWVL_STATE_FINISHED);
    const VELK_ReceptorInterface* receptor = instance->receptor;
    // The receptor may render the list, and call its render-done callback, before notify returns.
    ++context->references;
    void* handle = context->receptor_handle;
    context->receptor_handle = nullptr;
    if (!receptor->notify ||
        !receptor->notify(handle, final ? 1 : 0, list, context->digireg_on ? context->shifts : nullptr)) {
        // A list the receptor did not take belongs to nobody else: it goes here rather than stay in its blocks.
        --context->references;
        VELK_display_list_delete(list);
        return fail(context->errors, kNotifyFailed);
    }
    return true;
}
