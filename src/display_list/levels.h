// The levels of a software display list: what an edge switches on or off as it crosses a scanline. An object level
// composites a fill with an operator, a clip level counts whether its clip is in effect for the object level it
// clips, and a clipped object level stands on a clip's chain for a further object level under the same clip.
//
// Every level carries a render state that the renderer keeps while it renders and that the builder leaves zero but
// for two starting values. Levels live in list memory; the renderer rewrites their render states, so a list that is
// rendered again starts from what the last render left.
#pragma once

#include <vym_velk/pixel_format.h>

#include <cstdint>
#include <type_traits>

struct VELK_FillHandle;
struct VELK_ObjectLevel;
struct SOCO_GpcMicrocode;

namespace velk {

enum class LevelKind : int32_t {
    clip = 1,
    object = 2,
    rop3 = 3,
    two_rop3 = 4,  // only in the builder's image of a level, never in a list
    clipped = 5,
};

// Group markers of an object level.
enum class GroupAction : uint8_t { none = 0, push = 1, pop = 2 };

// Whose attribute and digital-registration bytes a level leaves in the output.
enum class AttributeSource : uint8_t { ticket = 0, level = 1, below = 2 };

// Group flags of an object level.
inline constexpr uint8_t kGroupStart = 0x02;  // an isolated group starts here
inline constexpr uint8_t kGroupEnd = 0x04;
inline constexpr uint8_t kKnockoutGroupStart = 0x08;
inline constexpr uint8_t kKnockoutGroupEnd = 0x10;
inline constexpr uint8_t kElidableGroupEnd = 0x20;  // a finish without a mask operand

// How a kind-2 level is composited; other values are composited as raster operations.
enum class OperatorType : uint8_t {
    raster = 0,  // binary raster operations 1 to 16
    separable_blend = 4,
    nonseparable_blend = 5,
    arithmetic = 6,
    microcode = 8,
};

inline constexpr uint8_t kRop2Copy = 13;

// Regions of a span that a kind-2 level paints; masks above 7 select the special result-opacity forms.
inline constexpr uint8_t kRegionOverlap = 0x1;
inline constexpr uint8_t kRegionSourceOnly = 0x2;
inline constexpr uint8_t kRegionBackdropOnly = 0x4;
inline constexpr uint8_t kRegionSpecial = 0x8;

// A clip of sense `inside` is in effect inside its shape, one of sense `outside` outside it.
enum class ClipSense : uint8_t { inside = 1, outside = 2 };

}  // namespace velk

// The head that every level starts with. A chain of levels runs through `next`.
struct VELK_Level {
    VELK_Level* next;
    VELK_Level* tail;  // in the first level of a chain, its last level; else null
    int32_t number;    // the priority: 0 to the list's level count - 1, higher nearer the top
    velk::LevelKind kind;
    uint8_t spooled;  // the spooler's
};

// The renderer's running state of a level.
struct VELK_LevelRenderState {
    VELK_Level* next;  // links of the renderer's visible-set lists
    VELK_Level* previous;
    uint16_t winding;  // low byte the winding count or parity, high byte the balance of counter edges
    int8_t pass_weight;
    // Starts at the number of inside clips of the object; the level shows while it equals the renderer's required
    // count, 0 outside group-structured rendering.
    int8_t clip_counter;
    uint8_t
        direct_output;  // starts at 1 when the level may be written straight to the output; the renderer may clear it
    uint8_t visible;
};

struct VELK_ClipLevel {
    VELK_Level head;  // kind clip
    VELK_LevelRenderState state;
    uint8_t winding;  // 1 non-zero, 0 even-odd
    velk::ClipSense sense;
    VELK_ObjectLevel* clipped;  // the first object level the clip applies to; later ones hang on the chain
};

