// The drawing interface: the builder instance, its documents and drawing contexts, and the per-list state of the
// display list each context is building. It owns the records below, drives the receptor and the host's colour
// management, and calls the memory manager, the caches, the font layer and the per-list edge, level, fill, image and
// command-list modules (through KWVL_ModuleHooks, see modules.h).
#pragma once

#include "builder/kwvl/group_structure.h"
#include "builder/kwvl/modules.h"
#include "builder/memory/instance.h"
#include "display_list/fills.h"

#include <revorav/system.h>
#include <vym_velk/builder.h>

#include <cstdint>

struct KWVL_LevelConverter;

struct KWVL_InstPriv;
struct KWVL_GroupContext;
struct KWVL_CollapsedClip;

enum : uint32_t { KWVL_INSTANCE_MAGIC = 0xaabbccdd };

// Working-memory kinds of the memory manager, as the drawing interface uses them.
enum KWVL_MemoryKind : uint32_t {
    KWVL_MEMORY_LIST = 2,      // per list; also context nodes
    KWVL_MEMORY_CONTEXT = 3,   // lives as long as a drawing context
    KWVL_MEMORY_DOCUMENT = 4,  // per document
    KWVL_MEMORY_SYSTEM = 5,    // the builder's own
};

struct VELK_Instance {
    uint32_t magic;  // KWVL_INSTANCE_MAGIC
    KWVM2_Instance* system_memory;
    GAM_Inst* arena;
    const VELK_HostServices* services;
    const GOS_Services* os;
    GIO_Log* log;
    const GCD_Services* codecs;
    GER_Inst* host_errors;
    const VELK_ColourTicketInterface* tickets;
    GER_Inst* colour_errors;  // "GCM in KWVL: ", for ticket calls that want a record of their own
    GMM_Inst* colour_errors_allocator;
    const VELK_ColourConverterInterface* converters;
    void* colour_host_value;
    void* glyph_cache;
    void* image_cache;
    void* font_layer;
    uint32_t document_counter;
    KWVL_DocumentContext* dummy_document;
    GMM_Inst* glyph_allocator;
    const VELK_ReceptorInterface* receptor;
    VELK_SystemConfig* configuration;  // the builder's copy
    VELK_ImageCreateFn create_image;
    VYM_SystemTable* table;
    // Contexts of different documents may be driven from different threads, yet all contexts and their nodes come
    // from the system memory manager, which has no lock of its own.
    GOS_Semaphore system_lock;
    bool system_lock_made;
    KWVL_ModuleHooks modules;
};

// A drawing context on its document's list. Nodes run from the newest context to the oldest.
struct KWVL_DrawingContextNode {
    KWVL_DrawingContextNode* next;
    KWVL_DrawingContextNode* previous;
    KWVL_ImplDrawingContext* context;
    VYM_DrawingContextTable* table;
};

struct KWVL_DocumentContext {
    VELK_Instance* instance;
    int32_t id;  // the caller's; -1 for the builder's own document
    uint32_t number;
    KWVM2_Instance* memory;  // "kwvm_doc", which holds this record
    GER_Inst* errors;
    const GOS_Services* os;
    const VYM_FontInterface* font;  // &font_copy, or null
    VYM_FontInterface font_copy;
    uint32_t page_context_ids;     // 2, 4, 6 ...
    uint32_t offpage_context_ids;  // 3, 5, 7 ...
    uint32_t page_list_ids;
    uint32_t offpage_list_ids;
    // Sentinels: head.next is the newest node, tail.previous the oldest.
    KWVL_DrawingContextNode tail;
    KWVL_DrawingContextNode head;
    uint8_t has_drawn;  // some context of the document is in state 1
    uint8_t fallback_allowed;
    KWVL_DigiregTable* digireg_table;
    uint8_t digireg_on;
};

// The fill of one operand slot: the display list's fill source. A slot of the fill cache keeps it across paints of
// the same operands.
using KWVL_OperandFill = VELK_FillSource;

