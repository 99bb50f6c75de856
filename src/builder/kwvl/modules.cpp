/*
 * Fills one constant table that pairs each entry of KWVL_ModuleHooks with the function of this
 * library that carries it out, so that callers can start, use and end the modules through pointers
 * alone.
 */
#include "builder/kwvl/modules.h"

#include "builder/kwcl/command_list.h"
#include "builder/kwvl/module_wiring.h"

// The modules of this library.
const KWVL_ModuleHooks& kwvl_default_modules() {
    // Built at compile time, so there is no start-up order to respect and no locking on first use.
    // The returned reference stays valid for the whole run, and the table is const, so a caller
    // wanting other entries changes its own copy.
    static constexpr KWVL_ModuleHooks kModules = [] {
        // The empty braces null every pointer first. An entry added to the struct but not assigned
        // below therefore reads as a module that takes no part, rather than as garbage.
        KWVL_ModuleHooks m{};
        m.command_list_new = KWCL_module_new;
        m.command_list_delete = KWCL_module_delete;
        m.generate_job = KWCL_module_generate;
        m.generate_recovery = KWCL_module_generate_recovery;
        m.glyph_cache_new = kwvl_glyph_cache_new;
        // Many entries share the type of this one, a function taking a single `void*`, so the
        // compiler accepts a swapped pair of deleters. Check the name on both sides when editing.
        m.glyph_cache_delete = kwvl_glyph_cache_delete;
        m.glyph_cache_document_done = kwvl_glyph_cache_document_done;
        m.glyph_cache_face_done = kwvl_glyph_cache_face_done;
        m.glyph_cache_list_begin = kwvl_glyph_cache_list_begin;
        m.glyph_cache_list_finish = kwvl_glyph_cache_list_finish;
        m.image_cache_new = kwvl_image_cache_new;
        m.image_cache_delete = kwvl_image_cache_delete;
        m.image_cache_list_begin = kwvl_image_cache_list_begin;
        m.image_cache_list_done = kwvl_image_cache_list_done;
        m.font_layer_new = kwvl_font_layer_new;
        m.font_layer_delete = kwvl_font_layer_delete;
        m.font_context_new = kwvl_font_context_new;
        m.font_context_delete = kwvl_font_context_delete;
        m.font_list_start = kwvl_font_list_start;
        m.font_list_finish = kwvl_font_list_finish;
        m.edges_new = kwvl_edges_new;
        m.edges_delete = kwvl_edges_delete;
        m.levels_new = kwvl_levels_new;
        m.levels_delete = kwvl_levels_delete;
        m.levels_complete = kwvl_levels_complete;
        m.fills_new = kwvl_fills_new;
        m.fills_delete = kwvl_fills_delete;
        m.images_new = kwvl_images_new;
        m.images_delete = kwvl_images_delete;
        m.add_image = kwvl_images_add;
        m.write_image = kwvl_images_write;
        m.delete_image = kwvl_images_delete_handle;
        m.link_image = kwvl_images_link;
        m.image_done = kwvl_images_done;
        m.patch_decompression = kwvl_images_patch_decompression;
        m.bitmap_glyph = kwvl_font_bitmap_glyph;
        m.add_flat_fill = kwvl_fills_add_flat;
        m.add_linear_ramp = kwvl_fills_add_linear_ramp;
        m.add_multistop = kwvl_fills_add_multistop;
        m.add_radial = kwvl_fills_add_radial;
        m.free_converted_fill = kwvl_fills_free_converted;
        m.add_levels = kwvl_levels_add;
        m.add_edges = kwvl_edges_add;
        m.direct_fill_encodable = kwvl_levels_direct_encodable;
        m.add_fallback_level = kwvl_add_fallback_level;
        return m;
    }();
    return kModules;
}
