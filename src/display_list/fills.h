// What levels paint with. A fill handle is the small record a level carries: it holds a colour itself (a direct
// colour), points to a fill object in list memory (software lists), or names slots of the raster hardware's fill
// table (hardware lists). Fill objects are flat colours, ramps (each channel an affine function of x and y),
// multi-stop linear and radial blends with their stops, image fills and fills that the host paints itself.
//
// Colours of ramps and blends are carried at 16 bits a channel. Fill objects are shared between the levels that use
// them; a level keeps its own copy of the handle and of a direct colour, since the renderer rescales colours in place.
#pragma once

#include <revorav/codec.h>
#include <revorav/colour.h>
#include <revorav/operand.h>
#include <revorav/shape.h>
#include <vym_velk/pixel_format.h>

#include "revorav/support/list.h"

#include <cstdint>
#include <type_traits>

namespace velk {

enum class FillKind : uint32_t {
    flat8 = 0,        // hardware: 8 bits, up to 4 channels with opacity, one fill-table slot
    flat8_five = 1,   // hardware: 8 bits, 5 channels with opacity, two slots
    flat16 = 2,       // hardware: 16 bits, up to 4 channels with opacity, two slots
    flat16_five = 3,  // hardware: 16 bits, 5 channels with opacity, three slots
    ramp = 11,        // hardware: up to 4 channels with opacity
    ramp_five = 12,   // hardware: 5 channels with opacity
    direct8 = 16,     // a colour held by the handle, by the form it takes in a hardware level
    direct10 = 17,
    direct16 = 18,
    image = 25,   // hardware image fills, 25 to 29 by fill type
    object = 64,  // a software fill object
};

constexpr bool is_direct(FillKind kind) {
    return static_cast<uint32_t>(kind) >= 16 && static_cast<uint32_t>(kind) <= 23;
}
constexpr bool is_hardware_image(FillKind kind) {
    return static_cast<uint32_t>(kind) >= 24 && static_cast<uint32_t>(kind) <= 31;
}

// The format word of a handle. For a direct colour only its low byte counts: kOwnsColour.
inline constexpr uint32_t kOwnsColour = 0x01;  // the handle's colour is a copy that goes with the handle's fill data
inline constexpr uint32_t kFormatChannels = 0x07;
inline constexpr uint32_t kFormatOpacityChannel = 0x08;
inline constexpr uint32_t kFormatTranslucent = 0x10;  // opacity below 1
inline constexpr uint32_t kFormatReplicate = 0x20;
inline constexpr uint32_t kFormatAttributeMap = 0x40;
inline constexpr uint32_t kFormatAuxFill = 0x80;  // hardware: the image's attribute plane has an entry of its own

enum class FillType : uint32_t {
    flat = 0,
    ramp = 1,
    image = 2,
    radial_blend = 3,
    linear_blend = 4,
    delayed_context = 5,
};

}  // namespace velk

// A decompression buffer of an image module, which the handles and fills of an image's divisions share until the
// buffer is attached to them.
struct VELK_DecompressionBuffer {
    uint64_t size;
    int32_t last_line;  // the last page line of its latest user
    union {
        uint8_t* data;     // software lists; null until allocated
        uint32_t address;  // hardware lists: a list address
    };
};

// Where a hardware fill entry receives the address of its decompressed data.
struct VELK_FillPatch {
    uint32_t* data_word;               // the slot memory; for image fills the entry's data word
    uint32_t* decompress_destination;  // the destination word of the entry's decompression request
    VELK_DecompressionBuffer* buffer;
};

struct VELK_FillObjectHead;

