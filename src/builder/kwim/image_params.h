// The image parameters that the operand code hands the image module for one image operand, and the module's
// compression modes. The module adjusts the parameters in place as it settles how the image is stored.
#pragma once

#include <revorav/geometry.h>
#include <revorav/operand.h>

#include <cstdint>

// Compression modes of image data, and what an image asks for.
enum KWIM_CompressionMode : uint32_t {
    KWIM_COMP_NONE_YET = 0,  // the previous-mode table before an image of the role
    KWIM_COMP_NEVER = 1,
    KWIM_COMP_PACKBITS = 2,
    KWIM_COMP_JPEG = 3,
    KWIM_COMP_VL = 4,       // not chosen by the builder
    KWIM_COMP_SYNC_VL = 5,  // not chosen by the builder
    KWIM_COMP_AUTO = 6,     // a request only
};

// The name of a compression mode, for logs.
constexpr const char* kwim_util_compress_mode_string(uint32_t mode) {
    switch (mode) {
        case KWIM_COMP_NEVER: return "KWIM_COMP_NEVER";
        case KWIM_COMP_PACKBITS: return "KWIM_COMP_PACKBITS";
        case KWIM_COMP_JPEG: return "KWIM_COMP_JPEG";
        case KWIM_COMP_VL: return "KWIM_COMP_VL";
        case KWIM_COMP_SYNC_VL: return "KWIM_COMP_SYNC_VL";
        case KWIM_COMP_AUTO: return "KWIM_COMP_AUTO";
        default: return "UNKNOWN!";
    }
}

// Colour-space codes of an image.
enum KWIM_ColourSpace : uint32_t {
    KWIM_CS_RGB = 0,
    KWIM_CS_BGR = 1,
    KWIM_CS_GREY = 2,
    KWIM_CS_CMYK = 3,
    KWIM_CS_KYMC = 4,  // the first and third channels exchanged
    KWIM_CS_K = 5,
    KWIM_CS_OTHER = 6,
};

// Interpolation requests.
enum KWIM_Interpolation : uint32_t {
    KWIM_INTERPOLATE_NONE = 0,
    KWIM_INTERPOLATE_BILINEAR_WHEN_SCALED_UP = 1,
    KWIM_INTERPOLATE_BILINEAR = 2,
    KWIM_INTERPOLATE_FILTER_WHEN_SCALED_UP = 3,
    KWIM_INTERPOLATE_FILTER = 4,
};

struct KWIM_ImageParams {
    uint32_t ip_Width, ip_Height;  // pixels, after viewport and decimation
    GOP_Transfer transfer;         // of the fill role only
    uint8_t same_as_previous;
    uint32_t role;          // index into the previous-mode table
    uint32_t colour_space;  // KWIM_ColourSpace
    uint8_t device_space;   // the colour-space code is the image's colour space; else the ticket decides
    uint8_t channels;       // colour channels, without opacity
    uint32_t depth_index;   // of a component: 0 to 5 for 1, 2, 4, 8, 16 and 32 bits
    double ifmt_Attenuation;
    uint32_t image_kind;
    uint8_t attribute_plane;
    uint8_t premultiplied;
    uint8_t opacity_channel;
    uint8_t indexed;
    uint8_t single_channel;
    uint32_t ifmt_IndexColorDepth;  // depth index of the palette's components
    uint32_t encoding;              // GOP_ImageEncoding
    uint32_t compression;           // KWIM_CompressionMode
    uint8_t compression_allowed;
    uint8_t one_fragment;
    uint8_t keep_resolution;
    uint32_t interpolation;  // KWIM_Interpolation
    uint8_t reserved;
    uint32_t preconfigured_width, preconfigured_height;
    uint8_t overlap;   // pixels each fragment repeats of its neighbours: 0, 1 or 2
    GGO_Xform matrix;  // image pixels to page
    GGO_Xform operand_matrix;
    uint32_t ip_TileWidth, ip_TileHeight;
    uint8_t mirror_x, mirror_y;
    uint8_t hardware_tile_flags[3];
    uint32_t prepare_format;
    uint8_t no_dither;
    uint8_t background;
    uint8_t replicate;
    GGO_Box painted;  // page pixels
    uint8_t layer_source;
    uint8_t scratch;
    uint8_t built_in_palette;  // a one-channel image painted through a two-entry palette
    uint32_t colour_model;     // GBC_Model of the ticket's render space, when the ticket converts the colours
};
