// The whitening of a band that the group renderer draws with nothing to sweep.
//
// A band that the sweep would only whiten, since nothing of it is swept, is whitened here instead, all but the boxes
// that a group drawn later writes whole: a batch that no lower group of the band reaches writes its own background
// inside its box, as the sweep would have written it, and a rectangle or picture drawn directly covers its rectangle.
// A box whose group turns out otherwise is whitened before anything is drawn into it, so every pixel ends as the
// sweep and the groups over it would leave it, and the pixels under those groups are written once, not twice.
#pragma once

#include "renderer/core/group_renderer.h"
#include "renderer/render_records.h"

namespace velk::whitening {

// Whether the band's whitening may wait for the groups: nothing swept, white background written by the one writer,
// one plain colour buffer, no planes or reports that the sweep's lines would also fill in, every group drawn.
bool may_wait(const SO_Inst& instance);
// Chooses the boxes whose whitening waits: those of the groups, bottom up, that no lower group of the band reaches.
void plan(SO_Inst& instance, const GGO_IntBox& band);
// Whitens the band but for the boxes whose whitening waits.
bool whiten_around(SO_Inst& instance, const GGO_IntBox& band);
bool whiten_box(SO_Inst& instance, const GGO_IntBox& band, const GGO_IntBox& box);
// Whitens the waiting boxes that `reach` meets, since what is drawn there next may not write them whole.
bool whiten_waiting(SO_Inst& instance, const GGO_IntBox& band, const GGO_IntBox& reach);
// Takes `box` from the waiting boxes when it is one of them, for the drawing that writes it whole.
bool take_waiting(SOIC_HrState& hr, const GGO_IntBox& box);

// Whether the group renderer offers g to its direct path, and everything that path may write for it.
bool direct_allowed(const SO_Inst& instance, const VELK_HrGroup& g);
GGO_IntBox direct_reach(const SO_Inst& instance, const VELK_HrGroup& g, const GGO_IntBox& band);

}  // namespace velk::whitening
