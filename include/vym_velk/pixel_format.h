// The pixel layout shared by render tickets, display lists and their levels, and the colour-conversion callback
// that a level or a ticket carries.
#pragma once

#include <revorav/api.h>

// Display lists are written to disk with their formats, so the flag is a byte rather than a bool.
typedef struct SO_PixelFormat {
    uint32_t bits;      // a channel: 1, 2, 4, 8 or 16
    uint8_t opacity;    // 1 when an opacity channel follows the colour channels
    uint32_t channels;  // colour channels, opacity not counted
    uint32_t model;     // GBC_Model: additive, subtractive or other
} SO_PixelFormat;

// Converts `count` pixels from one format to the other; `source` and `destination` may be the same pixels. A padded
// side holds each pixel in whole groups of four samples with the opacity last; an unpadded side packs the samples.
// `tag` is the attribute byte that all the pixels share.
typedef bool (*VELK_GcmConversionFn)(void* context, const void* source, void* destination, uint32_t count, uint8_t tag,
                                     bool padded_source, bool padded_destination, const SO_PixelFormat* from,
                                     const SO_PixelFormat* to);