struct VELK_FillHandle {
    velk::FillKind kind;
    uint8_t opaque;  // every pixel of the fill is fully opaque
    // The fill gives one value along a scanline. It says nothing of y: never read it as "a flat colour".
    uint8_t constant;
    uint8_t decompression_patched;  // the decompression buffers of an image fill are attached
    uint8_t spare;
    uint32_t format;    // velk::kFormatChannels ...; a direct colour: velk::kOwnsColour
    uint32_t aux_slot;  // hardware image fills with an attribute entry
    VELK_FillPatch aux;
    union {
        GBC_Color* colour;            // direct kinds
        VELK_FillObjectHead* object;  // velk::FillKind::object
        uint32_t first_slot;          // hardware kinds: the first fill-table slot
    };
    VELK_FillPatch patch;   // hardware kinds
    uint32_t digireg_code;  // VELK_DigiregCode; 0 unless set
    uint8_t planes_set;     // bit 0 cyan, 1 magenta, 2 yellow, 3 black: planes whose flag the code sets
    uint8_t planes_clear;   // planes whose flag it clears; the renderer writes this one
};

// Every fill object starts with this.
struct VELK_FillObjectHead {
    velk::FillType type;
    uint8_t spooled;  // the spooler's
    uint32_t reserved;
};

struct VELK_FlatFill {
    VELK_FillObjectHead head;
    GBC_Color colour;
};

namespace velk {
inline constexpr uint32_t kRampChannels = 5;  // colour channels, then opacity
}

// The value of channel i at (x, y) is base_i + x_gradient_i (x - origin_x) + y_gradient_i (y - origin_y).
struct VELK_RampFill {
    VELK_FillObjectHead head;
    double origin_x, origin_y;  // device pixels
    GBC_Color base;             // 16 bits a channel, with the rounding bias added
    // Colour units per device pixel, colour channels in order and then opacity (left 0 without it).
    float x_gradient[velk::kRampChannels];
    float y_gradient[velk::kRampChannels];
};

// One interval of a blend, from this stop to the next. Its slopes follow it in memory: one per colour channel and
// one for opacity, each (next value - this value) / (next position - this position), rounded to float precision.
struct VELK_BlendStop {
    VELK_BlendStop* next;  // null for the last
    GBC_Color colour;      // at the start of the interval
    double position;       // rounded to float precision
    uint32_t varying;      // bit i: colour channel i changes over the interval; bit (colour channels): opacity
};

namespace velk {

// Rounding of blends; the top bit is set when the list renders at 8 bits.
inline constexpr uint32_t kRoundingEightBit = 0x80000000u;

inline double* stop_slopes(VELK_BlendStop* stop) {
    return reinterpret_cast<double*>(stop + 1);
}
inline const double* stop_slopes(const VELK_BlendStop* stop) {
    return reinterpret_cast<const double*>(stop + 1);
}

// Bytes from one stop to the next for a first stop colour of `channels` channels, opacity included.
constexpr uint32_t stop_stride(uint32_t channels) {
    return 64 + 8 * channels;
}
// A stop colour without opacity still has an opacity slope, which the stride makes room for.
static_assert(sizeof(VELK_BlendStop) <= 56, "a stride holds a stop and one slope per channel and opacity");

}  // namespace velk

// A blend along one direction through several stops. x' of the matrix is the blend parameter, 0 at the first point
// and 1 at the second; the stops follow the record in memory.
struct VELK_LinearBlendFill {
    VELK_FillObjectHead head;
    VELK_BlendStop* first_stop;
    uint32_t stop_stride;
    uint32_t rounding;  // 0, 1 or 2, and velk::kRoundingEightBit
    uint32_t extend;    // GOP_Extend
    GGO_Xform matrix;   // device space to blend space
};

// A radial blend from a point to a circle. The matrix takes device space to a blend space whose origin is the start
// centre and whose x axis runs towards the end centre.
struct VELK_RadialBlendFill {
    VELK_FillObjectHead head;
    VELK_BlendStop* first_stop;
    uint32_t stop_stride;
    uint32_t rounding;
    uint32_t extend;
    GGO_Xform matrix;
    double distance;      // between the centres
    double discriminant;  // (distance - radius) (distance + radius)
    double inverse;  // 1 / (2 discriminant), or 0 with the discriminant when its magnitude is below kRadialDegenerate
    double linear;   // -2 a distance, a the matrix's first term
};

