// How an image will be stored, decided from its parameters before any pixel is read: sizes, validity, the
// compression mode, and the grid of fragments with their offsets and page outlines. Every decision is a pure
// function of the parameters, so the order of the steps is visible where they are called: compression may force 8
// bits a component, which changes every size after it.
#pragma once

#include "builder/kwim/image_params.h"
#include "display_list/fills.h"

#include <revorav/error.h>

#include <cstdint>

namespace velk::images {

inline constexpr uint32_t kDepthIndexLimit = 5;  // 32-bit components
inline constexpr uint64_t kFragmentBudget = 0x100000;

uint32_t bits_of_depth(uint32_t depth_index);  // 0 for an index beyond the table

}  // namespace velk::images

uint32_t kwim_util_bits_pp(const KWIM_ImageParams& parameters);
// Bytes of `height` rows of `width` pixels; a zero width or height means the image's.
uint64_t kwim_util_uncomp_size(const KWIM_ImageParams& parameters, uint32_t width, uint32_t height);
uint64_t kwim_util_palette_size(const KWIM_ImageParams& parameters);
uint32_t kwim_util_round_to_mcu(uint32_t n, uint32_t mode);
uint64_t kwim_util_bytes_per_line(const KWIM_ImageParams& parameters, uint32_t width, uint32_t mcu_mode, bool doubled);
uint32_t kwim_util_fill_table_size(bool hardware, uint32_t fill_type);

// Whether the host's values can be trusted to size blocks and index tables. Reports class 7 (or 2 for a format
// that no table holds) to `errors`. On a hardware list a tile period beyond the hardware's 14 bits is cut to fit.
[[nodiscard]] bool kwim_util_is_valid(KWIM_ImageParams& parameters, const GOP_ImageRecord* operand,
                                      const uint32_t* previous_modes, uint32_t roles, bool hardware, GER_Inst* errors);

// Whether the list can hold the image: its kind (0 software, 1 hardware), the palette depth, no background image,
// image kind 0, and on a hardware list a format the hardware's colour tables know (`hardware_format`). A hardware
// list drops the attribute plane of an image below full opacity. Reports class 7, or 2 for the format.
[[nodiscard]] bool kwim_util_is_supported(KWIM_ImageParams& parameters, uint32_t list_kind, bool hardware_format,
                                          GER_Inst* errors);

// The colour compression mode and the mode whose blocks round the fragment sizes. May force 8-bit components.
struct KWIM_ModeChoice {
    uint32_t colour_mode;
    uint32_t mcu_mode;
    bool depth_forced;
};
KWIM_ModeChoice kwim_cmpress_determine_mode(KWIM_ImageParams& parameters, uint32_t previous_mode, bool pass_through,
                                            uint32_t attribute_setting, bool hardware);
uint32_t kwim_cmpress_attrib_determine_mode(const KWIM_ImageParams& parameters, bool hardware);

// The fragment size of an image.
struct KWIM_FragmentSize {
    uint32_t width, height;
};
KWIM_FragmentSize kwim_frgment_get_dimensions(const KWIM_ImageParams& parameters, uint32_t mcu_mode);

// The grid: columns and rows, and the overlap that the fragment size leaves room for.
struct KWIM_Grid {
    uint32_t columns, rows;
    uint32_t overlap;
    KWIM_FragmentSize fragment;
};
KWIM_Grid kwim_add_grid(const KWIM_ImageParams& parameters, KWIM_FragmentSize fragment);

// One fragment's place in the image: the first stored column and row, its size, and the overlaps it repeats of its
// neighbours on each side.
struct KWIM_FragmentPlace {
    int32_t x_offset, y_offset;
    uint32_t width, height;
    uint32_t mcu_width, mcu_height;
    uint32_t left, right, top, bottom;  // overlaps
};
KWIM_FragmentPlace kwim_frgment_place(const KWIM_ImageParams& parameters, const KWIM_Grid& grid, uint32_t column,
                                      uint32_t row, uint32_t mcu_mode);

// How far the fragments along the far sides of an image reach past its stored pixels: a reduced image's matrix is
// rounded to 16.16, so its far corner falls short of the corner of the image as the host placed it. `right` moves
// the right-hand corners of the last column, `down` the bottom corners of the last row; both are 0 when the image
// was not reduced or is cut by a viewport.
struct KWIM_FarCornerStretch {
    GGO_Point right, down;
};
KWIM_FarCornerStretch kwim_frgment_far_corner_stretch(const KWIM_ImageParams& parameters, const GGO_Xform& unadjusted,
                                                      uint32_t source_width, uint32_t source_height);

// The page corners of a fragment's visible part: top-left, top-right, bottom-right, bottom-left. `last_column` and
// `last_row` say whether the fragment lies along the image's far sides, which `stretch` moves.
void kwim_frgment_calc_path(const KWIM_ImageParams& parameters, const KWIM_FragmentPlace& place, bool last_column,
                            bool last_row, const KWIM_FarCornerStretch& stretch, GGO_Point corners[4]);

