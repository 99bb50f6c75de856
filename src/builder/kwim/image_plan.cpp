/*
 * Settles how one image is stored and painted: whether its parameters are acceptable, at what
 * resolution, in which colour format and compression, and cut into which fragments. The functions
 * share no state but the KWIM_ImageParams handed to them, which several change in place, so the
 * order of calls matters. Sizes, modes and fragment dimensions all rest on kwim_util_bits_pp and
 * hold only until a step changes the depth, the channels or the indexed flag. Fragment dimensions
 * feed kwim_add_grid, its grid feeds kwim_frgment_place, and the places feed
 * kwim_frgment_calc_path.
 */
#include "builder/kwim/image_plan.h"

#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "revorav/support/geometry.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr char kUtilities[] = "builder/builder/kwim/kwim-utils";

// The message names the height before the width, and the arguments of velk::fail must follow that
// order; the two tile period messages do the same.
constexpr Error kBadSize{ErrorClass::invalid, 13500101,
                         "KWIM: Invalid image parameters: ip_Height = %i, ip_Width = %i.", GER_LEVEL_ERROR, kUtilities};
constexpr Error kPositionOverflow{ErrorClass::invalid, 13500110,
                                  "KWIM: Image position overflow: x_base = %i, y_base = %i.", GER_LEVEL_ERROR,
                                  kUtilities};
constexpr Error kNoPrevious{ErrorClass::invalid, 13500120, "KWIM: Unexpected use of GOP_QUAL_SAME_AS_PREVIOUS.",
                            GER_LEVEL_ERROR, kUtilities};
constexpr Error kNoOperand{ErrorClass::invalid, 13500130, "KWIM: Pointer to GOP Operand is NULL.", GER_LEVEL_ERROR,
                           kUtilities};
constexpr Error kBadOperand{ErrorClass::invalid, 13500135, "KWIM: Invalid or unsupported GOP operand: go_OpType = %i.",
                            GER_LEVEL_ERROR, kUtilities};
constexpr Error kNoSource{ErrorClass::invalid, 13500140, "KWIM: Critical gop_op_image element pointers are NULL.",
                          GER_LEVEL_ERROR, kUtilities};
constexpr Error kTileWithoutPeriod{ErrorClass::invalid, 13500150,
                                   "KWIM: Invalid image parameters: go_OpType = GOP_OPERAND_IMAGE_TILE, ip_TileHeight "
                                   "= %i, ip_TileWidth = %i.",
                                   GER_LEVEL_ERROR, kUtilities};
constexpr Error kPeriodWithoutTile{ErrorClass::invalid, 13500160,
                                   "KWIM: Invalid image parameters: go_OpType != GOP_OPERAND_IMAGE_TILE, "
                                   "ip_TileHeight = %i, ip_TileWidth = %i.",
                                   GER_LEVEL_ERROR, kUtilities};
constexpr Error kNoPalette{ErrorClass::invalid, 13500170, "KWIM: IndexColorTable is NULL for an indexed image.",
                           GER_LEVEL_ERROR, kUtilities};
constexpr Error kBadAttenuation{ErrorClass::invalid, 13500180,
                                "KWIM: Image attenuation is invalid: ifmt_Attenuation = %e.", GER_LEVEL_ERROR,
                                kUtilities};
// The highest display list kind accepted: kwim_util_is_supported refuses anything above it and
// applies the hardware rules to exactly this value.
constexpr uint32_t kHardwareList = 1;
constexpr Error kListKindUnsupported{ErrorClass::invalid, 13500220,
                                     "KWIM: Display list type not supported: vli_DisplayListType = %i", GER_LEVEL_ERROR,
                                     kUtilities};
constexpr Error kPaletteDepthUnsupported{
    ErrorClass::invalid, 13500230, "KWIM: Indexed image palette color depth not supported: ifmt_IndexColorDepth = %i",
    GER_LEVEL_ERROR, kUtilities};
constexpr Error kNoBackgroundImages{ErrorClass::invalid, 13500240,
                                    "KWIM: Background images are not available without VELK_STRIPPED_IMAGE_FALLBACK",
                                    GER_LEVEL_ERROR, kUtilities};
constexpr Error kRenderModeUnsupported{ErrorClass::unsupported, 13500250,
                                       "KWIM: Render mode and or image format not currently supported.",
                                       GER_LEVEL_ERROR, kUtilities};
// Same text as kRenderModeUnsupported; only the error number tells which of the two checks refused
// the image.
constexpr Error kUnsupportedFormat{ErrorClass::unsupported, 13500190,
                                   "KWIM: Render mode and or image format not currently supported.", GER_LEVEL_ERROR,
                                   kUtilities};

constexpr uint32_t kBitsOfDepth[] = {1, 2, 4, 8, 16, 32};
// The largest page offset accepted in either direction, 8388607, just inside the 24.8 range that
// the hardware matrix allows its offsets.
constexpr double kPositionLimit = 0x7FFFFF;
// In bits, not bytes: a row of 67108864 pixels of 32 bits reaches 2^31 and is refused, one pixel
// fewer passes.
constexpr uint64_t kRowBitLimit = uint64_t{1} << 31;
constexpr uint32_t kEightBitDepth = 3;
// The highest colour-space code accepted for hardware, KWIM_CS_OTHER, not a count of the codes.
constexpr uint32_t kHardwareColourSpaces = 6;
constexpr uint32_t kHardwareTilePeriod = 0x3FFF;

uint32_t components(const KWIM_ImageParams& p) {
    return p.channels + p.opacity_channel;
}

}  // namespace

// An index beyond the table gives 0 rather than reading past it. A pixel then has no bits, which
// kwim_util_is_valid refuses.
uint32_t velk::images::bits_of_depth(uint32_t depth_index) {
    return depth_index < std::size(kBitsOfDepth) ? kBitsOfDepth[depth_index] : 0;
}

