// The tag and digital-registration handlers: one walk over the planes, and the rules of each mode on one byte.
#include "renderer/compositing/attributes.h"

#include <cstring>

#include "display_list/levels.h"
#include "renderer/compositing/raster_ops.h"
#include "revorav/support/numeric.h"

namespace velk::compositing {
namespace {

// Which plane a handler works on, and its neutral value: the ticket's white attribute for tags, 0 for digireg.
struct Plane {
    // One flag picks the plane, so the rules below are written once and run on either; accessors
    // and constant flags must both go through it, or bytes of one plane would be read with the
    // other's flag.
    bool digireg;

    const uint8_t* bytes(const SO_CompositeBufs* node) const { return digireg ? node->digireg() : node->tags(); }
    uint8_t* bytes(SO_CompositeBufs* node) const { return digireg ? node->digireg() : node->tags(); }
    // A constant plane holds one byte that stands for the whole span. Its bytes past the first
    // carry no meaning, so readers must index it with 0.
    bool constant(const SO_CompositeBufs* node) const { return digireg ? node->digireg_constant : node->tag_constant; }
    void set_constant(SO_CompositeBufs* node, bool value) const {
        (digireg ? node->digireg_constant : node->tag_constant) = value;
    }
};

// The tag that counts as bare page. The halves rules treat a previous tag equal to it as nothing
// worth keeping.
uint8_t white_attribute(const SO_RenderSlot* slot) {
    return slot->instance->ticket->white_attribute;
}

// A reference pixel: every colour sample `colour`, the last sample slot `last`.
struct Reference {
    // Both values are held 32 bits wide and masked to the node's sample size when compared, so
    // 0xFFFFFFFF means full scale at 8 and at 16 bits alike.
    uint32_t colour;
    uint32_t last;
};

// Compares the colour samples and, where the format has one, the opacity sample; padding is never compared, as
// several writers leave it as it was.
bool pixel_equals(const SO_CompositeBufs* node, const uint8_t* pixel, Reference reference) {
    const bool sixteen = node->bits > 8;
    // Counts sample slots, padding included, so the last slot is not necessarily a colour. An
    // 8-bit pixel of four bytes with three channels has four samples: 0 to 2 are compared as
    // colours, and 3 only if the node has opacity.
    const uint32_t samples = node->bytes_per_pixel / (sixteen ? 2u : 1u);
    const uint32_t max = sixteen ? 0xFFFFu : 0xFFu;
    auto sample = [&](uint32_t i) -> uint32_t { return sixteen ? revorav::load<uint16_t>(pixel + 2 * i) : pixel[i]; };
    auto want = [&](uint32_t i) { return (i + 1 == samples ? reference.last : reference.colour) & max; };
    // The second bound keeps the reads within the pixel when the node declares more colour
    // channels than it has slots.
    for (uint32_t i = 0; i < node->colour_channels && i < samples; ++i) {
        if (sample(i) != want(i)) return false;
    }
    // The test for zero samples comes before the index, as samples - 1 would wrap around. A node
    // without pixel bytes therefore equals any reference.
    return !node->has_opacity() || samples == 0 || sample(samples - 1) == want(samples - 1);
}

constexpr Reference kAllOnes{0xFFFFFFFF, 0xFFFFFFFF};
constexpr Reference kAllZeros{0, 0};
constexpr Reference kZerosWithMax{0, 0xFFFFFFFF};

// White is no colourant in a subtractive output and full colour in an additive one; the last slot
// is at its maximum in both, so a node with opacity must be fully opaque to match.
Reference model_white(const SO_RenderSlot* slot) {
    return slot->instance->subtractive_output ? kZerosWithMax : kAllOnes;
}
Reference model_black(const SO_RenderSlot* slot) {
    return slot->instance->subtractive_output ? kAllOnes : kZerosWithMax;
}

// Steps through a node's pixels, standing still on a constant run or a node without pixel bytes.
struct PixelWalk {
    // Stays at the first pixel: callers add index times step themselves, so pixels can be visited
    // in any order and a step of 0 leads back to the first one each time.
    const uint8_t* pixel;
    uint32_t step;
    explicit PixelWalk(const SO_CompositeBufs* node)
        : pixel(node->pixels()), step(node->constant_run ? 0u : node->bytes_per_pixel) {}
    // True when every index reads the same pixel, which lets a rule that looks at pixels still
    // give a constant result.
    bool fixed() const { return step == 0; }
};

// Accepts null, which counts as having no pixels. Callers ask this before comparing, because what
// a pixel-less node stands for differs from rule to rule.
bool has_pixels(const SO_CompositeBufs* node) {
    return node != nullptr && node->bytes_per_pixel != 0;
}

// Writes `count` bytes of rule(i, src, prev), or one byte when every input is constant.
template <class Rule>
void combine(const Plane& plane, int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* previous,
             bool pixels_constant, SO_CompositeBufs* result, Rule rule) {
    // If neither plane nor the pixels vary, the rule gives the same byte at every index, so one
    // evaluation at index 0 serves the span. A rule that looks at pixels must report them through
    // pixels_constant, or the first pixel's answer would be spread over all of them.
    const bool constant = plane.constant(source) && plane.constant(previous) && pixels_constant;
    plane.set_constant(result, constant);
    const int32_t n = constant ? 1 : count;
    const uint8_t* src = plane.bytes(source);
    const uint8_t* prev = plane.bytes(previous);
    // A step of 0 repeats byte 0 of a constant plane. With a constant source, a varying previous
    // plane and a count of 3, the rule sees src[0] against prev[0], prev[1] and prev[2].
    const uint32_t src_step = plane.constant(source) ? 0 : 1;
    const uint32_t prev_step = plane.constant(previous) ? 0 : 1;
    uint8_t* out = plane.bytes(result);
    for (int32_t i = 0; i < n; ++i) out[i] = rule(i, src[i * src_step], prev[i * prev_step]);
}

void copy_plane(const Plane& plane, int32_t count, const SO_CompositeBufs* from, SO_CompositeBufs* result) {
    // The flag is read before the result is touched and the bytes go by memmove, so copying a
    // node's plane onto itself is harmless. A constant plane moves its single byte whatever the
    // count.
    const bool constant = plane.constant(from);
    plane.set_constant(result, constant);
    std::memmove(plane.bytes(result), plane.bytes(from), constant ? 1 : static_cast<size_t>(count));
}

// Levels that are not objects, and objects with the raster operator, go by their raster operation
// code; the remaining objects are blended and their code is ignored.
bool is_blend_level(const SO_ActiveLevel* level) {
    return level->level->head.kind == velk::LevelKind::object &&
           level->level->operator_type != velk::OperatorType::raster;
}

// The halves of a four-bit truth table (bit 2s + d): whether the source-one and source-zero halves depend on the
// destination bit.
bool source_one_depends(uint32_t table) {
    return ((table >> 2) & 1) != ((table >> 3) & 1);
}
// Bits 0 and 1 are the results for source 0. Table 14 (S or D) has 0 and 1, so it depends; table 8
// has both 0. Table 6 (exclusive or) depends in both halves.
bool source_zero_depends(uint32_t table) {
    return (table & 1) != ((table >> 1) & 1);
}

// A rule that keeps either the source's byte or the previous one gives that byte wherever the two planes hold one
// and the same byte throughout, whatever the pixels: then the result is that byte, constant. Digital registration is
// 0 on both planes of most spans.
bool one_byte_either_way(const Plane& plane, const SO_CompositeBufs* source, const SO_CompositeBufs* previous,
                         SO_CompositeBufs* result) {
    // Spares the pixel comparisons on a varied run and keeps the result constant, where combine
    // would write count equal bytes. It holds only for rules that return one of their two inputs;
    // one that computes a new byte, such as an exclusive or, must not use it.
    if (!plane.constant(source) || !plane.constant(previous) || plane.bytes(source)[0] != plane.bytes(previous)[0])
        return false;
    // Taken before the result is written, so the value survives even if the result shares storage
    // with an input.
    const uint8_t byte = plane.bytes(source)[0];
    plane.set_constant(result, true);
    plane.bytes(result)[0] = byte;
    return true;
}

// Mode 3 and the ordinary digireg handler, and with `transparent_destination` mode 4: the tag follows the
// destination only where the operation's result depends on it for the source pixel at hand.
void halvex(const Plane& plane, bool transparent_destination, SO_RenderSlot* slot, uint32_t op,
            const SO_ActiveLevel* level, int32_t count, const SO_CompositeBufs* source,
            const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
    // For digital registration the slot is not consulted here, since 0 is neutral whatever the
    // ticket says.
    const uint8_t neutral = plane.digireg ? 0 : white_attribute(slot);
    // Codes count from 1 and tables from 0. An op of 0 wraps around here, but the next line
    // returns before the table is used.
    const uint32_t table = is_blend_level(level) ? kRopMaskPen - 1 : op - 1;
    // A code outside the range leaves the result node untouched, its constant flag included.
    if (!is_blend_level(level) && (op == 0 || op > kRopWhite)) return;
    const bool bytes = has_pixels(source);
    // Mode 4 compares with white and black of the output's colour model; the other callers compare
    // raw samples with all ones and all zeros, whatever the model. All zeros also asks for an
    // opacity of 0 where the node has one.
    const Reference ones = transparent_destination ? model_white(slot) : kAllOnes;
    const Reference zeros = transparent_destination ? model_black(slot) : kAllZeros;
    const bool with_opacity = transparent_destination && level->format.opacity;
    const bool sixteen = source->bits > 8;
    PixelWalk walk(source);
    auto transparent = [&](const uint8_t* pixel) {
        if (!with_opacity || !bytes) return false;
        // The opacity is the last sample of the pixel's last four bytes, so a pixel must have at
        // least four. In an 8-bit pixel of 4 bytes it is byte 3; in a 16-bit pixel of 8 bytes the
        // word starts at 4 and the sample at 6.
        const uint8_t* last_word = pixel + source->bytes_per_pixel - 4;
        return sixteen ? revorav::load<uint16_t>(last_word + 2) == 0 : last_word[3] == 0;
    };
    const bool one_depends = source_one_depends(table), zero_depends = source_zero_depends(table);
    // Where the destination has no say, as in table 12, the source's tags are the answer without
    // looking at a pixel. With opacity this shortcut would be wrong, because fully transparent
    // pixels still take the tag below.
    if (!one_depends && !zero_depends && !with_opacity) return copy_plane(plane, count, source, result);
    if (one_byte_either_way(plane, source, previous, result)) return;
    // Both planes may be constant while the pixels vary, and then the result must be written byte
    // by byte, because the pixel decides between the two tags.
    combine(plane, count, source, previous, !bytes || walk.fixed(), result, [&](int32_t i, uint8_t src, uint8_t prev) {
        const uint8_t* pixel = walk.pixel + static_cast<size_t>(i) * walk.step;
        // Must precede the tests on the table: a fully transparent pixel leaves what lies below,
        // even when the previous tag is neutral.
        if (transparent(pixel)) return prev;
        if (one_depends && zero_depends) {
            // With both halves depending, a previous tag that means something wins outright. A
            // neutral one gives way to the source's tag, except under a white source pixel or a
            // source without pixel bytes, where it stays neutral.
            if (prev != neutral) return prev;
            return (!bytes || pixel_equals(source, pixel, ones)) ? prev : src;
        }
        // Only zero source bits let the destination through, so an all-zero pixel keeps the
        // previous tag. With neutral 0, source tag 5 and previous tag 3, such a pixel gives 3 and
        // any other gives 5; with previous tag 0 both give 5.
        if (zero_depends) return (prev != neutral && (!bytes || pixel_equals(source, pixel, zeros))) ? prev : src;
        // The mirror case, as in table 8: a white source pixel lets the destination through. A
        // source without pixel bytes is taken as matching, here and in the line above.
        if (one_depends) return (prev != neutral && (!bytes || pixel_equals(source, pixel, ones))) ? prev : src;
        return src;
    });
}

// The ternary form of the halves rule, reading the nibble that the pattern pixel selects.
void rop3_halvex(const Plane& plane, bool transparent_destination, SO_RenderSlot* slot, uint32_t rop3, int32_t count,
                 const SO_CompositeBufs* source, const SO_CompositeBufs* pattern, const SO_CompositeBufs* previous,
                 SO_CompositeBufs* result) {
    // The rule differs from the binary one in that the table can change from pixel to pixel, so
    // nothing about dependence can be settled before the loop.
    const uint8_t neutral = plane.digireg ? 0 : white_attribute(slot);
    const Reference white = model_white(slot), black = model_black(slot);
    const bool source_bytes = has_pixels(source), pattern_bytes = has_pixels(pattern);
    PixelWalk s(source), p(pattern);
    // A node without pixel bytes cannot vary, so it does not stand in the way of a constant
    // result; a source or pattern with differing pixels does.
    const bool fixed = (!source_bytes || s.fixed()) && (!pattern_bytes || p.fixed());
    combine(plane, count, source, previous, fixed, result, [&](int32_t i, uint8_t src, uint8_t prev) {
        const uint8_t* pattern_pixel = p.pixel + static_cast<size_t>(i) * p.step;
        const uint8_t* source_pixel = s.pixel + static_cast<size_t>(i) * s.step;
        const bool pattern_white = !pattern_bytes || pixel_equals(pattern, pattern_pixel, white);
        // The pattern bit is the highest of the table's index, so the upper nibble holds the
        // results for pattern 1. Code 0xCA gives nibble 12 (the source) under a white pattern
        // pixel and nibble 10 (the destination) under any other, greys included.
        const uint32_t nibble = pattern_white ? (rop3 >> 4) & 15 : rop3 & 15;
        const bool one = source_one_depends(nibble), zero = source_zero_depends(nibble);
        // Must come before the next line, which would replace a neutral previous tag by the
        // source's; in mode 4 a nibble that leaves the destination alone keeps even a neutral tag.
        if (transparent_destination && nibble == kRopNop - 1) return prev;
        // Equal flags mean both halves depend or neither does. Nibble 10 depends in both and keeps
        // the previous tag unless it is neutral; nibble 12 depends in neither and takes the
        // source's.
        if (one == zero) return (one && prev != neutral) ? prev : src;
        if (one) return ((!source_bytes || pixel_equals(source, source_pixel, white)) && prev != neutral) ? prev : src;
        return ((!source_bytes || pixel_equals(source, source_pixel, black)) && prev != neutral) ? prev : src;
    });
}

constexpr Plane kTags{false};
constexpr Plane kDigireg{true};

// ---- The attribute handlers of the modes.

void attr_flag(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t count,
               const SO_CompositeBufs* source, const SO_CompositeBufs* previous, const SO_CompositeBufs*,
               SO_CompositeBufs* result) {
    // A flag survives only if both levels set it: 6 over 3 gives 2. Pixels play no part, so they
    // are passed as constant.
    combine(kTags, count, source, previous, true, result,
            [](int32_t, uint8_t src, uint8_t prev) { return static_cast<uint8_t>(src & prev); });
}

void attr_value(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t count,
                const SO_CompositeBufs* source, const SO_CompositeBufs* previous, const SO_CompositeBufs*,
                SO_CompositeBufs* result) {
    combine(kTags, count, source, previous, true, result, [](int32_t, uint8_t src, uint8_t prev) {
        // 0xFF below means that no tag has been set yet, and 0 that tags have clashed. Source tags
        // 4, 4 and 7 in turn over 0xFF give 4, 4 and 0, and from 0 no later tag can lead away.
        if (prev == 0xFF) return src;
        // The typed zero keeps this return a uint8_t; a plain 0 would make it an int, and the
        // lambda's two returns would no longer agree on a type.
        return prev == src ? prev : uint8_t{0};
    });
}

void attr_rop(SO_RenderSlot*, uint32_t op, uint32_t, const SO_ActiveLevel* level, int32_t, int32_t count,
              const SO_CompositeBufs* source, const SO_CompositeBufs* previous, const SO_CompositeBufs*,
              SO_CompositeBufs* result) {
    if (is_blend_level(level)) {
        return combine(kTags, count, source, previous, true, result,
                       [](int32_t, uint8_t src, uint8_t prev) { return static_cast<uint8_t>(src & prev); });
    }
    if (op < 1 || op > kRopWhite) {
        // With a code outside the range only the constant flag is set; the result's bytes stay as
        // they were.
        kTags.set_constant(result, kTags.constant(source) && kTags.constant(previous));
        return;
    }
    // The raster operation works on the tag bytes themselves, with the source's tag in the
    // source's place and the previous tag as destination.
    const Rop2<uint8_t> rop(op);
    combine(kTags, count, source, previous, true, result,
            [&](int32_t, uint8_t src, uint8_t prev) { return rop(src, prev); });
}

void attr_halvex(SO_RenderSlot* slot, uint32_t op, uint32_t, const SO_ActiveLevel* level, int32_t, int32_t count,
                 const SO_CompositeBufs* source, const SO_CompositeBufs* previous, const SO_CompositeBufs*,
                 SO_CompositeBufs* result) {
    halvex(kTags, false, slot, op, level, count, source, previous, result);
}

void attr_halvex_transparent_destination(SO_RenderSlot* slot, uint32_t op, uint32_t, const SO_ActiveLevel* level,
                                         int32_t, int32_t count, const SO_CompositeBufs* source,
                                         const SO_CompositeBufs* previous, const SO_CompositeBufs*,
                                         SO_CompositeBufs* result) {
    halvex(kTags, true, slot, op, level, count, source, previous, result);
}

// Modes 0 to 2: each half's tags by the mode's own handler, merged under the pattern's tags.
void attr_rop3(SO_RenderSlot* slot, uint32_t rop3, const SO_ActiveLevel* level, int32_t x, int32_t count,
               const SO_CompositeBufs* source, const SO_CompositeBufs* pattern, const SO_CompositeBufs* previous,
               const SO_CompositeBufs* low, const SO_CompositeBufs* high, SO_CompositeBufs* result) {
    // The instance's binary handler does the work for each half, so it has to be the one of the
    // same mode as this ternary handler.
    const SOCO_AttrCompositeFn half = slot->instance->attribute_handler;
    const Rop3Halves codes = split_rop3(rop3);
    // The halves' tags are scratch of their own nodes, which the merge then reads.
    auto* low_node = const_cast<SO_CompositeBufs*>(low);
    auto* high_node = const_cast<SO_CompositeBufs*>(high);
    // Both halves start from the same source and previous tags, and write to separate nodes so
    // that neither sees the other's result.
    half(slot, codes.low, 15, level, x, count, source, previous, nullptr, low_node);
    half(slot, codes.high, 15, level, x, count, source, previous, nullptr, high_node);
    // Read after the two calls, since it is they that set the constant flags of low and high.
    const bool constant = pattern->tag_constant && low->tag_constant && high->tag_constant;
    result->tag_constant = constant;
    const int32_t n = constant ? 1 : count;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t t = pattern->tags()[pattern->tag_constant ? 0 : i];
        const uint8_t lo = low->tags()[low->tag_constant ? 0 : i];
        const uint8_t hi = high->tags()[high->tag_constant ? 0 : i];
        result->tags()[i] = merge_under_pattern<uint8_t>(t, lo, hi);
    }
}

void attr_rop3_halvex(SO_RenderSlot* slot, uint32_t rop3, const SO_ActiveLevel*, int32_t, int32_t count,
                      const SO_CompositeBufs* source, const SO_CompositeBufs* pattern, const SO_CompositeBufs* previous,
                      const SO_CompositeBufs*, const SO_CompositeBufs*, SO_CompositeBufs* result) {
    rop3_halvex(kTags, false, slot, rop3, count, source, pattern, previous, result);
}

void attr_rop3_halvex_transparent_destination(SO_RenderSlot* slot, uint32_t rop3, const SO_ActiveLevel*, int32_t,
                                              int32_t count, const SO_CompositeBufs* source,
                                              const SO_CompositeBufs* pattern, const SO_CompositeBufs* previous,
                                              const SO_CompositeBufs*, const SO_CompositeBufs*,
                                              SO_CompositeBufs* result) {
    rop3_halvex(kTags, true, slot, rop3, count, source, pattern, previous, result);
}

// The pattern pixel against one reference: equal takes the tag below.
void rop3_by_pattern(Reference reference, int32_t count, const SO_CompositeBufs* source,
                     const SO_CompositeBufs* pattern, const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
    // A pattern without pixel bytes gives the source's tag here, whereas the general ternary rule
    // counts it as white.
    const bool bytes = has_pixels(pattern);
    PixelWalk p(pattern);
    combine(kTags, count, source, previous, !bytes || p.fixed(), result, [&](int32_t i, uint8_t src, uint8_t prev) {
        const uint8_t* pixel = p.pixel + static_cast<size_t>(i) * p.step;
        // The previous tag is taken even when it is neutral, as no test against the white
        // attribute is made.
        return bytes && pixel_equals(pattern, pixel, reference) ? prev : src;
    });
}

}  // namespace
}  // namespace velk::compositing

