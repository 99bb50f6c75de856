// The bookkeeping of a group-structured software display list: every painted object, or a run of compatible objects
// of one band slot, becomes a z-ordered VELK_HrGroup holding its own scanline edge lists and the clips it uses. It
// owns the per-list builder state below and the group records in list memory; it calls only the list's memory
// manager and the error record.
#pragma once

#include "display_list/edges.h"
#include "display_list/groups.h"

#include <revorav/geometry.h>

#include <cstdint>

struct KWVL_InstPriv;
struct KWVM2_Instance;
struct VELK_DisplayList;
struct VELK_FillSource;
struct VELK_SystemConfig;
struct GER_Inst;

// Hands out records of one size from blocks of list heap; records are never given back one by one.
struct KWVL_HrBlockAllocator {
    uint8_t* next;
    int32_t bytes_left;
    int32_t record_size;
};

struct KWVL_HrRingEntry {
    GGO_IntBox box;
    VELK_HrGroup* group;
};

inline constexpr uint32_t kHrImageRing = 10;

struct KWVL_HrGroupBuilder {
    int32_t depth;   // open transparency groups
    int32_t next_z;  // of the next object
    uint32_t need_new_group;
    VELK_HrGroup** previous;  // per band slot: the group last linked or merged there
    VELK_HrGroup* group;
    VELK_Clip* clip;
    KWVL_HrRingEntry ring[kHrImageRing];  // the recent image groups
    uint32_t ring_start, ring_count;
    uint16_t rectangle_clips, outside_clips, inside_clips;
    int32_t clip_bottom;
    GGO_IntBox rectangle_clip_box;  // of the clip last recognised as one rectangle
    GGO_IntBox object_clip_box;
    uint32_t clip_key;
    uint32_t not_opaque;
    uint8_t clip_pending;  // new scanline lists go to the current clip, not the group
    uint8_t on;
    uint32_t slots;
    uint16_t merge_limit;
    VELK_HrGroup* free_groups;     // linked through next
    VELK_ClipSet* free_clip_sets;  // linked through next
    KWVL_HrBlockAllocator groups, clips, clip_sets;
};

// Copies bytes 80, 84 and 88 of the configuration and prepares the list. Group structure is for software lists
// only, and a slot count of 0 counts as 1.
[[nodiscard]] bool kwvl_hr_setup_controller(KWVL_InstPriv* instance, const VELK_SystemConfig* configuration);
[[nodiscard]] bool kwvl_hr_new_group_builder(KWVL_InstPriv* instance);

[[nodiscard]] VELK_Clip* KWVL_hr_create_clip(KWVL_InstPriv* instance, bool inside);
// box is (x0, y0, x1, y1); for a new rectangle clip its exact pixel box is written back.
[[nodiscard]] bool KWVL_hr_insert_clip_entry(KWVL_InstPriv* instance, VELK_Clip* clip, GGO_IntBox* box, bool reused,
                                             uint32_t clip_id);
void KWVL_hr_check_clip_type(KWVL_InstPriv* instance, VELK_Clip* clip);
bool KWVL_hr_check_need_for_new_group(KWVL_InstPriv* instance, uint32_t flag);
void kwvl_hr_set_pending_object(KWVL_InstPriv* instance);
void kwvl_hr_check_object_opacity(KWVL_InstPriv* instance, const VELK_FillSource* first, const VELK_FillSource* second,
                                  const VELK_FillSource* third, uint32_t operands, bool third_is_second);
[[nodiscard]] bool kwvl_hr_object_start(KWVL_InstPriv* instance);
bool kwvl_hr_object_finish(KWVL_InstPriv* instance);
[[nodiscard]] bool kwvl_hr_group_start(KWVL_InstPriv* instance);
bool kwvl_hr_group_finish(KWVL_InstPriv* instance, const VELK_FillSource* fill);
// Takes back a group start whose levels could not be added; at the outermost level its group is dropped unlinked.
void kwvl_hr_group_abandon(KWVL_InstPriv* instance);

// Names the object being built, for the level module's one clip entry per object and clip.
uint32_t kwvl_hr_object_serial(KWVL_InstPriv* instance);

// Where the edge module puts the scanline lists of the object being built; null on a list without group structure.
GUT_SkipList* kwvl_hr_scanline_target(KWVL_InstPriv* instance, VELK_HrGroup** group);

namespace velk::hr {

// The band slot a group is filed in, from the top of its box.
uint32_t band_slot(int32_t top, uint32_t page_height, uint32_t slots);
// The image overlap that a box adds against the ring, skipping `self`; wraps at 32 bits.
uint32_t ring_overlap(const KWVL_HrGroupBuilder& b, const GGO_IntBox& box, const VELK_HrGroup* self);

}  // namespace velk::hr