enum { KWVL_FILL_SLOTS = 8, KWVL_BANK_SIZE = 4, KWVL_POSITIONAL_IDS = 32 };

// Drawing states.
enum KWVL_DrawingState : uint32_t {
    KWVL_STATE_FAILED = 0,
    KWVL_STATE_DRAWN = 1,
    KWVL_STATE_LAYERING = 2,  // a layered render of this context is running
    KWVL_STATE_READY = 3,
    KWVL_STATE_FINISHED = 4,
};

struct KWVL_ImplDrawingContext {
    VELK_Instance* instance;
    KWVL_DocumentContext* document;
    GER_Inst* errors;
    const VYM_FontInterface* font;
    VYM_FontInterface font_copy;
    uint32_t caller_number;  // the face number; -1 for memory and delayed contexts
    uint32_t flags;          // VYM_FaceFlags of a face
    uint32_t width, height;
    uint32_t state;  // KWVL_DrawingState
    uint32_t retry_depth;
    // Object paints under way. Only a paint, which drops what it left once no repeat follows, may keep an image half
    // read for its repeat: the host's record is alive only during the call.
    uint32_t painting;
    uint32_t layer_number;
    uint32_t id;
    uint32_t kind;  // VELK_ContextKind
    KWVL_InstPriv* open_list;
    uint8_t transparent_backdrop_allowed;
    uint8_t opaque_backdrop;  // the negation
    GCM_Ticket* ticket;       // in use: the host's, or the clone list start made
    GCM_Ticket* host_ticket;
    GGO_Xform base_transform, transform, saved_transform;
    uint32_t placement;
    uint8_t forced_placement;
    uint8_t placement_flag;
    VYM_DrawingContextTable* table;
    void* receptor_handle;  // what the receptor's list start stored, null when none
    void* receptor_word;    // each display list keeps its address
    uint32_t receptor_caller_number, receptor_document_id, list_id, receptor_document_number;
    KWVM2_Instance* next_memory;  // the next layer's list memory manager, a child of the open one
    uint8_t use_last_memory_result;
    KWVM2_Instance* memory;  // the builder's system memory manager, which holds this record
    void* font_context;      // the font layer's
    DigiShiftPoint* shifts;  // the open list's copy, or null
    KWVL_DigiregTable* digireg_table;
    uint8_t digireg_on;
    uint8_t ticket_cloned;
    void* receptor_values[3];  // of a delayed context
    VELK_MemoryContextWords memory_words;
    // The fill cache: two banks of three slots (0 to 2 for everything but strokes, 4 to 6 for strokes).
    uint8_t slot_key[KWVL_FILL_SLOTS];  // colour class, intent and fine detail of the slot's fill
    KWVL_OperandFill fills[KWVL_FILL_SLOTS];
    GBC_Color slot_colours[KWVL_FILL_SLOTS];
    uint32_t bank_attribute[2];
    uint8_t bank_fine_detail[2];
    uint32_t positional_ids[KWVL_POSITIONAL_IDS];
    uint8_t positional_ids_in_use;
    uint8_t background_decided;
    KWVL_CollapsedClip* collapsed_clip;  // of the last object whose clips were collapsed; in the document's memory
    // Open groups, innermost first through each group's parent, and the clips every object inside them takes.
    KWVL_GroupContext* innermost_group;
    KWVL_ClipInEffect* group_clips;
    // The context lives while it holds its own reference (until finish or discard ends) or the receptor holds a list
    // whose render-done callback has yet to come.
    uint32_t references;
    // A tile context draws a tiled group's tile in the host's table until the group's finish, and keeps the pairs
    // of the context the table named before.
    uint8_t tile_context;
    VYM_DrawingContextTable parent_table;
    KWVL_GroupContext* tiled_group;  // in a tile context: the parent's group that the tile is painted in
};

