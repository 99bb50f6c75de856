// Adding the levels of an object: take a ring entry, prepare the level image for the operator, share an earlier
// object's levels when nothing painted in between can tell, else expand the operator into its sequence of levels.

#include "builder/kwlg/hardware_levels.h"
#include "builder/kwlg/level_internals.h"
#include "builder/kwlg/operators.h"
#include "display_list/display_list.h"
#include "display_list/errors.h"

#include <revorav/colour.h>
#include <revorav/utility.h>

#include <algorithm>
#include <cstring>

namespace velk::levels {
namespace {

// Turns one painted object into levels. KWLG_add_levels takes a ring entry, describes the object
// in its level image, and hashes that image and the fills into a key. It then registers the clips
// and looks in the ring for an earlier object to share; only when none fits does it expand the
// operator, through the add_* function for its type, into calls of add_single_level. Many
// operators need several levels bracketed by a push and a pop, so the order of requests matters.
// The instance carries the shared state: ring, clip table, group boxes and row counts.
constexpr Error kUnsupportedRop{ErrorClass::unsupported, 13600225, "KWLG: Unsupported ROP."};
constexpr Error kUnsupportedArithmetic{ErrorClass::unsupported, 13600740, "KWLG: Unsupported arithmetic ROP."};
constexpr Error kUnsupportedHardwareArithmetic{ErrorClass::unsupported, 13600650,
                                               "KWLG: Unsupported arithmetic ROP in hardware."};
constexpr Error kBadRop2{ErrorClass::unsupported, 13600200, "KWLG: Unsupported ROP2 code."};

constexpr Error kNoClipCopy{ErrorClass::no_memory, 13901913,
                            "KWLG: Cannot allocate memory for copying clip-in-effect."};

constexpr uint32_t kBackdrop = kNeedsBackdrop;
// Stands in when the caller passes no transform for the clips.
constexpr GGO_Xform kIdentity{1, 0, 0, 1, 0, 0};

// The slots of the object's own clips that restrict it: a clip whose inner box holds the object, or the page,
// changes nothing.
uint32_t applying_clips(const KWLG_Instance* instance, const KWVL_ClipInEffect* clips, const GGO_Box& box) {
    // One bit for each slot of the clip table. The clips must already be registered by add_clips,
    // because the slot found is used as an index straight away.
    uint32_t mask = 0;
    const double w = instance->list->width;
    const double h = instance->list->height;
    for (const KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) {
        const int32_t slot = find_clip_slot(instance, clip);
        const KWLG_ClipHashEntry& entry = instance->clips[slot];
        bool applies = true;
        if (entry.inner_valid) {
            const GGO_Box& inner = entry.inner_box;
            // The comparison is strict, so an object that touches the inner box is still clipped:
            // a box from x 10 to 20 inside an inner box from 10 to 30 keeps its clip.
            if (box.x0 > inner.x0 && box.y0 > inner.y0 && box.x1 < inner.x1 && box.y1 < inner.y1) applies = false;
            // The page test lets edges coincide, since nothing is painted beyond the page. A page
            // with no width or height proves nothing and leaves the clip in force.
            if (w > 0 && h > 0 && inner.x0 <= 0 && inner.y0 <= 0 && inner.x1 >= w && inner.y1 >= h) applies = false;
        }
        if (applies) mask |= 1u << slot;
        if (clip->flags & VYM_CLIP_LAST) break;
    }
    return mask;
}

// The ring entry keeps copies of the clip records, to tell later whether a sharing object has the same clips.
bool copy_clip_chain(KWLG_Instance* instance, KWLG_LevelState* entry, const KWVL_ClipInEffect* clips) {
    // The tail points at the link to fill next, which keeps the copies in the caller's order. The
    // entry must have an empty chain here, as it has after its reset in KWLG_add_levels.
    KWVL_ClipInEffect** tail = &entry->clips;
    for (const KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) {
        KWVL_ClipInEffect* copy = instance->free_clip_copies;
        if (copy) {
            instance->free_clip_copies = copy->next;
        } else {
            copy = static_cast<KWVL_ClipInEffect*>(instance->owner->memory.working(sizeof(KWVL_ClipInEffect)));
            // Copies linked so far stay on the entry, where take_ring_entry or KWLG_delete later
            // collects them.
            if (!copy) return fail(instance->owner->errors, kNoClipCopy);
        }
        *copy = *clip;
        // The record copy brought along the caller's next pointer, which must not survive: the
        // ring's chain would run on into records it does not own.
        copy->next = nullptr;
        *tail = copy;
        tail = &copy->next;
    }
    return true;
}

// A black that only counts as black when transparent: an opacity of 0, or a depth of 0 without opacity.
bool counts_as_black(const GBC_Color& c) {
    // Depths up to 31 bits hold the opacity as an integer; above that the same field holds the
    // bits of a float, which are copied out, not converted.
    if (c.bits <= 31) return c.has_opacity ? c.opacity == 0 : c.bits == 0;
    float opacity;
    std::memcpy(&opacity, &c.opacity, sizeof opacity);
    return c.has_opacity && opacity == 0.0f;
}

// Looks up a replacement for a ROP3 code when its pattern or source is a flat black or white. The
// pattern goes first and the source lookup starts from its result, so both can apply in turn.
// Without both fills, or with fills that are not flat colours, the code comes back unchanged.
uint8_t roptimise(uint8_t code, const VELK_FillHandle* source, const VELK_FillHandle* pattern) {
    if (!source || !pattern) return code;
    if (is_direct(pattern) && pattern->colour) {
        if (GBC_color_chans_all_zero(pattern->colour) && counts_as_black(*pattern->colour)) {
            code = kRop3Tables.black_pattern[code];
        } else if (GBC_color_chans_all_one_incl_alpha(pattern->colour)) {
            code = kRop3Tables.white_pattern[code];
        }
    }
    if (is_direct(source) && source->colour) {
        if (GBC_color_chans_all_zero(source->colour) && counts_as_black(*source->colour)) {
            code = kRop3Tables.black_source[code];
        } else if (GBC_color_chans_all_one_incl_alpha(source->colour)) {
            code = kRop3Tables.white_source[code];
        }
    }
    return code;
}

// The region mask that each compositing operator paints.
constexpr uint8_t kCompositeRegions[9] = {7, 7, 1, 1, 2, 4, 5, 3, 6};
// A knocked-out object runs as compositing operator 0, whose own table entry is 7; this mask is
// used in its place.
constexpr uint8_t kKnockoutRegions = 3;

// The operator an object's levels are made for: on a hardware list inside a knockout group, every operator but the
// raster ones that take a pattern becomes compositing operator 0 with the operator's options.
bool knocks_out(const KWLG_Instance* instance, const VYM_Operator& op) {
    if (!instance->owner->hardware() || !instance->knockout) return false;
    switch (op.type) {
        case VYM_OPERATOR_ROP2:
        case VYM_OPERATOR_COMPOSITE:
        case VYM_OPERATOR_BLEND:
        case VYM_OPERATOR_NONSEPARABLE_BLEND:
        case VYM_OPERATOR_ARITHMETIC:
        case VYM_OPERATOR_RESERVED: return true;
        default: return false;
    }
}

uint8_t region_of(const VYM_Operator& op) {
    if (op.type != VYM_OPERATOR_COMPOSITE) return 7;
    // The bound keeps the index inside the nine entries. Code 4 gives mask 2, code 5 gives mask 4,
    // and a code past 8 falls back to 7.
    return op.code <= 8 ? kCompositeRegions[op.code] : 7;
}

// White in the render model: all ones when additive; a subtractive renderer's white is all zeros.
bool is_white(const KWLG_Instance* instance, const VELK_FillHandle* fill) {
    // A fill that is not a flat colour, or no fill at all, passes as white. The transparency
    // options are therefore dropped only for a flat colour that is known not to be white.
    if (!is_direct(fill)) return true;
    if (!fill->colour) return false;
    if (!instance->owner->hardware() && subtractive(instance)) return GBC_color_chans_all_zero(fill->colour);
    return GBC_color_chans_all_one(fill->colour);
}

bool add(KWLG_Instance* instance, const ObjectContext& object, LevelRequest request) {
    return add_single_level(instance, request, object);
}

// Adds every level of a sequence in order, the later ones even when an earlier one failed.
bool add_in_order(KWLG_Instance* instance, const ObjectContext& object, std::initializer_list<LevelRequest> levels) {
    bool ok = true;
    for (const LevelRequest& level : levels) ok &= add(instance, object, level);
    return ok;
}

// A hardware image whose attribute plane has a fill entry of its own.
bool has_attribute_entry(const KWLG_Instance* instance, const VELK_FillHandle* fill) {
    return instance->owner->hardware() && fill && velk::is_hardware_image(fill->kind) &&
           (fill->format & kFormatAuxFill);
}

// The level that carries such an image's attribute plane: it leaves the colour as it is (LCO 5) and reads the
// attribute entry, so that the image's own level can take its attributes from beneath it. The level tables keep
// the entry's slot, not the handle, so the handle may live on the stack.
bool add_attribute_level(KWLG_Instance* instance, const VELK_FillHandle& source, const ObjectContext& object) {
    // Works on a copy, so the caller's handle keeps its colour entry for the object's own level,
    // which is added next.
    VELK_FillHandle attributes = source;
    attributes.opaque = 0;
    attributes.constant = 0;
    attributes.format = 0;
    // Points the copy at the attribute plane's slot and patch; the flags and format cleared above
    // described the colour image.
    attributes.first_slot = source.aux_slot;
    attributes.patch = source.aux;
    ObjectContext without_attribute = object;
    // The object's single attribute value is cleared for this level, since the plane supplies the
    // attributes. The caller's context is unchanged.
    without_attribute.attribute = 0;
    return add(instance, without_attribute, {5, 5, 0, kBackdrop, &attributes, nullptr, true});
}

// An object's own level takes its attributes from the attribute level beneath it when its image has one.
constexpr uint8_t kAttributesFromBelow = 8;

// Adds the attribute level a hardware image needs first; the group action of the object's own level.
bool attribute_action(KWLG_Instance* instance, VELK_FillHandle* source, const ObjectContext& object, uint8_t* action) {
    *action = 0;
    // No source, a software list or an image without such a plane needs no extra level: the action
    // stays 0.
    if (!has_attribute_entry(instance, source)) return true;
    *action = kAttributesFromBelow;
    // The action is 2 << 2, attribute source 2 with neither push nor pop. It holds only for a
    // level added directly on top of this one, so callers must add the object's own level next.
    return add_attribute_level(instance, *source, object);
}

// Codes 0 to 2 open a group, paint the source in it, combine the second fill with it and close the
// group. Code 3 needs a single level and does not use the second fill.
bool add_special_rop2(KWLG_Instance* instance, const VYM_Operator& op, VELK_FillHandle* source, VELK_FillHandle* second,
                      const ObjectContext& object) {
    // Action 9 is kPush together with attribute source 2: 1 | 2 << 2.
    const LevelRequest push{5, 5, 9, kBackdrop};
    const LevelRequest pop{3, 7, kPop, kBackdrop};
    const LevelRequest copy{3, 3, 0, kBackdrop, source, nullptr, true};
    switch (op.code) {
        case 0: return add_in_order(instance, object, {push, copy, {8, 10, 0, 1 | kBackdrop, second}, pop});
        // Codes 1 and 2 differ only in the region mask given to the second fill's level, 11
        // against 12.
        case 1: return add_in_order(instance, object, {push, copy, {5, 11, 0, kBackdrop, second}, pop});
        case 2: return add_in_order(instance, object, {push, copy, {5, 12, 0, kBackdrop, second}, pop});
        case 3: return add(instance, object, {2, 9, 0, 1 | kBackdrop, source, nullptr, true});
        default: return fail(instance->owner->errors, kUnsupportedRop);
    }
}

// Without a mask the operator becomes one level, preceded by an attribute level if the image has
// one. With a mask, the source is first limited by the mask inside a group, and the operator is
// then applied by the level that pops the group.
bool add_complex(KWLG_Instance* instance, const VYM_Operator& op, VELK_FillHandle* source, VELK_FillHandle* mask,
                 const ObjectContext& object) {
    const VELK_ObjectLevel& image = object.state->image;
    const uint8_t m = image.mask_mode;
    bool ok = true;
    if (m != 0) {
        // A mask image in the replicate format is applied through a ROP3 with the mask as pattern;
        // other masks are painted as a level that opens the group itself.
        if (is_image_fill(mask) && (mask->format & kFormatReplicate)) {
            ok &= add(instance, object, {5, 5, 9, kBackdrop});
            VYM_Operator masked{};
            masked.type = VYM_OPERATOR_ROP3;
            // As a ROP3, 0xCA takes the source where the pattern is 1 and keeps the destination
            // where it is 0; 0xAC does the reverse. Mode 1 thus paints where the mask is set, any
            // other mode where it is clear.
            masked.code = m == 1 ? 0xCA : 0xAC;
            masked.mask_mode = 1;
            ok &= add_rop3(instance, source, mask, masked, 0, object);
        } else {
            ok &= add(instance, object, {3, 3, 9, kBackdrop, mask});
            // Without the ROP3, the same choice is made by region mask: 1 for mode 1, 2 for the
            // others, each with its own code.
            ok &= m == 1 ? add(instance, object, {3, 1, 0, kBackdrop, source, nullptr, true})
                         : add(instance, object, {5, 2, 0, kBackdrop, source, nullptr, true});
        }
    }
    const FamilyCode mapped = map_operator(instance, op);
    // A group opened for the mask has already been requested by now; the refusal records its error
    // and makes the whole object fail.
    if (!mapped.supported) return refuse_unmapped(instance, op, kUnsupportedArithmetic, kUnsupportedHardwareArithmetic);
    if (m == 0) {
        uint8_t action = 0;
        ok &= attribute_action(instance, source, object, &action);
        // Either side can ask for the backdrop: the image, for the caller's operator or a source
        // that is not opaque, or the mapped code itself.
        const uint32_t backdrop = image.needs_backdrop || mapped.needs_destination ? kBackdrop : 0;
        // The single & still adds the level after a failed attribute level, where && would skip
        // it.
        return ok & add(instance, object,
                        {mapped.code, image.region_mask, action, mapped.family | backdrop, source, nullptr, true});
    }
    // The closing level has no fill of its own: what it combines with the page is the group
    // painted above.
    return ok & add(instance, object, {mapped.code, image.region_mask, kPop, mapped.family | kBackdrop});
}

// Relies on KWLG_add_levels having checked the code with valid_rop2. The attribute level, when
// there is one, goes first because the object's level reads its attributes from beneath.
bool add_rop2(KWLG_Instance* instance, const VYM_Operator& op, VELK_FillHandle* source, const ObjectContext& object) {
    const VELK_ObjectLevel& image = object.state->image;
    uint8_t action = 0;
    const bool ok = attribute_action(instance, source, object, &action);
    return ok & add(instance, object,
                    {rop2_to_lco(op.code), image.region_mask, action, image.needs_backdrop ? kBackdrop : 0, source,
                     nullptr, true});
}

// The image of a level, by the operator; fills enter the sharing key as they are painted.
struct Prepared {
    bool has_image = true;
    uint32_t crc_bytes;  // of the image, from its head
};

uint32_t image_bytes_through_option() {
    return static_cast<uint32_t>(offsetof(VELK_ObjectLevel, option) + sizeof(uint8_t));
}

// An image mask of one channel without opacity.
bool is_image_mask(const VELK_FillHandle* mask) {
    return is_image_fill(mask) && (mask->format & 0x1F) == 1;
}

// Two ROP3s chosen per pixel by a mask: each code is painted into a group of its own, which the mask then limits to
// its pixels. The part for the mask's 0 pixels comes first; when it fails, the other is not tried.
bool add_two_rop3(KWLG_Instance* instance, const VYM_Operator& op, VELK_FillHandle* source, VELK_FillHandle* pattern,
                  VELK_FillHandle* mask, const ObjectContext& object) {
    const uint16_t pair = object.state->image.rop3_pair;
    // The low byte serves the mask's 0 pixels and the high byte its 1 pixels: a pair of 0xCCAA
    // gives 0xAA for part 0 and 0xCC for part 1. These codes are already simplified, while `asked`
    // holds the caller's.
    const uint8_t codes[2] = {static_cast<uint8_t>(pair), static_cast<uint8_t>(pair >> 8)};
    const uint8_t asked[2] = {static_cast<uint8_t>(op.code), static_cast<uint8_t>(op.code >> 8)};
    const bool image_mask = is_image_mask(mask);
    for (int part = 0; part < 2; ++part) {
        if (codes[part] == 0xAA) continue;  // the destination as it is
        VYM_Operator copy = op;
        copy.type = VYM_OPERATOR_ROP3;
        copy.code = codes[part];
        // The mark 0x80 records that simplification changed the code. Being nonzero it turns off
        // the shortcuts in add_rop3, and since that function reads transparency from the low four
        // bits, it brings none with it.
        copy.option = codes[part] != asked[part] ? 0x80 : 0;
        // Makes add_rop3 request the backdrop whatever the code itself would need, because the
        // part is painted inside a group.
        copy.destination_flags |= VYM_DESTINATION_NEEDED;
        bool ok = add(instance, object, {5, 5, 9, kBackdrop});
        ok &= add_rop3(instance, source, pattern, copy, 0, object);
        // The mask goes in as the pattern: 0xAC selects the source operand where the mask is 0,
        // for the first part, and 0xCA where it is 1, for the second. The same ROP3 also closes
        // the group.
        if (image_mask) {
            copy.code = part == 0 ? 0xAC : 0xCA;
            ok &= add_rop3(instance, source, mask, copy, kPop, object);
        } else {
            // Any other mask limits the group by region mask, 4 for the first part and 1 for the
            // second, and a separate level then closes the group.
            ok &= add(instance, object, {5, static_cast<uint8_t>(part == 0 ? 4 : 1), 8, kBackdrop, mask});
            ok &= add(instance, object, {3, 7, kPop, kBackdrop});
        }
        // Tested only after the closing level has been requested, so a failure inside a part does
        // not cut its sequence short.
        if (!ok) return false;
    }
    return true;
}

// The two ROP3s that choose between source and destination by the pattern, as raster levels: exact where ternary
// operations on subtractive colour would not be. Each row: region mask, code, level flags, group action, fill.
struct TableRow {
    uint8_t region_mask, code;
    uint32_t flags;
    uint8_t action;
    bool pattern;
};
// Both rows work by a double exclusive or. For 0xCA, D becomes D ^ S, is cleared where the pattern
// is 1, and is combined with S again: with S = 1100 and D = 1010, 0110 becomes 0000 and then 1100,
// the source, under a set pattern, and returns to 1010, the destination, under a clear one. 0xAC
// keeps the bits where the pattern is 1 instead, which swaps the outcome.
constexpr TableRow kChooseByPattern[2][3] = {
    {{3, 6, kBackdrop, 8, false}, {3, 4, kBackdrop, 0, true}, {3, 6, kBackdrop, 8, false}},  // 0xCA
    {{3, 6, kBackdrop, 8, false}, {3, 1, kBackdrop, 0, true}, {3, 6, kBackdrop, 8, false}},  // 0xAC
};

// The answer is the table row plus one, so that 0 can mean no special case; callers subtract one
// again.
int special_case(uint8_t code) {
    return code == 0xCA ? 1 : code == 0xAC ? 2 : 0;
}

}  // namespace

// Tries the cheapest form first: the fixed three-level table, then a single ROP2 level when the
// source or the pattern has no influence, then the hardware's own sequence, and last a software
// ROP3 level.
bool add_rop3(KWLG_Instance* instance, VELK_FillHandle* source, VELK_FillHandle* pattern, const VYM_Operator& op,
              uint8_t action, const ObjectContext& object) {
    const uint8_t e = static_cast<uint8_t>(op.code);
    // The low half of a ROP3 code describes pattern 0 and the high half pattern 1; each plus one
    // is a ROP2 code from 1 to 16. 0xCA gives g = 11, leave the destination, and h = 13, copy the
    // source.
    const uint32_t g = (e & 15u) + 1;
    const uint32_t h = (e >> 4) + 1;
    const uint8_t o = op.option & 0x0F;
    // Option 1 makes the source transparent, 2 the pattern and 3 both, and each counts only if the
    // fill passes as white.
    const bool source_transparent = (o == 1 || o == 3) && is_white(instance, source);
    const bool pattern_transparent = (o == 2 || o == 3) && is_white(instance, pattern);
    const bool forced = op.destination_flags & VYM_DESTINATION_NEEDED;
    // The table rows carry their own group actions, so this path cannot honour an action from the
    // caller and is taken only when that is 0.
    if (subtractive(instance) && instance->list->attribute_setting == VELK_ATTRIBUTE_SETTING_EXACT &&
        special_case(e) > 0 && op.option == 0 && action == 0) {
        bool ok = true;
        for (const TableRow& row : kChooseByPattern[special_case(e) - 1]) {
            ok &= add(instance, object,
                      {row.code, row.region_mask, row.action, row.flags | (forced ? kBackdrop : 0),
                       row.pattern ? pattern : source});
        }
        return ok;
    }
    // An option of any kind, the 0x80 mark included, rules out the reduction to a ROP2.
    if (instance->rop_simplification && op.option == 0) {
        // Equal halves mean that the pattern makes no difference: 0xCC gives 13 twice and becomes
        // a plain copy of the source. ROP2 11 leaves the destination alone and gets region mask 5
        // instead of 7.
        if (g == h) {
            const uint32_t backdrop = rop2_needs_destination(g) || forced ? kBackdrop : 0;
            return add(
                instance, object,
                {rop2_to_lco(g), static_cast<uint8_t>(g == 11 ? 5 : 7), action, backdrop, source, nullptr, true});
        }
        // The source has no influence when, within each half, the two bits for source 0 equal the
        // two for source 1. 0x5A passes: its high half is 01 01 and its low half 10 10.
        const bool no_source = ((e >> 4) & 3) == ((e >> 6) & 3) && (e & 3) == ((e >> 2) & 3);
        if (no_source) {
            // Joins one bit pair from each half into a ROP2 code with the pattern in the source's
            // role: 0x5A gives 4 * 1 + 2 + 1 = 7, exclusive or, and 0xF0 gives 4 * 3 + 0 + 1 = 13,
            // copy.
            const uint32_t mm = 4 * ((e >> 4) % 4) + (e % 4) + 1;
            const uint32_t backdrop = rop2_needs_destination(mm) || forced ? kBackdrop : 0;
            // The pattern takes the place of the source as the level's fill, and the object's
            // converter is not applied to it.
            return add(instance, object,
                       {rop2_to_lco(mm), static_cast<uint8_t>(mm == 11 ? 5 : 7), action, backdrop, pattern});
        }
    }
    if (instance->owner->hardware())
        return hw::add_rop3(instance, source, pattern, e, action, source_transparent, pattern_transparent, forced,
                            object);
    uint32_t flags = kRop3Level;
    // The backdrop is needed if either half of the code reads the destination, or if transparent
    // pixels must let it show through. The source's case is added on the next line.
    if (rop2_needs_destination(g) || rop2_needs_destination(h) || forced || pattern_transparent) flags |= kBackdrop;
    if (source_transparent) flags |= kSourceTransparent | kBackdrop;
    if (pattern_transparent) flags |= kPatternTransparent;
    return add(instance, object, {e, 7, action, flags, source, pattern, true});
}

bool is_direct(const VELK_FillHandle* fill) {
    return fill && velk::is_direct(fill->kind);
}

// Accepts both forms of an image, a hardware image kind or a fill object of image type; a missing
// fill is not an image.
bool is_image_fill(const VELK_FillHandle* fill) {
    if (!fill) return false;
    if (velk::is_hardware_image(fill->kind)) return true;
    return fill->kind == FillKind::object && fill->object && fill->object->type == FillType::image;
}

bool subtractive(const KWLG_Instance* instance) {
    return render_mode_subtractive(instance->list->render_mode);
}

bool refuse_unmapped(const KWLG_Instance* instance, const VYM_Operator& op, const Error& arithmetic,
                     const Error& hardware_arithmetic) {
    const bool on_hardware = instance->owner->hardware() && op.type == VYM_OPERATOR_ARITHMETIC;
    return fail(instance->owner->errors, on_hardware ? hardware_arithmetic : arithmetic);
}

FamilyCode map_operator(const KWLG_Instance* instance, const VYM_Operator& op) {
    const bool hardware = instance->owner->hardware();
    return map_complex_operator(op, hardware, hardware && subtractive(instance));
}

}  // namespace velk::levels

