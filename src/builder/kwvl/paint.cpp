// Painting one object: the drawing state, the fill cache of the operands, the clips (positional ids, box culling),
// the object's device transform and box, the background object, fine detail and the attribute, then the operand fills
// and the object's levels and edges.
#include "builder/kwet/edges.h"
#include "builder/kwvl/clip_collapse.h"
#include "builder/kwvl/digireg.h"
#include "builder/kwvl/group_converter.h"
#include "builder/kwvl/idioms.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/operand_colour.h"
#include "builder/kwvl/operand_image.h"
#include "builder/kwvl/paint_text.h"
#include "builder/kwvl/record_checks.h"
#include "display_list/errors.h"
#include "revorav/support/geometry.h"
#include "revorav/support/quad_path.h"

#include <algorithm>
#include <cmath>
#include <optional>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kNoPathNoImage{ErrorClass::invalid, 14801100,
                               "KWVL: NULL paint_path received without an image operand."};
constexpr Error kInvalidOperator{ErrorClass::invalid, 14802084, "KWVL: Received invalid operator."};
constexpr Error kNotInvertible{ErrorClass::invalid, 14802436, "KWVL: Drawing transform is not invertible."};
constexpr Error kNoOperand{ErrorClass::invalid, 14802100, "KWVL: Operand missing for the operator."};
constexpr Error kNoUnitSquareArea{ErrorClass::invalid, 14801196,
                                  "KWVL:  Cannot transform from unit square when image width or height is zero."};

constexpr double kLargeExtent = 1048576.0;
constexpr double kSingularDeterminant = 1e-26;

// x' = then(first(x)).
GGO_Xform compose(const GGO_Xform& first, const GGO_Xform& then) {
    return {then.a * first.a + then.c * first.b,          then.b * first.a + then.d * first.b,
            then.a * first.c + then.c * first.d,          then.b * first.c + then.d * first.d,
            then.a * first.e + then.c * first.f + then.e, then.b * first.e + then.d * first.f + then.f};
}

bool empty(const GGO_Box& b) {
    return !(b.x0 <= b.x1 && b.y0 <= b.y1);
}

