// The group renderer of group-structured display lists. Each band is drawn in two parts: the groups up to the
// highest one that reads what lies beneath it are swept together with the main tracking state, and the groups above
// are drawn one batch at a time over the swept band, each inside its own box, with the group tracking state. The
// lowest of those go to the sweep too where their batches would write long spans over pixels written anyway.
//
// It owns the per-slot scheduling arrays and the meta lists, and writes the groups' working links, swept flags and
// saved edges and the clips' stamps in the display list. It calls edge tracking and the band loop.
#pragma once

#include "display_list/groups.h"
#include "renderer/render_records.h"

// A list of groups, chained through their meta links from `first` to `last`.
struct SOIC_MetaRecord {
    SOIC_MetaRecord* next;
    uint32_t kind;  // kSweepRecord or kBatchRecord
    VELK_HrGroup* first;
    VELK_HrGroup* last;
};

struct SOIC_HrState {
    VELK_HrGroup** cursors;  // per slot: where the scheduling walk has got to
    VELK_HrGroup** tops;     // per slot: working copies of the list's top and bottom groups
    VELK_HrGroup** bottoms;
    uint32_t* counters;  // per slot: groups left for later bands, or kSlotDone
    uint32_t first_pending;
    uint32_t last_slot;
    uint32_t restored_slots;     // slots below this have had their links restored in this render
    uint32_t render_generation;  // the list's generation when the render began
    bool single_band;
    bool sweep_may_walk;  // the main state's vector edges may be advanced by the walk of its one chain
    SOIC_MetaRecord psr;
    SOIC_MetaRecord rccr;
    SOIC_MetaRecord batch;
    SOIC_MetaRecord* current;
    uint32_t generation;
    // The host's row offsets at the start of the current call, from which group boxes are addressed.
    int32_t call_offsets[SO_MAX_COLOUR_BUFFERS];
    int32_t call_attribute_offset;
    // Boxes of the band (x1 and y1 exclusive) whose whitening waits for the group drawn first over each, which
    // writes the box whole; none of their pixels has been written yet.
    static constexpr int32_t kMaxUnwhitened = 16;
    GGO_IntBox unwhitened[kMaxUnwhitened];
    int32_t unwhitened_count;
    // The pixel of black 1-bit glyph groups, converted once per render.
    bool glyph_pixel_valid;
    int32_t glyph_pixel_length;
    uint8_t glyph_pixel[10];
};

namespace velk {

inline constexpr uint32_t kSweepRecord = 0;
inline constexpr uint32_t kBatchRecord = 2;
inline constexpr uint32_t kSlotDone = 0xFFFFFFFF;
inline constexpr uint32_t kMergeLimit = 40;  // largest summed size weight of one batch

// Bytes of the per-slot arrays, for the memory estimate.
inline constexpr uint64_t soic_hr_slot_bytes(uint32_t slots) {
    return uint64_t{slots} * 28;
}

bool soic_init_hr_render(SO_Inst& instance);
void soic_cleanup_hr_render(SO_Inst& instance);
// Renders one band: `band` is {x0, first line, x1, end line}, `next` the band after it.
bool soic_hr_render(SO_Inst& instance, const GGO_IntBox& band, const GGO_IntBox& next);

// Merges the start lists of a record's groups, and with `with_clips` those of their clips, into the current tracking
// state's pending list, skipping what earlier bands of the render already tracked.
void soic_create_edge_list(SO_Inst& instance, SOIC_MetaRecord& record, const GGO_IntBox& band, bool with_clips);

// The clip-crossing handling of the group-by-group pass, called by span processing for every clip crossing.
void soic_process_clip_levels_rccr(SO_Inst& instance, const SOET_Edge& edge);

// Moves the host's planes to a box inside the band, addressed from the offsets the call began with, and back.
void soic_set_output_ptr(SO_Inst& instance, const GGO_IntBox& band, const GGO_IntBox& box);
void soic_reset_output_ptr(SO_Inst& instance);

// The top-most group of the list (the largest z among the slots' top groups, the earlier slot on a tie), or null.
VELK_HrGroup* soic_top_most_group(const VELK_DisplayList& list);

}  // namespace velk
