// The nearest-sample image writers: for each destination layout a table of writers by the image's source slot
// (3 x colour space + depth class), reached through SOUT_output_from_bitmap. Each writer walks its run through the
// image (walker.h), reads every source pixel at the destination's depth, converts it by the image colour rules and
// stores it through the output store; the packed tables render at the render buffer's depth and pack.
//
// Every table has twenty slots, so that any slot the chooser can form is inside it; a slot without a writer is null.
#pragma once

#include <array>
#include <cstdint>

#include "renderer/format_code.h"
#include "renderer/routines.h"

inline constexpr int kNearestSlots = 20;
using SOUT_BitmapTable = std::array<SOUT_OutputFn, kNearestSlots>;

extern const SOUT_BitmapTable SOUT_alpha8_from_bitmap, SOUT_l8_from_bitmap, SOUT_la8_from_bitmap, SOUT_rgb8_from_bitmap,
    SOUT_rgba8_from_bitmap, SOUT_d8_from_bitmap, SOUT_cmyk8_from_bitmap, SOUT_cmyka8_from_bitmap,
    SOUT_nchannel8_from_bitmap, SOUT_nchannela8_from_bitmap;
extern const SOUT_BitmapTable SOUT_alpha16_from_bitmap, SOUT_l16_from_bitmap, SOUT_la16_from_bitmap,
    SOUT_rgb16_from_bitmap, SOUT_rgba16_from_bitmap, SOUT_d16_from_bitmap, SOUT_cmyk16_from_bitmap,
    SOUT_cmyka16_from_bitmap, SOUT_nchannel16_from_bitmap, SOUT_nchannela16_from_bitmap;
extern const SOUT_BitmapTable SOUT_l1_from_bitmap, SOUT_l2_from_bitmap, SOUT_l4_from_bitmap, SOUT_d1_from_bitmap,
    SOUT_d2_from_bitmap, SOUT_d4_from_bitmap, SOUT_cmyk1_from_bitmap, SOUT_cmyk2_from_bitmap, SOUT_cmyk4_from_bitmap;

// The writer that the colour slots of a destination format code's table hold, with its form for a span longer than
// a piece, which walks the image once for the whole span; both null where the destination has no such writer (packed
// and n-channel destinations).
SOUT_SpanForm SOUT_nearest_span_form_of(uint16_t code);

// The table of a destination format code, or null where no nearest-sample writer serves it.
constexpr const SOUT_OutputFn* SOUT_nearest_table_of(uint16_t code) {
    const int32_t depth_class = SOUT_depth_class_of(code);
    const uint16_t layout = SOUT_layout_of(code);
    const bool subtractive = (layout & kSubtractiveCode) != 0;
    if (depth_class == SO_DEPTH_8 || depth_class == SO_DEPTH_16) {
        const bool wide = depth_class == SO_DEPTH_16;
        switch (layout) {
            case SOUT_LAYOUT_ALPHA: return (wide ? SOUT_alpha16_from_bitmap : SOUT_alpha8_from_bitmap).data();
            case SOUT_LAYOUT_L: return (wide ? SOUT_l16_from_bitmap : SOUT_l8_from_bitmap).data();
            case SOUT_LAYOUT_LA: return (wide ? SOUT_la16_from_bitmap : SOUT_la8_from_bitmap).data();
            case SOUT_LAYOUT_RGB: return (wide ? SOUT_rgb16_from_bitmap : SOUT_rgb8_from_bitmap).data();
            case SOUT_LAYOUT_RGBA: return (wide ? SOUT_rgba16_from_bitmap : SOUT_rgba8_from_bitmap).data();
            case SOUT_LAYOUT_D: return (wide ? SOUT_d16_from_bitmap : SOUT_d8_from_bitmap).data();
            case SOUT_LAYOUT_CMYK: return (wide ? SOUT_cmyk16_from_bitmap : SOUT_cmyk8_from_bitmap).data();
            case SOUT_LAYOUT_CMYKA: return (wide ? SOUT_cmyka16_from_bitmap : SOUT_cmyka8_from_bitmap).data();
            default: break;
        }
        // No channels at all: nothing to write.
        if (layout == 0 || layout == kSubtractiveCode || layout == kSubtractiveCode + 1) return nullptr;
        if (layout & 1) return (wide ? SOUT_nchannela16_from_bitmap : SOUT_nchannela8_from_bitmap).data();
        return (wide ? SOUT_nchannel16_from_bitmap : SOUT_nchannel8_from_bitmap).data();
    }
    if (subtractive && layout == SOUT_LAYOUT_D) {
        return depth_class == SO_DEPTH_1   ? SOUT_d1_from_bitmap.data()
               : depth_class == SO_DEPTH_2 ? SOUT_d2_from_bitmap.data()
                                           : SOUT_d4_from_bitmap.data();
    }
    if (layout == SOUT_LAYOUT_L) {
        return depth_class == SO_DEPTH_1   ? SOUT_l1_from_bitmap.data()
               : depth_class == SO_DEPTH_2 ? SOUT_l2_from_bitmap.data()
                                           : SOUT_l4_from_bitmap.data();
    }
    if (layout == SOUT_LAYOUT_CMYK) {
        return depth_class == SO_DEPTH_1   ? SOUT_cmyk1_from_bitmap.data()
               : depth_class == SO_DEPTH_2 ? SOUT_cmyk2_from_bitmap.data()
                                           : SOUT_cmyk4_from_bitmap.data();
    }
    return nullptr;
}
