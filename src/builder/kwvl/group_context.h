// The inside of transparency groups, shared by the files that make them: the context of an open group, and the steps
// its start, finish and mask use of each other. The start's pieces (group_setup.cpp) take the group's ticket, operand,
// clips, box and backdrop; its levels in the list, with the memory held back for its finish, are group_levels.cpp's;
// the start, finish and reopening of a group are group.cpp's, and a mask's pair of groups mask_group.cpp's.
#pragma once

#include "builder/kwlg/levels.h"
#include "builder/kwvl/group_converter.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/operand_image.h"
#include "builder/kwvl/tiles.h"
#include "display_list/errors.h"

namespace kwvl::group {

inline constexpr velk::Error kNoGroup{velk::ErrorClass::no_memory, 182, "KWVL: Cannot create group context.",
                                      GER_LEVEL_ERROR, velk::kSourceGroups};
inline constexpr velk::Error kHrFinishFailed{velk::ErrorClass::component, 3927, "KWVL: HR group finish failed.",
                                             GER_LEVEL_ERROR, velk::kSourceGroups};

inline constexpr double kSingular = 1e-26;

// An amount of one type of the list's memory, protected from other use until it is given back.
struct MemoryHold {
    uint32_t type;  // KWVM2_MT_...
    uint64_t amount;
};

// The most kinds of memory a group's finish holds back: those of a hardware list.
inline constexpr size_t kFinishHolds = 5;

// What a group replaces while it is open, and its end puts back.
struct Scope {
    GGO_Xform transform;
    GCM_Ticket* ticket;
    GCM_Ticket* host_ticket;
    const VYM_FontInterface* font;
    uint32_t placement;
    uint8_t placement_flag;
    KWVL_ClipInEffect* clips;
};

enum KWVL_MaskKind : uint32_t {
    KWVL_MASK_NONE = 0,
    KWVL_MASK_WRAPPER = 1,
    KWVL_MASK_CONTENT = 2,
    KWVL_MASK_TILED = 3,
};

inline GGO_Xform compose(const GGO_Xform& first, const GGO_Xform& then) {
    return {then.a * first.a + then.c * first.b,          then.b * first.a + then.d * first.b,
            then.a * first.c + then.c * first.d,          then.b * first.c + then.d * first.d,
            then.a * first.e + then.c * first.f + then.e, then.b * first.e + then.d * first.f + then.f};
}

inline double determinant(const GGO_Xform& t) {
    return t.a * t.d - t.b * t.c;
}

inline GGO_Xform inverse(const GGO_Xform& t) {
    const double det = determinant(t);
    const double a = t.d / det, b = -t.b / det, c = -t.c / det, d = t.a / det;
    return {a, b, c, d, -(a * t.e + c * t.f), -(b * t.e + d * t.f)};
}

inline bool plain(const VYM_Operator& op) {
    return op.type == VYM_OPERATOR_COMPOSITE && op.code == 0 && op.option == 0 && op.knockout == 0 &&
           op.mask_mode == VYM_MASK_NONE;
}

}  // namespace kwvl::group

struct KWVL_GroupContext {
    KWVL_GroupContext* parent;
    kwvl::group::Scope saved;     // the scope outside the group
    GGO_Xform drawing_transform;  // the context's transform inside
    GGO_Xform transform;          // the group's own, applied before the context's
    GCM_Ticket* ticket;           // the group's own ticket, kept; null when it paints in its parent's
    KWVL_GroupConversion conversion;
    VYM_Operator op;
    uint32_t group_class;
    uint16_t depth;
    GBC_Color separation_mask, separation;
    bool has_separation_mask, has_separation;
    const VYM_FontInterface* font;
    VELK_FillHandle white;  // the group's backdrop
    GBC_Color white_colour;
    SO_PixelFormat format;
    GGO_Box box;  // device
    // A group that may be flattened where nothing lies beneath it, and the device area that must be bare for that.
    bool flattens_over_nothing;
    GGO_Box underneath;
    // Something was drawn into it, in the open list or a rendered layer. Until then a layer's next list opens it as
    // a start there would: over nothing, flattened.
    bool holds_content;
    KWLG_LevelState* levels;
    // Its finish levels are in the open list: a repeat of the finish there, after a refusal that followed them,
    // must not close the group, or the next open one, a second time. A layer's next list reopens it.
    bool finish_added;
    void* clip_copies;
    bool flattened;
    uint32_t placement;
    uint8_t placement_flag;
    uint32_t mask_kind;  // KWVL_MaskKind
    // The group operand, copied at the start, and the fill made of it that the finish applies through the
    // operator's mask mode (a flat colour's opacity fades the whole group).
    VYM_Operand operand;
    GOP_Operand operand_source;
    GBC_Color operand_colours[3];  // a blend's colours, and a block of its stops, copied with it
    void* operand_stops;
    bool has_operand;
    KWVL_OperandFill operand_fill;
    GBC_Color operand_colour;
    // What the finish levels will need, held back from the list's memory from the start on, so that a group can
    // always be closed after a paint inside it ran out of memory: the first `hold_count` of `holds`.
    kwvl::group::MemoryHold holds[kwvl::group::kFinishHolds];
    uint32_t hold_count;
    void* reserved_working;
    bool reserved;
    bool counted;  // its levels and edges are in the list's load (kwvl_count_open_group)
    KWVL_Tile tile;
    // A tiled mask paints its object at the finish, with the rendered tile as the mask; a mask wrapper paints it
    // again in each list that a layered render opens while the mask is drawn. What the paint was asked, with the
    // host's records, which live until the group's finish.
    struct {
        uint8_t intent;
        uint32_t value;
        VYM_Operator op;  // the tiled mask's keeps its mask mode; the wrapper's object is painted without one
        const GSH_ShapeHolder* shape;
        uint32_t placement;
        KWVL_ClipInEffect* clips;
        VYM_Operand* operand;
        KWVL_ClipInEffect* group_clips;  // the wrapper's: those of the groups around the object
        bool painted;
    } masked;
};