// Kinds object and rop3.
struct VELK_ObjectLevel {
    VELK_Level head;
    VELK_LevelRenderState state;
    uint8_t winding;  // 1 non-zero, 0 even-odd
    uint8_t valid;
    uint8_t needs_backdrop;  // 0: the level hides what lies beneath it where it shows
    velk::GroupAction group_action;
    velk::AttributeSource attribute_source;
    uint8_t attribute;
    uint8_t conversion_direct;     // the level may be written directly despite its colour conversion
    uint8_t group_full_opacity;    // the group opened here uses full opacity handling; 0 from the builder
    uint8_t group_flags;           // kGroupStart ...
    uint8_t knockout;              // a member of a knockout group that does not replace everything beneath it
    int16_t group_tag;             // equal on the start and the end of one group
    VELK_GcmConversionFn convert;  // null without a colour converter
    void* convert_context;
    const SO_PixelFormat* source_format;  // of the fill before conversion; may be null
    const SO_PixelFormat* group_format;   // of the group opened here; may be null
    VELK_FillHandle* fill;                // the level's own copy of its fill handle; may be null
    // Kind rop3: the pattern's fill handle. Kind object under the microcode operator: the list's microcode.
    union {
        VELK_FillHandle* pattern;
        const SOCO_GpcMicrocode* microcode;
    };
    // Kind object.
    uint8_t mask_mode;  // 0 in a list
    velk::OperatorType operator_type;
    uint8_t op;           // the operator number within its type
    uint8_t region_mask;  // velk::kRegionOverlap ...
    // Kind rop3.
    uint8_t source_transparent;  // white source pixels leave the backdrop
    uint8_t pattern_transparent;
    uint8_t rop3;
    uint8_t option;  // the operator's option byte
    // The builder's image of a two-rop3 object only.
    uint16_t rop3_pair;  // low byte for the mask's 0 pixels, high byte for its 1 pixels
    VELK_FillHandle* mask_fill;
};

struct VELK_ClippedObjectLevel {
    VELK_Level head;  // kind clipped; zero but for number and kind
    VELK_ObjectLevel* level;
};

// The microcode programs that the compositor interprets, copied once into a list that needs them: 21 programs of
// 32 bytes. Programs 5 to 20 form a table; the first word of program 4 holds the table's address with bit 0 set.
struct SOCO_GpcMicrocode {
    uint32_t programs[21][8];
};

static_assert(sizeof(SOCO_GpcMicrocode) == 672, "the microcode block is 672 bytes");
static_assert(std::is_trivially_copyable_v<VELK_ClipLevel>);
static_assert(std::is_trivially_copyable_v<VELK_ObjectLevel>);
static_assert(std::is_trivially_copyable_v<VELK_ClippedObjectLevel>);
static_assert(std::is_standard_layout_v<VELK_ClipLevel> && std::is_standard_layout_v<VELK_ObjectLevel> &&
                  std::is_standard_layout_v<VELK_ClippedObjectLevel>,
              "a level's head is at its address");

namespace velk {

// Levels are reached through their heads; these give the whole record when the kind says it is one.
inline VELK_ObjectLevel* as_object_level(VELK_Level* level) {
    return level && (level->kind == LevelKind::object || level->kind == LevelKind::rop3)
               ? reinterpret_cast<VELK_ObjectLevel*>(level)
               : nullptr;
}

inline VELK_ClipLevel* as_clip_level(VELK_Level* level) {
    return level && level->kind == LevelKind::clip ? reinterpret_cast<VELK_ClipLevel*>(level) : nullptr;
}

inline VELK_ClippedObjectLevel* as_clipped_level(VELK_Level* level) {
    return level && level->kind == LevelKind::clipped ? reinterpret_cast<VELK_ClippedObjectLevel*>(level) : nullptr;
}

// The render state of a clip or object level; a clipped object level has none of its own.
inline VELK_LevelRenderState* render_state(VELK_Level* level) {
    if (VELK_ObjectLevel* object = as_object_level(level)) return &object->state;
    if (VELK_ClipLevel* clip = as_clip_level(level)) return &clip->state;
    return nullptr;
}

}  // namespace velk