// An indexed pixel is a single palette index, so its channels do not count: with 8-bit components,
// an RGB image takes 24 bits per pixel directly and 8 bits when indexed.
uint32_t kwim_util_bits_pp(const KWIM_ImageParams& p) {
    const uint32_t bits = velk::images::bits_of_depth(p.depth_index);
    return p.indexed ? bits : components(p) * bits;
}

// A zero width or height stands for the image's own. Each row is padded to whole bytes before the
// rows are multiplied: 10 pixels of 1 bit take 2 bytes, so 3 such rows take 6 bytes, not 4.
uint64_t kwim_util_uncomp_size(const KWIM_ImageParams& p, uint32_t width, uint32_t height) {
    const uint64_t w = width ? width : p.ip_Width, h = height ? height : p.ip_Height;
    return h * ((w * kwim_util_bits_pp(p) + 7) / 8);
}

// Room for every value an index can take, whether or not the image uses it, with opacity counted
// as a component. A 4-bit index into 8-bit RGB gives 16 entries of 24 bits, 48 bytes.
uint64_t kwim_util_palette_size(const KWIM_ImageParams& p) {
    if (!p.indexed) return 0;
    const uint64_t entries = uint64_t{1} << velk::images::bits_of_depth(p.depth_index);
    return (components(p) * uint64_t{velk::images::bits_of_depth(p.ifmt_IndexColorDepth)} * entries + 7) / 8;
}

// JPEG data comes in whole 8 x 8 blocks, so 17 becomes 24, and even 0 takes one block. Any other
// mode leaves the size alone.
uint32_t kwim_util_round_to_mcu(uint32_t n, uint32_t mode) {
    if (mode != KWIM_COMP_JPEG) return n;
    return n == 0 ? 8 : (n + 7) / 8 * 8;
}

// The width is rounded to blocks before it is doubled: 10 pixels of 24 bits under JPEG become 16,
// doubled 32, which is 96 bytes.
uint64_t kwim_util_bytes_per_line(const KWIM_ImageParams& p, uint32_t width, uint32_t mcu_mode, bool doubled) {
    const uint64_t row = uint64_t{kwim_util_round_to_mcu(width, mcu_mode)} * (doubled ? 2 : 1);
    return (kwim_util_bits_pp(p) * row + 7) / 8;
}

// The fill types are the codes that kwim_util_fill_type returns, so a new code there needs its
// size here, or it falls to the default of 40. Software uses one size for them all.
uint32_t kwim_util_fill_table_size(bool hardware, uint32_t fill_type) {
    if (!hardware) return 320;
    switch (fill_type) {
        case 0: return 28;
        case 1:
        case 6: return 32;
        case 2:
        case 3: return 36;
        default: return 40;
    }
}

// Stops at the first failed check, and later checks lean on earlier ones: the operand is read only
// once it is known not to be null. Besides checking, it limits the tile period in p for hardware,
// so p may differ afterwards even when the image is accepted.
bool kwim_util_is_valid(KWIM_ImageParams& p, const GOP_ImageRecord* operand, const uint32_t* previous_modes,
                        uint32_t roles, bool hardware, GER_Inst* errors) {
    if (p.ip_Width < 1 || p.ip_Height < 1) return velk::fail(errors, kBadSize, p.ip_Height, p.ip_Width);
    // The page point itself: a device box would be clamped before it could overflow.
    const double x = p.matrix.e, y = p.matrix.f;
    // Written as a negated <= so that a NaN offset, for which every comparison is false, is
    // refused as well.
    if (!(std::abs(x) <= kPositionLimit) || !(std::abs(y) <= kPositionLimit)) {
        // Converting a NaN or an out-of-range double to int is undefined, so the values for the
        // message are brought into range first.
        const auto clamp = [](double v) {
            return std::isnan(v) ? 0 : static_cast<int>(std::clamp(std::floor(v), -2147483648.0, 2147483647.0));
        };
        return velk::fail(errors, kPositionOverflow, clamp(x), clamp(y));
    }
    // The offsets have passed by now, so this catches infinite or NaN scale and skew terms; the
    // message then carries zeros for the position.
    if (!revorav::is_finite(p.matrix)) return velk::fail(errors, kPositionOverflow, 0, 0);
    // The role is compared with the table's length before it indexes the table. An entry still at
    // KWIM_COMP_NONE_YET means that no earlier image of the role exists to follow.
    if (p.same_as_previous && (p.role >= roles || previous_modes[p.role] == KWIM_COMP_NONE_YET)) {
        return velk::fail(errors, kNoPrevious);
    }
    if (!operand || !operand->operand) return velk::fail(errors, kNoOperand);
    const uint32_t type = operand->operand->go_OpType;
    if (type != GOP_OPERAND_IMAGE && type != GOP_OPERAND_IMAGE_TILE) return velk::fail(errors, kBadOperand, type);
    // Either source is enough: pixels given directly, or a function that reads them.
    if (!operand->imp_DirectImage.pixels && !operand->imp_ImageReadFn) return velk::fail(errors, kNoSource);
    const bool tile = type == GOP_OPERAND_IMAGE_TILE;
    const bool period = p.ip_TileWidth || p.ip_TileHeight;
    // A tiled operand needs both periods and a plain one must have neither, because later steps
    // tell tiling from the periods alone, not from the operand's type.
    if (tile && (!p.ip_TileWidth || !p.ip_TileHeight)) {
        return velk::fail(errors, kTileWithoutPeriod, p.ip_TileHeight, p.ip_TileWidth);
    }
    if (!tile && period) return velk::fail(errors, kPeriodWithoutTile, p.ip_TileHeight, p.ip_TileWidth);
    // Follows the test for zero periods, so limiting to 16383 cannot turn a tiled image into an
    // untiled one.
    if (hardware) {
        p.ip_TileWidth = std::min(p.ip_TileWidth, kHardwareTilePeriod);
        p.ip_TileHeight = std::min(p.ip_TileHeight, kHardwareTilePeriod);
    }
    if (p.indexed && !operand->IndexColorTable) return velk::fail(errors, kNoPalette);
    // The negated range also refuses a NaN attenuation.
    if (!(p.ifmt_Attenuation >= 0 && p.ifmt_Attenuation <= 1))
        return velk::fail(errors, kBadAttenuation, p.ifmt_Attenuation);
    // Values that index tables or size blocks: a depth beyond the table, 32-bit palette indices, pixels of no bits,
    // rows too long for the renderer's offsets, and colour spaces the hardware tables do not hold.
    const bool bad_depth = p.depth_index > velk::images::kDepthIndexLimit || (p.indexed && p.depth_index >= 5);
    // Multiplied in 64 bits, since a 32-bit product could wrap and slip under the row limit.
    const uint64_t row_bits = uint64_t{p.ip_Width} * kwim_util_bits_pp(p);
    if (bad_depth || kwim_util_bits_pp(p) == 0 || row_bits >= kRowBitLimit ||
        (hardware && p.colour_space > kHardwareColourSpaces)) {
        return velk::fail(errors, kUnsupportedFormat);
    }
    return true;
}