namespace kwvl::group {

// A tiled group's tiling, with the table whose memory its tile context takes over.
struct Tiling {
    uint32_t flags = 0;
    double width = 0, height = 0;
    VYM_DrawingContextTable* table = nullptr;
};

// ---- The start's pieces (group_setup.cpp) ---------------------------------------------------------------------------

// The group's own ticket, unless it paints in the same colour set-up as its parent.
bool take_ticket(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, GCM_Ticket* ticket,
                 const VYM_Operator* op);

// The group operand as it was at the start, with the colours and stops it points to: a layered render makes its
// fill again in the next list, long after the host's records may have gone.
bool copy_operand(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, const VYM_Operand& operand);

// Copies of the caller's clips (with all their shapes, in group space) and the box clip, in front of the
// context's group clips. The copies are the group's: the host's records may go once the start returns.
bool make_clips_and_box(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, KWVL_ClipInEffect* clips,
                        const GGO_Box* bounding);

bool white_backdrop(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group);

// Also notes whether the group could be flattened over nothing, and over what area.
bool can_be_flattened(const KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, const VYM_Operand* operand,
                      uint32_t flags, const GGO_Box* bounding);

// Whether the open list holds nothing under the area that decides the group's flattening.
bool nothing_underneath(const KWVL_ImplDrawingContext* context, const KWVL_GroupContext* group);

// ---- The group's levels (group_levels.cpp) --------------------------------------------------------------------------

KWVL_LevelConverter finish_converter(KWVL_GroupContext* group);

bool uses_converter(const KWVL_InstPriv* p, const KWVL_GroupContext* group);

// Gives back exactly what was held back, whatever step of the reservation got that far.
void release_reservation(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group);

void count_closed(KWVL_InstPriv* p, KWVL_GroupContext* group);

// Takes back what a start added to the levels: the level module's group stack, the group of a group-structured
// list, the finish reservation, the group's load and the operand fill.
void abandon_levels(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group);

bool start_levels(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group);

// `hr_failure` is what a group-structured list reports when the group's record cannot be closed.
bool finish_levels(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, const velk::Error& hr_failure);

// ---- Start and finish (group.cpp) -----------------------------------------------------------------------------------

bool start_once(KWVL_ImplDrawingContext* context, const VYM_FontInterface* font, uint32_t flags, uint32_t group_class,
                GCM_Ticket* ticket, uint8_t retransform, uint32_t retransform_placement, const GGO_Xform* transform,
                const VYM_Operator* op, VYM_Operand* operand, KWVL_ClipInEffect* clips,
                const GBC_Color* separation_mask, const GBC_Color* separation, const GGO_Box* bounding,
                uint32_t mask_kind = KWVL_MASK_NONE, const Tiling& tiling = {});

// A group's start renders no layer while it is half made: the layer would close the open groups without it, and a
// tile's memory context, started inside it, would render the list that the start goes on writing into. The start
// fails instead, with nothing left of it, and the fallback around it renders the layer before it is tried again.
template <class Start>
bool without_layers(KWVL_DocumentContext* document, Start start) {
    document->fallback_allowed = 0;
    const bool started = start();
    document->fallback_allowed = 1;
    return started;
}

// Unlinks the innermost group, lets go of its ticket and puts back the scope outside it. A discard drops the list
// with everything painted into it; any other end leaves the fills made in the group's own ticket unfit for what
// follows, which paints in its parent's.
bool destroy(KWVL_ImplDrawingContext* context, bool discard);

// ---- Masks (mask_group.cpp) -----------------------------------------------------------------------------------------

// The object of a mask wrapper, painted into the wrapper of a new list as it was into the first: the mask drawn
// after it then has something to act on there too.
bool repaint_mask_object(KWVL_ImplDrawingContext* context, KWVL_GroupContext* wrapper);

}  // namespace kwvl::group