// What the memory check keeps between calls.
struct KWVL_ReceptorMemReqContext {
    KWVL_ImplDrawingContext* context;
    uint8_t computed;
    uint64_t first, second;
};

typedef bool (*KWVL_MemoryCheckFn)(KWVL_ReceptorMemReqContext* memory, uint64_t* first, uint64_t* second);

enum : uint64_t {
    KWVL_LARGE_IMAGE_LIMIT = 0x15E00000,
    KWVL_TILE_BUFFER_LIMIT = 0x800000,
};

enum KWVL_ImageCacheScope : uint32_t { KWVL_CACHE_OFF = 0, KWVL_CACHE_ON = 1, KWVL_CACHE_DEFAULT = 2 };

// The per-list state, in the list's working memory.
struct KWVL_InstPriv {
    uint8_t ready;  // the backdrop fill exists
    void* edges;
    void* levels;
    void* fills;
    void* font_layer;  // the context's
    void* images;
    void* command_list;
    void* glyph_cache;  // while the list holds a record there
    void* image_cache;
    void* glyph_record;  // the list's records in the two caches; null while caching is off for it
    void* image_record;
    KWVM2_Instance* memory;  // "kwvm_dl"
    KWVM2_Instance* document_memory;
    uint32_t hardware;
    GCM_Ticket* ticket;
    GCM_Ticket* host_ticket;
    uint8_t opaque_backdrop;
    uint8_t mask_object;
    uint8_t tiled_mask;  // while a tiled mask starts: its group adds no levels and no converter
    VELK_DisplayList* list;
    uint32_t placement;
    uint32_t object_placement;
    uint8_t placement_flag;
    const VYM_FontInterface* font;
    GER_Inst* errors;
    const GOS_Services* os;
    GIO_Log* log;
    const GCD_Services* codecs;
    const VELK_ColourTicketInterface* tickets;
    const VELK_ColourConverterInterface* converters;
    void* colour_host_value;
    uint32_t fine_line_hundredths;
    uint32_t small_text_hundredths;
    uint32_t image_cache_scope;  // KWVL_ImageCacheScope
    uint32_t image_cache_min_size;
    decltype(VELK_ReceptorInterface::image_check) image_check;
    void* image_value;
    uint64_t single_fragment_limit;
    uint64_t uncompressed_limit;
    uint64_t tile_buffer_limit;
    KWVL_MemoryCheckFn memory_check;
    bool (*last_memory_result)(KWVL_ReceptorMemReqContext* memory, uint64_t* first, uint64_t* second);
    KWVL_ReceptorMemReqContext* memory_context;
    DigiShiftPoint* shifts;
    KWVL_DigiregTable* digireg_table;
    uint8_t digireg_on;
    const uint8_t* attribute_map;  // the receptor's list value
    KWVM2_PatchFn level_list_patch;
    VELK_FillHandle backdrop;
    GBC_Color backdrop_colour;
    VELK_ImageCreateFn create_image;
    uint8_t grey_detection;
    uint16_t grey_tolerance_rgb, grey_tolerance_cmyk;
    void* pending_images[KWVL_FILL_SLOTS];
    KWVL_ImplDrawingContext* context;
    GGO_Xform object_transform;  // of the object being painted
    // The colour conversion of the object being painted: its first operand's interpolation converter while its
    // levels are added, else null.
    const KWVL_LevelConverter* object_converter;
    GGO_Point last_string_advance;  // of the last string whose box was walked, in device space
    KWVL_HrGroupBuilder hr;         // group-structured lists only
};

// ---------------------------------------------------------------------------------------------------------------
// Between the files of the drawing interface.

bool KWVL_document_start(GER_Inst* errors, VYM_SystemTable* table, KWVL_DocumentContext** document, int32_t id,
                         const VYM_FontInterface* font, void* unused);