// Changes p as well as judging it: on a hardware list an attenuated image loses its attribute
// plane, so a caller that needs to know about the plane must read it after this call. The flag
// hardware_format matters only for hardware lists.
bool kwim_util_is_supported(KWIM_ImageParams& p, uint32_t list_kind, bool hardware_format, GER_Inst* errors) {
    // The hardware applies an image's opacity or its attribute plane, not both.
    if (list_kind == kHardwareList && p.ifmt_Attenuation < 1) p.attribute_plane = 0;
    if (list_kind > kHardwareList) return velk::fail(errors, kListKindUnsupported, static_cast<int>(list_kind));
    if (p.indexed && p.ifmt_IndexColorDepth > velk::images::kDepthIndexLimit) {
        return velk::fail(errors, kPaletteDepthUnsupported, static_cast<int>(p.ifmt_IndexColorDepth));
    }
    if (p.background) return velk::fail(errors, kNoBackgroundImages);
    if (p.image_kind != 0 || (list_kind == kHardwareList && !hardware_format)) {
        return velk::fail(errors, kRenderModeUnsupported);
    }
    return true;
}

// Picks the codec from the request, the size and the components, and may change the depth in p.
// Only a passed-through stream can get two different modes: the first stays KWIM_COMP_NEVER
// because nothing is compressed here, while the second records that the bytes are already JPEG.
KWIM_ModeChoice kwim_cmpress_determine_mode(KWIM_ImageParams& p, uint32_t previous_mode, bool pass_through,
                                            uint32_t attribute_setting, bool hardware) {
    if (pass_through) {
        return {KWIM_COMP_NEVER, p.encoding == GOP_IE_BREVIN_JPEG ? uint32_t{KWIM_COMP_JPEG} : KWIM_COMP_NEVER, false};
    }
    // Measured before the depth is forced to 8 bits below, so the thresholds see the image at the
    // depth it came with.
    const uint64_t size = kwim_util_uncomp_size(p, 0, 0);
    const uint32_t count = components(p);
    const bool attributes_block_jpeg = attribute_setting == 3 && p.attribute_plane;
    uint32_t mode = KWIM_COMP_NEVER;
    // Palette indices never go through a lossy or a pixel-wise codec, whatever the previous image of the role did. A
    // bilevel image may turn out indexed only when the host decodes it, after the mode is chosen.
    if (p.indexed || p.built_in_palette || p.encoding == GOP_IE_BILEVEL) {
        // These images stay uncompressed even when they follow a JPEG image of the same role, so
        // this test must come before the one for the previous mode.
        mode = KWIM_COMP_NEVER;
    } else if (p.same_as_previous && previous_mode == KWIM_COMP_JPEG) {
        // Following a JPEG image skips the tests of size, opacity and component count below. A
        // previous mode other than JPEG is not taken over.
        mode = KWIM_COMP_JPEG;
    } else if (count != 1 && count != 3 && count != 4) {
        mode = KWIM_COMP_NEVER;
    } else if (p.compression == KWIM_COMP_JPEG) {
        // A JPEG request that fails a condition falls back to no compression, not to PackBits.
        mode = !p.opacity_channel && size >= 1024 && !attributes_block_jpeg ? KWIM_COMP_JPEG : KWIM_COMP_NEVER;
    } else if (p.compression == KWIM_COMP_AUTO) {
        // With 8-bit components and no blocking attribute plane, 300 x 300 RGB is 270000 bytes and
        // becomes JPEG, since the bound is 262144. The same image with opacity is 360000 bytes and
        // takes PackBits, as does 200 x 200 RGB with 120000. At 100 x 100 RGB, 30000 bytes stay
        // below 65536 and remain uncompressed.
        if (!p.opacity_channel && size >= 0x40000 && !attributes_block_jpeg) {
            mode = KWIM_COMP_JPEG;
        } else if (size >= 0x10000 && velk::images::bits_of_depth(p.depth_index) > 7) {
            mode = KWIM_COMP_PACKBITS;
        }
    } else if (p.compression == KWIM_COMP_PACKBITS) {
        mode = size >= 256 ? KWIM_COMP_PACKBITS : KWIM_COMP_NEVER;
    }
    // On hardware an image held in one fragment gives up PackBits here, while a JPEG choice
    // stands.
    if (mode == KWIM_COMP_PACKBITS && hardware && p.one_fragment && size > 51) mode = KWIM_COMP_NEVER;
    bool forced = false;
    // Both codecs are given 8-bit components. The change is made in p and reported in the result,
    // because every size worked out earlier is now out of date: 16-bit RGB drops from 48 to 24
    // bits per pixel.
    if (mode != KWIM_COMP_NEVER && p.depth_index != kEightBitDepth) {
        p.depth_index = kEightBitDepth;
        forced = true;
    }
    return {mode, mode, forced};
}

