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
namespace kwvl {

// Copies of clips in device space: each clip record and each further shape record of a clip, each with a shape
// record of its own whose matrix is followed by M. Every copy applies (none is marked last). The copies live in the
// given memory manager's working memory as long as this owner.
class DeviceClips {
public:
    explicit DeviceClips(KWVM2_Instance* memory) : memory_(memory) {}
    DeviceClips(const DeviceClips&) = delete;
    DeviceClips& operator=(const DeviceClips&) = delete;
    ~DeviceClips();

    // Up to `count` clips from `first` on; with `ids` each clip takes a fresh id, as its shapes are no longer those
    // its id names. False when the copies cannot be had.
    [[nodiscard]] bool copy(const KWVL_ClipInEffect* first, uint32_t count, const GGO_Xform& m,
                            const GOS_Services* ids);
    KWVL_ClipInEffect* clips() const { return first_; }

private:
    static constexpr uint32_t kCopyMemory = 1;
    KWVM2_Instance* memory_;
    void* block_ = nullptr;
    KWVL_ClipInEffect* first_ = nullptr;
};

}  // namespace kwvl

// The context's collapsed clip for `chain`, or null.
KWVL_ClipInEffect* kwvl_collapsed_clip_for(KWVL_ImplDrawingContext* context, const KWVL_ClipInEffect* chain);
// Frees the context's collapsed clip: at the end of each list and layer.
void kwvl_collapsed_clip_reset(KWVL_ImplDrawingContext* context);
