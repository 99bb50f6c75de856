// The level tables of a hardware list as the raster hardware reads them: one level state table (LST) word and one
// or two level fill table (LFT) slots per level, and the byte entries of the level list. Wire formats all: each field
// is a shift and a mask here, and the two LFT forms place the same fields one bit apart.
#pragma once

#include <array>
#include <cstdint>

namespace velk::levels::hw {

// LST word of a clip level: bit 16 marks it a clip, bit 15 an outside one.
constexpr uint32_t lst_clip_entry(bool inside, bool even_odd) {
    return (inside ? 0x10001u : 0x18001u) | uint32_t{even_odd} << 18;
}

// LST word of an object level.
constexpr uint32_t lst_object_entry(uint32_t inside_clips, bool needs_backdrop, bool even_odd) {
    return 1u | (inside_clips & 0x1F) << 10 | uint32_t{needs_backdrop} << 17 | uint32_t{even_odd} << 18;
}

// The fields both LFT forms carry.
struct LftFields {
    uint32_t code;          // a: the operator code in its family
    uint32_t region_mask;   // r
    uint32_t group_action;  // g: bits 0-1 push or pop, bits 2-3 attribute source
    uint32_t attribute;     // l
    uint32_t family;        // f
    uint32_t converter;     // v: 15 without one
};

enum LftForm : uint32_t { kFillReference = 0, kDirect16 = 1, kDirect10 = 2, kDirect8 = 3 };

// w0 of the direct forms.
constexpr uint32_t lft_direct_w0(LftForm form, const LftFields& f) {
    return (form & 3) | (f.code & 0xF) << 4 | (f.region_mask & 0xF) << 8 | (f.group_action & 0xF) << 12 |
           (f.attribute & 0xFF) << 16 | (f.family & 0xF) << 24 | (f.converter & 0xF) << 28;
}

// The fill-table form: the same fields one bit higher, the fill index split over both words, the fill kind's two
// halves swapped.
struct LftReference {
    uint32_t w0, w1;
};

constexpr LftReference lft_reference(const LftFields& f, bool kind_25, bool constant, uint32_t fill_index,
                                     uint32_t fill_kind) {
    const uint32_t w0 = uint32_t{kind_25} << 4 | (f.code & 0xF) << 5 | (f.region_mask & 0xF) << 9 |
                        (f.group_action & 0xF) << 13 | (f.attribute & 0xFF) << 17 | (f.family & 0xF) << 25 |
                        uint32_t{constant} << 29 | (fill_index & 3) << 30;
    const uint32_t w1 =
        (fill_index >> 2 & 0x3FFFF) | (fill_kind >> 3 & 7) << 18 | (fill_kind & 7) << 21 | (f.converter & 0xF) << 24;
    return {w0, w1};
}

inline constexpr uint32_t kFillKindOfPattern = 25;

static_assert(lft_reference({}, true, false, 0, kFillKindOfPattern).w1 == (3u << 18 | 1u << 21));

// A channel value of `bits` bits at `depth` bits: narrowed by a shift, widened by bit replication.
constexpr uint32_t to_depth(uint32_t value, uint32_t bits, uint32_t depth) {
    if (bits == depth || bits == 0) return value;
    if (bits > depth) return value >> (bits - depth);
    uint32_t v = value << (depth - bits);
    for (uint32_t k = bits; k <= depth - 1; k *= 2) v |= v >> k;
    return v & ((1u << depth) - 1);
}

static_assert(to_depth(1, 1, 8) == 0xFF && to_depth(0x2, 2, 8) == 0xAA && to_depth(0xF, 4, 10) == 0x3FF &&
              to_depth(0x5, 3, 8) == 0xB6 && to_depth(0x3FF, 10, 8) == 0xFF);

// A direct colour at the form's depth: the opacity (the depth's maximum without an opacity channel), the colour
// values in order, and the channel count including opacity.
struct DirectColour {
    uint32_t channels;
    uint32_t opacity;
    uint32_t values[4];
};

// The colour words w1 (and w2, w3 for the 16-bit form). Two channels leave them 0.
constexpr std::array<uint32_t, 3> direct_colour_words(LftForm form, const DirectColour& c, bool subtractive) {
    std::array<uint32_t, 3> w{};
    const uint32_t n = c.channels;
    const uint32_t* v = c.values;
    if (form == kDirect8) {
        if (n == 1) {
            w[0] = subtractive ? v[0] << 24 : v[0] | v[0] << 8 | v[0] << 16 | 0xFFu << 24;
        } else if (n == 3) {
            w[0] = v[0] | v[1] << 8 | v[2] << 16 | 0xFFu << 24;
        } else if (n >= 4) {
            w[0] = v[0] | v[1] << 8 | v[2] << 16 | (subtractive || n == 5 ? v[3] : c.opacity) << 24;
        }
    } else if (form == kDirect10) {
        if (n == 1) w[0] = v[0];
        if (n == 3) w[0] = v[0] | v[1] << 10 | v[2] << 20;
    } else if (form == kDirect16) {
        uint32_t h[5] = {};
        if (n == 1) {
            if (subtractive) {
                h[3] = v[0];
            } else {
                h[0] = h[1] = h[2] = v[0];
            }
            h[4] = 0xFFFF;
        } else if (n == 3) {
            h[0] = v[0], h[1] = v[1], h[2] = v[2], h[4] = 0xFFFF;
        } else if (n == 4) {
            h[0] = v[0], h[1] = v[1], h[2] = v[2];
            if (subtractive) {
                h[3] = v[3], h[4] = 0xFFFF;
            } else {
                h[4] = c.opacity;
            }
        } else if (n == 5) {
            h[0] = v[0], h[1] = v[1], h[2] = v[2], h[3] = v[3], h[4] = c.opacity;
        }
        w[0] = h[0] | h[1] << 16;
        w[1] = h[2] | h[3] << 16;
        w[2] = h[4];
    }
    return w;
}

// Level-list entries: 2 × i in two bytes below 0x8000, 4 × i + 1 in three bytes up to 2^20, and the end byte.
inline constexpr uint8_t kLevelListEnd = 3;
inline constexpr uint32_t kLevelListShortLimit = 0x8000;
inline constexpr uint32_t kLevelListLimit = 1u << 20;

struct LevelListEntry {
    uint8_t bytes[3];
    uint8_t length;
};

constexpr LevelListEntry level_list_entry(uint32_t index) {
    if (index < kLevelListShortLimit) {
        const uint32_t v = 2 * index;
        return {{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), 0}, 2};
    }
    const uint32_t v = 4 * index + 1;
    return {{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)}, 3};
}