GGO_Box unite(const GGO_Box& a, const GGO_Box& b) {
    if (empty(a)) return b;
    if (empty(b)) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

constexpr GGO_Box kLargeBox{-kLargeExtent, -kLargeExtent, kLargeExtent, kLargeExtent};

// The box of a shape in its own space; false when the kind has no known extent.
bool shape_box(const GSH_ShapeHolder& holder, GGO_Box* box) {
    const GSH_Shape& shape = *holder.shape;
    switch (shape.kind) {
        case GSH_PATH:
            if (!holder.path) return false;
            *box = holder.path->box;
            return true;
        case GSH_STROKED_PATH:
            if (!holder.path) return false;
            *box = GSH_stroked_path_bbox(holder.path, &shape.stroke);
            return true;
        case GSH_DEVICE_RECTANGLE:
            *box = {0, 0, static_cast<double>(shape.rectangle.width), static_cast<double>(shape.rectangle.height)};
            return true;
        case GSH_RECTANGLES: {
            GGO_Box all{1, 1, -1, -1};
            for (uint32_t i = 0; i < shape.rectangles.count; ++i) {
                const GGO_IntBox& r = shape.rectangles.boxes[i];
                if (r.x1 <= r.x0 || r.y1 <= r.y0) continue;
                all = unite(all, {double(r.x0), double(r.y0), double(r.x1), double(r.y1)});
            }
            *box = all;
            return true;
        }
        case GSH_SCANLINES: {
            const GGO_IntBox& r = shape.scanlines.box;
            *box = {double(r.x0), double(r.y0), double(r.x1), double(r.y1)};
            return true;
        }
        default: return false;
    }
}

// A clip's device box: the union of all its shapes, each mapped by its matrix and then M. False when one of them has
// no known extent, so that the clip culls nothing.
bool clip_device_box(const KWVL_ClipInEffect& clip, const GGO_Xform& m, GGO_Box* box) {
    GGO_Box all{1, 1, -1, -1};
    for (const KWVL_ClipInEffect* part = &clip; part; part = part->next_shape) {
        if (!part->shape.shape) return false;
        GGO_Box own;
        if (!shape_box(part->shape, &own)) return false;
        const GGO_Xform t = compose(part->shape.shape->matrix, m);
        const GGO_Box mapped = GGO_xform_apply_to_box(&t, &own);
        all = unite(all, mapped);
    }
    *box = all;
    return true;
}

// Box culling over the object's own clips (up to the one marked last). Only a clip that paints inside its shape can
// hide the object. False: nothing of the object shows.
bool survives_clips(const KWVL_ClipInEffect* clips, const GGO_Xform& m, GGO_Box box) {
    for (const KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) {
        GGO_Box clip_box;
        if (clip->inside && clip_device_box(*clip, m, &clip_box)) {
            const GGO_Box narrowed = revorav::intersection(box, clip_box);
            if (empty(narrowed)) return false;
            box = narrowed;
        }
        if (clip->flags & VYM_CLIP_LAST) break;
    }
    return true;
}

// How many operands the operator reads, and whether the second is a mask.
uint32_t operands_used(const VYM_Operator& op, bool* mask) {
    *mask = false;
    switch (op.type) {
        case VYM_OPERATOR_ROP3: return 2;
        case VYM_OPERATOR_MASKED_ROP3: return 3;
        case VYM_OPERATOR_SPECIAL_ROP2: return op.code == 3 ? 1 : 2;
        default:
            *mask = op.mask_mode >= VYM_MASK_KEEP_WHERE_SET && op.mask_mode <= VYM_MASK_KEEP_WHERE_CLEAR_ALSO;
            return *mask ? 2 : 1;
    }
}

// The second operand of the special ROP2 whose code is 2, when it is a flat colour, takes the least opacity above
// none: a colour without opacity gains it, a fully opaque one is lowered to it. Only the builder's copy changes.
struct BarelyOpaqueOperand {
    GOP_Operand description;
    VYM_Operand operand;

    static bool applies(const VYM_Operator& op, const VYM_Operand& second) {
        return op.type == VYM_OPERATOR_SPECIAL_ROP2 && op.code == 2 && second.operand &&
               second.operand->go_OpType == GOP_OPERAND_COLOR;
    }
    explicit BarelyOpaqueOperand(const VYM_Operand& second) : description(*second.operand), operand(second) {
        operand.operand = &description;
        GBC_Color& colour = description.colour;
        if (!colour.has_opacity) {
            colour.has_opacity = true;
            ++colour.channels;
            colour.opacity = 1;
        } else if (colour.bits <= 16 && colour.opacity == (1u << colour.bits) - 1u) {
            colour.opacity = 1;
        }
    }
    BarelyOpaqueOperand(const BarelyOpaqueOperand&) = delete;
    BarelyOpaqueOperand& operator=(const BarelyOpaqueOperand&) = delete;
};

bool plain_copy(const VYM_Operator& op) {
    const bool copy = (op.type == VYM_OPERATOR_ROP2 && op.code == VYM_ROP2_COPY) ||
                      (op.type == VYM_OPERATOR_COMPOSITE && op.code == 0);
    return copy && op.option == 0;
}

// Positional ids given to the host's clips for the length of one paint, and always taken back.
class PositionalIds {
public:
    PositionalIds(KWVL_ImplDrawingContext* context, KWVL_ClipInEffect* clips, bool give) {
        if (!give) {
            if (context->positional_ids_in_use) {
                for (uint32_t& id : context->positional_ids) id = 0;
                context->positional_ids_in_use = 0;
            }
            return;
        }
        uint32_t place = 0;
        for (KWVL_ClipInEffect* clip = clips; clip && place < KWVL_POSITIONAL_IDS; clip = clip->next, ++place) {
            if (clip->id != 0) continue;
            uint32_t& id = context->positional_ids[place];
            if (id == 0) id = GOS_global_counter(context->instance->os);
            clip->id = id;
            clip->flags |= VYM_CLIP_POSITIONAL_ID;
            given_[count_++] = clip;
        }
        context->positional_ids_in_use = 1;
    }
    PositionalIds(const PositionalIds&) = delete;
    PositionalIds& operator=(const PositionalIds&) = delete;
    ~PositionalIds() {
        for (uint32_t i = 0; i < count_; ++i) {
            given_[i]->id = 0;
            given_[i]->flags &= ~VYM_CLIP_POSITIONAL_ID;
        }
    }

private:
    KWVL_ClipInEffect* given_[KWVL_POSITIONAL_IDS] = {};
    uint32_t count_ = 0;
};

uint32_t clip_count(const KWVL_ClipInEffect* clips, bool hardware) {
    uint32_t count = 1;
    for (const KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) {
        const bool path = clip->shape.shape && clip->shape.shape->kind == GSH_PATH && clip->shape.path;
        // Every record counts at least once, so that a chain that is not collapsed fits the copy made of it.
        count += hardware && path ? std::max<uint32_t>(1, clip->shape.path->subpath_count) : 1u;
    }
    return count;
}

bool is_white(const GBC_Color& colour, const SO_PixelFormat& render) {
    return render.model == GBC_MODEL_SUBTRACTIVE ? GBC_color_chans_all_zero(&colour) : GBC_color_chans_all_one(&colour);
}

// The first background object only decides whether the page starts opaque. It is meant to be a white rectangle over
// the whole page; anything else is noted.
void take_background(KWVL_ImplDrawingContext* context, const GSH_ShapeHolder* shape, const KWVL_ClipInEffect* clips,
                     uint32_t used, const VYM_Operand* operand1, const GGO_Box& box) {
    KWVL_InstPriv* p = context->open_list;
    VELK_DisplayList* list = p->list;
    context->transparent_backdrop_allowed = 0;
    context->opaque_backdrop = 1;
    p->opaque_backdrop = 1;
    list->transparent_backdrop = 0;
    list->fold = 0;
    const GOP_Operand* op = operand1 ? operand1->operand : nullptr;
    const bool white_page = shape && shape->shape && shape->shape->kind == GSH_PATH && shape->path &&
                            GPA_path_is_rectangle(shape->path) && box.x0 <= 0 && box.y0 <= 0 && box.x1 >= list->width &&
                            box.y1 >= list->height && !clips && used == 1 && op && op->go_OpType == GOP_OPERAND_COLOR &&
                            GBC_color_is_opaque(&op->colour) && is_white(op->colour, list->render_format);
    if (!white_page)
        GIO_log(context->instance->log, 3, 0,
                "KWVL: Setting Background to Opaque. Warning: Background object is not white rectangle.");
}

// A device rectangle is painted as a rectangle path of its size under its own matrix. It points into itself.
struct RectanglePath {
    revorav::QuadPath path;
    GSH_Shape shape;
    GSH_ShapeHolder holder{};

    explicit RectanglePath(const GSH_Shape& source)
        : path(GGO_Box{0, 0, double(source.rectangle.width), double(source.rectangle.height)}), shape(source) {
        shape.kind = GSH_PATH;
        shape.winding = GSH_NON_ZERO;
        holder.shape = &shape;
        holder.path = &path.path();
    }
    RectanglePath(const RectanglePath&) = delete;
    RectanglePath& operator=(const RectanglePath&) = delete;
};

bool operand_is_image(const VYM_Operand* operand) {
    const GOP_Operand* op = operand ? operand->operand : nullptr;
    return op && (op->go_OpType == GOP_OPERAND_IMAGE || op->go_OpType == GOP_OPERAND_IMAGE_TILE);
}

// The image handle a slot's operand left, which serves later operands of the same paint as their previous image.
void drop_pending_image(KWVL_ImplDrawingContext* context, uint32_t slot) {
    KWVL_InstPriv* p = context->open_list;
    const KWVL_ModuleHooks& m = context->instance->modules;
    if (!p || !p->pending_images[slot]) return;
    if (m.delete_image && p->images) m.delete_image(p->images, static_cast<KWIM_ImageStruct*>(p->pending_images[slot]));
    p->pending_images[slot] = nullptr;
}

void drop_unfinished_images(KWVL_ImplDrawingContext* context, uint32_t bank) {
    KWVL_InstPriv* p = context->open_list;
    const KWVL_ModuleHooks& m = context->instance->modules;
    if (!p || !m.image_done) return;
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t slot = bank * KWVL_BANK_SIZE + i;
        const auto* image = static_cast<const KWIM_ImageStruct*>(p->pending_images[slot]);
        if (image && !m.image_done(image)) drop_pending_image(context, slot);
    }
}

