// Filling and stroking one path or glyph string with separate operators and operands. Everything becomes calls of
// KWVL_object_paint: a path is filled as it is and stroked through a stroked-path shape; a glyph string is walked glyph
// by glyph through the host's font interface. When the part painted second reads what lies beneath it, the first part
// is kept outside the second part's shape so that the two never composite with each other.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/record_checks.h"
#include "display_list/errors.h"

#include <cmath>
#include <cstring>
#include <optional>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

// Several of these errors share a text. The number alone tells the first start of a string from a
// restart, or a bad stroke transform from an advance that cannot be mapped back, so a new failure
// point needs its own number.
constexpr Error kIllegalDeviceTransform{ErrorClass::invalid, 69202117, "KWVL: illegal device transform matrix."};
constexpr Error kIllegalStrokeTransform{ErrorClass::invalid, 69202146, "KWVL: illegal stroke transform matrix."};
constexpr Error kIllegalAdvanceTransform{ErrorClass::invalid, 69202284, "KWVL: illegal stroke transform matrix."};
constexpr Error kNoStrokeParameters{ErrorClass::missing_argument, 69202062, "KWVL: Stroke without stroke parameters."};
constexpr Error kNoFont{ErrorClass::invalid, 69200800, "KWVL: Glyph string without a font interface."};
constexpr Error kStringStart{ErrorClass::component, 69200843, "KWVL: Error starting the string."};
constexpr Error kStringRestart{ErrorClass::component, 69201244, "KWVL: Error starting the string."};
constexpr Error kGlyphIndex{ErrorClass::component, 69200910, "KWVL: Error getting glyph index."};
constexpr Error kGlyphIndexRestart{ErrorClass::component, 69201280, "KWVL: Error getting glyph index."};
constexpr Error kGlyphGet{ErrorClass::component, 69200950, "KWVL: Error getting the glyph."};
constexpr Error kNotPathGlyph{ErrorClass::component, 69200966,
                              "KWVL: fp_GlyphGetFixedFormat fail to return path glyph."};
constexpr Error kNoGlyphCopy{ErrorClass::no_memory, 69201763, "KWVL: Unable to alloc mem for temp glyph"};
constexpr Error kDrawNonPath{ErrorClass::invalid, 69200659, "KWVL: Can not paint or stroke a non-vector path glyph"};
constexpr Error kStrokeNonPath{ErrorClass::invalid, 69200562, "KWVL: Can not stroke a non-path glyph"};

// Positional clip ids and the three bank-0 same-operand bits: a glyph after the first paints with what the first made.
constexpr uint32_t kLaterGlyphFlags = 0x7B;

// Walking a string under this matrix gives its advance directly in the shape's own space, so the
// call that paints nothing has no mapping back to do.
constexpr GGO_Xform kIdentity{1, 0, 0, 1, 0, 0};

// x' = then(first(x)).
GGO_Xform compose(const GGO_Xform& first, const GGO_Xform& then) {
    return {then.a * first.a + then.c * first.b,          then.b * first.a + then.d * first.b,
            then.a * first.c + then.c * first.d,          then.b * first.c + then.d * first.d,
            then.a * first.e + then.c * first.f + then.e, then.b * first.e + then.d * first.f + then.f};
}

// Zero means that the linear part flattens the plane and cannot be undone. The translation plays
// no part in it.
double determinant(const GGO_Xform& t) {
    return t.a * t.d - t.b * t.c;
}

// Divides by the determinant without looking at it, so the caller must have ruled out zero. The
// translation is the old one sent through the inverted linear part and negated: scale 2 with e =
// 10 gives a = 0.5 and e = -5.
GGO_Xform inverse(const GGO_Xform& t) {
    const double det = determinant(t);
    const double a = t.d / det, b = -t.b / det, c = -t.c / det, d = t.a / det;
    return {a, b, c, d, -(a * t.e + c * t.f), -(b * t.e + d * t.f)};
}

