// Composited results kept between spans: a stack of flat colours composites to the same pixel wherever it shows.
//
// The cache owns one table from the instance's allocator, made at the first composited span and freed with the
// slot's nodes. It keeps the one-pixel result of a stack whose every input is one colour and whose every step is
// blind to position, found by the stack's levels bottom up, and links the chain of records it came from to it; the
// next span of the same chain (the rest of a long span, or the same span on the lines that follow) or of a chain
// with the same levels takes that pixel into a node instead of walking the levels.
// It reads the records and the nodes; it calls nothing but the allocator and the node pool.
#pragma once

#include <cstdint>

#include "renderer/render_records.h"

namespace velk::compositing {

inline constexpr uint32_t kMostKeptLevels = 64;  // deeper stacks are composited every time

// The stack of a span as the cache knows it, from one walk up its records.
struct StackKey {
    uint64_t hash = 0;
    uint32_t length = 0;  // 0: not kept
    bool direct_bottom = false;
    const SO_ActiveLevel* top = nullptr;
    const VELK_ObjectLevel* levels[kMostKeptLevels];  // bottom first
};

constexpr uint32_t kMostPixelBytes = 16;  // eight samples of 16 bits

// A kept result: what the walk leaves in its result node.
struct Result {
    uint8_t bits, bytes_per_pixel, colour_channels, components, written_components, model;
    bool opaque, group_start, knockout_group, pad_to_four;
    int32_t buffer_channels;
    uint8_t pixel[kMostPixelBytes];
    uint8_t tag, digireg;
};

// The result of a chain of records still in use, found by its bottom record without walking up the chain: a chain
// is built once and changes only when it goes back to the pool, which forgets its link.
struct ChainLink {
    const SO_ActiveLevel* bottom = nullptr;  // null for an empty link
    const SO_ActiveLevel* top = nullptr;
    bool direct_bottom = false;
    Result result{};
    SO_FilledPixel filled{};  // the output pixel a span of the result was filled with; none until one is
};

// What looking a stack up gives: the result node, nothing kept, or a node that could not be had (on record).
enum class KeptResult { taken, absent, failed };

// Bytes the table takes, for the renderer's memory estimate.
uint64_t result_cache_bytes();

// The result linked to the chain whose bottom record is `bottom`, taken into a node for its top record. Nearly every
// span is answered here, without a walk up its records; on `absent`, look the stack up by its levels.
[[nodiscard]] KeptResult take_linked_result(SO_RenderSlot* slot, SO_ActiveLevel* bottom, SO_CompositeBufs** out);

// The stack's key, and on a hit its kept result taken into a node for the top record, linked to the chain.
[[nodiscard]] KeptResult take_kept_result(SO_RenderSlot* slot, SO_ActiveLevel* bottom, StackKey* key,
                                          SO_CompositeBufs** out);

// Keeps the result of a stack that was composited in full, when the stack and the result qualify.
void keep_result(SO_RenderSlot* slot, const SO_ActiveLevel* bottom, const StackKey& key,
                 const SO_CompositeBufs* result);

// A copy of the link of the chain whose bottom record is `bottom`, taken before the chain goes back to the pool;
// its bottom is null when the chain has none.
[[nodiscard]] ChainLink held_link(SO_RenderSlot* slot, const SO_ActiveLevel* bottom);

// Links a chain of the same levels as the one `held` was taken from, its records set up alike, to what that chain
// had; nothing when `held` is empty.
void relink(SO_RenderSlot* slot, const SO_ActiveLevel* bottom, const SO_ActiveLevel* top, const ChainLink& held);

// The output pixel that a span of the chain whose bottom record is `bottom` was filled with from its linked result,
// straight in the buffer: every span of the chain whose output lands so takes the same samples. Null when the
// chain has no linked result or none of its spans was filled so.
[[nodiscard]] const SO_FilledPixel* linked_fill(SO_RenderSlot* slot, const SO_ActiveLevel* bottom);

// Notes the pixel that a span of the chain was just filled with from the result linked to it; nothing when no
// result is linked to the chain.
void keep_linked_fill(SO_RenderSlot* slot, const SO_ActiveLevel* bottom, const SO_FilledPixel& pixel);

// Forgets what was kept for the chain whose bottom record is `bottom`. Every chain that goes back to the pool, which
// is always from its bottom up, passes here first, so that a link never outlives the chain it was made for.
void forget_chain(SO_RenderSlot* slot, const SO_ActiveLevel* bottom);

// Gives the table back to the instance's allocator.
void free_result_cache(SO_RenderSlot* slot);

}  // namespace velk::compositing