// The plane is counted at one byte per pixel, so 16 x 16 stays uncompressed and 16 x 17 is
// compressed. The test reads the request in p.compression, which kwim_cmpress_determine_mode
// leaves unchanged, so an image that ends up uncompressed can still have a compressed plane.
uint32_t kwim_cmpress_attrib_determine_mode(const KWIM_ImageParams& p, bool hardware) {
    const uint64_t bytes = uint64_t{p.ip_Width} * p.ip_Height;
    const bool compress =
        p.attribute_plane && p.compression != KWIM_COMP_NEVER && bytes > 256 && !(hardware && p.one_fragment);
    return compress ? KWIM_COMP_PACKBITS : KWIM_COMP_NEVER;
}

// Aims at fragments that fit kFragmentBudget, in whole 8 x 8 blocks under JPEG. One fragment for
// the whole image wins over a preconfigured size, and a preconfigured size counts only when both
// of its sides are set; neither is measured against the budget.
KWIM_FragmentSize kwim_frgment_get_dimensions(const KWIM_ImageParams& p, uint32_t mcu_mode) {
    if (p.one_fragment) return {p.ip_Width, p.ip_Height};
    if (p.preconfigured_width && p.preconfigured_height) return {p.preconfigured_width, p.preconfigured_height};
    const uint32_t m = mcu_mode == KWIM_COMP_JPEG ? 8 : 1;
    // Rounded up to whole bytes and at least 1, which keeps the division below defined and counts
    // a 1-bit pixel as a full byte.
    const uint32_t bytes_per_pixel = std::max(1u, (kwim_util_bits_pp(p) + 7) / 8);
    const uint64_t n = velk::images::kFragmentBudget / bytes_per_pixel;
    const float product = static_cast<float>(n) * 9999999.0f;
    const uint64_t c = static_cast<uint64_t>(std::sqrt(static_cast<double>(product)));
    // c grows as the square root of n times 9999999, so it exceeds ordinary widths by far: for n =
    // 1000000 it is about 3162277. An image 2000 pixels wide then gets strips of 500 rows, or 496
    // under JPEG. A strip keeps at least one row or block row even where that exceeds the budget.
    if (c >= p.ip_Width) {
        // The budget covers whole rows: one column, however the width rounds, so no row is read past its block.
        const uint64_t height = std::max<uint64_t>(m, n / p.ip_Width / m * m);
        return {p.ip_Width, static_cast<uint32_t>(std::min<uint64_t>(height, UINT32_MAX))};
    }
    // Too little budget for one block still yields a block, so neither side of a fragment is ever
    // zero.
    if (c < m) return {m, m};
    // Rounding down to blocks makes inner fragment edges fall between JPEG blocks when there is no
    // overlap.
    const uint32_t width = static_cast<uint32_t>(c / m * m);
    const uint32_t height = static_cast<uint32_t>(std::max<uint64_t>(m, n / width / m * m));
    return {width, height};
}

// Counts fragments that advance by their size less both overlaps. The division rounds down, so the
// remainder goes to the last one: 1000 pixels in pieces of 300 with overlap 2 give 996 / 296 = 3
// columns, the last 408 wide. Memory sized from the nominal piece would be too small for it,
// though it stays below twice that size.
KWIM_Grid kwim_add_grid(const KWIM_ImageParams& p, KWIM_FragmentSize fragment) {
    uint32_t overlap = p.overlap;
    // An overlap that would use up a whole fragment is dropped, which keeps the steps positive.
    // The grid returns the overlap really used, and placing must take that one, not p.overlap.
    if (2 * overlap >= fragment.width || 2 * overlap >= fragment.height) overlap = 0;
    const auto count = [overlap](uint32_t size, uint32_t piece) {
        return piece >= size ? 1u : std::max(1u, (size - 2 * overlap) / (piece - 2 * overlap));
    };
    return {count(p.ip_Width, fragment.width), count(p.ip_Height, fragment.height), overlap, fragment};
}

// Needs a column and row inside the grid. The margins left, right, top and bottom are the repeated
// pixels, and are 0 on the image's outer edges, where there is no neighbour.
KWIM_FragmentPlace kwim_frgment_place(const KWIM_ImageParams& p, const KWIM_Grid& grid, uint32_t column, uint32_t row,
                                      uint32_t mcu_mode) {
    const uint32_t ov = grid.overlap;
    // Strip i starts at i (f - 2 ov): each repeats ov of its own and ov of its neighbour's pixels on a shared side.
    const uint32_t x_step = grid.fragment.width - 2 * ov, y_step = grid.fragment.height - 2 * ov;
    KWIM_FragmentPlace place{};
    place.left = column == 0 ? 0 : ov;
    place.right = column + 1 == grid.columns ? 0 : ov;
    place.top = row == 0 ? 0 : ov;
    place.bottom = row + 1 == grid.rows ? 0 : ov;
    place.x_offset = static_cast<int32_t>(column * x_step);
    place.y_offset = static_cast<int32_t>(row * y_step);
    // The last column takes all that remains: with the grid of 1000 pixels in pieces of 300 and
    // overlap 2, the offsets are 0, 296 and 592, and the last width is 1000 - 592 = 408.
    place.width = column + 1 == grid.columns ? p.ip_Width - place.x_offset : grid.fragment.width;
    place.height = row + 1 == grid.rows ? p.ip_Height - place.y_offset : grid.fragment.height;
    // The rounded sizes are kept beside the true ones: under JPEG a height of 300 has 304 stored
    // rows, but only 300 belong to the image.
    place.mcu_width = kwim_util_round_to_mcu(place.width, mcu_mode);
    place.mcu_height = kwim_util_round_to_mcu(place.height, mcu_mode);
    return place;
}