// Slots whose operand is not the previous object's are emptied before the object is painted. The repeat of a paint
// keeps the images its first attempt left: they go on where the lack of memory stopped them.
void check_fill_cache(KWVL_ImplDrawingContext* context, uint32_t bank, uint32_t flags, const VYM_Operator* op,
                      bool retry) {
    const uint32_t same_shift = bank == 0 ? 3u : 11u;
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t slot = bank * KWVL_BANK_SIZE + i;
        const bool same = (flags >> (same_shift + i)) & 1u;
        if (same && !(op && op->transfer.context)) continue;
        if (!retry) drop_pending_image(context, slot);
        kwvl_free_fill_data(context, &context->fills[slot]);
        context->slot_key[slot] = 0;
    }
}

}  // namespace

void kwvl_free_fill_data(KWVL_ImplDrawingContext*, KWVL_OperandFill* fill) {
    // Flat fills live in the list's memory and go with it; only the record's claim to them ends here.
    *fill = KWVL_OperandFill{};
    fill->single = 1;
}

void kwvl_reset_fill_cache(KWVL_ImplDrawingContext* context) {
    for (uint32_t slot = 0; slot < KWVL_FILL_SLOTS; ++slot) {
        kwvl_free_fill_data(context, &context->fills[slot]);
        context->slot_key[slot] = 0;
    }
    kwvl_collapsed_clip_reset(context);
    context->bank_attribute[0] = context->bank_attribute[1] = 0;
    context->bank_fine_detail[0] = context->bank_fine_detail[1] = 0;
}

