// Digital-registration classes of images: whether the pixels of a one-fragment image are one colour, a two-colour
// bitmap of lines or areas, or a two-colour bitmap of separate dots, so that the output stage can treat each apart.
#pragma once

#include "builder/utilities/fill_memory.h"

#include <revorav/colour.h>
#include <revorav/error.h>
#include <vym_velk/builder.h>

#include <cstdint>

// The stored pixels of an image, as the classification reads them.
struct KWIM_PixelView {
    const uint8_t* pixels;
    uint32_t width, height;
    uint64_t row_bytes;
    uint32_t bits;  // a component, or an index
    uint32_t channels;
    uint8_t opacity_channel;
    uint8_t indexed;
    uint32_t model;  // GBC_Model
    const uint8_t* palette;
    uint32_t palette_component_bits;
    uint32_t colour_space;  // 0 RGB or 3 CMYK give palette colours
    bool tiled;
};

struct KWIM_DigiregResult {
    uint32_t code;     // VELK_DigiregCode
    GBC_Color colour;  // 8 bits, 3 or 4 channels: the one colour or the foreground
};

inline constexpr uint32_t kImagePixelLimit = 64'000'000;

// `fragments` and `encoding` of the image; 0 without a table.
KWIM_DigiregResult KWIM_digireg_subdivide_bmpattr(const KWVL_DigiregTable* table, const KWIM_PixelView& image,
                                                  uint32_t fragments, uint32_t encoding, const velk::FillMemory* memory,
                                                  GER_Inst* errors);