namespace velk {
inline constexpr double kRadialDegenerate = 9.999999974752427e-7;

template <class Blend>
VELK_BlendStop* stops_after(Blend* blend) {
    return reinterpret_cast<VELK_BlendStop*>(blend + 1);
}
}  // namespace velk

// A fill that the host paints. The renderer calls `start` when it chooses the fill's output, with the parameters'
// address and the handle, and `render` for every span with x - x0 and line - y0.
struct VELK_DelayedContextFill {
    VELK_FillObjectHead head;
    int32_t x0, y0;
    uint32_t width, height;
    GOP_DelayedParameters parameters;
    GOP_DelayedStartFn start;
    GOP_DelayedRenderFn render;
    void* client_data;
};

namespace velk {

enum class ImageKind : uint32_t { direct = 0, indexed = 2, attributed = 4 };

// Compression of an image fill's pixel data. A host's own stream passed through keeps its encoding.
enum class ImageCompression : uint32_t { none = 0, host_jpeg = 2, jpeg = 3, host_codec = 5, packbits = 8 };

enum class Sampling : uint32_t { nearest = 0, bilinear = 1, filter = 2 };

inline constexpr uint32_t kNoCachedLine = 0x80000000u;

}  // namespace velk

// One fragment of an image as a software list holds it.
struct VELK_ImageFill {
    VELK_FillObjectHead head;
    velk::ImageKind image_kind;
    velk::ImageCompression compression;
    uint32_t stored_width, stored_height;  // the rows and columns present in the data (whole MCUs)
    uint32_t width, height;                // pixels of the fragment; sampling clamps to these
    // The input of the matrix set-up when it derives the steps itself: image to device in 16.16, origin in 24.8.
    int32_t fixed_a, fixed_b, fixed_c, fixed_d;
    int32_t fixed_origin_x, fixed_origin_y;
    uint32_t tile_width, tile_height;  // the tile period in pixels; 0 untiled
    uint8_t mirror_x, mirror_y;        // odd tiles are mirrored
    uint16_t opacity;                  // 0xFFFF opaque
    uint8_t spare;
    uint32_t colour_model;      // GBC_Model
    uint8_t channels_reversed;  // the first and third channels are exchanged
    uint32_t channels;          // colour channels
    uint8_t has_opacity;        // an opacity component follows the colour ones
    uint32_t depth_code;        // GNC_DepthIndex of a component
    velk::Sampling sampling;
    uint32_t palette_16bit;
    uint8_t* data;               // the pixels or their compressed form, past a palette stored in front of them
    uint64_t uncompressed_size;  // of the stored width and height
    union {
        uint8_t* buffer;
        VELK_DecompressionBuffer* entry;  // an image with divisions, until the buffer is attached
    } decompression;
    uint64_t compressed_length;                    // 0 when stored uncompressed
    uint8_t* map;                                  // an indexed image's palette, or the attribute plane
    velk::ImageCompression attribute_compression;  // none or packbits
    union {
        uint8_t* buffer;
        VELK_DecompressionBuffer* entry;
    } attribute_decompression;
    uint64_t attribute_compressed_length;
    const GCD_QTable* qtable;         // JPEG data
    const GCD_YuvMatrix* yuv_matrix;  // three-component JPEG in YCbCr
    uint32_t line;                    // 0 from the image module; the level code records the first box's bottom line
    uint8_t no_dither;                // packed output is not dithered
    uint8_t replicate;                // one channel is written to every output channel; blends weight by opacity
    // Source steps per device pixel along x and per device row along y; steps below 2^-32 are 0.
    double u_per_x, v_per_x, u_per_y, v_per_y;
    double u_offset, v_offset;
    int32_t x0, y0;  // the fragment's base pixel on the device
    // The renderer's: where its last row started.
    double cached_u, cached_v;
    uint32_t cached_line;  // velk::kNoCachedLine from the builder
    uint32_t bits_per_component;
    uint32_t bits_per_pixel;
    uint32_t row_stride_bits;  // whole bytes, from the stored width
    uint32_t palette_entry_bytes;
    uint32_t palette_component_bits;
    // The renderer's, while it decompresses: the compression kinds and data it swapped out, and its list of the fills
    // it patched.
    velk::ImageCompression saved_compression;
    velk::ImageCompression saved_attribute_compression;
    uint8_t* saved_data;
    uint8_t* saved_map;
    VELK_ImageFill* next_patched;
};