using namespace velk;
using namespace velk::levels;

// On success *result is either the new ring entry or the earlier one whose levels are shared. On
// failure it is not written.
bool KWLG_add_levels(KWLG_Instance* instance, VELK_FillHandle* source, VELK_FillHandle* second, VELK_FillHandle* third,
                     KWVL_ClipInEffect* clips, const VYM_Operator* op, const GGO_Box& box, const GGO_Xform* transform,
                     uint8_t winding, uint32_t placement, uint8_t attribute, uint8_t box_only,
                     uint8_t rectangle_clip_by_box, const KWVL_LevelConverter* converter, KWLG_LevelState** result) {
    KWLG_LevelState* entry = take_ring_entry(instance);
    // These three counters describe the current object alone; they start afresh here and are read
    // back for the statistics once its levels are added.
    instance->object_deepest = instance->nesting;
    instance->object_levels = 0;
    instance->object_filled_levels = 0;
    // Such an image brings its own attributes. The value is cleared before it is stored in the
    // image, so the key and every level of the object see 0.
    if (is_image_fill(source) && (source->format & (kFormatAttributeMap | kFormatAuxFill))) attribute = 0;

    *entry = KWLG_LevelState{};
    VELK_ObjectLevel& image = entry->image;
    image.head.number = -1;
    image.valid = 1;
    image.winding = winding;
    image.attribute = attribute;
    // Judged by the caller's operator, before a knockout replaces it below. A source that is not
    // opaque needs the backdrop under any operator.
    image.needs_backdrop = operator_needs_destination(*op) || (source && !source->opaque) ? 1 : 0;
    // The raster hardware has no knockout of its own: inside a knockout group an object is composited as a plain
    // source over what it covers.
    const bool knocked_out = knocks_out(instance, *op);
    // The replacement is made in a local copy, so the caller's operator is unchanged and its
    // options and mask mode carry over.
    VYM_Operator knocked = *op;
    if (knocked_out) {
        knocked.type = VYM_OPERATOR_COMPOSITE;
        knocked.code = 0;
    }
    op = &knocked;
    uint32_t crc = 0xFFFFFFFF;
    uint32_t image_bytes = image_bytes_through_option();
    bool has_image = true;
    switch (op->type) {
        case VYM_OPERATOR_ROP2:
            // Rejected before clips, regions or levels are touched, so that rop2_to_lco later
            // meets only valid codes.
            if (!valid_rop2(op->code)) return fail(instance->owner->errors, kBadRop2);
            [[fallthrough]];
        case VYM_OPERATOR_BLEND:
        case VYM_OPERATOR_NONSEPARABLE_BLEND:
        case VYM_OPERATOR_ARITHMETIC:
        case VYM_OPERATOR_RESERVED:
        case VYM_OPERATOR_COMPOSITE:
            crc = fill_crc(source, crc);
            image.head.kind = LevelKind::object;
            image.mask_mode = static_cast<uint8_t>(op->mask_mode);
            image.operator_type = static_cast<OperatorType>(op->type);
            image.op = static_cast<uint8_t>(op->code);
            image.region_mask = knocked_out ? kKnockoutRegions : region_of(*op);
            image.option = op->option;
            image.knockout = op->knockout & 1;
            // A mask is painted, so it is part of what a sharing object must match.
            if (op->type != VYM_OPERATOR_ROP2 && op->mask_mode != 0) crc = fill_crc(third, crc);
            break;
        case VYM_OPERATOR_ROP3:
        case VYM_OPERATOR_MASKED_ROP3: {
            crc = fill_crc(second, fill_crc(source, crc));
            image.head.kind = LevelKind::rop3;
            uint8_t code = static_cast<uint8_t>(op->code);
            if (op->type == VYM_OPERATOR_MASKED_ROP3) {
                uint8_t low = static_cast<uint8_t>(op->code);
                uint8_t high = static_cast<uint8_t>(op->code >> 8);
                if (instance->rop_simplification) {
                    low = roptimise(low, source, second);
                    high = roptimise(high, source, second);
                }
                // A flat mask has the same value everywhere, so one of the two codes may serve the
                // whole object, which then needs no groups.
                if (low != high && is_direct(third) && third->colour) {
                    const GBC_Color& c = *third->colour;
                    // The largest opacity at this depth: 8 bits give 255. Capping the depth at 16
                    // keeps the shift within the integer's width.
                    const uint32_t full = (1u << std::min<uint32_t>(c.bits, 16)) - 1;
                    if (c.has_opacity) {
                        // Full opacity selects the high code everywhere and zero opacity the low
                        // one; a value in between leaves both codes to be chosen by the mask.
                        if (c.opacity == full) low = high;
                        if (c.opacity == 0) high = low;
                    } else if (c.bits == 0) {
                        high = low;
                    } else {
                        low = high;
                    }
                }
                if (low != high) {
                    // Two codes chosen per pixel by the mask, which joins the key.
                    crc = fill_crc(third, crc);
                    image.head.kind = LevelKind::two_rop3;
                    // Packed in the order in which add_two_rop3 unpacks it: high 0xCC and low 0xAA
                    // become 0xCCAA.
                    image.rop3_pair = static_cast<uint16_t>(high << 8 | low);
                    image.mask_fill = third;
                }
                // When the codes differ, rop3_pair is what add_two_rop3 paints from; this value
                // matters for painting only once they have become equal.
                code = low;
            } else if (instance->rop_simplification) {
                code = roptimise(code, source, second);
            }
            image.rop3 = code;
            // The masked form drops the caller's option, and with it any transparency.
            image.option = op->type == VYM_OPERATOR_ROP3 ? op->option : 0;
            image.source_transparent = image.option == 1 || image.option == 3;
            image.pattern_transparent = image.option == 2 || image.option == 3;
            break;
        }
        case VYM_OPERATOR_SPECIAL_ROP2:
            crc = fill_crc(second, fill_crc(source, crc));
            image.head.kind = LevelKind::object;
            image.operator_type = static_cast<OperatorType>(op->type);
            image.op = static_cast<uint8_t>(op->code);
            image.option = op->option;
            break;
        // An unknown operator type adds no levels and is never shared, but the object still
        // registers its clips, widens the regions and returns an entry.
        default:
            has_image = false;
            image_bytes = 0;
            break;
    }
    // The image's bytes follow, field by field, with the fill handles as the caller's addresses.
    if (has_image) {
        // The handles' addresses join the contents already hashed by fill_crc, so equal fills
        // behind different handles do not match.
        const VELK_FillHandle* fills[2] = {source, image.head.kind == LevelKind::rop3 ? second : nullptr};
        // The capacity is the sum of the largest parts added below. A new field in the key must be
        // counted here too, or the copy in KeyBytes runs past its buffer where asserts are off.
        KeyBytes<sizeof fills + sizeof image.head.kind + 10 + sizeof image.mask_fill + sizeof image.rop3_pair + 8 +
                 sizeof(KWVL_LevelConverter)>
            key;
        key.add(fills, sizeof fills);
        key.add(&image.head.kind, sizeof image.head.kind);
        const uint8_t flag_bytes[10] = {image.winding,
                                        image.valid,
                                        image.needs_backdrop,
                                        static_cast<uint8_t>(image.group_action),
                                        static_cast<uint8_t>(image.attribute_source),
                                        image.attribute,
                                        image.conversion_direct,
                                        image.group_full_opacity,
                                        image.group_flags,
                                        image.knockout};
        key.add(flag_bytes, sizeof flag_bytes);
        if (image.head.kind == LevelKind::two_rop3) {
            key.add(&image.mask_fill, sizeof image.mask_fill);
            key.add(&image.rop3_pair, sizeof image.rop3_pair);
        }
        const uint8_t operator_bytes[8] = {image.mask_mode,
                                           static_cast<uint8_t>(image.operator_type),
                                           image.op,
                                           image.region_mask,
                                           image.source_transparent,
                                           image.pattern_transparent,
                                           image.rop3,
                                           image.option};
        key.add(operator_bytes, sizeof operator_bytes);
        // The converter enters by its fields, not its address, so two equal converters can still
        // share levels.
        if (converter) {
            const KWVL_LevelConverter& c = *converter;
            key.add(&c.hardware_index, sizeof c.hardware_index);
            key.add(&c.convert, sizeof c.convert);
            key.add(&c.context, sizeof c.context);
            key.add(&c.source_format, sizeof c.source_format);
            key.add(&c.destination_format, sizeof c.destination_format);
            key.add(&c.conversion_direct, sizeof c.conversion_direct);
        }
        crc = key.crc(crc);
    }
    (void)image_bytes;
    entry->fill_crc = crc;
    // Registration must come first, since applying_clips looks every clip up in the table.
    if (clips && !add_clips(instance, clips, placement, transform ? *transform : kIdentity)) return false;
    entry->clip_mask = applying_clips(instance, clips, box);

    // Box, region, nesting, key and clip mask must all be set before find_cached_level, which
    // compares them with the older entries.
    entry->box = box;
    entry->region.box = box;
    entry->region.box_only = box_only;
    entry->region.count = 1;
    entry->rectangle_clip_by_box = rectangle_clip_by_box;
    entry->nesting = instance->nesting;
    // The innermost group grows to hold the object and inherits its need of a backdrop. This comes
    // before the search, so an object that ends up sharing levels is counted as well.
    if (instance->group_depth > 0) {
        GGO_Box& group = instance->group_boxes[instance->group_depth - 1];
        group = {std::min(group.x0, box.x0), std::min(group.y0, box.y0), std::max(group.x1, box.x1),
                 std::max(group.y1, box.y1)};
        if (image.needs_backdrop) instance->group_needs_backdrop[instance->group_depth - 1] = 1;
    }
    if (!union_region(instance, instance->list_region, box, box)) return false;

    // Sharing ends the work here: no levels are added, and the row statistics and hardware block
    // counts are not raised a second time.
    if (KWLG_LevelState* found = has_image ? find_cached_level(instance, entry) : nullptr) {
        // Steps the cursor back onto the entry just taken, so the next object reuses it and
        // sharing does not use up the ring. Adding kRingEntries - 1 avoids going below zero: from
        // 0 it moves to the last entry.
        instance->ring_cursor = (instance->ring_cursor + kRingEntries - 1) % kRingEntries;
        // A walk in find_cached_level stops at an entry that is not valid.
        entry->image.valid = 0;
        *result = found;
        return true;
    }

    const ObjectContext object{clips, box, winding, placement, attribute, converter, entry};
    bool ok = true;
    switch (op->type) {
        case VYM_OPERATOR_ROP3:
        case VYM_OPERATOR_MASKED_ROP3: {
            if (image.head.kind == LevelKind::two_rop3) {
                ok = add_two_rop3(instance, *op, source, second, third, object);
                break;
            }
            VYM_Operator copy = *op;
            if (op->type == VYM_OPERATOR_MASKED_ROP3) copy.option = 0;
            // A code changed by simplification, or by a flat mask picking the high byte, is
            // marked. With 0xCCAA and a mask of full opacity, rop3 is 0xCC against a low byte of
            // 0xAA, so add_rop3 skips its shortcuts.
            if (image.rop3 != static_cast<uint8_t>(op->code)) copy.option |= 0x80;
            copy.code = image.rop3;
            ok = add_rop3(instance, source, second, copy, 0, object);
            break;
        }
        case VYM_OPERATOR_COMPOSITE:
        case VYM_OPERATOR_BLEND:
        case VYM_OPERATOR_NONSEPARABLE_BLEND:
        case VYM_OPERATOR_ARITHMETIC:
        case VYM_OPERATOR_RESERVED: ok = add_complex(instance, *op, source, third, object); break;
        case VYM_OPERATOR_SPECIAL_ROP2: ok = add_special_rop2(instance, *op, source, second, object); break;
        case VYM_OPERATOR_ROP2: ok = add_rop2(instance, *op, source, object); break;
        default: break;
    }
    // The clips are copied only for an entry whose levels were really added; a sharing object
    // leaves its own entry without copies.
    if (!ok || !copy_clip_chain(instance, entry, clips)) return false;
    *result = entry;
    VELK_DisplayListStatistics& s = instance->list->statistics;
    s.nesting_depth = std::max<uint32_t>(s.nesting_depth, static_cast<uint32_t>(instance->object_deepest));

    // Levels per 1/1024 of the page height.
    const auto h = static_cast<int64_t>(instance->list->height);
    // With no page height there is nothing to scale by, so the whole count goes into row 0.
    if (h == 0) {
        instance->row_levels[0] += instance->object_levels;
        instance->row_filled[0] += instance->object_filled_levels;
        s.software_levels = std::max<uint32_t>(s.software_levels, static_cast<uint32_t>(instance->row_levels[0]));
        s.filled_levels = std::max<uint32_t>(s.filled_levels, static_cast<uint32_t>(instance->row_filled[0]));
    } else if (!(box.y0 > static_cast<double>(h) || box.y1 < 0)) {
        // The box is clamped to the page and cut to whole rows before scaling. On a page 2048
        // high, y from 100 to 300.9 becomes 100 to 300 and covers entries 50 to 150.
        const auto y0 = static_cast<int64_t>(std::max(box.y0, 0.0));
        const auto y1 = static_cast<int64_t>(std::min(box.y1, static_cast<double>(h)));
        const int64_t r0 = y0 * 1024 / h;
        // A bottom edge on the page's end would scale to 1024, one past the last entry, so it is
        // held to 1023. A box that starts exactly at the page's end then has r0 = 1024 and the
        // loop does not run.
        const int64_t r1 = box.y1 >= static_cast<double>(h) ? 1023 : std::min<int64_t>(1023, y1 * 1024 / h);
        for (int64_t r = r0; r <= r1; ++r) {
            // The entries add up over all objects of the list, and each statistic keeps the
            // largest total any entry has reached.
            instance->row_levels[r] += instance->object_levels;
            instance->row_filled[r] += instance->object_filled_levels;
            s.software_levels = std::max<uint32_t>(s.software_levels, static_cast<uint32_t>(instance->row_levels[r]));
            s.filled_levels = std::max<uint32_t>(s.filled_levels, static_cast<uint32_t>(instance->row_filled[r]));
        }
    }
    if (instance->hardware) hw::count_blocks(instance, box);
    return true;
}

uint8_t KWLG_porter_n_duff_lco(uint16_t code) {
    return porter_duff_lco(code);
}
