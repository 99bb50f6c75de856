// The pieces of the level module, for one another and for tests.
#pragma once

#include "builder/kwlg/levels.h"
#include "builder/kwlg/operators.h"
#include "display_list/errors.h"

#include <revorav/utility.h>

#include <cassert>
#include <cstdint>
#include <cstring>

namespace velk::levels {

// Level flags of the single-level adder.
inline constexpr uint32_t kFamilyMask = 0x0F;
inline constexpr uint32_t kNeedsBackdrop = 1u << 4;
inline constexpr uint32_t kConstantFill = 1u << 6;
inline constexpr uint32_t kRop3Level = 1u << 7;
inline constexpr uint32_t kSourceTransparent = 1u << 8;
inline constexpr uint32_t kPatternTransparent = 1u << 9;
inline constexpr uint32_t kGroupFlagsShift = 10;
inline constexpr uint32_t kKnockoutFlag = 1u << 16;
inline constexpr uint32_t kGroupTagShift = 24;

// Group actions: bits 0 and 1 push or pop, bits 2 and 3 the attribute source.
inline constexpr uint8_t kPush = 1;
inline constexpr uint8_t kPop = 2;

// One level of a sequence.
struct LevelRequest {
    uint8_t code;         // within the family: an LCO for family 0, a ROP3 for a ROP3 level
    uint8_t region_mask;  // kRegionOverlap ...
    uint8_t action = 0;   // kPush, kPop, attribute source << 2
    uint32_t flags = 0;   // family and kNeedsBackdrop ...
    VELK_FillHandle* fill = nullptr;
    VELK_FillHandle* second = nullptr;
    bool convert = false;  // the object's converter applies
};

// What every level of one object shares.
struct ObjectContext {
    KWVL_ClipInEffect* clips;
    GGO_Box box;
    uint8_t winding;
    uint32_t placement;
    uint8_t attribute;
    const KWVL_LevelConverter* converter;
    KWLG_LevelState* state;
};

[[nodiscard]] bool add_single_level(KWLG_Instance* instance, const LevelRequest& request, const ObjectContext& object);
// What both level writers share: the object's box held to the page, and the flags its fill brings.
GGO_Box page_box(const KWLG_Instance* instance, const GGO_Box& box);
uint32_t request_flags(const LevelRequest& request);
// A clip's run of levels takes in the object's box, and the object's state takes in the clip's run.
void widen_clip_run(KWLG_ClipHashEntry& slot, const ObjectContext& object);

// Regions.
void release_rectangle_blocks(KWLG_Instance* instance);
[[nodiscard]] bool union_region(KWLG_Instance* instance, KWLG_Region& region, const GGO_Box& first, const GGO_Box& box);

// Clips.
GGO_Xform compose(const GGO_Xform& first, const GGO_Xform& then);
int32_t home_slot(int32_t id);
int32_t find_clip_slot(const KWLG_Instance* instance, const KWVL_ClipInEffect* clip);
[[nodiscard]] bool add_clips(KWLG_Instance* instance, KWVL_ClipInEffect* clips, uint32_t placement,
                             const GGO_Xform& transform);
[[nodiscard]] bool add_clip_level(KWLG_Instance* instance, KWLG_ClipHashEntry& slot);
// Draws the edges of the slot's clip, which then belong to its clip level.
[[nodiscard]] bool draw_clip_edges(KWLG_Instance* instance, KWLG_ClipHashEntry& slot, const ObjectContext& object);

// The recent-level ring.
KWLG_LevelState* take_ring_entry(KWLG_Instance* instance);
KWLG_LevelState* find_cached_level(KWLG_Instance* instance, KWLG_LevelState* entry);
// The bytes of a ring entry's key, gathered field by field and taken by the CRC in one call: the CRC of the whole is
// that of its parts taken in turn. `kCapacity` holds the most that a key gathers.
template <size_t kCapacity>
class KeyBytes {
public:
    void add(const void* data, size_t length) {
        assert(used_ + length <= kCapacity);
        std::memcpy(bytes_ + used_, data, length);
        used_ += length;
    }
    uint32_t crc(uint32_t from) const { return GUT_crc32_prog(from, bytes_, used_); }

private:
    uint8_t bytes_[kCapacity];
    size_t used_ = 0;
};

uint32_t fill_crc(const VELK_FillHandle* fill, uint32_t crc);

// Sequences by operator.
[[nodiscard]] bool add_rop3(KWLG_Instance* instance, VELK_FillHandle* source, VELK_FillHandle* pattern,
                            const VYM_Operator& op, uint8_t action, const ObjectContext& object);

uint32_t direct_fill_type(const KWLG_Instance* instance, const GBC_Color& colour);
bool is_direct(const VELK_FillHandle* fill);
bool is_image_fill(const VELK_FillHandle* fill);
bool subtractive(const KWLG_Instance* instance);
// The family and code of a compositing, blend or arithmetic operator on this list: a hardware list takes its own
// arithmetic codes, and a subtractive hardware list its own blend codes.
FamilyCode map_operator(const KWLG_Instance* instance, const VYM_Operator& op);
// Records why an operator that map_operator left unsupported was refused: `hardware_arithmetic` for an arithmetic
// operator on a hardware list, `arithmetic` otherwise. Always false.
bool refuse_unmapped(const KWLG_Instance* instance, const VYM_Operator& op, const Error& arithmetic,
                     const Error& hardware_arithmetic);

}  // namespace velk::levels