// Within a nibble of a ternary raster code, neighbouring bits differ only in the destination bit.
// The result is independent of the destination when both bits of each pair agree: 0000, 0011, 1100
// and 1111. Code 0xCC has the nibbles 12 and 12 and ignores it; 0x5A has 10 and 5 and reads it.
bool rop3_ignores_destination(uint32_t nibble) {
    return nibble == 0 || nibble == 3 || nibble == 12 || nibble == 15;
}

// Opacity is compared with the largest value of its depth: 255 at 8 bits, 65535 at 16 bits, and
// 1.0 at 32 bits, where the field holds the bit pattern of a float. Another depth counts as not
// full, which at worst costs an unneeded knockout.
bool opacity_is_full(const GBC_Color& colour) {
    if (!colour.has_opacity) return true;
    if (colour.bits == 8 || colour.bits == 16) return colour.opacity == (1u << colour.bits) - 1u;
    if (colour.bits == 32) {
        float value;
        std::memcpy(&value, &colour.opacity, sizeof value);
        return value == 1.0f;
    }
    return false;
}

// The call's state, which the glyph steps share.
struct Call {
    VYM_DrawingContextTable* table;
    KWVL_ImplDrawingContext* context;
    uint8_t intent;
    uint32_t flags;
    const VYM_Operator* fill_op;
    const VYM_Operator* stroke_op;
    // One record serves the whole call. Kind, winding and stroke parameters are set once at the
    // start, while the matrix is rewritten for each shape or glyph just before it is painted.
    GSH_Shape stroke_shape;  // the stroked-path record
    bool has_stroke_shape;
    const GGO_Xform* stroke_matrix;  // null unless the call strokes
    // Both undo a mapping to device space. The first leads back to the space in which the pen is
    // applied, the second to the space that the context's transform starts from. Without a stroke
    // transform they are equal.
    GGO_Xform stroke_space_inverse, context_inverse;
    uint32_t placement;
    KWVL_ClipInEffect* clips;
    uint32_t mode;
    VYM_Operand* fill[3];
    VYM_Operand* stroke[3];
    bool glyph_painted;  // a glyph of the string has reached the paint
};

bool paint(Call& call, const VYM_Operator* op, const GSH_ShapeHolder& holder, KWVL_ClipInEffect* clips,
           VYM_Operand* const* operands, uint32_t flags) {
    return KWVL_object_paint(call.table, call.intent, flags, op, &holder, call.placement, clips, operands[0],
                             operands[1], operands[2]);
}

// Fills and strokes one shape in the mode's order; with knockout the first part stays outside the second's shape.
bool fill_and_stroke(Call& call, const GSH_ShapeHolder& filled, const GPA_Path* path) {
    GSH_ShapeHolder stroked{&call.stroke_shape, {path}, nullptr};
    // The stroke runs along the same path as the fill, so it takes the same matrix. This must
    // happen before either paint, because with knockout the stroked shape may already serve as a
    // clip in the first one.
    call.stroke_shape.matrix = filled.shape->matrix;
    const bool stroke_first = call.mode & VYM_PAINT_STROKE_STROKE_FIRST;
    if (call.mode & VYM_PAINT_STROKE_KNOCKOUT) {
        const GSH_ShapeHolder& second = stroke_first ? filled : stroked;
        // The extra clip lives on the stack and is chained in front of the caller's clips for the
        // first paint only; the second paint goes back to the caller's list.
        KWVL_ClipInEffect outside{0, 0, second, call.clips, nullptr, 0};
        // The two paints run under clip lists of different length, so a clip's position no longer
        // identifies it and the flag that relies on positions has to go for both.
        const uint32_t flags = call.flags & ~uint32_t{VYM_PAINT_POSITIONAL_CLIP_IDS};
        if (stroke_first)
            return paint(call, call.stroke_op, stroked, &outside, call.stroke, flags) &&
                   paint(call, call.fill_op, filled, call.clips, call.fill, flags);
        return paint(call, call.fill_op, filled, &outside, call.fill, flags) &&
               paint(call, call.stroke_op, stroked, call.clips, call.stroke, flags);
    }
    for (int pass = 0; pass < 2; ++pass) {
        // With stroke_first, pass 0 strokes and pass 1 fills; without it, pass 0 fills and pass 1
        // strokes. A part missing from the mode leaves its pass empty, so the same loop serves
        // calls that only fill or only stroke.
        const bool stroking = (pass == 0) == stroke_first;
        if (stroking && (call.mode & VYM_PAINT_STROKE_STROKE)) {
            if (!paint(call, call.stroke_op, stroked, call.clips, call.stroke, call.flags)) return false;
        } else if (!stroking && (call.mode & VYM_PAINT_STROKE_FILL)) {
            if (!paint(call, call.fill_op, filled, call.clips, call.fill, call.flags)) return false;
        }
    }
    return true;
}