// A division of a fill that the list cannot hold as one: its own handle and the outline it covers.
struct VELK_FillDivision {
    revorav::ListLink<VELK_FillDivision> link;
    VELK_FillHandle handle;
    union {
        const GSH_ShapeHolder* shape;  // blends
        const GPA_Path* outline;       // images
    };
};

using VELK_FillDivisionList = revorav::List<VELK_FillDivision>;

// The fill of one operand of a painted object, and what the image-create function is given to render.
struct VELK_FillSource {
    uint8_t single;         // `handle` holds the fill; else `divisions` does
    uint8_t valid;          // a fill was made
    uint32_t operand_kind;  // GOP_OperandType
    // A converter from the operand's own colour format, applied after the blend is interpolated.
    VELK_GcmConversionFn convert;
    void* convert_context;
    const SO_PixelFormat* convert_format;
    uint8_t converter_made;    // by the paint that made this fill
    uint8_t converter_in_use;  // a level took the converter
    VELK_FillHandle handle;
    VELK_FillDivisionList divisions;
};

static_assert(std::is_trivially_copyable_v<VELK_FillHandle>);
static_assert(std::is_trivially_copyable_v<VELK_FlatFill>);
static_assert(std::is_trivially_copyable_v<VELK_RampFill>);
static_assert(std::is_trivially_copyable_v<VELK_BlendStop>);
static_assert(std::is_trivially_copyable_v<VELK_LinearBlendFill>);
static_assert(std::is_trivially_copyable_v<VELK_RadialBlendFill>);
static_assert(std::is_trivially_copyable_v<VELK_DelayedContextFill>);
static_assert(std::is_trivially_copyable_v<VELK_ImageFill>);
static_assert(std::is_standard_layout_v<VELK_FlatFill> && std::is_standard_layout_v<VELK_RampFill> &&
                  std::is_standard_layout_v<VELK_LinearBlendFill> && std::is_standard_layout_v<VELK_RadialBlendFill> &&
                  std::is_standard_layout_v<VELK_DelayedContextFill> && std::is_standard_layout_v<VELK_ImageFill>,
              "a fill object's head is at its address");
static_assert(sizeof(GOP_DelayedParameters) == 16, "the host's parameter block is 16 bytes");

namespace velk {

template <class Fill>
constexpr FillType type_of() {
    if constexpr (std::is_same_v<Fill, VELK_FlatFill>) {
        return FillType::flat;
    } else if constexpr (std::is_same_v<Fill, VELK_RampFill>) {
        return FillType::ramp;
    } else if constexpr (std::is_same_v<Fill, VELK_ImageFill>) {
        return FillType::image;
    } else if constexpr (std::is_same_v<Fill, VELK_RadialBlendFill>) {
        return FillType::radial_blend;
    } else if constexpr (std::is_same_v<Fill, VELK_LinearBlendFill>) {
        return FillType::linear_blend;
    } else {
        static_assert(std::is_same_v<Fill, VELK_DelayedContextFill>, "not a fill object");
        return FillType::delayed_context;
    }
}

// The fill object of a handle, when it is one of type Fill.
template <class Fill>
Fill* fill_object(const VELK_FillHandle& handle) {
    if (handle.kind != FillKind::object || !handle.object || handle.object->type != type_of<Fill>()) return nullptr;
    return reinterpret_cast<Fill*>(handle.object);
}

// The colour of a direct colour, or of a flat fill object; null for any other fill.
inline const GBC_Color* flat_colour(const VELK_FillHandle& handle) {
    if (is_direct(handle.kind)) return handle.colour;
    if (const VELK_FlatFill* flat = fill_object<VELK_FlatFill>(handle)) return &flat->colour;
    return nullptr;
}

}  // namespace velk
