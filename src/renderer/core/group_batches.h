// The batches that the group renderer draws one at a time over a band, and the groups it offers to their direct
// paths: shared by the group renderer and the plan of a band's whitening.
#pragma once

#include <algorithm>

#include "display_list/groups.h"
#include "renderer/core/group_renderer.h"
#include "renderer/render_records.h"

namespace velk::hr_batches {

inline constexpr uint32_t kPackedBits = 7;  // outputs of this many bits or fewer are screened and packed

inline bool direct_kind(const SO_Inst& instance, const VELK_HrGroup& g) {
    const bool deep = instance.ticket->output_format.bits > kPackedBits;
    switch (g.kind) {
        case HrGroupKind::black_glyphs: return true;
        case HrGroupKind::glyphs:
        case HrGroupKind::rectangle:
        case HrGroupKind::simple_image: return deep;
        default: return false;
    }
}

// The last group of the batch that starts at g: following groups of its clip key, none with a direct path, up to
// the merge limit.
inline VELK_HrGroup* batch_last(const SO_Inst& instance, const VELK_HrGroup& g, VELK_HrGroup* next) {
    const SOIC_HrState& hr = *instance.hr;
    VELK_HrGroup* last = const_cast<VELK_HrGroup*>(&g);
    uint32_t weight = g.size_weight;
    while (next) {
        if (weight + next->size_weight > kMergeLimit || next->clip_key != g.clip_key || direct_kind(instance, *next))
            break;
        weight += next->size_weight;
        last = next;
        next = next == hr.rccr.last ? nullptr : next->meta;
    }
    return last;
}

// The box that a batch renders in the band.
inline GGO_IntBox batch_box(const SOIC_MetaRecord& batch, const VELK_HrGroup& g, const GGO_IntBox& band) {
    GGO_IntBox united = kEmptyEdgeBox;
    bool none = true;
    for (const VELK_HrGroup* member = batch.first; member; member = member == batch.last ? nullptr : member->meta) {
        const GGO_IntBox& b = member->edge_box;
        const bool empty_box = b.x1 < b.x0 || b.y1 < b.y0;
        if (empty_box && !none) continue;
        if (none) {
            united = b;
            none = empty_box;
        } else {
            united = {std::min(united.x0, b.x0), std::min(united.y0, b.y0), std::max(united.x1, b.x1),
                      std::max(united.y1, b.y1)};
        }
    }
    return {std::max({united.x0, g.clip_box.x0, band.x0}), std::max({united.y0, g.clip_box.y0, band.y0}),
            std::min({united.x1, g.clip_box.x1, band.x1}), std::min(g.clip_box.y1, united.y1)};
}

}  // namespace velk::hr_batches