// What a software image fill is made from: one fragment's place, its base pixel on the device, its stored data and
// the image's storage decisions.
struct KWIM_SoftwareFragment {
    KWIM_FragmentPlace place;
    int32_t x_base, y_base;  // the device pixel of the fragment's first stored pixel
    uint32_t colour_mode;    // KWIM_CompressionMode
    bool pass_through;       // the host's encoded data, stored as it came
    uint8_t* data;           // past the palette in front of it
    uint64_t compressed_length;
    uint8_t* map;  // palette or attribute plane
    uint32_t attribute_mode;
    uint64_t attribute_compressed_length;
    const GCD_QTable* qtable;
    const GCD_YuvMatrix* yuv_matrix;
    uint32_t colour_model;  // the ticket's, when the colour space is not the image's own
    uint32_t tile_width, tile_height;
};

// Writes the fill record of one fragment and the handle's flags; false when the matrix cannot be inverted.
[[nodiscard]] bool kwim_link_write_sw_fill_table_entry(const KWIM_ImageParams& parameters,
                                                       const KWIM_SoftwareFragment& fragment, bool scaled_up,
                                                       VELK_ImageFill* fill, VELK_FillHandle* handle, bool* gap_tiling);

// Software lists: decides whether an image is read at a reduced size, so that no device pixel steps over more than
// a few source pixels and large images fit the list, and reduces it. `flat_colour` is set when the matrix maps the
// image to nothing. Returns whether the image was reduced.
inline constexpr uint64_t kLargeImageLimit = 0x15E00000;
bool kwim_add_adjust_transform_sw(KWIM_ImageParams& parameters, bool smooth, uint64_t one_fragment_limit,
                                  uint64_t uncompressed_limit, bool* flat_colour);
// Hardware lists: checks that the image-to-page matrix fits the hardware's fixed point and decides whether the image
// is read at a reduced size, so that the hardware's inverse steps stay in its range and large images fit, and reduces
// it. `code` is 0 when the matrix serves (1 out of range, 2 a term lost to the fixed point, as or-ed codes; 2 alone
// serves).
struct KWIM_HardwareTransform {
    uint32_t code = 0;
    bool flat_colour = false;  // the matrix maps the image to nothing
    bool rescaled = false;
};
KWIM_HardwareTransform kwim_add_adjust_transform_hw(KWIM_ImageParams& parameters, bool smooth);
double kwim_util_calc_decimation_factor(const GGO_Xform& matrix, uint64_t size, uint64_t limit);
bool kwim_util_decimate(KWIM_ImageParams& parameters, double limit);

// Whether the host's encoded data is stored as it comes, for the renderer to decode: an untiled image in the render
// space, encoded, of a known length, neither rescaled nor cut by a viewport; on a software list only as one fragment,
// on a hardware list only the hardware's own JPEG.
bool kwim_util_determine_passthrough(const KWIM_ImageParams& parameters, const GOP_ImageRecord& operand, bool rescaled,
                                     bool hardware, bool initialised);

// Settles the stored pixel format: dithering, replication of a one-channel image (or, on an additive hardware list,
// the built-in two-entry palette for its 1-bit pixels), the hardware's opacity and depth limits, the palette depth,
// and for an image whose colours the ticket converts, the depth the conversion delivers and the ticket's render space
// (`render_space`; null when the colour space is the image's own). Returns whether the depth was forced.
bool kwim_add_adjust_color_format(KWIM_ImageParams& parameters, uint16_t operand_flags, uint32_t colour_flag,
                                  bool hardware, uint32_t render_mode, const GBC_PixelFormat* render_space);

// The image's fill type: 0 untiled and opaque, 1 tiled by its own size, 2 tiled with gaps, 3 untiled with
// opacity or attributes, 4 tiled by its own size with opacity or attributes, 6 (hardware) beyond the reach of the
// hardware's position fields.
uint32_t kwim_util_fill_type(KWIM_ImageParams& parameters, bool hardware, int32_t x_base, int32_t y_base);
// The page lines that an image box covers.
void kwim_util_vertical_bounds(const KWIM_ImageParams& parameters, const GGO_Box& box, int32_t* first, int32_t* last);
bool kwim_util_is_rotated(const GGO_Xform& matrix);
bool kwim_util_is_scaled_up(const GGO_Xform& matrix);
// The colour-space code of a model and channel count; false for any other pair.
bool kwim_util_cstype_to_gnc_format(uint32_t model, uint32_t channels, uint32_t* code);
// The fragment size a new image may take over from the previous one: its preferred size when the two images cover
// the same page outline, else 0 x 0.
KWIM_FragmentSize KWIM_util_preconf_frags(KWIM_ImageParams& parameters, const KWIM_ImageParams* previous,
                                          KWIM_FragmentSize previous_preferred);
