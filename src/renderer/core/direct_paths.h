// The direct paths of the group renderer: glyph, rectangle and image groups written straight into the host's buffers,
// with no edge tracking and no compositing. A path may decline, and the group is then drawn by tracking its edges; a
// decline may come after some objects were written, which the tracked drawing writes again.
#pragma once

#include "display_list/groups.h"
#include "renderer/render_records.h"

namespace velk {

// What a direct path wrote: x1 and y1 exclusive; empty while x1 < x0.
struct SOIC_Touched {
    GGO_IntBox box{1, 1, -1, -1};
    bool empty() const { return box.x1 < box.x0 || box.y1 < box.y0; }
    void grow(const GGO_IntBox& object);
};

// Each returns whether it accepted the group, which it then drew within `band` (x1 and the end line exclusive).
bool soic_tamble_1bpp_bitmap_glyph(SO_Inst& instance, VELK_HrGroup& group, const GGO_IntBox& band,
                                   SOIC_Touched& touched);
bool soic_tamble_rectangle_edge(SO_Inst& instance, VELK_HrGroup& group, const GGO_IntBox& band, SOIC_Touched& touched);
bool soic_tamble_image_edge(SO_Inst& instance, VELK_HrGroup& group, const GGO_IntBox& band, SOIC_Touched& touched);

// The box (x1 and y1 exclusive) that the direct path of a group of one rectangle, flat or a picture, writes whole in
// `band` when it accepts the group; false for any other group, and for one that writes nothing there.
bool soic_direct_cover(const SO_Inst& instance, const VELK_HrGroup& group, const GGO_IntBox& band, GGO_IntBox& cover);

}  // namespace velk