bool KWVL_document_finish(VYM_SystemTable* table, KWVL_DocumentContext* document, void* value);
bool KWVL_resource_start(GER_Inst* errors, VYM_SystemTable* table, VYM_Resource** resource);
bool KWVL_resource_destroy(GER_Inst* errors, VYM_SystemTable* table, VYM_Resource* resource);
bool KWVL_face_start(GER_Inst* errors, VYM_SystemTable* table, KWVL_DocumentContext* document,
                     VYM_DrawingContextTable* drawing, const VYM_FontInterface* font, uint32_t face_number,
                     const VYM_FaceDescription* face, GCM_Ticket* ticket, uint32_t placement);
bool KWVL_memory_context_start(GER_Inst* errors, VYM_SystemTable* table, KWVL_DocumentContext* document,
                               VYM_DrawingContextTable* drawing, uint32_t width, uint32_t height,
                               const GGO_Xform* transform, uint8_t transparent_backdrop, uint32_t unused,
                               const VYM_FontInterface* font, GCM_Ticket* ticket, uint32_t placement,
                               const VELK_MemoryContextWords* words);
bool KWVL_delayed_memory_context_start(GER_Inst* errors, VYM_SystemTable* table, KWVL_DocumentContext* document,
                                       VYM_DrawingContextTable* drawing, const GGO_Xform* transform,
                                       uint8_t transparent_backdrop, uint32_t unused, const VYM_FontInterface* font,
                                       GCM_Ticket* ticket, uint32_t placement, void* first, void* second, void* third);
void KWVL_block_fallback(KWVL_DocumentContext* document);
void KWVL_allow_fallback(KWVL_DocumentContext* document);
void kwvl_render_done(KWVL_ImplDrawingContext* context, uint32_t document_number, uint32_t list_id);

bool KWVL_drawing_finish(VYM_DrawingContextTable* table);
bool KWVL_drawing_discard(VYM_DrawingContextTable* table);
GER_Inst* KWVL_get_error(VYM_DrawingContextTable* table);
bool KWVL_band_start(VYM_DrawingContextTable* table);
bool KWVL_resource_paint(VYM_DrawingContextTable* table, VYM_Resource* resource);
bool KWVL_object_paint_with_resource_mask(VYM_DrawingContextTable* table, VYM_Resource* resource);

void kwvl_change_drawing_state(KWVL_ImplDrawingContext* context, uint32_t state);
[[nodiscard]] bool kwvl_drawing_state_is_valid(KWVL_ImplDrawingContext* context);
void kwvl_set_primary_error_at_least(bool ok, int32_t level, GER_Inst* errors);
// Logs and clears a pending error, keeping the text's prefix.
void kwvl_clear_error(GER_Inst* errors);
// Takes a level-2 error back to level 1, noting "error level adjusted".
void kwvl_lower_error_after_failed_start(GER_Inst* errors);
void kwvl_recompute_has_drawn(KWVL_DocumentContext* document);

KWVL_ImplDrawingContext* kwvl_create_impl_drawing_context(
    KWVM2_Instance* memory, GER_Inst* errors, KWVL_DocumentContext* document, VYM_DrawingContextTable* table,
    uint32_t width, uint32_t height, const GGO_Xform* transform, uint8_t backdrop, const VYM_FontInterface* font,
    GCM_Ticket* ticket, uint32_t placement, uint32_t flags, uint32_t kind, uint32_t caller_number, void* const* values);

[[nodiscard]] bool kwvl_display_list_start(KWVL_ImplDrawingContext* context, GCM_Ticket* ticket, uint32_t kind,
                                           uint32_t caller_number, void* const* values, uint8_t* ticket_cloned,
                                           bool keep_host_ticket);