void kwvl_clear_saved_operands(KWVL_ImplDrawingContext* context) {
    for (uint32_t slot = 0; slot < KWVL_FILL_SLOTS; ++slot) drop_pending_image(context, slot);
    kwvl_reset_fill_cache(context);
}

namespace {

// Stroked shapes keep their fills in bank 1, every other in bank 0.
uint32_t bank_of(const GSH_ShapeHolder* shape) {
    const bool stroked =
        shape && shape->shape && (shape->shape->kind == GSH_STROKED_PATH || shape->shape->kind == GSH_STROKED_TEXT);
    return stroked ? 1u : 0u;
}

// A failed attempt takes back the interpolation converters it made and no level took.
void undo_interpolation_converters(KWVL_ImplDrawingContext* context, uint32_t bank) {
    KWVL_InstPriv* p = context->open_list;
    if (!p) return;
    for (uint32_t i = 0; i < 3; ++i)
        (void)kwvl_on_error_clean_for_interp_csd(p, &context->fills[bank * KWVL_BANK_SIZE + i]);
}

// What a step of an attempt leaves: the attempt goes on, or it ends here, with the object painted or failed.
enum class Step { go_on, painted, failed };

// The object's own clips, or their intersection where the chain would carry too many clips: the context keeps that
// for the objects after it under the same chain. `collapsed`: the chain is the intersection.
Step collapse_many_clips(KWVL_ImplDrawingContext* context, const KWVL_InstPriv* p, KWVL_ClipInEffect* clips,
                         const GSH_ShapeHolder* shape, VYM_Operand* const (&operands)[3], KWVL_ClipInEffect** own_chain,
                         bool* collapsed) {
    *own_chain = clips;
    *collapsed = false;
    if (!clips) return Step::go_on;
    *own_chain = kwvl_collapsed_clip_for(context, clips);
    *collapsed = *own_chain != nullptr;
    if (*own_chain) return Step::go_on;
    *own_chain = clips;
    const uint32_t count = clip_count(context->group_clips, false) + clip_count(clips, p->hardware != 0) - 1 +
                           (operand_is_image(operands[0]) && shape ? 1u : 0u) +
                           (operands[1] ? 1u + operand_is_image(operands[1]) : 0u) +
                           (operands[2] ? 1u + operand_is_image(operands[2]) : 0u);
    if (count < kKwvlClipCollapseCount) return Step::go_on;
    switch (kwvl_collapse_clips(context, clips, own_chain)) {
        case KWVL_CollapseResult::failed: return Step::failed;
        case KWVL_CollapseResult::nothing_to_paint: return Step::painted;
        case KWVL_CollapseResult::collapsed: *collapsed = true; break;
    }
    return Step::go_on;
}

// Inside groups an object is painted with the groups' clips behind its own: its records up to the one marked last are
// copied into `own_clips` for the call, the copy of that one no longer marked, and the groups' chain hung behind it.
KWVL_ClipInEffect* behind_group_clips(const KWVL_ImplDrawingContext* context, KWVL_ClipInEffect* own_chain,
                                      KWVL_ClipInEffect (&own_clips)[kKwvlClipCollapseCount]) {
    if (!own_chain) return context->group_clips;
    if (!context->group_clips) return own_chain;
    uint32_t n = 0;
    for (const KWVL_ClipInEffect* clip = own_chain; clip && n < kKwvlClipCollapseCount; clip = clip->next) {
        own_clips[n] = *clip;
        if (n > 0) own_clips[n - 1].next = &own_clips[n];
        ++n;
        if (clip->flags & VYM_CLIP_LAST) break;
    }
    own_clips[n - 1].flags &= ~VYM_CLIP_LAST;
    own_clips[n - 1].next = context->group_clips;
    return own_clips;
}

// The object as an attempt paints it: its shape, the transforms and its device box.
struct PaintedObject {
    const GSH_ShapeHolder* shape = nullptr;
    std::optional<RectanglePath> rectangle;  // the path that a device rectangle, or an image's own area, paints as
    GGO_Xform m{};                           // the drawing transform
    GGO_Xform t{};                           // the shape's matrix under m
    GGO_Box box = kLargeBox;
    uint16_t kind = 0;
    bool glyphs = false;
};

// The shape the object paints: its own, a device rectangle as a rectangle path, or, without a shape, the area of its
// first image operand.
bool find_painted_shape(GER_Inst* errors, const GSH_ShapeHolder* shape, VYM_Operand* const (&operands)[3],
                        PaintedObject* object) {
    object->shape = shape;
    if (!shape || !shape->shape) {
        const VYM_Operand* image = operand_is_image(operands[0])   ? operands[0]
                                   : operand_is_image(operands[1]) ? operands[1]
                                   : operand_is_image(operands[2]) ? operands[2]
                                                                   : nullptr;
        if (!image) return fail(errors, kNoPathNoImage);
        const GOP_Operand& gop = *image->operand;
        GSH_Shape area{};
        area.kind = GSH_DEVICE_RECTANGLE;
        const bool unit_square = (gop.image.flags & GOP_IMAGE_UNIT_SQUARE) != 0;
        if (unit_square && (gop.image.width == 0 || gop.image.height == 0)) return fail(errors, kNoUnitSquareArea);
        if (!kwvl_image_matrix(errors, gop, &area.matrix)) return false;
        area.rectangle.width = gop.image.width;
        area.rectangle.height = gop.image.height;
        object->shape = &object->rectangle.emplace(area).holder;
    } else if (shape->shape->kind == GSH_DEVICE_RECTANGLE) {
        object->shape = &object->rectangle.emplace(*shape->shape).holder;
    }
    object->kind = object->shape->shape->kind;
    object->glyphs = object->kind == GSH_TEXT || object->kind == GSH_STROKED_TEXT;
    return true;
}

// The object's device box: its glyphs', its shape's under t, or the large box for a shape that has none.
bool find_device_box(KWVL_ImplDrawingContext* context, PaintedObject* object) {
    if (object->glyphs) return kwvl_glyph_string_box(context, *object->shape, object->t, &object->box);
    GGO_Box own;
    if (shape_box(*object->shape, &own)) object->box = GGO_xform_apply_to_box(&object->t, &own);
    return true;
}

// Image operands clip the object to their own area; an image that covers the whole object needs no clip. A tile
// repeats over the whole plane. The clips, held by `image_clips`, go in front of `chain`.
bool clip_to_images(GER_Inst* errors, const GSH_ShapeHolder* shape, VYM_Operand* const (&operands)[3],
                    const PaintedObject& object, uint32_t object_placement,
                    std::optional<kwvl::ImageClip> (&image_clips)[3], KWVL_ClipInEffect** chain) {
    VYM_Operand* const image_operands[3] = {shape ? operands[0] : nullptr, operands[1], operands[2]};
    // The code the shape's own path asks for, else the object's.
    const GPA_Path* shape_path =
        object.kind == GSH_PATH || object.kind == GSH_STROKED_PATH ? object.shape->path : nullptr;
    const uint32_t code =
        shape_path && shape_path->has_placement ? static_cast<uint32_t>(shape_path->placement) : object_placement;
    const GGO_Box& box = object.box;
    for (uint32_t i = 0; i < 3; ++i) {
        const VYM_Operand* image = image_operands[i];
        if (!operand_is_image(image) || image->operand->go_OpType != GOP_OPERAND_IMAGE) continue;
        GGO_Xform matrix{};
        if (!kwvl_image_matrix(errors, *image->operand, &matrix)) return false;
        const GGO_Xform to_device = compose(matrix, object.m);
        const GGO_Box area{0, 0, double(image->operand->image.width), double(image->operand->image.height)};
        const GGO_Box image_box = GGO_xform_apply_to_box(&to_device, &area);
        const bool upright = std::fabs(to_device.b) < 1e-12 && std::fabs(to_device.c) < 1e-12;
        if (upright && image_box.x0 < box.x0 && image_box.y0 < box.y0 && image_box.x1 > box.x1 && image_box.y1 > box.y1)
            continue;
        // The object's own image clips to pixel centres; a further operand's follows the object unless it is large.
        const bool touched =
            i > 0 && kwvl::image_bytes(*image) <= kwvl::kSmallImageBytes && KWET_convert_pixel_placement(code, 0) != 0;
        *chain = &image_clips[i].emplace(*image->operand, matrix, *chain, touched).clip;
    }
    return true;
}

// The operator checked and its operands present; a plain copy inside a group that paints copies by an operator of its
// own takes that one. `used` and `mask` as operands_used gives them.
bool settle_operator(KWVL_ImplDrawingContext* context, VYM_Operand* const (&operands)[3], VYM_Operator* the_op,
                     uint32_t* used, bool* mask) {
    if (the_op->type > VYM_OPERATOR_RESERVED) return fail(context->errors, kInvalidOperator);
    *mask = false;
    *used = operands_used(*the_op, mask);
    for (uint32_t i = 0; i < *used; ++i)
        if (!operands[i] || !operands[i]->operand) return fail(context->errors, kNoOperand);
    if (const VYM_Operator* group_op = kwvl_group_operator_for_copies(context); group_op && plain_copy(*the_op)) {
        the_op->type = group_op->type;
        the_op->code = group_op->code;
    }
    return true;
}

// Whether the object is fine detail: asked for, a stroke thinner than the list's fine line, or text smaller than its
// small text.
bool find_fine_detail(GER_Inst* errors, const KWVL_InstPriv* p, uint8_t intent, const PaintedObject& object,
                      uint8_t* fine) {
    *fine = (intent & VYM_INTENT_FINE_DETAIL) ? 1 : 0;
    if (object.kind == GSH_STROKED_PATH && p->fine_line_hundredths) {
        GGO_Decomposition parts{};
        if (!GGO_xform_decompose(&object.t, &parts)) return fail(errors, kNotInvertible);
        const double scale = std::min(std::fabs(parts.scale_x), std::fabs(parts.scale_y));
        if (object.shape->shape->stroke.width * scale * 100.0 < p->fine_line_hundredths) *fine = 1;
    }
    if (object.glyphs && kwvl_glyph_string_size(*object.shape) * 100.0 < p->small_text_hundredths) *fine = 1;
    return true;
}

// The fills of the bank's operands. A slot keeps its fill where the operand is the previous object's and the bank was
// filled for the same attribute and fine detail; every other is filled anew, and the slots past the operands used are
// emptied. The bank is marked for this attribute and fine detail from now on.
bool fill_operands(KWVL_ImplDrawingContext* context, uint32_t bank, uint32_t flags, bool retry, uint8_t intent,
                   uint8_t fine, uint32_t used, VYM_Operand* const (&operands)[3], const VYM_Operator& the_op,
                   const PaintedObject& object) {
    const uint32_t intent_class = intent & VYM_INTENT_CLASS_MASK;
    const bool matches = context->bank_attribute[bank] == intent_class && context->bank_fine_detail[bank] == fine;
    context->bank_attribute[bank] = intent_class;
    context->bank_fine_detail[bank] = fine;

    const uint32_t same_shift = bank == 0 ? 3u : 11u;
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t slot = bank * KWVL_BANK_SIZE + i;
        if (i >= used) {
            context->slot_key[slot] = 0;
            continue;
        }
        const bool same = (flags >> (same_shift + i)) & 1u;
        if (same && matches && context->fills[slot].valid) continue;
        const uint8_t key = static_cast<uint8_t>((operands[i]->operand->go_ColorInfo & GOP_CLASS_MASK) | intent_class |
                                                 (fine ? VYM_INTENT_FINE_DETAIL : 0));
        if (!retry) drop_pending_image(context, slot);
        kwvl_free_fill_data(context, &context->fills[slot]);
        context->slot_key[slot] = 0;
        std::optional<BarelyOpaqueOperand> lowered;
        const VYM_Operand* operand = operands[i];
        if (i == 1 && BarelyOpaqueOperand::applies(the_op, *operand)) operand = &lowered.emplace(*operand).operand;
        const uint32_t digireg =
            context->digireg_on ? kwvl_decide_digireg_attribute(object.shape, operand, context) : 0;
        if (!kwvl_operand_add_fill(context, static_cast<int32_t>(slot), operand, &the_op, intent_class, object.box,
                                   object.t, &context->fills[slot], &context->slot_colours[slot], digireg))
            return false;
        context->slot_key[slot] = key;
    }
    return true;
}