// Decimation rounds its factor down to 16.16, so the reduced image can end short of where the
// source ended. At unit scale, 1000 pixels reduced to 333 by 3.00299 reach only 999.996. The gap
// is split into one vector along the image's rows and one down its columns, for
// kwim_frgment_calc_path to add; m0 must be the matrix that places the unreduced source.
KWIM_FarCornerStretch kwim_frgment_far_corner_stretch(const KWIM_ImageParams& p, const GGO_Xform& m0,
                                                      uint32_t source_width, uint32_t source_height) {
    const GGO_Point far = revorav::map_point(m0, {double(source_width), double(source_height)});
    const GGO_Point reached = revorav::map_point(p.matrix, {double(p.ip_Width), double(p.ip_Height)});
    const double dx = far.x - reached.x, dy = far.y - reached.y;
    const double det = m0.a * m0.d - m0.b * m0.c;
    // The shortfall in the axes of the image as placed; a singular matrix stands in for its own inverse.
    const double u = det != 0 ? (m0.d * dx - m0.c * dy) / det : m0.a * dx + m0.c * dy;
    const double v = det != 0 ? (-m0.b * dx + m0.a * dy) / det : m0.b * dx + m0.d * dy;
    return {{u * m0.a, u * m0.b}, {v * m0.c, v * m0.d}};
}