[[nodiscard]] bool kwvl_display_list_finish(KWVL_ImplDrawingContext* context, bool final);
void kwvl_display_list_release(KWVL_ImplDrawingContext* context, bool clear);
// Ends what an open list holds in the caches and the font layer, and deletes its modules and memory: discard.
void kwvl_display_list_abandon(KWVL_ImplDrawingContext* context);
bool kwvl_mem_required_from_receptr_cb(KWVL_ReceptorMemReqContext* memory, uint64_t* first, uint64_t* second);
bool kwvl_get_last_mem_req_result_cb(KWVL_ReceptorMemReqContext* memory, uint64_t* first, uint64_t* second);
// The open list's memory check, as every step that grows the list asks it.
[[nodiscard]] bool kwvl_check_memory(KWVL_InstPriv* list);

// The builder that filled `table`, or null when no running builder did.
VELK_Instance* kwvl_instance_of(const VYM_SystemTable* table);
// VELK_builder_initialise with the modules given.
bool kwvl_builder_initialise_with(VYM_SystemTable* table, GAM_Inst* arena, const VELK_HostServices* services,
                                  GER_Inst* errors, const VELK_ReceptorInterface* receptor,
                                  const VELK_ColourInterfaces* colour, const VELK_SystemConfig* configuration,
                                  VELK_ImageCreateFn create_image, const KWVL_ModuleHooks& modules);

// Notes that something was drawn into the context's innermost open group; in a tile context with no group of its own,
// into the tiled group whose tile it draws.
void kwvl_note_group_content(KWVL_ImplDrawingContext* context);

bool KWVL_object_paint(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags, const VYM_Operator* op,
                       const GSH_ShapeHolder* shape, uint32_t placement, KWVL_ClipInEffect* clips,
                       VYM_Operand* operand1, VYM_Operand* operand2, VYM_Operand* operand3);
bool KWVL_object_paint_and_stroke(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags,
                                  const VYM_Operator* fill_op, const VYM_Operator* stroke_op,
                                  const GSH_ShapeHolder* shape, const GPA_StrokeParams* stroke,
                                  const GGO_Xform* stroke_transform, uint32_t placement, KWVL_ClipInEffect* clips,
                                  uint32_t mode, GGO_Point* advance, VYM_Operand* fill1, VYM_Operand* fill2,
                                  VYM_Operand* fill3, VYM_Operand* stroke1, VYM_Operand* stroke2, VYM_Operand* stroke3);
// Whether painting with this operator and these operands reads what lies beneath: the knockout test of
// paint-and-stroke, which is not the level module's.
bool kwvl_obj_paint_operands_need_dest(const VYM_Operator* op, const VYM_Operand* operand1, const VYM_Operand* operand2,
                                       const VYM_Operand* operand3);
// Resets every slot of the fill cache, releasing what the slots hold.
void kwvl_reset_fill_cache(KWVL_ImplDrawingContext* context);
// The same, and the images the slots' operands left are let go: a group with a ticket of its own starts and ends so.
void kwvl_clear_saved_operands(KWVL_ImplDrawingContext* context);
// The pairs of a drawing table that the builder fills, each naming `context`.
void kwvl_fill_drawing_table(VYM_DrawingContextTable* table, KWVL_ImplDrawingContext* context);
void kwvl_free_fill_data(KWVL_ImplDrawingContext* context, KWVL_OperandFill* fill);
// `box` is the painted area in device pixels, `object_transform` the object's shape-to-device transform.
[[nodiscard]] bool kwvl_operand_add_fill(KWVL_ImplDrawingContext* context, int32_t slot, const VYM_Operand* operand,
                                         const VYM_Operator* op, uint32_t intent, const GGO_Box& box,
                                         const GGO_Xform& object_transform, KWVL_OperandFill* fill,
                                         GBC_Color* colour_buffer, uint32_t digireg_code);