// The bank's fills in the roles the levels take them in: the first operand's, the second's as source or, for an
// operator with a mask, as the mask, and the third's as the mask.
void assign_fill_roles(KWVL_ImplDrawingContext* context, uint32_t bank, uint32_t used, bool mask,
                       KWVL_OperandFill* (&roles)[3]) {
    roles[0] = &context->fills[bank * KWVL_BANK_SIZE];
    roles[1] = roles[2] = nullptr;
    if (used >= 2) (mask ? roles[2] : roles[1]) = &context->fills[bank * KWVL_BANK_SIZE + 1];
    if (used >= 3) roles[2] = &context->fills[bank * KWVL_BANK_SIZE + 2];
}

// The attribute the object's pixels carry: the map's for its first fill, or the configured one for a background.
uint8_t object_attribute(const KWVL_ImplDrawingContext* context, const KWVL_InstPriv* p, uint32_t bank,
                         bool background) {
    uint8_t attribute = p->attribute_map ? p->attribute_map[context->slot_key[bank * KWVL_BANK_SIZE]] : 0;
    if (background) attribute = context->instance->configuration->default_attribute;
    return attribute;
}

// Whether the object is clipped by one rectangle alone, which the levels are told; never so for placement code 1.
bool single_rectangle_clip(const KWVL_InstPriv* p, const KWVL_ClipInEffect* chain) {
    if (p->object_placement == 1 || !chain || chain->next || !chain->shape.shape) return false;
    const GSH_ShapeHolder& c = chain->shape;
    return c.shape->kind == GSH_DEVICE_RECTANGLE ||
           (c.shape->kind == GSH_PATH && c.path && (c.path->flags & GPA_HINT_RECTANGLE));
}

