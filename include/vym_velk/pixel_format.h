// The pixel format that colour tickets, display lists, levels and render tickets share, and the callback that converts
// runs of pixels between two formats. Both halves of the library and the host speak these two types.
#pragma once

#include <revorav/colour.h>

// Bits per channel (1, 2, 4, 8 or 16), the opacity channel that follows the colour channels, the premultiplied flag,
// the colour channels without opacity, and the colour model (GBC_Model: 0 additive, 1 subtractive, 2 other). It is the
// record a colour ticket fills, so the two are one type.
typedef GBC_PixelFormat SO_PixelFormat;

// Converts `count` pixels of format `from` into format `to`; true on success. `source` and `destination` may be the
// same pixels, and the converter may rewrite the source before it reads it. A padded side holds each pixel in whole
// groups of four samples with the opacity in the last one (the compositing layout); an unpadded side holds the format's
// samples back to back. `attribute` is the tag byte shared by the run. The converted pixels depend on the source pixels
// and the two formats alone, so the renderer may keep what one colour became and use it again wherever the same level
// converts the same colour. A display list calls the callback of each of its extensions once more with both buffers
// null (and every other argument 0) when it is deleted, so that the converter can let go of what it holds.
typedef bool (*VELK_GcmConversionFn)(void* context, void* source, void* destination, uint32_t count, uint8_t attribute,
                                     uint8_t source_padded, uint8_t destination_padded, const SO_PixelFormat* from,
                                     const SO_PixelFormat* to);