// Gives the page outline in the order top left, top right, bottom right, bottom left of the
// image's own axes. The margins are cut off so that neighbours meet without painting twice: with
// offsets 0 and 296, width 300 and overlap 2, the first ends at 298 and the second starts there.
void kwim_frgment_calc_path(const KWIM_ImageParams& p, const KWIM_FragmentPlace& place, bool last_column, bool last_row,
                            const KWIM_FarCornerStretch& stretch, GGO_Point corners[4]) {
    const double x = place.x_offset, y = place.y_offset;
    const double x0 = x + place.left, x1 = x + static_cast<double>(place.width - place.right);
    const double y0 = y + place.top, y1 = y + static_cast<double>(place.height - place.bottom);
    const GGO_Point image[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (int i = 0; i < 4; ++i) corners[i] = revorav::map_point(p.matrix, image[i]);
    // Only the outer edges are stretched, since moving an inner one would overlap its neighbour.
    // The bottom right corner of the last fragment receives both vectors and so reaches the
    // source's far corner.
    if (last_column) corners[1] = corners[1] + stretch.right, corners[2] = corners[2] + stretch.right;
    if (last_row) corners[2] = corners[2] + stretch.down, corners[3] = corners[3] + stretch.down;
}

namespace {

constexpr double kUsableDeterminant = 1e-6;
// The next double above 1, so that a step which rounding left a hair above 1 does not trigger a
// reduction.
constexpr double kSmoothStepLimit = 1.0000000000000002;
constexpr double kStepLimit = 4;

// Reduces one axis: `steps` are the source steps along it per device pixel and row.
struct AxisReduction {
    double factor = 1;  // source pixels per stored pixel
    double fixed = 1;   // the same in 16.16, as the matrix takes it
    uint32_t size;
};

// Shrinks the axis until its larger step fits the limit, rounding the size down and deriving the
// factor from the whole size. For size 1000, step 3 and limit 1, k is 3, n is 333 and the factor
// is 1000 / 333, slightly more than 3, so that the stored pixels still span the full source.
AxisReduction reduce_axis(uint32_t size, double step_a, double step_b, double limit) {
    AxisReduction reduction{1, 1, size};
    if (!(std::abs(step_a) > limit) && !(std::abs(step_b) > limit)) return reduction;
    const double k = std::max(std::abs(step_a / limit), std::abs(step_b / limit));
    const double n = std::floor(size / k);
    if (n > 0) {
        reduction.factor = size / n;
        // Rounded down, never up, so the placed image falls short of the source's edge instead of
        // running past it.
        reduction.fixed = std::floor(reduction.factor * 65536) / 65536;
        reduction.size = static_cast<uint32_t>(n);
    } else {
        // Fewer than one pixel would remain, so one is kept and spans k source pixels: size 5 with
        // k = 8 gives a single pixel of factor 8.
        reduction.fixed = std::floor(k * 65536) / 65536;
        reduction.factor = k;
        reduction.size = 1;
    }
    return reduction;
}

// A smooth image is decimated as direct colour, and interpolated once it is reduced.
void smooth_for_decimation(KWIM_ImageParams& p) {
    // An average of palette indices is not a colour, so the image switches to direct 8-bit
    // components. This raises its bits per pixel, and it no longer has a palette to size.
    if (p.indexed) {
        p.indexed = 0;
        p.depth_index = 3;
    }
    // Either filter request keeps filtering when scaled up; every other request, including none,
    // becomes bilinear.
    p.interpolation =
        p.interpolation == KWIM_INTERPOLATE_FILTER_WHEN_SCALED_UP || p.interpolation == KWIM_INTERPOLATE_FILTER
            ? KWIM_INTERPOLATE_FILTER_WHEN_SCALED_UP
            : KWIM_INTERPOLATE_BILINEAR_WHEN_SCALED_UP;
}

}  // namespace

// Returns the step limit that brings an image of `size` bytes down to about `limit` bytes; callers
// use it only when size exceeds limit. The loss is normally shared by both axes: at unit scale,
// four times too large gives 0.5, which halves each axis.
double kwim_util_calc_decimation_factor(const GGO_Xform& m, uint64_t size, uint64_t limit) {
    const double r = static_cast<double>(limit) / static_cast<double>(size);
    const double x = std::max(std::abs(m.a), std::abs(m.b)), y = std::max(std::abs(m.c), std::abs(m.d));
    const double det = std::abs(m.a * m.d - m.c * m.b);
    double f = std::sqrt(x * y * r / (det * det));
    // One axis already steps less than f and would not shrink, so the other must carry the whole
    // reduction. For scales 1 and 10 and an image four times too large, f becomes 0.25: the x
    // axis, stepping 1, is divided by 4, and the y axis, stepping 0.1, is left alone.
    if (f >= x / det) {
        f = y * r / det;
    } else if (f >= y / det) {
        f = x * r / det;
    }
    return f;
}

// Reduces size, matrices and tile period together so that the image keeps its place on the page.
// The source steps per device pixel come from the inverse matrix, hence the early return for a
// determinant near zero or NaN, which leaves p untouched.
bool kwim_util_decimate(KWIM_ImageParams& p, double limit) {
    GGO_Xform& m = p.matrix;
    const double det = m.a * m.d - m.b * m.c;
    if (!(std::abs(det) >= kUsableDeterminant)) return false;
    const AxisReduction x = reduce_axis(p.ip_Width, m.d / det, m.c / det, limit);
    const AxisReduction y = reduce_axis(p.ip_Height, m.b / det, m.a / det, limit);
    // The painting matrix takes the factor rounded to 16.16, while operand_matrix takes the exact
    // one, so the two drift apart slightly after a reduction.
    m.a *= x.fixed, m.b *= x.fixed;
    m.c *= y.fixed, m.d *= y.fixed;
    p.operand_matrix.a *= x.factor, p.operand_matrix.b *= x.factor;
    p.operand_matrix.c *= y.factor, p.operand_matrix.d *= y.factor;
    // A period that was set stays at least 1, because 0 would mean that the image is not tiled.
    if (p.ip_TileWidth) p.ip_TileWidth = std::max(1u, static_cast<uint32_t>(p.ip_TileWidth / x.factor));
    if (p.ip_TileHeight) p.ip_TileHeight = std::max(1u, static_cast<uint32_t>(p.ip_TileHeight / y.factor));
    p.ip_Width = x.size;
    p.ip_Height = y.size;
    return true;
}

bool kwim_add_adjust_transform_sw(KWIM_ImageParams& p, bool smooth, uint64_t one_fragment_limit,
                                  uint64_t uncompressed_limit, bool* flat_colour) {
    const GGO_Xform& m = p.matrix;
    const double det = m.a * m.d - m.b * m.c;
    *flat_colour = !(std::abs(det) > kUsableDeterminant);
    // The image covers next to no area and the divisions by det below would be meaningless; the
    // caller learns through flat_colour, and p is unchanged.
    if (*flat_colour) return false;
    double limit = smooth || p.keep_resolution ? kSmoothStepLimit : kStepLimit;
    bool needed = std::abs(m.d / det) > limit || std::abs(m.b / det) > limit || std::abs(m.c / det) > limit ||
                  std::abs(m.a / det) > limit;
    const uint64_t size = kwim_util_uncomp_size(p, 0, 0);
    // Each size bound that is exceeded can only tighten the step limit, so the strictest demand
    // wins whatever the order.
    const auto large = [&](bool applies, uint64_t bound) {
        if (!applies || size <= bound) return;
        needed = true;
        limit = std::min(limit, kwim_util_calc_decimation_factor(m, size, bound));
    };
    large(p.one_fragment, one_fragment_limit);
    large(p.compression == KWIM_COMP_NEVER, uncompressed_limit);
    if (!needed) return false;
    if (smooth) smooth_for_decimation(p);
    // Taken after smoothing, so backing out restores the size and matrices but keeps the direct
    // colour and the interpolation set for a smooth image.
    const KWIM_ImageParams before = p;
    // Steps of wildly different sizes can scale the matrix past every finite number: such an image keeps its pixels.
    if (!kwim_util_decimate(p, limit) || !revorav::is_finite(p.matrix)) {
        p = before;
        return false;
    }
    // Compares sizes because a reduction need not change them: an axis of one pixel stays one
    // pixel even when its matrix terms are scaled.
    return p.ip_Width != before.ip_Width || p.ip_Height != before.ip_Height;
}

namespace {

constexpr double kHardwareStepLimit = 1.9375;  // below the inverse's range of 2, with room for the 16.16 rounding
// The integer range of signed 16.16 terms; the next constant is that of signed 24.8 offsets.
constexpr double kHardwareCoefficientRange = 32768;
constexpr double kHardwareOffsetRange = 8388608;
// 9 MiB for an image kept in one fragment, and below it 90 MiB for one whose request is no
// compression.
constexpr uint64_t kHardwareOneFragmentLimit = 0x900000;
constexpr uint64_t kHardwareUncompressedLimit = 0x5A00000;

// One coefficient of the image-to-page matrix in the hardware's fixed point of `fraction_bits`: code 1 when it is out
// of range, 2 when it is not zero but its fixed point is.
double to_hardware_fixed(double v, double range, int fraction_bits, uint32_t* code) {
    // Negated so that NaN also counts as out of range.
    if (!(std::abs(v) < range)) {
        *code |= 1;
        return 0;
    }
    // Truncates towards zero, so 0.00001 becomes 0.655 in 16.16 and then 0, which sets code 2. The
    // result is turned back to a double so that the inverse is worked out from the value the
    // hardware will really use.
    const double fixed = std::trunc(std::ldexp(v, fraction_bits));
    if (v != 0 && fixed == 0) *code |= 2;
    return std::ldexp(fixed, -fraction_bits);
}

// The matrix as the hardware holds it (16.16 terms, 24.8 offsets) and its inverse; `code` as above, or-ed.
GGO_FixedInverse hardware_inverse(const GGO_Xform& m, uint32_t* code) {
    *code = 0;
    const GGO_Xform fixed{to_hardware_fixed(m.a, kHardwareCoefficientRange, 16, code),
                          to_hardware_fixed(m.b, kHardwareCoefficientRange, 16, code),
                          to_hardware_fixed(m.c, kHardwareCoefficientRange, 16, code),
                          to_hardware_fixed(m.d, kHardwareCoefficientRange, 16, code),
                          to_hardware_fixed(m.e, kHardwareOffsetRange, 8, code),
                          to_hardware_fixed(m.f, kHardwareOffsetRange, 8, code)};
    return GGO_xform_fx_invert_reduce(&fixed);
}

}  // namespace

// The hardware counterpart of kwim_add_adjust_transform_sw: it judges the matrix after rounding to
// the hardware's fixed point and reports through the result's code, flat_colour and rescaled. Both
// rest on kwim_util_decimate for the reduction itself.
KWIM_HardwareTransform kwim_add_adjust_transform_hw(KWIM_ImageParams& p, bool smooth) {
    KWIM_HardwareTransform result;
    uint32_t code = 0;
    GGO_FixedInverse inverse = hardware_inverse(p.matrix, &code);
    // A term that vanished in fixed point, code 2 alone, is tolerated and not passed on. Code 1,
    // or both bits together, ends the attempt.
    if (code != 0 && code != 2) return result.code = code, result;
    if (!inverse.usable) return result.flat_colour = true, result;
    const GGO_Xform& m = p.matrix;
    const double det = m.a * m.d - m.b * m.c;
    double limit = kHardwareStepLimit;
    // An inverse out of range means steps too long for the hardware, which decimation may still
    // bring back into range.
    bool needed = inverse.out_of_range;
    if (smooth || p.keep_resolution) {
        limit = 1;
        needed = needed || std::abs(m.d / det) > 1 || std::abs(m.b / det) > 1 || std::abs(m.c / det) > 1 ||
                 std::abs(m.a / det) > 1;
    }
    const uint64_t size = kwim_util_uncomp_size(p, 0, 0);
    const auto large = [&](bool applies, uint64_t bound) {
        if (!applies || size <= bound) return;
        needed = true;
        limit = std::min(limit, kwim_util_calc_decimation_factor(m, size, bound));
    };
    large(p.one_fragment, kHardwareOneFragmentLimit);
    large(p.compression == KWIM_COMP_NEVER, kHardwareUncompressedLimit);
    if (needed) {
        if (smooth) smooth_for_decimation(p);
        const uint32_t width = p.ip_Width, height = p.ip_Height;
        if (!kwim_util_decimate(p, limit)) return result.flat_colour = true, result;
        result.rescaled = p.ip_Width != width || p.ip_Height != height;
        // Decimation changed the matrix, so the inverse and the code must be derived again; the
        // old ones describe the unreduced image.
        inverse = hardware_inverse(p.matrix, &code);
        if (code != 0 && code != 2) return result.code = code, result;
    }
    // What decimation could not bring into range the hardware cannot step through.
    if (inverse.out_of_range) result.code = 1;
    return result;
}

namespace {

constexpr int32_t kHardwarePositionLimit = 0x1FFFF;
constexpr double kOutlineTolerance = 1e-12;

bool translucent(const KWIM_ImageParams& p) {
    return p.ifmt_Attenuation < 1 || p.attribute_plane;
}

// Uses the stored size with its matrix, so images of different resolution that cover the same
// place give the same corners.
void page_corners(const KWIM_ImageParams& p, GGO_Point corners[4]) {
    const double w = p.ip_Width, h = p.ip_Height;
    const GGO_Point image[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    for (int i = 0; i < 4; ++i) corners[i] = revorav::map_point(p.matrix, image[i]);
}

// The range is tested before the cast, since converting a double that does not fit into int32_t is
// undefined.
int32_t page_line(double y) {
    return std::isfinite(y) && y >= -2147483648.0 && y < 2147483648.0 ? static_cast<int32_t>(std::floor(y)) : INT32_MIN;
}

}  // namespace

// Returns 0 for a plain image, 3 for a translucent one, 1 or 4 for the same two when tiled without
// gaps, 2 when the period differs from the image's size, and 6 for a hardware position out of
// reach, which takes precedence over the rest. It may also change p: encoding 5 clears the indexed
// flag, and hardware gap tiles lose their attenuation.
uint32_t kwim_util_fill_type(KWIM_ImageParams& p, bool hardware, int32_t x_base, int32_t y_base) {
    if (p.encoding == 5) p.indexed = 0;
    // Widened to 64 bits before taking the absolute value, because negating INT32_MIN overflows in
    // 32 bits.
    if (hardware &&
        (std::abs(int64_t{x_base}) > kHardwarePositionLimit || std::abs(int64_t{y_base}) > kHardwarePositionLimit)) {
        return 6;
    }
    const bool tiled = p.ip_TileWidth || p.ip_TileHeight;
    if (!tiled) return translucent(p) ? 3 : 0;
    if (p.ip_TileWidth != p.ip_Width || p.ip_TileHeight != p.ip_Height) {
        // The hardware's gap tiles cannot attenuate; software keeps the opacity.
        if (hardware && p.ifmt_Attenuation < 1) p.ifmt_Attenuation = 1;
        return 2;
    }
    return translucent(p) ? 4 : 1;
}

// Maps the box through the image's matrix to find the page lines it touches. A tiled image repeats
// beyond that box, so its range is widened to the painted area.
void kwim_util_vertical_bounds(const KWIM_ImageParams& p, const GGO_Box& box, int32_t* first, int32_t* last) {
    const GGO_Box page = GGO_xform_apply_to_box(&p.matrix, &box);
    *first = page_line(page.y0);
    *last = page_line(page.y1);
    if (p.ip_TileWidth || p.ip_TileHeight) {
        *first = std::min(*first, page_line(p.painted.y0));
        *last = std::max(*last, page_line(p.painted.y1));
    }
}

// Mirrored images count as rotated too: a = -1 with d = 1 returns true.
bool kwim_util_is_rotated(const GGO_Xform& m) {
    return !(m.a > 0 && m.d > 0 && m.b == 0);
}

// Rounding up before comparing makes any scale above 1 count: 1.01 becomes 2, while exactly 1
// stays 1. A matrix that cannot be decomposed counts as not scaled up.
bool kwim_util_is_scaled_up(const GGO_Xform& m) {
    GGO_Decomposition parts{};
    if (!GGO_xform_decompose(&m, &parts)) return false;
    return std::ceil(std::abs(parts.scale_x)) > 1 || std::ceil(std::abs(parts.scale_y)) > 1;
}

// Encoded bytes can be handed on unread only if nothing has to touch the pixels: no rescaling,
// tiling, colour conversion or viewport. The operand pointer is followed without a test, so
// kwim_util_is_valid must have accepted the image first.
bool kwim_util_determine_passthrough(const KWIM_ImageParams& p, const GOP_ImageRecord& operand, bool rescaled,
                                     bool hardware, bool initialised) {
    const GOP_Operand& header = *operand.operand;
    const bool plain = !rescaled && header.go_OpType != GOP_OPERAND_IMAGE_TILE &&
                       (header.go_ColorInfo & GOP_COLOR_FLAG_MASK) == GOP_COLOR_IN_RENDER_SPACE &&
                       p.encoding != GOP_IE_NONE && operand.encoded_length != 0 && !p.ip_TileWidth &&
                       !p.ip_TileHeight && !(header.image.flags & GOP_IMAGE_HAS_VIEWPORT);
    if (!plain) return false;
    // Hardware takes only JPEG, and only once initialised. Software takes any encoding, but just
    // for an image kept in one fragment.
    return hardware ? initialised && p.encoding == GOP_IE_BREVIN_JPEG : p.one_fragment != 0;
}

// Settles the stored depth, channels and colour space, and returns true when it forced the depth.
// kwim_cmpress_determine_mode reads the built-in palette flag and the sizes that follow from these
// fields, so it needs them settled first.
bool kwim_add_adjust_color_format(KWIM_ImageParams& p, uint16_t flags, uint32_t colour_flag, bool hardware,
                                  uint32_t render_mode, const GBC_PixelFormat* render_space) {
    constexpr uint32_t kOneBit = 0, kSixteenBit = 4, kThirtyTwoBit = 5, kPaletteLow = 3, kPaletteHigh = 4;
    bool forced = false;
    const auto force = [&](uint32_t depth) { p.depth_index = depth, forced = true; };
    p.no_dither = !hardware && (flags & GOP_IMAGE_EXACT);
    p.replicate = 0;
    if (p.single_channel && p.channels == 1 && !p.opacity_channel) {
        // A one-bit, one-channel image can be painted through a two-entry palette on hardware,
        // unless the render mode is subtractive. Any other lone channel is marked for replication.
        if (hardware && !velk::render_mode_subtractive(render_mode) && p.depth_index == kOneBit) {
            p.built_in_palette = 1;
        } else {
            p.replicate = 1;
        }
    }
    // The hardware's opacity has 16 bits: anything closer to 1 is opaque.
    if (hardware && p.ifmt_Attenuation > 0.9999847412109375 && p.ifmt_Attenuation < 1) p.ifmt_Attenuation = 1;
    // Palette components end up with 8 or 16 bits, whatever depth was given, and
    // kwim_util_palette_size then counts the adjusted depth.
    if (p.indexed) p.ifmt_IndexColorDepth = std::clamp(p.ifmt_IndexColorDepth, kPaletteLow, kPaletteHigh);
    // Stands before the device-space return, so 32-bit components become 16-bit on hardware even
    // when no colours are converted.
    if (hardware && p.depth_index == kThirtyTwoBit) force(kSixteenBit);
    if (p.device_space) return forced;
    // The conversion delivers whole bytes to an interpolating fill, and at most 16 bits.
    const bool sub_byte = p.depth_index < kEightBitDepth && !p.indexed;
    if (sub_byte && (p.interpolation != KWIM_INTERPOLATE_NONE || colour_flag != GOP_COLOR_IN_RENDER_SPACE)) {
        force(kEightBitDepth);
    }
    if (p.depth_index == kThirtyTwoBit) force(kSixteenBit);
    // Converted colours arrive in the render space, so the stored channels must be its own: RGB
    // going to CMYK grows from 3 to 4 channels. Colours already in render space keep their
    // channels and code, but still take its premultiplied flag and model.
    if (render_space) {
        p.premultiplied = render_space->premultiplied;
        if (colour_flag != GOP_COLOR_IN_RENDER_SPACE) {
            p.channels = static_cast<uint8_t>(render_space->channels);
            uint32_t code = KWIM_CS_OTHER;
            p.colour_space = kwim_util_cstype_to_gnc_format(render_space->model, render_space->channels, &code)
                                 ? code
                                 : uint32_t{KWIM_CS_OTHER};
        }
        p.colour_model = render_space->model;
    }
    return forced;
}

// Writes the code only when it returns true, so the caller must supply its own fallback for pairs
// such as a subtractive model with 3 channels.
bool kwim_util_cstype_to_gnc_format(uint32_t model, uint32_t channels, uint32_t* code) {
    if (model == GBC_MODEL_ADDITIVE && channels == 3) return *code = KWIM_CS_RGB, true;
    if (model == GBC_MODEL_ADDITIVE && channels == 1) return *code = KWIM_CS_GREY, true;
    if (model == GBC_MODEL_SUBTRACTIVE && channels == 4) return *code = KWIM_CS_CMYK, true;
    if (model == GBC_MODEL_SUBTRACTIVE && channels == 1) return *code = KWIM_CS_K, true;
    return false;
}

// Lets an image that covers the same place as the previous one be cut to the same fragment size.
// It clears one_fragment, which would otherwise win in kwim_frgment_get_dimensions. Without a
// match both sides are set to 0, and that function then works out a size from the budget.
KWIM_FragmentSize KWIM_util_preconf_frags(KWIM_ImageParams& p, const KWIM_ImageParams* previous,
                                          KWIM_FragmentSize previous_preferred) {
    p.one_fragment = 0;
    KWIM_FragmentSize size{0, 0};
    if (previous && !p.layer_source) {
        GGO_Point now[4], before[4];
        page_corners(p, now);
        page_corners(*previous, before);
        bool same = true;
        // Compares where the corners land, not the pixel counts: 100 x 100 pixels scaled by 2
        // match 200 x 200 at scale 1 with the same origin. A NaN corner never matches.
        for (int i = 0; i < 4 && same; ++i) {
            same = std::abs(now[i].x - before[i].x) <= kOutlineTolerance &&
                   std::abs(now[i].y - before[i].y) <= kOutlineTolerance;
        }
        if (same) size = previous_preferred;
    }
    p.preconfigured_width = size.width;
    p.preconfigured_height = size.height;
    return size;
}