// The object's levels and edges added under `chain`, and the drawing marked as drawn; where that fails after placing
// pieces that an earlier attempt had not, the drawing is marked all the same.
bool add_object(KWVL_ImplDrawingContext* context, KWVL_InstPriv* p, KWVL_OperandFill* const (&roles)[3],
                const PaintedObject& object, KWVL_ClipInEffect* chain, const VYM_Operator& the_op, uint8_t attribute,
                uint32_t bank, uint32_t placed, uint32_t* handled) {
    const bool single_rectangle = single_rectangle_clip(p, chain);
    // A stroked string strokes in the space of its string matrix under M; every other shape needs no second transform.
    const GGO_Xform second = object.kind == GSH_STROKED_TEXT ? object.m : GGO_Xform{1, 0, 0, 1, 0, 0};
    // A path paints by its own rule (1 non-zero, 0 even-odd); every other shape by the non-zero rule.
    const GSH_ShapeHolder* painted = object.shape;
    const uint8_t paint_path =
        painted && painted->shape && painted->shape->kind == GSH_PATH ? painted->shape->winding != 0 : 1;
    if (!kwvl_add_levels_and_edges(p, roles[0], roles[1], roles[2], painted, p->object_placement, chain, &the_op,
                                   object.box, object.m, second, paint_path, attribute, object.glyphs ? 1 : 0,
                                   single_rectangle ? 1 : 0, placed, handled)) {
        if (*handled > placed) kwvl_note_group_content(context);
        if (*handled > placed && context->state != KWVL_STATE_LAYERING)
            kwvl_change_drawing_state(context, KWVL_STATE_DRAWN);
        return false;
    }
    kwvl_note_group_content(context);
    if (!kwvl_check_memory(p)) return false;
    if (the_op.transfer.context) check_fill_cache(context, bank, 0, &the_op, false);
    KWVM2_mark_full_ready(p->memory);
    if (context->state != KWVL_STATE_LAYERING) kwvl_change_drawing_state(context, KWVL_STATE_DRAWN);
    return true;
}

