// What a composited span needs besides its colour: the node's tags in the attribute plane, and the ticket's
// post-render conversion in runs of equal tags.
#include <cstring>

#include "renderer/output/output.h"
#include "renderer/output/store/store.h"

using velk::output::round_up4;

// Returns true when there is nothing to write, because write_result fails the whole span on false.
// Each tag written is also marked in the instance's attributes_seen.
bool SOUT_attr_from_stack(SO_RenderSlot* slot, SO_ActiveLevel*, int32_t, int32_t count, const SO_OutBufs* out,
                          const SO_CompositeBufs* node) {
    SO_Inst* instance = slot->instance;
    uint8_t* plane = out->attribute.data;
    const uint8_t* tags = node->tags();
    if (count <= 0 || !plane || !tags) return true;
    // Only tags[0] is read here, so a constant node needs just one valid tag however long the span
    // is.
    if (node->tag_constant) {
        std::memset(plane, tags[0], static_cast<size_t>(count));
        instance->attributes_seen[tags[0]] = 1;
        return true;
    }
    std::memcpy(plane, tags, static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) instance->attributes_seen[tags[i]] = 1;
    return true;
}

// The callback takes one tag per call, so a span of mixed tags is cut into runs. Tags 5 5 7 7 7
// give two calls: two pixels with tag 5, then three with tag 7.
void SOUT_post_render_convert(SO_Inst* instance, const void* source, void* destination, int32_t count,
                              const uint8_t* tags, bool tags_constant) {
    const SO_RenderTicket& ticket = *instance->ticket;
    const SO_PixelFormat& from = ticket.render_format;
    const SO_PixelFormat& to = ticket.output_format;
    const uint32_t sample_bytes = from.bits > 8 ? 2 : 1;
    // Stack pixels are padded to a multiple of four samples: CMYK with opacity is 5 samples,
    // stepped as 8, or 16 bytes at 16 bits.
    const size_t source_step =
        static_cast<size_t>(round_up4(static_cast<int>(from.channels) + (from.opacity ? 1 : 0))) * sample_bytes;
    // Output pixels have no padding, so the two pointers advance by different steps.
    const size_t destination_step = (to.channels + (to.opacity ? 1u : 0u)) * sample_bytes;
    auto convert = [&](const uint8_t* from_pixels, uint8_t* to_pixels, int32_t pixels, uint8_t tag) {
        // The result is not looked at: what the callback left is what the span shows.
        (void)ticket.post_render_convert(ticket.convert_context, const_cast<uint8_t*>(from_pixels), to_pixels,
                                         static_cast<uint32_t>(pixels), tag, true, false, &from, &to);
    };
    const auto* in = static_cast<const uint8_t*>(source);
    auto* result = static_cast<uint8_t*>(destination);
    // Must precede the reads of tags[0] below.
    if (count <= 0) return;
    // Without tags the whole span converts as tag 0.
    if (count == 1 || tags_constant || !tags) {
        convert(in, result, count, tags ? tags[0] : 0);
        return;
    }
    int32_t start = 0;
    uint8_t current = tags[0];
    for (int32_t i = 1; i < count; ++i) {
        if (tags[i] == current) continue;
        convert(in, result, i - start, current);
        in += static_cast<size_t>(i - start) * source_step;
        result += static_cast<size_t>(i - start) * destination_step;
        current = tags[i];
        start = i;
    }
    // The loop converts a run only when the tag changes, so the last run is still pending here.
    convert(in, result, count - start, current);
}