enum class GlyphStep { none, draw, stroke };

// A glyph's path moved into the stroke's space, in the context's memory for the length of one glyph.
class GlyphCopy {
public:
    GlyphCopy(VELK_Instance* instance, const GPA_Path* path) : instance_(instance) {
        // The size is worked out first so that the deep copy fits in one block, which a single
        // free then releases. If the allocation fails, path() stays null, and the caller has to
        // test it before use.
        const size_t bytes = GPA_path_calc_bytes_used(path);
        memory_ = kwvl_system_alloc(instance, bytes, KWVL_MEMORY_CONTEXT);
        if (memory_) path_ = GPA_path_deep_copy_prealloc(memory_, path);
    }
    // The destructor frees the block, so a copied object would free it a second time.
    GlyphCopy(const GlyphCopy&) = delete;
    GlyphCopy& operator=(const GlyphCopy&) = delete;
    ~GlyphCopy() { kwvl_system_free(instance_, memory_, KWVL_MEMORY_CONTEXT); }
    GPA_Path* path() const { return path_; }

private:
    VELK_Instance* instance_;
    void* memory_ = nullptr;
    GPA_Path* path_ = nullptr;
};

bool draw_glyph(Call& call, const GFI_Glyph& glyph, const GGO_Xform& matrix) {
    if (!glyph.data || glyph.data->kind != GFI_GLYPH_PATH) return fail(call.context->errors, kDrawNonPath);
    // Fill and stroke can alternate here from glyph to glyph, each with its own operands, so flags
    // that let a paint reuse what the one before it made would not hold. The caller's flags are
    // dropped for this glyph and those after it.
    call.flags = 0;
    if (!glyph.path) return true;
    GSH_Shape shape{};
    shape.kind = GSH_PATH;
    shape.matrix = matrix;
    shape.winding = static_cast<uint16_t>(glyph.data->winding);
    const GSH_ShapeHolder holder{&shape, {glyph.path}, nullptr};
    return fill_and_stroke(call, holder, glyph.path);
}

bool stroke_glyph(Call& call, const GFI_Glyph& glyph, const GGO_Xform& matrix) {
    if (!glyph.data || glyph.data->kind != GFI_GLYPH_PATH) return fail(call.context->errors, kStrokeNonPath);
    call.stroke_shape.matrix = matrix;
    if (!glyph.path) return true;
    const GSH_ShapeHolder holder{&call.stroke_shape, {glyph.path}, nullptr};
    // The first glyph with a path goes out with the caller's flags alone, and the later ones add
    // the reuse bits. In a string that begins with a space, the first visible letter still counts
    // as the first. Reuse holds because operator, operands and clips stay the same through the
    // string.
    const uint32_t flags = call.glyph_painted ? call.flags | kLaterGlyphFlags : call.flags;
    call.glyph_painted = true;
    return paint(call, call.stroke_op, holder, call.clips, call.stroke, flags);
}

bool clips_hold_text(const KWVL_ClipInEffect* clips) {
    // The clip list has two levels: next leads to another clip, next_shape to a further shape of
    // the same clip. Text in either place makes the walk restart its string.
    for (const KWVL_ClipInEffect* clip = clips; clip; clip = clip->next)
        for (const KWVL_ClipInEffect* part = clip; part; part = part->next_shape)
            if (part->shape.shape && part->shape.shape->kind == GSH_TEXT) return true;
    return false;
}

