// The records of a group-structured display list. Every painted object, or a run of compatible objects merged
// together, becomes a z-ordered group filed in the band slot of its top row; a group holds its own scanline edge
// lists, the clips it uses, its boxes, a size weight and a kind that tells the renderer which fast path it may take.
// Clips are shared by the groups that list them.
//
// Boxes are in whole pixels and scanlines, with x1 and y1 exclusive. The renderer writes the links and flags marked
// as its own while it renders.
#pragma once

#include <revorav/geometry.h>
#include <revorav/utility.h>

#include <cstdint>
#include <limits>
#include <type_traits>

struct VELK_ClipSet;

namespace velk {

enum class HrGroupKind : uint32_t {
    plain = 0,         // opaque, drawn group by group with the general machinery
    sweep = 1,         // reads what lies beneath it: drawn in one sweep with everything below
    black_glyphs = 2,  // unreversed, unscaled 1-bit glyph masks in one opaque black
    glyphs = 3,        // the same in another opaque flat colour
    rectangle = 4,     // one rectangle edge in one opaque flat colour
    image = 5,         // its first level paints an image fill
    sweep_image = 6,   // only while the builder classifies; filed as a sweep
    simple_image = 7,  // one rectangle of an upright 8-bit RGB image, sampled nearest, into an 8-bit RGB buffer
};

enum class ClipKind : uint32_t {
    rectangle_inside = 0,  // a single rectangle edge; enforced through the group's clip box outside a sweep
    inside = 1,
    rectangle_outside = 2,
    outside = 3,
};

inline constexpr uint32_t kClipSetSlots = 5;
inline constexpr int32_t kBoxLimit = 1'048'576;
inline constexpr GGO_IntBox kEmptyEdgeBox{kBoxLimit, kBoxLimit, -kBoxLimit, -kBoxLimit};
inline constexpr GGO_IntBox kUnclippedBox{-kBoxLimit, -kBoxLimit, kBoxLimit, kBoxLimit};
inline constexpr int32_t kNoClipBottom = std::numeric_limits<int32_t>::min();

}  // namespace velk

struct VELK_HrGroup {
    VELK_HrGroup* next;  // the group above in the same band slot, null at the top; the renderer only reads it
    VELK_HrGroup* meta;  // the renderer chains its meta lists through this
    void* saved_edges;   // the renderer's: tracked edges parked between bands
    // The neighbours in the band slot: the builder leaves them as `next` says, the renderer unlinks groups through
    // them and rebuilds them from `next` when it renders the list.
    VELK_HrGroup* lower;
    VELK_HrGroup* upper;
    int32_t z;  // stacking order; a merged group has the z of its last object
    velk::HrGroupKind kind;
    // While the object is built, a skip list of separate nodes; once it is finished the first link is the first
    // VELK_ScanlineEdgeList of the group's chain.
    GUT_SkipList lists;
    VELK_ClipSet* clip_sets;   // newest first; only the first may have free slots
    int32_t clip_bottom;       // the lowest clip's bottom scanline, velk::kNoClipBottom without clips
    uint16_t outside_clips;    // kinds rectangle_outside and outside
    uint16_t rectangle_clips;  // kind rectangle_inside
    uint16_t inside_clips;     // kind inside: the group's full clip count when rendered group by group
    uint16_t size_weight;      // edges of the group, modulo 65,536
    GGO_IntBox edge_box;       // velk::kEmptyEdgeBox before any edge
    GGO_IntBox clip_box;       // of the inside clips outside transparency groups; velk::kUnclippedBox without
    uint32_t clip_key;         // equal keys stand for equal clip sets; 0 without clips
    uint8_t swept;             // the renderer's: loaded in the current pass
};

struct VELK_Clip {
    velk::ClipKind kind;
    GUT_SkipList lists;  // the clip's own edges, kept as a group's are
    int32_t pass_stamp;  // the renderer's
    uint8_t loaded;      // the renderer's
    uint8_t spooled;     // the spooler's
};

struct VELK_ClipSet {
    VELK_ClipSet* next;
    VELK_Clip* clips[velk::kClipSetSlots];  // filled from the first; the set ends at the first null
};

static_assert(std::is_trivially_copyable_v<VELK_HrGroup>);
static_assert(std::is_trivially_copyable_v<VELK_Clip>);
static_assert(std::is_trivially_copyable_v<VELK_ClipSet>);
