// The recent-level ring: an object shares an earlier object's levels when its fills, operator and clips are the
// same and nothing painted in between overlaps it.

#include "builder/kwlg/level_internals.h"

#include <revorav/utility.h>

#include <algorithm>

namespace velk::levels {
namespace {

bool boxes_meet(const GGO_Box& a, const GGO_Box& b) {
    return !(a.x0 > b.x1 || a.x1 < b.x0 || a.y0 > b.y1 || a.y1 < b.y0);
}

// Every clip of the old entry still holds its home slot under the same id.
bool clips_still_in_place(const KWLG_Instance* instance, const KWLG_LevelState& old) {
    for (const KWVL_ClipInEffect* clip = old.clips; clip; clip = clip->next) {
        if (clip->id == 0) return false;
        if (instance->clips[home_slot(static_cast<int32_t>(clip->id))].id != static_cast<int32_t>(clip->id)) {
            return false;
        }
    }
    return true;
}

// Only an entry of the same fills is ever shared, so a ring without one can end the walk before it starts: a
// compare an entry, where the walk asks its boxes, regions and nesting first. The object's own entry is in the ring
// and always counts.
bool ring_holds_fills(const KWLG_Instance* instance, const KWLG_LevelState* entry) {
    const uint32_t crc = entry->fill_crc;
    uint32_t same = 0;
    for (uint32_t index = 0; index < kRingEntries; ++index) same += instance->ring[index].fill_crc == crc ? 1 : 0;
    return same > 1;
}

}  // namespace

KWLG_LevelState* take_ring_entry(KWLG_Instance* instance) {
    KWLG_LevelState* entry = nullptr;
    for (uint32_t tries = 0; tries < kRingEntries; ++tries) {
        entry = &instance->ring[instance->ring_cursor];
        instance->ring_cursor = (instance->ring_cursor + 1) % kRingEntries;
        if (!entry->busy) break;
    }
    // The entry's old clip copies go back for reuse.
    while (KWVL_ClipInEffect* copy = entry->clips) {
        entry->clips = copy->next;
        copy->next = instance->free_clip_copies;
        instance->free_clip_copies = copy;
    }
    return entry;
}

// Field by field, so that no padding byte enters the value; the four bytes from `opaque` are the handle's flag bytes.
uint32_t fill_crc(const VELK_FillHandle* fill, uint32_t crc) {
    if (!fill) return crc;
    KeyBytes<sizeof fill->kind + 4 + sizeof fill->format + sizeof(GBC_Color)> key;
    key.add(&fill->kind, sizeof fill->kind);
    key.add(&fill->opaque, 4);
    key.add(&fill->format, sizeof fill->format);
    if (velk::is_direct(fill->kind) && fill->colour) {
        const GBC_Color& c = *fill->colour;
        key.add(&c.channels, sizeof c.channels);
        key.add(&c.bits, sizeof c.bits);
        key.add(&c.has_opacity, sizeof c.has_opacity);
        key.add(&c.opacity, sizeof c.opacity);
        key.add(c.values, sizeof c.values);
    } else if (fill->kind == FillKind::object) {
        // Fill objects are shared, never copied: the object is its own identity.
        key.add(&fill->object, sizeof fill->object);
    } else {
        key.add(&fill->first_slot, sizeof fill->first_slot);
    }
    return key.crc(crc);
}

KWLG_LevelState* find_cached_level(KWLG_Instance* instance, KWLG_LevelState* entry) {
    if (!ring_holds_fills(instance, entry)) return nullptr;
    const uint32_t limit = instance->owner->hardware() ? 30 : 254;
    uint32_t index = static_cast<uint32_t>(entry - instance->ring);
    for (uint32_t back = 1; back < kRingEntries; ++back) {
        index = index == 0 ? kRingEntries - 1 : index - 1;
        KWLG_LevelState& old = instance->ring[index];
        if (!old.image.valid || !old.ref.first) return nullptr;
        if (old.busy) continue;
        if (old.nesting != entry->nesting) return nullptr;
        // The region test begins with its box, which most entries miss: that much is asked here, without the call.
        if (boxes_meet(entry->box, old.region.box) && KWLG_bbox_intersects_region(old.region, entry->box) &&
            (entry->image.needs_backdrop || !(old.region.box_only && entry->region.box_only) ||
             old.region.count > static_cast<int32_t>(limit))) {
            return nullptr;
        }
        const bool meet = boxes_meet(old.box, entry->box);
        if (old.fill_crc == entry->fill_crc) {
            const double spread = std::max(old.box.y1, entry->box.y1) - std::min(old.box.y0, entry->box.y0);
            const double heights = (old.box.y1 - old.box.y0) + (entry->box.y1 - entry->box.y0);
            const bool same_regions = old.region.box_only == entry->region.box_only && (old.region.box_only || !meet);
            if (old.clip_mask == entry->clip_mask && clips_still_in_place(instance, old) && same_regions &&
                spread <= 7 * heights) {
                if (!union_region(instance, old.region, old.box, entry->box)) return nullptr;
                old.box = {std::min(old.box.x0, entry->box.x0), std::min(old.box.y0, entry->box.y0),
                           std::max(old.box.x1, entry->box.x1), std::max(old.box.y1, entry->box.y1)};
                return &old;
            }
            continue;
        }
        if (meet) return nullptr;
    }
    return nullptr;
}

}  // namespace velk::levels