// Walks the glyphs of a string: each with a path goes to the step, and every glyph's advance counts.
bool walk_glyphs(Call* call, const VYM_FontInterface* font, GER_Inst* errors, const GSH_ShapeHolder& holder,
                 const GGO_Xform& object, GlyphStep step, GGO_Point* advance) {
    // With nothing to paint and nowhere to put the advance, the font is not needed, so a missing
    // one is no error here.
    if (step == GlyphStep::none && !advance) return true;
    if (!font || !font->string_start || !font->glyph_index_get) return fail(errors, kNoFont);
    GGO_Point total{0, 0};
    // The destructor stores the sum on each return below this point, so a walk that fails midway
    // still reports the advance of the glyphs it finished. It refers to total, which therefore has
    // to be declared before it.
    struct Report {
        GGO_Point* advance;
        const GGO_Point& total;
        ~Report() {
            if (advance) *advance = total;
        }
    } report{advance, total};
    // Painting under a text clip runs the same font interface in the middle of this walk and loses
    // its place in the string. A walk that only measures paints nothing and can go straight
    // through.
    const bool restart = step != GlyphStep::none && call && clips_hold_text(call->clips);
    uint32_t handle = 0, flags = 0;
    GGO_Xform glyph_matrix{};
    auto start = [&] {
        return font->string_start(font->context, holder.font, &object, 1, 1, holder.string, 0.0, &handle, &glyph_matrix,
                                  &flags);
    };
    if (!start()) return fail(errors, kStringStart);
    // Taken after the start, which fills both values in. Fetching a glyph may change them and ask
    // through restore that the next turn begin with the originals.
    const GGO_Xform kept_matrix = glyph_matrix;
    const uint32_t kept_flags = flags;
    // The pen starts at the string's device position, while total starts at zero: one places
    // glyphs, the other is a pure distance that does not depend on where the string stands.
    GGO_Point pen{object.e, object.f};
    bool restore = false;
    for (uint32_t n = 0;; ++n) {
        if (restore) {
            glyph_matrix = kept_matrix;
            flags = kept_flags;
        }
        bool more = true;
        uint32_t id = 0, variant = 0;
        if (restart && n > 0) {
            // A clip of text uses the same font: the string starts again and steps past the glyphs done.
            if (!start()) return fail(errors, kStringRestart);
            // For the third glyph n is 2, so glyphs 0 and 1 are stepped over. Their advances go to
            // a throwaway, since pen and total already hold them. The work grows with the square
            // of the length: four glyphs take 0 + 1 + 2 + 3 + 4 = 10 skips, the last four to find
            // the end.
            for (uint32_t i = 0; i < n; ++i) {
                GGO_Point skipped{};
                if (!font->glyph_index_get(font->context, &more, &id, &variant, &skipped, nullptr))
                    return fail(errors, kGlyphIndexRestart);
            }
        }
        GGO_Point glyph_advance{0, 0};
        if (!font->glyph_index_get(font->context, &more, &id, &variant, &glyph_advance, nullptr))
            return fail(errors, kGlyphIndex);
        // The end of the string is the normal way out and counts as success.
        if (!more) return true;
        if (step != GlyphStep::none) {
            GFI_Glyph glyph{};
            if (!font->glyph_get_fixed_format || !font->glyph_get_fixed_format(font->context, GFI_GLYPH_PATH, &more,
                                                                               &restore, &glyph_matrix, &flags, &glyph))
                return fail(errors, kGlyphGet);
            if (!more) return true;
            if (!glyph.data || glyph.data->kind != GFI_GLYPH_PATH) return fail(errors, kNotPathGlyph);
            // A glyph without a path, such as a space, paints nothing but still moves the pen
            // below.
            if (glyph.path) {
                const GGO_Point origin = glyph.data->origin;
                // Maps the glyph's own space to device space: the font's linear part, with the
                // glyph's origin sent through it and added to the pen.
                const GGO_Xform g{glyph_matrix.a,
                                  glyph_matrix.b,
                                  glyph_matrix.c,
                                  glyph_matrix.d,
                                  origin.x * glyph_matrix.a + origin.y * glyph_matrix.c + pen.x,
                                  origin.x * glyph_matrix.b + origin.y * glyph_matrix.d + pen.y};
                // Declared inside the loop, so the block is released at the end of each glyph's
                // turn, after its paint has returned, and also on the failing returns.
                std::optional<GlyphCopy> copy;
                GFI_Glyph used = glyph;
                GGO_Xform matrix;
                if (call->stroke_matrix) {
                    copy.emplace(call->context->instance, glyph.path);
                    if (!copy->path()) return fail(errors, kNoGlyphCopy);
                    // The pen's shape depends on the space in which it is applied, so the path is
                    // moved there and the shape gets the stroke's matrix. With a device scale of 2
                    // and a glyph at 100, path point 10 lies at device 110, becomes 55 in the copy
                    // and lands on 110 again when painted. A fill of the same copy lands there
                    // too.
                    const GGO_Xform into_stroke_space = compose(g, call->stroke_space_inverse);
                    GPA_path_transform_in_place(copy->path(), &into_stroke_space);
                    used.path = copy->path();
                    matrix = *call->stroke_matrix;
                } else {
                    // The text clip uses the font while this glyph is being painted, so the path
                    // must not stay in memory that the font may reuse.
                    if (restart) {
                        copy.emplace(call->context->instance, glyph.path);
                        if (!copy->path()) return fail(errors, kNoGlyphCopy);
                        used.path = copy->path();
                    }
                    // The paint applies the context's transform itself, so it is taken out of the
                    // glyph's matrix here; otherwise it would count twice.
                    matrix = compose(g, call->context_inverse);
                }
                const bool done =
                    step == GlyphStep::draw ? draw_glyph(*call, used, matrix) : stroke_glyph(*call, used, matrix);
                if (!done) return false;
            }
        }
        // An advance is a distance, so only the linear part applies: a matrix that scales by 2
        // turns (5, 0) into (10, 0).
        const GGO_Point d{glyph_matrix.a * glyph_advance.x + glyph_matrix.c * glyph_advance.y,
                          glyph_matrix.b * glyph_advance.x + glyph_matrix.d * glyph_advance.y};
        pen.x += d.x;
        pen.y += d.y;
        total.x += d.x;
        total.y += d.y;
    }
}

