// The level module: it turns the operator, the fills and the clips of each painted object into the chain of levels
// that the object's edges switch, and shares an earlier object's chain when nothing painted in between can tell.
//
// It owns the level records it writes into list memory, the recent-level ring and the clip table. It calls the edge
// module to draw a clip's edges once, and the owner's memory.
#pragma once

#include <revorav/geometry.h>
#include <vym_velk/builder.h>

#include "builder/kwet/list_owner.h"
#include "display_list/fills.h"
#include "display_list/levels.h"

#include <cstdint>

// What an edge names of its levels: the first level of the chain it switches.
namespace velk::edges::hw {
struct LevelListDescriptor;
}

struct KWLG_LevelRef {
    VELK_Level* first;
    velk::edges::hw::LevelListDescriptor* hardware = nullptr;  // the level list of a hardware list's levels
};

// Express lanes over a region's list: lane l links the rectangles whose height is above l, each lane a subsequence of
// the list in its order, so that finding a box's place by its top takes a few steps however long the list grows.
inline constexpr int kRegionLanes = 4;

// A conservative picture of an area: its box and a short list of rectangles sorted by their tops.
struct KWLG_RegionRect {
    KWLG_RegionRect* next;
    GGO_Box box;
    KWLG_RegionRect* lanes[kRegionLanes];
};

struct KWLG_Region {
    GGO_Box box{1, 1, -1, -1};
    uint8_t box_only = 0;   // the region is its box and keeps no rectangles
    uint8_t unordered = 0;  // a top that is not a number came in: the lanes are no longer used
    int32_t count = 0;
    KWLG_RegionRect* rectangles = nullptr;
    KWLG_RegionRect* lanes[kRegionLanes] = {};  // the first rectangle of each lane
};

// The colour conversion of an object or a group.
struct KWVL_LevelConverter {
    uint32_t hardware_index;  // 15: none
    VELK_GcmConversionFn convert;
    void* context;
    uint8_t* used;  // set to 1 once a level converts; may be null
    const SO_PixelFormat* source_format;
    const SO_PixelFormat* destination_format;
    uint8_t conversion_direct;
};

// One entry of the recent-level ring: the handle of an object's levels, and what a later object must match to share
// them.
struct KWLG_LevelState {
    KWLG_LevelRef ref;
    KWVL_ClipInEffect* clips;  // private copies of the object's clip records
    int32_t nesting;
    KWLG_Region region;  // the boxes of every object that shares these levels
    GGO_Box box;
    GGO_Box clipped_box;
    uint32_t clip_mask;  // bit n: the clip in slot n applies
    uint32_t fill_crc;
    uint8_t rectangle_clip_by_box;
    uint8_t busy;            // an open group start: not to be handed out again
    VELK_ObjectLevel image;  // every object level of the object starts as a copy of this
};

inline constexpr uint32_t kRingEntries = 48;
inline constexpr uint32_t kClipSlots = 32;

// One clip in use.
struct KWLG_ClipHashEntry {
    KWLG_LevelRef ref;  // the slot's clip level
    KWVL_ClipInEffect* clip;
    uint8_t device_rectangle;
    uint8_t inner_valid;
    int32_t id;  // -1: free
    GGO_Box run_box, clip_box, inner_box;
    GGO_IntBox int_box;
    GGO_Xform transform;
    uint8_t level_open;
    uint8_t edges_drawn;
    uint32_t probe;  // 0 free, 1 reserved, 2 assigned
    uint8_t stroked;
    int32_t last_level;
    int32_t last_count;
    int32_t levels_clipped;
    // Group-structured lists: the clip's record, its box as first entered, and the object last given an entry.
    VELK_Clip* group_clip;
    GGO_IntBox group_box;
    uint32_t group_object;
};

inline constexpr uint32_t kGroupStackDepth = 32;

namespace velk::levels::hw {
struct HardwareLevels;
}

struct KWLG_Instance {
    velk::ListOwner* owner;
    VELK_DisplayList* list;
    uint8_t rop_simplification;
    KWLG_LevelState* ring;  // kRingEntries
    int32_t ring_cursor;
    KWLG_ClipHashEntry* clips;  // kClipSlots
    int32_t anonymous_cursor;
    uint32_t clip_serial;
    void* region_blocks;
    KWLG_RegionRect* free_rectangles;
    int32_t nesting;
    int32_t object_deepest;
    int32_t object_levels;
    int32_t object_filled_levels;
    int32_t row_levels[1024];
    int32_t row_filled[1024];
    KWVL_ClipInEffect* free_clip_copies;
    uint8_t knockout;
    SOCO_GpcMicrocode* microcode;
    uint8_t close_clip_runs;
    GGO_Box group_boxes[kGroupStackDepth];
    uint8_t group_needs_backdrop[kGroupStackDepth];
    int32_t group_depth;
    KWLG_Region list_region;
    velk::levels::hw::HardwareLevels* hardware;  // hardware lists only
};

// The compositor's microcode programs, which a hardware job copies to its head.
const SOCO_GpcMicrocode& KWLG_gpc();

