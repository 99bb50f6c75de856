// The edge and level modules of one list, which share the owner record through which they see the list, its memory
// and its memory check. Both live in one bundle of the list's working memory.
#include "builder/kwet/edges.h"
#include "builder/kwgc/glyph_cache.h"
#include "builder/kwim/image_module.h"
#include "builder/kwlg/levels.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/module_wiring.h"
#include "revorav/support/quad_path.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Keeps a list's edge module, level module and the owner record both are created with in one block
// of working memory, and offers entry points that take that block as an opaque pointer.
// kwvl_edges_new allocates the block and fills the owner's callbacks, each a captureless lambda
// that gets its state through a context pointer. kwvl_levels_new then builds the levels inside the
// same block, so the edges have to exist first and both handles hold the same address. Levels have
// to be deleted before the edges, because kwvl_edges_delete frees the block.
struct EdgeLevelBundle {
    velk::ListOwner owner;
    KWET_Instance edges;
    KWLG_Instance levels;
    KWVM2_Instance* memory;
    KWVL_InstPriv* list;
    // The edge module holds a pointer to this link, so it has to live as long as the edges do.
    velk::edges::GlyphCacheLink glyph_link;
    // Both flags start at zero and are set once the module's creation succeeds; deletion tests
    // them, so a module that was never built is not torn down.
    bool edges_made;
    bool levels_made;
};

// The glyph edges reach the builder's glyph cache through the list, whose record there exists only while the list is
// begun in the cache; without it nothing is found and nothing is kept.
KWGC_Instance* glyph_cache_of(const KWVL_InstPriv* list) {
    return list->glyph_record ? static_cast<KWGC_Instance*>(list->glyph_cache) : nullptr;
}

velk::edges::GlyphCacheLink glyph_cache_link(KWVL_InstPriv* list) {
    velk::edges::GlyphCacheLink link{};
    link.context = list;
    // Without a cache this returns before writing either output, so the caller's values in glyph
    // and in_use stay as they were.
    link.get = [](void* context, const uint32_t key[5], void** glyph, void** in_use) {
        auto* p = static_cast<KWVL_InstPriv*>(context);
        KWGC_Instance* cache = glyph_cache_of(p);
        if (!cache) return false;
        const KWGC_Key k{{key[0], key[1], key[2], key[3], key[4]}};
        KWGC_GlyphNode* node = nullptr;
        // A lookup that succeeds but yields a null glyph counts as a miss. The node is passed out
        // either way, and release ignores a null one.
        const bool found =
            KWGC_glyph_get(cache, static_cast<KWGC_DlRecord*>(p->glyph_record), k, glyph, &node) && *glyph;
        *in_use = node;
        return found;
    };
    link.release = [](void* context, void* in_use) {
        KWGC_Instance* cache = glyph_cache_of(static_cast<KWVL_InstPriv*>(context));
        if (cache && in_use) KWGC_glyph_release(cache, static_cast<KWGC_GlyphNode*>(in_use));
    };
    link.put = [](void* context, void* glyph, const uint32_t key[5], velk::edges::GlyphScope scope) {
        auto* p = static_cast<KWVL_InstPriv*>(context);
        KWGC_Instance* cache = glyph_cache_of(p);
        if (!cache) return false;
        const KWGC_Key k{{key[0], key[1], key[2], key[3], key[4]}};
        // The scope is converted by number, so the enumerators of GlyphScope and KWGC_Scope have
        // to agree in value.
        const bool cached = KWGC_glyph_cache(cache, static_cast<KWGC_DlRecord*>(p->glyph_record), glyph, k,
                                             static_cast<KWGC_Scope>(scope));
        // A longer-lived glyph is entered only after a lookup missed it, so a duplicate means that a list on another
        // thread entered the same glyph in between. Its entry serves as well as ours, and this drawing goes on.
        if (!cached && scope != velk::edges::GlyphScope::list && KWGC_duplicate_pending(p->errors))
            GER_error_clear(p->errors);
        // Still false after a duplicate was cleared: the glyph passed in was not entered, although
        // no error is left behind.
        return cached;
    };
    return link;
}

KWVM2_Instance* manager(void* context) {
    return static_cast<KWVM2_Instance*>(context);
}

// The manager itself is the context, so these callbacks work without the list or the bundle.
velk::ListMemory list_memory(KWVM2_Instance* memory) {
    velk::ListMemory m{};
    m.context = memory;
    m.alloc = [](void* context, uint32_t type, uint32_t alignment, uint64_t size) -> void* {
        void* block = KWVM2_alloc_ex(manager(context), type, alignment, size, nullptr, nullptr);
        // Blocks from alloc arrive zeroed; those from alloc_working below are handed on as the
        // manager returns them.
        if (block) std::memset(block, 0, size);
        return block;
    };
    m.alloc_working = [](void* context, uint64_t size, uint32_t kind) {
        return KWVM2_alloc_working(manager(context), size, kind);
    };
    m.free_working = [](void* context, void* pointer, uint32_t kind) {
        KWVM2_free_working(manager(context), pointer, kind);
    };
    m.working_allocator = [](void* context, uint32_t kind) { return KWVM2_get_working_gmm(manager(context), kind); };
    return m;
}