// An opaque plain copy paints the same pixels whether the glyphs go one by one or together, so the string is
// painted in one object.
bool paints_whole(const VYM_Operator* op, const VYM_Operand* operand) {
    const bool copy = !op || (op->option == 0 && ((op->type == VYM_OPERATOR_ROP2 && op->code == 13) ||
                                                  (op->type == VYM_OPERATOR_COMPOSITE && op->code == 0)));
    return copy && operand && operand->operand && (operand->operand->hints & GOP_OPD_HINT_IS_OPAQUE);
}

// The advance is the one the paint's box walk left in the list, failed or not; a fallback during the paint
// replaces the list, so it is read from the list open at the end. Cleared first, so that a paint that returns
// before its walk reports no advance rather than another string's.
bool paint_whole_string(Call& call, const GSH_ShapeHolder& string, GGO_Point* advance) {
    KWVL_ImplDrawingContext* context = call.context;
    if (context->open_list) context->open_list->last_string_advance = {0, 0};
    const bool ok = paint(call, call.fill_op, string, call.clips, call.fill, call.flags);
    if (advance) *advance = context->open_list ? context->open_list->last_string_advance : GGO_Point{0, 0};
    return ok;
}

// The advance back in the shape's own space.
bool map_back(GGO_Point* advance, const GGO_Xform& t, GER_Inst* errors) {
    if (!advance) return true;
    // Solves the linear part for the advance and leaves the translation out. With a scale of 2 the
    // determinant is 4, and (10, 0) becomes (2 * 10 / 4, 0) = (5, 0). A zero determinant has no
    // solution, so the value stays as it was and the call fails.
    const double det = determinant(t);
    if (det == 0) return fail(errors, kIllegalAdvanceTransform);
    const GGO_Point a = *advance;
    *advance = {(t.d * a.x - t.c * a.y) / det, (t.a * a.y - t.b * a.x) / det};
    return true;
}

}  // namespace

