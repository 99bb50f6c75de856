// The level module's state in a hardware list: the level-list descriptors that the edge records of objects and
// clips name, the open group channels, the table reservations and the block counters that size level activations.
// The single-level adder of hardware lists writes through it into the level tables and the level list.
#pragma once

#include "builder/kwlg/hardware_tables.h"
#include "builder/kwlg/level_internals.h"

#include <cstdint>

namespace velk::levels::hw {

inline constexpr uint32_t kBandRows = 64;
inline constexpr uint32_t kBlockColumns = 512;

struct HardwareLevels {
    velk::edges::hw::LevelListDescriptor objects[kRingEntries];  // one per ring entry
    velk::edges::hw::LevelListDescriptor clips[kClipSlots];      // one per clip slot
    uint8_t clip_by_box[kClipSlots];                             // the slot clips by the box: no clip level
    bool group_open[kGroupChannels];                             // the group channel holds an unended list
    // Whose list each group channel's latest list is: only that one may still grow.
    const velk::edges::hw::LevelListDescriptor* group_owner[kGroupChannels];
    TableReservations reservations;
    uint32_t bands;         // (page height + 63) / 64
    uint32_t* blocks;       // bands × 512 counters
    uint32_t page_wide;     // the counter of objects that cover the page
    uint32_t* activations;  // one per band
};

// Opens the level tables and makes the block counters. False on failure, with the cause recorded.
[[nodiscard]] bool start(KWLG_Instance* instance);
void release(KWLG_Instance* instance);

// The single-level adder of a hardware list.
[[nodiscard]] bool add_level(KWLG_Instance* instance, const LevelRequest& request, const ObjectContext& object);

// The two levels of a ternary raster operation in a hardware list.
// `code` is the ROP3, its transparencies and its forced destination as the caller decided them.
[[nodiscard]] bool add_rop3(KWLG_Instance* instance, VELK_FillHandle* source, VELK_FillHandle* pattern, uint8_t code,
                            uint8_t action, bool source_transparent, bool pattern_transparent, bool forced,
                            const ObjectContext& object);

// At completion: ends every list still open in the clip and group channels. False when a write failed.
[[nodiscard]] bool complete(KWLG_Instance* instance);

// A clip slot set up afresh: its open list is ended.
[[nodiscard]] bool reset_clip_slot(KWLG_Instance* instance, int32_t slot);

// Counts an object's levels in the block counters of its box.
void count_blocks(KWLG_Instance* instance, const GGO_Box& box);

}  // namespace velk::levels::hw