// A group-structured list routes the object's scanline lists and clips through the group bookkeeping.
void wire_group_structure(velk::ListOwner& owner, KWVL_InstPriv* list) {
    // Without group structure the group callbacks keep the values that ListOwner{} gave them.
    if (!list->hr.on) return;
    owner.group_target_context = list;
    owner.group_target = [](void* context, VELK_HrGroup** group) {
        return kwvl_hr_scanline_target(static_cast<KWVL_InstPriv*>(context), group);
    };
    owner.group_clip = [](void* context, bool inside) {
        return KWVL_hr_create_clip(static_cast<KWVL_InstPriv*>(context), inside);
    };
    owner.group_clip_entry = [](void* context, VELK_Clip* clip, GGO_IntBox* box, bool reused, uint32_t id) {
        return KWVL_hr_insert_clip_entry(static_cast<KWVL_InstPriv*>(context), clip, box, reused, id);
    };
    owner.group_object = [](void* context) { return kwvl_hr_object_serial(static_cast<KWVL_InstPriv*>(context)); };
}

EdgeLevelBundle* bundle_of(void* module) {
    return static_cast<EdgeLevelBundle*>(module);
}

}  // namespace

// Returns the bundle, or null with the block already released, so a caller has nothing to undo in
// the bundle after a failure.
void* kwvl_edges_new(KWVL_InstPriv* list, const VELK_SystemConfig* configuration, GMM_Inst* glyph_allocator) {
    auto* b =
        static_cast<EdgeLevelBundle*>(KWVM2_alloc_working(list->memory, sizeof(EdgeLevelBundle), KWVL_MEMORY_LIST));
    if (!b) return nullptr;
    // Clears the flags and both module instances. The owner is constructed afterwards, since zero
    // bytes would not apply any default member values it has.
    std::memset(static_cast<void*>(b), 0, sizeof *b);
    new (&b->owner) velk::ListOwner{};
    b->memory = list->memory;
    b->owner.list = list->list;
    b->owner.errors = list->errors;
    b->owner.memory = list_memory(list->memory);
    b->owner.form = list->hardware ? velk::ListForm::hardware : velk::ListForm::software;
    b->owner.can_render = [](void* context) { return kwvl_check_memory(static_cast<KWVL_InstPriv*>(context)); };
    b->owner.can_render_context = list;
    b->owner.attach_decompression = [](void* context, VELK_FillHandle* handle) {
        // The image module is read from the list at each call, so it may be created after the
        // edges. While there is none, the callback reports success.
        auto* images = static_cast<KWIM_Instance*>(static_cast<KWVL_InstPriv*>(context)->images);
        return !images || KWIM_util_alloc_and_patch_decomp(images, handle);
    };
    b->owner.attach_decompression_context = list;
    if (list->hardware) {
        b->owner.hardware_edges = &velk::edges::kHardwareEdges;
        b->owner.hardware_memory =
            velk::edges::hardware_list_memory(list->memory, static_cast<KWCL_Instance*>(list->command_list));
        // Record words that wait for a level list's address receive it when the list completes.
        list->level_list_patch = KWET_PatchEdge;
    }
    b->list = list;
    wire_group_structure(b->owner, list);
    // The owner has to be wired by now, because the module is created from it. On failure the
    // block is freed directly, without KWET_delete.
    if (!KWET_new(&b->owner, &b->edges, configuration, glyph_allocator)) {
        KWVM2_free_working(list->memory, b, KWVL_MEMORY_LIST);
        return nullptr;
    }
    b->edges_made = true;
    // Set only after creation succeeded, so the owner does not point at an edge module that failed
    // to start.
    b->owner.edges = &b->edges;
    // Strings go through the context's font layer, which answers its built-in font and rescales bitmap glyphs.
    const GFI_FontInterface* layer = list->context ? kwvl_font_layer_interface(list->context->font_context) : nullptr;
    // The list's own font interface serves when there is no drawing context or its font layer
    // gives none.
    b->edges.fonts = layer ? layer : list->font;
    b->glyph_link = glyph_cache_link(list);
    b->edges.glyph_cache = &b->glyph_link;
    return b;
}

void kwvl_edges_delete(void* edges) {
    EdgeLevelBundle* b = bundle_of(edges);
    if (b->edges_made) KWET_delete(&b->edges);
    // The manager was stored in the bundle because no list is passed in here. The call ends the
    // owner and the levels' storage too.
    KWVM2_free_working(b->memory, b, KWVL_MEMORY_LIST);
}

// Returns the same address as list->edges. On failure the block is left alone, as the edges still
// own it.
void* kwvl_levels_new(KWVL_InstPriv* list) {
    EdgeLevelBundle* b = list->edges ? bundle_of(list->edges) : nullptr;
    if (!b || !KWLG_new(&b->owner, 1, &b->levels)) return nullptr;
    b->levels_made = true;
    b->owner.levels = &b->levels;
    return b;
}

