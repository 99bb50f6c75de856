// The level instance of one list, and the counts the edge module asks of a chain of levels.

#include "builder/kwlg/hardware_levels.h"
#include "builder/kwlg/level_internals.h"
#include "display_list/display_list.h"
#include "display_list/errors.h"

#include <revorav/colour.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace velk::levels {
namespace {

// Sets up and tears down the level instance of one list, and answers questions about its levels:
// how many a chain keeps active, how much work the hardware bands have gathered, and in which form
// a flat colour can be written. KWLG_new makes the ring of recent levels and the clip table, which
// must exist before a level is added; KWLG_delete gives them back along with the clip copies hung
// on them. The band totals live in counters reached through the owner and grow from call to call,
// so their update is not a pure query.
constexpr Error kNoRing{ErrorClass::no_memory, 14100293, "KWLG: Cannot allocate memory for recent levels buffer."};
constexpr Error kNoClipTable{ErrorClass::no_memory, 14100315, "KWLG: Cannot allocate memory for clip levels buffer."};

}  // namespace
}  // namespace velk::levels

using namespace velk;
using namespace velk::levels;

// On failure the owner and whatever was already allocated stay recorded in the instance, so
// KWLG_delete can still find and release them.
bool KWLG_new(ListOwner* owner, uint8_t rop_simplification, KWLG_Instance* instance) {
    std::memset(static_cast<void*>(instance), 0, sizeof *instance);
    instance->owner = owner;
    instance->list = owner->list;
    instance->rop_simplification = rop_simplification;
    VELK_DisplayListStatistics& s = owner->list->statistics;
    s.levels = 0;
    s.software_levels = 0;
    s.filled_levels = 0;
    s.indirect_levels = 0;
    s.band_activations = 0;
    instance->clip_serial = 0x1000000;
    instance->ring = static_cast<KWLG_LevelState*>(owner->memory.working(sizeof(KWLG_LevelState) * kRingEntries));
    if (!instance->ring) return fail(owner->errors, kNoRing);
    // Working memory is raw, so each entry is constructed before use: take_ring_entry walks an
    // entry's clip chain before anything has been written to it.
    for (uint32_t i = 0; i < kRingEntries; ++i) new (&instance->ring[i]) KWLG_LevelState{};
    instance->clips = static_cast<KWLG_ClipHashEntry*>(owner->memory.working(sizeof(KWLG_ClipHashEntry) * kClipSlots));
    if (!instance->clips) return fail(owner->errors, kNoClipTable);
    for (uint32_t i = 0; i < kClipSlots; ++i) {
        instance->clips[i] = {};
        // An id of -1 marks a slot that no clip holds yet.
        instance->clips[i].id = -1;
    }
    instance->list_region = {};
    if (owner->hardware() && !hw::start(instance)) return false;
    instance->close_clip_runs = 1;
    return true;
}

// An instance without an owner is only cleared. The final clearing removes the owner too, so a
// second call releases nothing again.
void KWLG_delete(KWLG_Instance* instance) {
    if (instance->owner) {
        const ListMemory& memory = instance->owner->memory;
        for (uint32_t i = 0; instance->ring && i < kRingEntries; ++i) {
            // A clip copy hangs either on a ring entry or on the free list, never on both, so the
            // two loops release each copy once. The next pointer is read before its copy goes, and
            // the chains go before the ring that holds their heads.
            while (KWVL_ClipInEffect* copy = instance->ring[i].clips) {
                instance->ring[i].clips = copy->next;
                memory.release(copy);
            }
        }
        memory.release(instance->ring);
        memory.release(instance->clips);
        while (KWVL_ClipInEffect* copy = instance->free_clip_copies) {
            instance->free_clip_copies = copy->next;
            memory.release(copy);
        }
        release_rectangle_blocks(instance);
        hw::release(instance);
    }
    std::memset(static_cast<void*>(instance), 0, sizeof *instance);
}

void KWLG_set_knockout(KWLG_Instance* instance, uint8_t knockout) {
    instance->knockout = knockout;
}

uint32_t KWLG_active_level_count(const ListOwner* owner, const KWLG_LevelRef* levels) {
    if (owner && owner->hardware()) return levels && levels->hardware ? levels->hardware->level_byte + 1u : 0;
    VELK_Level* first = levels ? levels->first : nullptr;
    if (!first || first->kind == LevelKind::clip) return 0;
    if (first->next == first->tail) return 2;
    const VELK_ObjectLevel* object = as_object_level(first);
    // A chain that opens with a group start is counted by walking its links, not by subtracting
    // level numbers.
    if (object && (object->group_flags & kGroupStart)) {
        uint32_t length = 0;
        for (const VELK_Level* level = first; level; level = level->next) ++length;
        return length;
    }
    // Level numbers are taken as consecutive: a first level numbered 4 and a tail numbered 9 give
    // 6.
    return first->tail ? static_cast<uint32_t>(first->tail->number - first->number + 1) : 1;
}