[[nodiscard]] bool kwvl_add_levels_and_edges(KWVL_InstPriv* list, KWVL_OperandFill* first, KWVL_OperandFill* second,
                                             KWVL_OperandFill* third, const GSH_ShapeHolder* shape, uint32_t placement,
                                             KWVL_ClipInEffect* clips, const VYM_Operator* op, const GGO_Box& box,
                                             const GGO_Xform& transform, const GGO_Xform& second_transform,
                                             uint8_t paint_path, uint8_t attribute, uint8_t glyphs,
                                             uint8_t single_rectangle_clip, uint32_t pieces_placed,
                                             uint32_t* pieces_handled);

bool KWVL_group_start(VYM_DrawingContextTable* table, const VYM_FontInterface* font, uint32_t flags,
                      uint32_t group_class, uint32_t unused, GCM_Ticket* ticket, double tile_width, double tile_height,
                      uint8_t retransform, uint32_t retransform_placement, const GGO_Xform* transform,
                      const VYM_Operator* op, VYM_Operand* operand, KWVL_ClipInEffect* clips, uint32_t tiling,
                      const GBC_Color* separation_mask, const GBC_Color* separation, const GGO_Box* box);
bool KWVL_group_finish(VYM_DrawingContextTable* table);
// Paints an object into a mask wrapper and opens the group that draws its mask; the group's finish applies the mask.
bool KWVL_object_paint_with_mask_group_start(VYM_DrawingContextTable* table, const VYM_FontInterface* font,
                                             uint32_t intent, uint32_t value, const VYM_Operator* op,
                                             const GSH_ShapeHolder* shape, double tile_width, double tile_height,
                                             uint32_t placement, KWVL_ClipInEffect* clips, VYM_Operand* operand,
                                             uint32_t group_flags, const GGO_Xform* transform, uint32_t group_class,
                                             uint32_t tiling, const GGO_Box* box);
// Drops the innermost group without its finish levels: the list it was in is being discarded.
void kwvl_group_destroy_light(KWVL_ImplDrawingContext* context);
// The operator of the innermost open group when it is not a plain composite, else null: a plain copy painted inside
// such a group takes the group's operator type and code.
const VYM_Operator* kwvl_group_operator_for_copies(const KWVL_ImplDrawingContext* context);
// Around a layered render: the open groups are closed in the list that goes, and opened again in the next.
[[nodiscard]] bool kwvl_dl_layer_close_groups(KWVL_ImplDrawingContext* context);
[[nodiscard]] bool kwvl_dl_layer_reopen_groups(KWVL_ImplDrawingContext* context);

// Renders what the document has drawn as a layer when the calling context ran out of memory; true when the failed
// operation may be tried again. `errors` holds the failure: the context's own, or that of a start that failed.
[[nodiscard]] bool kwvl_perform_fallback(KWVL_ImplDrawingContext* context, GER_Inst* errors);
[[nodiscard]] bool kwvl_display_list_layer(KWVL_ImplDrawingContext* context);
// Runs `attempt` until it succeeds or no layer can be rendered to make room: the one retry loop of every operation
// that can fall back. The retry depth counts the repeats under way.
inline bool kwvl_out_of_memory(const GER_Inst* errors) {
    return errors && errors->level != GER_LEVEL_NONE && errors->error_class == GER_CLASS_NO_MEMORY;
}
template <class Attempt>
bool kwvl_with_fallback(KWVL_ImplDrawingContext* context, Attempt attempt) {
    if (attempt()) return true;
    uint32_t repeats = 0;
    bool done = false;
    while (!done && kwvl_out_of_memory(context->errors) && kwvl_perform_fallback(context, context->errors)) {
        ++context->retry_depth;
        ++repeats;
        done = attempt();
    }
    context->retry_depth -= repeats;
    return done;
}

// The system memory manager, under the builder's lock.
void* kwvl_system_alloc(VELK_Instance* instance, uint64_t size, uint32_t kind);
void kwvl_system_free(VELK_Instance* instance, void* memory, uint32_t kind);
// Drops one reference to a context and frees it at zero.
void kwvl_context_release(KWVL_ImplDrawingContext* context);
