#include "renderer/compositing/rop3_merge.h"

#include <vym_velk/display_list.h>

#include <cstring>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/compositing/attributes.h"
#include "renderer/compositing/node_pool.h"
#include "renderer/compositing/raster_ops.h"
#include "revorav/support/numeric.h"

namespace velk::compositing {
namespace {

int32_t pixels_of(const SO_CompositeBufs* node, int32_t count) {
    return node->constant_run ? 1 : count;
}

// The pattern's white word test and the merge of the two halves under it, pixel by pixel.
class PatternMerge {
public:
    PatternMerge(const SO_CompositeBufs* node, bool pattern_transparent)
        : node_(node), transparent_(pattern_transparent), sixteen_(node->bits > 8) {}

    // Pattern opacity becomes all or nothing before the merge, for formats with opacity.
    void threshold(uint8_t* pattern) const {
        if (transparent_ || !node_->has_opacity()) return;
        const uint32_t words = node_->bytes_per_pixel / 4;
        if (words == 1 && node_->model != GBC_MODEL_ADDITIVE) return;
        uint8_t& top = pattern[node_->bytes_per_pixel - 1];
        top = top > 128 ? 0xFF : 0;
    }

    // Whether the pixel is white in the samples that the test counts: with one word colour and opacity (the word
    // must equal white), with more colour alone; padding never.
    bool white(const uint8_t* pixel) const {
        const uint32_t words = node_->bytes_per_pixel / 4;
        const uint32_t samples = node_->bytes_per_pixel / (sixteen_ ? 2 : 1);
        const uint32_t white = node_->model == GBC_MODEL_SUBTRACTIVE ? 0 : (sixteen_ ? 0xFFFFu : 0xFFu);
        auto sample = [&](uint32_t i) -> uint32_t {
            return sixteen_ ? revorav::load<uint16_t>(pixel + 2 * i) : pixel[i];
        };
        for (uint32_t i = 0; i < node_->colour_channels && i < samples; ++i) {
            if (sample(i) != white) return false;
        }
        return !(words == 1 && node_->has_opacity()) || sample(samples - 1) == white;
    }

    // Whether every colour sample of the pixel holds the stored value `value`; padding and opacity are not looked at.
    bool colour_is(const uint8_t* pixel, uint32_t value) const {
        for (uint32_t i = 0; i < node_->colour_channels; ++i) {
            const uint32_t sample = sixteen_ ? revorav::load<uint16_t>(pixel + 2 * i) : pixel[i];
            if (sample != value) return false;
        }
        return true;
    }

    void merge(const uint8_t* pattern, const uint8_t* low, const uint8_t* high, const uint8_t* source,
               const uint8_t* previous, uint8_t* out) const {
        const uint32_t bytes = node_->bytes_per_pixel;
        for (uint32_t w = 0; w < bytes / 4; ++w) {
            const uint32_t merged =
                merge_under_pattern(revorav::load<uint32_t>(pattern + 4 * w), revorav::load<uint32_t>(low + 4 * w),
                                    revorav::load<uint32_t>(high + 4 * w));
            revorav::store(out + 4 * w, merged);
        }
        // Opacity is no bit pattern. Where the pattern picks one half in every colour bit, the pixel is that half
        // whole; merged under the pattern's own opacity, a clear opaque pattern would give the low half's colour the
        // high half's opacity, and bare paper that the low half leaves alone would come out opaque black.
        if (node_->has_opacity() && node_->colour_channels > 0) {
            if (colour_is(pattern, 0)) {
                std::memcpy(out, low, bytes);
            } else if (colour_is(pattern, sixteen_ ? 0xFFFFu : 0xFFu)) {
                std::memcpy(out, high, bytes);
            }
        }
        if (transparent_ && white(pattern) && !white(source)) std::memcpy(out, previous, bytes);
    }

private:
    const SO_CompositeBufs* node_;
    bool transparent_;
    bool sixteen_;
};

}  // namespace

bool composite_rop3(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, SO_CompositeBufs* s,
                    SO_CompositeBufs* reference, SO_CompositeBufs* p, SO_CompositeBufs* n) {
    SO_Inst* instance = slot->instance;
    const VELK_ObjectLevel* object = level->level;
    Rop3Halves codes = split_rop3(object->rop3);
    if (instance->ticket->opacity_mode == SO_OPACITY_LIMITED && !object->source_transparent) {
        for (uint32_t* code : {&codes.low, &codes.high}) {
            if (*code == kRopNop || *code == kRopCopyPen) *code |= SOCO_OP_FORCE_OPAQUE;
        }
    }
    NodeHandle low = NodeHandle::take(slot, level), high = NodeHandle::take(slot, level),
               pattern = NodeHandle::take(slot, level);
    if (!low || !high || !pattern || object->pattern == nullptr || level->composite == nullptr) return false;
    level->composite(slot, codes.low, SOCO_REGIONS_ALL, level, x, count, s, reference, p, low.get());
    level->composite(slot, codes.high, SOCO_REGIONS_ALL, level, x, count, s, reference, p, high.get());

    // The pattern, through a stand-in level that carries the pattern's fill.
    SO_ActiveLevel stand_in = *level;
    stand_in.above = stand_in.below = nullptr;
    stand_in.level = nullptr;
    stand_in.fill = object->pattern;
    stand_in.stack = instance->stack_writer_chooser;
    SO_CompositeBufs* q = pattern.get();
    q->constant_run = object->pattern->constant;
    q->opaque = object->pattern->opaque;
    q->tag_constant = q->digireg_constant = true;
    q->tags()[0] = object->attribute;
    q->digireg()[0] = 0;
    if (stand_in.stack == nullptr || !stand_in.stack(slot, &stand_in, x, pixels_of(q, count), &q->outbufs)) {
        return false;
    }

    const bool transparent = object->pattern_transparent != 0;
    n->constant_run = low->constant_run && high->constant_run && q->constant_run && (!transparent || p->constant_run);
    n->opaque = low->opaque && high->opaque && (!transparent || p->opaque);
    const PatternMerge merge(n, transparent);
    const uint32_t bytes = n->bytes_per_pixel;
    auto at = [&](const SO_CompositeBufs* node, int32_t i) {
        return node->pixels() + (node->constant_run ? 0 : static_cast<size_t>(i) * bytes);
    };
    for (int32_t i = 0; i < pixels_of(n, count); ++i) {
        uint8_t* pattern_pixel = q->pixels() + (q->constant_run ? 0 : static_cast<size_t>(i) * bytes);
        if (i == 0 || !q->constant_run) merge.threshold(pattern_pixel);
        merge.merge(pattern_pixel, at(low.get(), i), at(high.get(), i), at(s, i), at(p, i),
                    n->pixels() + static_cast<size_t>(i) * bytes);
    }

    SOCO_AttrRop3CompositeFn tags = instance->rop3_attribute_handler;
    if (instance->ticket->attribute_mode == SO_ATTRIBUTES_HALVEX_TRANSPARENT_DESTINATION) {
        if (object->rop3 == 0xAC) tags = &SOCO_cmpst_attr_rop3_AC_halvex_transp_dest;
        if (object->rop3 == 0xCA) tags = &SOCO_cmpst_attr_rop3_CA_halvex_transp_dest;
    }
    tags(slot, object->rop3, level, x, count, s, q, p, low.get(), high.get(), n);
    SOCO_cmpst_digireg_attr_rop3(slot, object->rop3, level, x, count, s, q, p, low.get(), high.get(), n);
    return true;
}

}  // namespace velk::compositing