bool kwvl_obj_paint_operands_need_dest(const VYM_Operator* op, const VYM_Operand* operand1, const VYM_Operand* operand2,
                                       const VYM_Operand* operand3) {
    // In doubt the answer is true: a second or third operand, an operator type above the known
    // ones or an unfamiliar operand kind all count as reading the destination. A needless true
    // only adds a clip, whereas a wrong false would let the two parts composite with each other.
    if (operand2 || operand3) return true;
    if (op) {
        if (op->type > VYM_OPERATOR_BLEND) return true;
        const uint32_t c = op->code;
        switch (op->type) {
            case VYM_OPERATOR_ROP2:
                // These four binary raster codes give black, the inverted source, the source and
                // white; the other twelve involve the destination.
                if (!(c == 1 || c == 4 || c == 13 || c == 16)) return true;
                break;
            case VYM_OPERATOR_ROP3:
                if (!(rop3_ignores_destination(c & 0xF) && rop3_ignores_destination((c >> 4) & 0xF))) return true;
                break;
            case VYM_OPERATOR_MASKED_ROP3:
                // Two ternary codes are packed into 16 bits, so all four nibbles must ignore the
                // destination.
                for (int shift = 0; shift < 16; shift += 4)
                    if (!rop3_ignores_destination((c >> shift) & 0xF)) return true;
                break;
            default:
                if (c != 0) return true;
        }
    }
    // The operator has passed by now, or is absent and means a plain copy, so only transparency in
    // the operand can let the destination show through.
    const GOP_Operand* gop = operand1 ? operand1->operand : nullptr;
    if (!gop) return false;
    if (gop->go_OpType == GOP_OPERAND_COLOR) return !opacity_is_full(gop->colour);
    if (gop->go_OpType == GOP_OPERAND_IMAGE)
        return (gop->image.flags & GOP_IMAGE_HAS_OPACITY) || gop->image.attenuation != 1.0f;
    return true;
}