void kwvl_levels_delete(void* levels) {
    EdgeLevelBundle* b = bundle_of(levels);
    if (b->levels_made) KWLG_delete(&b->levels);
    // With the flag cleared, kwvl_levels_complete reports success and kwvl_level_instance returns
    // null while the block lives on for the edges.
    b->levels_made = false;
    b->owner.levels = nullptr;
}

bool kwvl_levels_complete(void* levels) {
    EdgeLevelBundle* b = levels ? bundle_of(levels) : nullptr;
    // A null handle or levels that were not made count as complete, as there is nothing to finish.
    return !b || !b->levels_made || KWLG_dl_complete(&b->levels);
}

// On success chain receives the address of the new state's ref, which kwvl_edges_add expects back
// to tie edges to these levels. The result can also be false after the levels were added and chain
// was set, when the group check fails. The box is dereferenced and must not be null.
bool kwvl_levels_add(void* levels, VELK_FillHandle* first, VELK_FillHandle* second, VELK_FillHandle* third,
                     KWVL_ClipInEffect* clips, const VYM_Operator* op, const GGO_Box* box, const GGO_Xform* transform,
                     uint8_t paint_path, uint32_t placement, uint8_t attribute, uint8_t glyphs,
                     uint8_t single_rectangle_clip, void** chain) {
    KWLG_LevelState* state = nullptr;
    if (!KWLG_add_levels(&bundle_of(levels)->levels, first, second, third, clips, op, *box, transform, paint_path,
                         placement, attribute, glyphs, single_rectangle_clip, bundle_of(levels)->list->object_converter,
                         &state))
        return false;
    *chain = &state->ref;
    // An object that reads what lies beneath it cannot be drawn group by group.
    return KWVL_hr_check_need_for_new_group(bundle_of(levels)->list, state->image.needs_backdrop);
}

bool kwvl_edges_add(void* edges, void* fills, const GSH_ShapeHolder* shape, uint32_t placement,
                    const GGO_Xform* text_transform, const GGO_Xform* transform, void* chain) {
    return KWET_add_edges_from_shape(&bundle_of(edges)->edges, fills, shape, placement, text_transform, transform,
                                     static_cast<KWLG_LevelRef*>(chain), 0);
}

bool kwvl_levels_direct_encodable(void* levels, const GBC_Color* colour, uint32_t* kind) {
    // A false result leaves kind unwritten, so callers may read it only after true.
    if (!levels || !bundle_of(levels)->levels_made) return false;
    velk::FillKind chosen{};
    if (!KWLG_is_direct_fill_encodable(&bundle_of(levels)->levels, colour, &chosen)) return false;
    *kind = static_cast<uint32_t>(chosen);
    return true;
}

// Adds a level covering the page and then a rectangle of the same size as its edges: width 600 and
// height 800 give the box 0, 0, 600, 800. The level comes first because the path needs its ref.
bool kwvl_add_fallback_level(void* levels, void* edges, uint32_t width, uint32_t height) {
    EdgeLevelBundle* b = bundle_of(levels);
    const GGO_Box page{0, 0, double(width), double(height)};
    KWLG_LevelState* state = nullptr;
    if (!KWLG_add_fallback_level(&b->levels, page, &state)) return false;
    // A local object, so the path pointer passed below is valid only until this function returns.
    revorav::QuadPath rectangle(page);
    const GGO_Xform identity{1, 0, 0, 1, 0, 0};
    return KWET_draw_path_extern(&bundle_of(edges)->edges, &rectangle.path(), 0, &identity, &state->ref, 0);
}

KWLG_Instance* kwvl_level_instance(void* levels) {
    EdgeLevelBundle* b = levels ? bundle_of(levels) : nullptr;
    return b && b->levels_made ? &b->levels : nullptr;
}

// The sign scales each amount: 1 passes 6 and 2, -1 passes -6 and -2. A reversing call needs the
// same software value, or the rectangle edges stay unbalanced.
void kwvl_count_open_group(void* edges, bool software, int32_t sign) {
    if (!edges) return;
    using namespace velk::edges;
    KWET_Instance* instance = &bundle_of(edges)->edges;
    // From above the page's first row to below its last: every row.
    const auto all_rows = [&](Counter counter, int32_t amount) {
        add_to_counter(instance, counter, -1, INT32_MAX, sign * amount);
    };
    all_rows(kLevelActivity, 6);
    all_rows(kVectorEdges, 2);
    all_rows(kParentEdges, 2);
    if (software) all_rows(kRectangleEdges, 2);
}

// The pointer leads into the bundle and is valid until kwvl_edges_delete.
velk::ObjectExtent* kwvl_object_extent(void* edges) {
    return edges ? &bundle_of(edges)->owner.object_extent : nullptr;
}
