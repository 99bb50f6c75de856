// Collapsing a long clip chain: an object that would carry too many clips carries their intersection instead, one
// clip whose path a private builder renders. The context keeps the last collapsed clip, so that the next object under
// the same chain takes it without a second render.
#pragma once

#include "builder/kwvl/kwvl.h"

// A chain whose count (group clips and image clips included) reaches this is collapsed.
inline constexpr uint32_t kKwvlClipCollapseCount = 32;

// The collapsed clip of the context's last collapse, and what it was made from.
struct KWVL_CollapsedClip {
    KWVL_ClipInEffect clip;  // inside, alone, with an id of its own
    GSH_ShapeHolder* path;   // the intersection, in the context's user space
    uint32_t key;            // the first clip's id of the chain it stands for; 0 is never taken again
};

enum class KWVL_CollapseResult { failed, nothing_to_paint, collapsed };

// Either takes the context's collapsed clip when it stands for `chain`, or collapses `chain` in batches. On
// `collapsed` the clip is at `*clip`; it lives until the next collapse or the list's end. The host's records are
// only read.
[[nodiscard]] KWVL_CollapseResult kwvl_collapse_clips(KWVL_ImplDrawingContext* context, KWVL_ClipInEffect* chain,
                                                      KWVL_ClipInEffect** clip);
// The context's collapsed clip for `chain`, or null.
KWVL_ClipInEffect* kwvl_collapsed_clip_for(KWVL_ImplDrawingContext* context, const KWVL_ClipInEffect* chain);
// Frees the context's collapsed clip: at the end of each list and layer.
void kwvl_collapsed_clip_reset(KWVL_ImplDrawingContext* context);