// One attempt at painting the object; the pieces of it that an earlier attempt placed in a rendered layer are skipped.
bool paint_once(KWVL_ImplDrawingContext* context, uint8_t intent, uint32_t flags, const VYM_Operator* op,
                const GSH_ShapeHolder* shape, uint32_t placement, KWVL_ClipInEffect* clips, VYM_Operand* operand1,
                VYM_Operand* operand2, VYM_Operand* operand3, uint32_t placed, bool retry, uint32_t* handled) {
    *handled = 0;
    if (!kwvl_drawing_state_is_valid(context)) return false;
    KWVL_InstPriv* p = context->open_list;
    if (!p) return false;
    kwvl_hr_set_pending_object(p);
    GER_Inst* errors = context->errors;
    VYM_Operand* const operands[3] = {operand1, operand2, operand3};

    PaintedObject object;
    object.m = context->transform;
    p->object_placement = context->forced_placement ? 1u : placement;
    const uint32_t bank = bank_of(shape);
    check_fill_cache(context, bank, flags, op, retry);
    VYM_Operator default_op{};
    default_op.type = VYM_OPERATOR_COMPOSITE;
    VYM_Operator the_op = op ? *op : default_op;

    KWVL_ClipInEffect* own_chain = nullptr;
    bool collapsed = false;
    if (const Step step = collapse_many_clips(context, p, clips, shape, operands, &own_chain, &collapsed);
        step != Step::go_on)
        return step == Step::painted;
    PositionalIds ids(context, collapsed ? nullptr : clips, (flags & VYM_PAINT_POSITIONAL_CLIP_IDS) != 0);
    KWVL_ClipInEffect own_clips[kKwvlClipCollapseCount];
    KWVL_ClipInEffect* chain = behind_group_clips(context, own_chain, own_clips);

    if (!find_painted_shape(errors, shape, operands, &object)) return false;
    object.t = compose(object.shape->shape->matrix, object.m);
    p->object_transform = object.t;
    if (std::fabs(revorav::determinant(object.t)) <= kSingularDeterminant) return true;
    if (!find_device_box(context, &object)) return false;
    std::optional<kwvl::ImageClip> image_clips[3];
    if (!clip_to_images(errors, shape, operands, object, p->object_placement, image_clips, &chain)) return false;
    if (empty(object.box) || !survives_clips(chain, object.m, object.box)) return true;

    uint32_t used = 0;
    bool mask = false;
    if (!settle_operator(context, operands, &the_op, &used, &mask)) return false;
    const bool background = (intent & VYM_INTENT_BACKGROUND) != 0;
    if (background && !context->background_decided) {
        take_background(context, object.shape, chain, used, operand1, object.box);
        return true;
    }
    context->background_decided = 1;

    uint8_t fine = 0;
    if (!find_fine_detail(errors, p, intent, object, &fine)) return false;
    if (!fill_operands(context, bank, flags, retry, intent, fine, used, operands, the_op, object)) return false;
    KWVL_OperandFill* roles[3];
    assign_fill_roles(context, bank, used, mask, roles);
    const uint8_t attribute = object_attribute(context, p, bank, background);
    return add_object(context, p, roles, object, chain, the_op, attribute, bank, placed, handled);
}

}  // namespace