// Software lists keep no block counters, and their maximum stands.
uint32_t KWLG_update_band_max_level_activations(uint32_t maximum, const ListOwner* owner, int32_t y0, int32_t y1,
                                                int32_t x0, int32_t x1, uint32_t multiplier,
                                                const KWLG_LevelRef* levels) {
    const hw::HardwareLevels* counters = owner && owner->levels ? owner->levels->hardware : nullptr;
    if (!owner || !owner->hardware()) return maximum;
    // A hardware list without band counters answers 0, not the maximum passed in.
    if (!counters || counters->bands == 0) return 0;
    const auto w = static_cast<int64_t>(owner->list->width);
    const auto h = static_cast<int64_t>(owner->list->height);
    // A box wholly off the page adds nothing. The width test also guards the divisions by w below.
    if (y0 > h || y1 < 0 || x0 > w || x1 < 0 || w <= 0) return maximum;
    const uint32_t active = KWLG_active_level_count(owner, levels);
    const uint32_t b0 = y0 < 0 ? 0 : static_cast<uint32_t>(y0) / hw::kBandRows;
    const uint32_t b1 = y1 >= h ? counters->bands - 1 : static_cast<uint32_t>(y1) / hw::kBandRows;
    // Scales x to a block column in 64 bits, so the product cannot overflow: on a page 1000 wide,
    // x0 = 500 lands in column kBlockColumns / 2. A right edge at or past the page takes the last
    // column.
    const uint32_t c0 = x0 < 0 ? 0 : static_cast<uint32_t>(int64_t{x0} * hw::kBlockColumns / w);
    const uint32_t c1 = x1 >= w ? hw::kBlockColumns - 1 : static_cast<uint32_t>(int64_t{x1} * hw::kBlockColumns / w);
    const bool backdrop = levels && levels->hardware && levels->hardware->needs_backdrop;
    uint32_t result = maximum;
    for (uint32_t k = b0; k <= b1 && k < counters->bands; ++k) {
        const int64_t top = std::max<int64_t>(int64_t{hw::kBandRows} * k, y0);
        const int64_t bottom = std::min<int64_t>(int64_t{hw::kBandRows} * (k + 1), y1);
        // The rows of band k that the box covers. A y1 exactly on a band boundary also visits the
        // band that starts there, with 0 rows.
        const auto t = static_cast<uint32_t>(std::max<int64_t>(bottom - top, 0));
        uint32_t& activation = counters->activations[k];
        activation += multiplier * active * t;
        if (backdrop) {
            uint32_t largest = 0;
            for (uint32_t c = c0; c <= c1 && c < hw::kBlockColumns; ++c)
                largest = std::max(largest, counters->blocks[k * hw::kBlockColumns + c]);
            // Integer division rounds down at each step: with multiplier 1, t = 10, largest 40 and
            // page_wide 8, 48 / 16 is 3 and 10 * 3 / 2 adds 15. A sum of 47 would give 2, and add
            // only 10.
            activation += multiplier * t * ((largest + counters->page_wide) / 16) / 2;
        }
        result = std::max(result, activation);
    }
    return result;
}

bool KWLG_dl_complete(KWLG_Instance* instance) {
    // Without an owner or on a software list there is nothing to finish, and the answer is true.
    return !instance->owner || !instance->owner->hardware() || hw::complete(instance);
}

namespace velk::levels {

// The form a flat colour takes standing directly in a hardware level: 0 none, 1 16-bit (two slots), 2 10-bit, 3 8-bit.
uint32_t direct_fill_type(const KWLG_Instance* instance, const GBC_Color& colour) {
    const uint32_t n = colour.channels;
    const uint32_t b = colour.bits;
    if (n > 5) return 0;
    if (n == 5) return b <= 8 && GBC_color_is_opaque(&colour) ? 3 : 1;
    if (b > 10 || (n == 4 && b > 8)) return 1;
    const uint32_t least = render_mode_subtractive(instance->list->render_mode) ? 1 : 3;
    // Depths of 9 or 10 bits keep the 10-bit form only up to `least` channels: three channels of
    // 10 bits give 2 on an additive list but 3 on a subtractive one.
    return n > least || b <= 8 ? 3 : 2;
}

}  // namespace velk::levels

// Software lists carry direct colours too: the drawing layer hands them over as such in either form.
bool KWLG_is_direct_fill_encodable(const KWLG_Instance* instance, const GBC_Color* colour, FillKind* kind) {
    // When the answer is false, *kind is left untouched.
    switch (direct_fill_type(instance, *colour)) {
        case 3: *kind = FillKind::direct8; return true;
        case 2: *kind = FillKind::direct10; return true;
        case 1: *kind = FillKind::direct16; return true;
        default: return false;
    }
}

bool KWLG_add_fallback_level(KWLG_Instance* instance, const GGO_Box& box, KWLG_LevelState** result) {
    // take_ring_entry has already moved the entry's old clip copies to the free list, so the reset
    // that follows loses none of them.
    KWLG_LevelState* entry = take_ring_entry(instance);
    *entry = KWLG_LevelState{};
    entry->image.head.number = -1;
    entry->image.head.kind = LevelKind::object;
    entry->image.valid = 1;
    entry->image.operator_type = OperatorType::raster;
    entry->image.op = kRop2Copy;
    entry->box = box;
    // The layer already rendered: copied over the page, the fill comes from the image of that layer.
    constexpr uint32_t kLayerImage = 0x20;
    // The level is added directly, without searching the ring for an object to share, and with no
    // clips, fill or converter. On failure *result is not written.
    if (!add_single_level(instance, {3, 3, 0, kLayerImage}, {nullptr, box, 1, 0, 0, nullptr, entry})) return false;
    *result = entry;
    return true;
}