bool KWVL_object_paint_and_stroke(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags,
                                  const VYM_Operator* fill_op, const VYM_Operator* stroke_op,
                                  const GSH_ShapeHolder* shape, const GPA_StrokeParams* stroke,
                                  const GGO_Xform* stroke_transform, uint32_t placement, KWVL_ClipInEffect* clips,
                                  uint32_t mode, GGO_Point* advance, VYM_Operand* fill1, VYM_Operand* fill2,
                                  VYM_Operand* fill3, VYM_Operand* stroke1, VYM_Operand* stroke2,
                                  VYM_Operand* stroke3) {
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table->paint_and_stroke.context);
    if (!context || !kwvl_drawing_state_is_valid(context) || !shape || !shape->shape) return false;
    GER_Inst* errors = context->errors;
    if (!kwvl_check_shape(errors, *shape) || !kwvl_check_clips(errors, clips)) return false;
    // Stroke parameters are checked only if the call will really stroke, so a fill does not fail
    // over parameters it never uses.
    if (stroke && stroke1 && (mode & VYM_PAINT_STROKE_STROKE) && !kwvl_check_stroke(errors, *stroke)) return false;
    const bool text = shape->shape->kind == GSH_TEXT;
    if (!text) advance = nullptr;
    // A part without its first operand is dropped from the mode, and the code below goes by the
    // mode alone.
    if (!fill1) mode &= ~uint32_t{VYM_PAINT_STROKE_FILL};
    if (!stroke1) mode &= ~uint32_t{VYM_PAINT_STROKE_STROKE};
    const GGO_Xform k = context->transform;
    const VYM_FontInterface* font = context->font;
    if (!(mode & (VYM_PAINT_STROKE_FILL | VYM_PAINT_STROKE_STROKE)))
        return walk_glyphs(nullptr, font, errors, *shape, kIdentity, GlyphStep::none, advance);

    const bool both = (mode & VYM_PAINT_STROKE_FILL) && (mode & VYM_PAINT_STROKE_STROKE);
    const bool stroke_first = mode & VYM_PAINT_STROKE_STROKE_FIRST;
    const bool second_reads = stroke_first ? kwvl_obj_paint_operands_need_dest(fill_op, fill1, fill2, fill3)
                                           : kwvl_obj_paint_operands_need_dest(stroke_op, stroke1, stroke2, stroke3);
    // If the second part ignores what lies beneath, it simply covers the first, and the extra clip
    // would cost work for the same pixels. With a single part there is nothing to keep apart.
    if (!both || !second_reads) mode &= ~uint32_t{VYM_PAINT_STROKE_KNOCKOUT};

    Call call{};
    call.table = table;
    call.context = context;
    call.intent = static_cast<uint8_t>(intent & VYM_INTENT_CLASS_MASK);
    call.flags = flags;
    call.fill_op = fill_op;
    call.stroke_op = stroke_op;
    call.placement = placement;
    call.clips = clips;
    call.mode = mode;
    call.fill[0] = fill1, call.fill[1] = fill2, call.fill[2] = fill3;
    call.stroke[0] = stroke1, call.stroke[1] = stroke2, call.stroke[2] = stroke3;
    const bool stroking = mode & VYM_PAINT_STROKE_STROKE;
    if (stroking) {
        if (!stroke) return fail(errors, kNoStrokeParameters);
        call.stroke_shape.kind = GSH_STROKED_PATH;
        call.stroke_shape.winding = GSH_NON_ZERO;
        call.stroke_shape.stroke = *stroke;
        call.has_stroke_shape = true;
    }

    // The shape's matrix comes first and the context's transform second, giving shape space to
    // device space. Strings are walked under this matrix, and their advance is brought back
    // through it at the end.
    const GGO_Xform t = compose(shape->shape->matrix, k);
    if (determinant(k) == 0) return (void)fail(errors, kIllegalDeviceTransform), map_back(advance, t, errors), false;
    call.context_inverse = inverse(k);
    GGO_Xform stroke_matrix = kIdentity;
    if (stroke_transform) {
        // The pen's space reaches the device through the stroke transform and then the context's
        // transform. Its inverse is needed to move glyph paths there, so a determinant of zero
        // ends the call.
        const GGO_Xform u = compose(*stroke_transform, k);
        if (determinant(u) == 0)
            return (void)fail(errors, kIllegalStrokeTransform), map_back(advance, t, errors), false;
        call.stroke_space_inverse = inverse(u);
        stroke_matrix = *stroke_transform;
    } else {
        call.stroke_space_inverse = call.context_inverse;
    }
    // The call keeps a pointer to this local, which has to outlive the walk. Being non-null is
    // also the sign for walk_glyphs to copy each path into the stroke's space.
    if (stroking) call.stroke_matrix = &stroke_matrix;

    bool ok = true;
    if (!text) {
        call.stroke_shape.matrix = shape->shape->matrix;
        ok = fill_and_stroke(call, *shape, shape->path);
    } else if (!font) {
        ok = fail(errors, kNoFont);
    } else if (both) {
        ok = walk_glyphs(&call, font, errors, *shape, t, GlyphStep::draw, advance);
    } else if (mode & VYM_PAINT_STROKE_FILL) {
        call.stroke_matrix = nullptr;
        ok = paints_whole(fill_op, fill1) ? paint_whole_string(call, *shape, advance)
                                          : walk_glyphs(&call, font, errors, *shape, t, GlyphStep::draw, advance);
    } else {
        ok = walk_glyphs(&call, font, errors, *shape, t, GlyphStep::stroke, advance);
    }
    // Runs after a failed paint as well, so that a partial advance also comes back in the shape's
    // space. Its result is kept apart because joining the calls with && would skip it after a
    // failure.
    const bool mapped = map_back(advance, t, errors);
    return ok && mapped;
}