using namespace velk::compositing;

void SOCO_cmpst_attr_src(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t count,
                         const SO_CompositeBufs* source, const SO_CompositeBufs*, const SO_CompositeBufs*,
                         SO_CompositeBufs* result) {
    copy_plane(kTags, count, source, result);
}
void SOCO_cmpst_attr_dest(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t count,
                          const SO_CompositeBufs*, const SO_CompositeBufs* previous, const SO_CompositeBufs*,
                          SO_CompositeBufs* result) {
    copy_plane(kTags, count, previous, result);
}
void SOCO_cmpst_digireg_attr(SO_RenderSlot* slot, uint32_t op, uint32_t, const SO_ActiveLevel* level, int32_t,
                             int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* previous,
                             const SO_CompositeBufs*, SO_CompositeBufs* result) {
    halvex(kDigireg, false, slot, op, level, count, source, previous, result);
}
void SOCO_cmpst_digireg_attr_src(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t count,
                                 const SO_CompositeBufs* source, const SO_CompositeBufs*, const SO_CompositeBufs*,
                                 SO_CompositeBufs* result) {
    copy_plane(kDigireg, count, source, result);
}
void SOCO_cmpst_digireg_attr_dest(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t count,
                                  const SO_CompositeBufs*, const SO_CompositeBufs* previous, const SO_CompositeBufs*,
                                  SO_CompositeBufs* result) {
    copy_plane(kDigireg, count, previous, result);
}
void SOCO_cmpst_digireg_attr_rop3(SO_RenderSlot* slot, uint32_t rop3, const SO_ActiveLevel*, int32_t, int32_t count,
                                  const SO_CompositeBufs* source, const SO_CompositeBufs* pattern,
                                  const SO_CompositeBufs* previous, const SO_CompositeBufs*, const SO_CompositeBufs*,
                                  SO_CompositeBufs* result) {
    rop3_halvex(kDigireg, false, slot, rop3, count, source, pattern, previous, result);
}
void SOCO_cmpst_attr_rop3_AC_halvex_transp_dest(SO_RenderSlot*, uint32_t, const SO_ActiveLevel*, int32_t, int32_t count,
                                                const SO_CompositeBufs* source, const SO_CompositeBufs* pattern,
                                                const SO_CompositeBufs* previous, const SO_CompositeBufs*,
                                                const SO_CompositeBufs*, SO_CompositeBufs* result) {
    // Code 0xAC has nibble 10 (the destination) for pattern 1 and nibble 12 (the source) for
    // pattern 0, so an all-ones pattern pixel takes the tag below.
    rop3_by_pattern(kAllOnes, count, source, pattern, previous, result);
}
void SOCO_cmpst_attr_rop3_CA_halvex_transp_dest(SO_RenderSlot*, uint32_t, const SO_ActiveLevel*, int32_t, int32_t count,
                                                const SO_CompositeBufs* source, const SO_CompositeBufs* pattern,
                                                const SO_CompositeBufs* previous, const SO_CompositeBufs*,
                                                const SO_CompositeBufs*, SO_CompositeBufs* result) {
    // Code 0xCA has the nibbles the other way round, so here the all-zero pattern pixel takes the
    // tag below and any other the source's.
    rop3_by_pattern(kAllZeros, count, source, pattern, previous, result);
}

// The order is the mode number, so entries cannot be moved, and an empty slot is a null pointer
// that must not be called.
constinit const std::array<SOCO_AttrCompositeFn, 8> SOCO_composite_attr = {
    &attr_flag, &attr_value, &attr_rop, &attr_halvex, &attr_halvex_transparent_destination, nullptr, nullptr, nullptr};
// Modes 0 to 2 share one entry because it defers to the instance's binary handler, where they
// differ; modes 3 and 4 need the pattern's pixels and have their own.
constinit const std::array<SOCO_AttrRop3CompositeFn, 8> SOCO_composite_attr_rop3 = {
    &attr_rop3, &attr_rop3, &attr_rop3, &attr_rop3_halvex, &attr_rop3_halvex_transparent_destination,
    nullptr,    nullptr,    nullptr};