bool KWVL_object_paint(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags, const VYM_Operator* op,
                       const GSH_ShapeHolder* shape, uint32_t placement, KWVL_ClipInEffect* clips,
                       VYM_Operand* operand1, VYM_Operand* operand2, VYM_Operand* operand3) {
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table->object_paint.context);
    if (!context) return false;
    if (!kwvl_drawing_state_is_valid(context)) return false;
    if ((shape && !kwvl_check_shape(context->errors, *shape)) || !kwvl_check_clips(context->errors, clips))
        return false;
    kwvl::IdiomBuffers idiom_buffers;
    bool idiom_result = false;
    if (kwvl_object_paint_idiom_detection(table, intent, flags, op, shape, placement, clips, &operand1, &operand2,
                                          &operand3, &idiom_buffers, &idiom_result))
        return idiom_result;
    // The count belongs to this paint alone: a paint nested in it starts from nothing and leaves it be.
    uint32_t placed = 0;
    uint8_t this_intent = intent;
    bool retry = false;
    ++context->painting;
    const bool painted = kwvl_with_fallback(context, [&] {
        uint32_t handled = 0;
        const bool done = paint_once(context, this_intent, flags, op, shape, placement, clips, operand1, operand2,
                                     operand3, placed, retry, &handled);
        if (!done) undo_interpolation_converters(context, bank_of(shape));
        if (!done && handled > placed) placed = handled;
        // The repeat paints the object as an ordinary one: fine detail and background come from the first attempt.
        this_intent = intent & VYM_INTENT_CLASS_MASK;
        retry = true;
        return done;
    });
    --context->painting;
    // No repeat follows: an image left half read has its source finished while the host's record still lives.
    if (!painted) drop_unfinished_images(context, bank_of(shape));
    return painted;
}