static_assert(level_list_entry(0x7FFF).length == 2 && level_list_entry(0x8000).length == 3 &&
              level_list_entry(0x8000).bytes[0] == 1 && level_list_entry(0x8000).bytes[2] == 2);

// The summary table's bytes for `levels` levels, which the job writes at its head.
constexpr uint32_t summary_bytes(uint32_t levels) {
    const uint64_t p = uint64_t{256} * ((levels == 0 ? 0 : levels - 1) / 1024 + 1);
    return static_cast<uint32_t>(p > 262'144 ? 262'144 : p);
}

// Microcode programs that a family-6 level of `code` needs.
constexpr uint32_t gpc_programs_needed(uint32_t code) {
    return code == 4 ? 21 : code + 1;
}

}  // namespace velk::levels::hw

#include "builder/kwet/edge_records.h"
#include "builder/kwet/list_owner.h"
#include "display_list/fills.h"

#include <revorav/colour.h>

namespace velk::levels::hw {

// The colour of a direct fill at the depth of its form.
DirectColour direct_colour(LftForm form, const GBC_Color& colour);

// One level of a hardware list as the adder hands it to the table writer.
struct HardwareLevel {
    LftFields fields;
    uint32_t flags;  // the level flags: bit 4 needs backdrop, bit 5 fill kind 25, bit 6 constant fill
    const VELK_FillHandle* fill;
    LftForm direct_form;  // the form of a direct colour (kinds 16 to 23); kFillReference for other fills
    uint32_t inside_clips;
    uint8_t winding;  // 1 non-zero
};

// What the writer keeps across levels: the summary-table bytes reserved so far.
struct TableReservations {
    uint32_t summary_bytes;
};

inline constexpr uint32_t kLstSlotBytes = 4;
inline constexpr uint32_t kLftSlotBytes = 8;

// Writes the level's LST entry and LFT entry (two LFT slots for a 16-bit direct colour, starting at an even index),
// raises the list's level count, fill index and the reservations for the job's summary table. `index` receives the
// level's LFT index and `slots` its slot count. False on failure, with the cause recorded.
[[nodiscard]] bool write_level(const HardwareListMemory& memory, VELK_DisplayList* list, GER_Inst* errors,
                               const HardwareLevel& level, TableReservations& reservations, uint32_t* index,
                               uint32_t* slots);

// The level-list channel of group depth d.
inline constexpr uint32_t kGroupChannels = 32;
constexpr uint8_t group_channel(uint32_t depth) {
    return static_cast<uint8_t>(kGroupChannels + (depth & 31));
}

// An object's run of levels: while they take consecutive indices its records name the first and count the rest
// in their level byte; once the run breaks, its levels go to the group channel and the records name that list.
struct ObjectRun {
    int32_t first = -1;         // -1 before the object's first level
    bool channel_open = false;  // the group channel holds an entry of this run
};

// Adds level `index` to the object's run. False after recording that the level list had no room.
[[nodiscard]] bool add_to_run(const HardwareListMemory& memory, ObjectRun& run,
                              velk::edges::hw::LevelListDescriptor& descriptor, uint8_t channel, uint32_t index,
                              GER_Inst* errors);
// Ends a list in `channel` with the end byte; false after recording that the level list had no room.
[[nodiscard]] bool end_list(const HardwareListMemory& memory, uint8_t channel, GER_Inst* errors);

// Writes a clip level's entries (LFT: the direct 8-bit form with every field 0) and gives its index. False on
// failure, with the cause recorded.
[[nodiscard]] bool write_clip_level(const HardwareListMemory& memory, VELK_DisplayList* list, GER_Inst* errors,
                                    bool inside, bool even_odd, uint32_t* index);

// At completion: ends every list still open in the clip channels (0 to 31) and the group channels (32 to 63).
[[nodiscard]] bool end_open_lists(const HardwareListMemory& memory, bool (&open)[64], GER_Inst* errors);

// Reserves the microcode a family-6 level of `code` needs. False on failure, with the cause recorded.
[[nodiscard]] bool reserve_microcode(const HardwareListMemory& memory, VELK_DisplayList* list, GER_Inst* errors,
                                     uint32_t code);

}  // namespace velk::levels::hw