// Ends every clip and group channel of a hardware list's level list that is still open; a software list has none.
// Called by the list's completion before the tables are bound. False when a write failed.
[[nodiscard]] bool KWLG_dl_complete(KWLG_Instance* instance);

[[nodiscard]] bool KWLG_new(velk::ListOwner* owner, uint8_t rop_simplification, KWLG_Instance* instance);
void KWLG_delete(KWLG_Instance* instance);
void KWLG_set_knockout(KWLG_Instance* instance, uint8_t knockout);

// Adds the levels of one painted object, or finds an earlier object's that it may share, and hands back their
// handle. False on failure, with the cause recorded; levels made before the failure stay in the list.
[[nodiscard]] bool KWLG_add_levels(KWLG_Instance* instance, VELK_FillHandle* source, VELK_FillHandle* second,
                                   VELK_FillHandle* third, KWVL_ClipInEffect* clips, const VYM_Operator* op,
                                   const GGO_Box& box, const GGO_Xform* transform, uint8_t winding, uint32_t placement,
                                   uint8_t attribute, uint8_t box_only, uint8_t rectangle_clip_by_box,
                                   const KWVL_LevelConverter* converter, KWLG_LevelState** result);

// Opens a transparency group: its push level, and an entry of the group stack. `*state` in: the group's handle or
// null; out: the handle, locked until the finish, or null when the group operand (which may be null) is divided:
// the push is then drawn over every division, and each division's finish takes an entry of its own.
[[nodiscard]] bool KWLG_group_start_add_levels(KWLG_Instance* instance, uint8_t knockout, int32_t depth,
                                               const GGO_Box& box, uint32_t placement, VELK_FillHandle* fill,
                                               const KWVL_LevelConverter* converter, VELK_FillSource* operand,
                                               KWLG_LevelState** state);

// Closes the top group with its operator, unless it needs no finish; draws the finish's box. A masked finish over a
// divided operand is one finish for each division, drawn over the division's outline. All or nothing: false leaves
// the group open on the stack and its handle as it was, so that the finish can be repeated.
[[nodiscard]] bool KWLG_group_finish_add_levels(KWLG_Instance* instance, const VYM_Operator* op, uint8_t flatten,
                                                uint8_t knockout, uint8_t parent_knockout, int32_t depth,
                                                VELK_FillSource* operand, const GBC_Color* separation_mask,
                                                const GBC_Color* separation, const GGO_Box& box, uint32_t placement,
                                                VELK_FillHandle* fill, const KWVL_LevelConverter* converter,
                                                KWLG_LevelState* state);

// Closes a soft mask: the mask group and its wrapper. All or nothing, as the group finish.
[[nodiscard]] bool KWLG_group_mask_finish_add_levels(KWLG_Instance* instance, const VYM_Operator* op, int32_t depth,
                                                     const GGO_Box& box, uint32_t placement, VELK_FillHandle* fill,
                                                     const KWVL_LevelConverter* converter, KWLG_LevelState* state);

// The level of a list that continues a layered render: the rendered layer, copied over `box`.
[[nodiscard]] bool KWLG_add_fallback_level(KWLG_Instance* instance, const GGO_Box& box, KWLG_LevelState** result);

struct KWVL_InstPriv;

// The entries of the drawing interface's module table (KWVL_ModuleHooks: levels_new, levels_delete,
// levels_complete, add_levels, direct_fill_encodable, add_fallback_level). The list's edge module is made first.
void* KWLG_module_new(KWVL_InstPriv* list);
void KWLG_module_delete(void* levels);
bool KWLG_module_complete(void* levels);
bool KWLG_module_add_levels(void* levels, VELK_FillHandle* first, VELK_FillHandle* second, VELK_FillHandle* third,
                            KWVL_ClipInEffect* clips, const VYM_Operator* op, const GGO_Box* box,
                            const GGO_Xform* transform, uint8_t paint_path, uint32_t placement, uint8_t attribute,
                            uint8_t glyphs, uint8_t single_rectangle_clip, void** chain);
bool KWLG_module_direct_fill_encodable(void* levels, const GBC_Color* colour, uint32_t* kind);
bool KWLG_module_add_fallback_level(void* levels, void* edges, uint32_t width, uint32_t height);

// The levels an object's edges activate.
uint32_t KWLG_active_level_count(const velk::ListOwner* owner, const KWLG_LevelRef* levels);

// The largest activation of the raster hardware's bands; lists without block counters keep `maximum`.
uint32_t KWLG_update_band_max_level_activations(uint32_t maximum, const velk::ListOwner* owner, int32_t y0, int32_t y1,
                                                int32_t x0, int32_t x1, uint32_t multiplier,
                                                const KWLG_LevelRef* levels);

// Whether a box may meet a region.
bool KWLG_bbox_intersects_region(const KWLG_Region& region, const GGO_Box& box);

// Whether a flat colour can stand in a level directly, and in which form (16, 17, 18).
bool KWLG_is_direct_fill_encodable(const KWLG_Instance* instance, const GBC_Color* colour, velk::FillKind* kind);

// The family-0 logical combination that a compositing operator code maps to.
uint8_t KWLG_porter_n_duff_lco(uint16_t code);
