// The fill record of one image fragment in a software list: how the renderer finds the source pixel of a device
// pixel, and the formats it reads the stored data in.
#include "builder/kwfa/fill_module.h"
#include "builder/kwim/image_plan.h"

#include <cmath>

namespace {

// Source steps smaller than this count as no movement at all.
constexpr double kSmallestStep = 1.0 / 4294967296.0;  // 2^-32

// Rounding noise in the inverse matrix becomes an exact 0, which the comparisons with 0 for a
// constant fill rely on.
double step(double value) {
    return std::abs(value) < kSmallestStep ? 0 : value;
}

// With pass-through the image's encoding number is cast as it stands, so the values of both
// enumerations must agree. Otherwise the mode chosen for the fragment decides.
velk::ImageCompression compression_of(uint32_t mode, uint32_t encoding, bool pass_through) {
    if (pass_through) return static_cast<velk::ImageCompression>(encoding);
    if (mode == KWIM_COMP_JPEG) return velk::ImageCompression::jpeg;
    if (mode == KWIM_COMP_PACKBITS) return velk::ImageCompression::packbits;
    return velk::ImageCompression::none;
}

velk::Sampling sampling_of(uint32_t request, bool scaled_up) {
    switch (request) {
        case KWIM_INTERPOLATE_BILINEAR_WHEN_SCALED_UP:
            return scaled_up ? velk::Sampling::bilinear : velk::Sampling::nearest;
        case KWIM_INTERPOLATE_BILINEAR: return velk::Sampling::bilinear;
        case KWIM_INTERPOLATE_FILTER_WHEN_SCALED_UP:
            return scaled_up ? velk::Sampling::filter : velk::Sampling::nearest;
        case KWIM_INTERPOLATE_FILTER: return velk::Sampling::filter;
        default: return velk::Sampling::nearest;
    }
}

// Outside device space the ticket's model holds; inside it, colour spaces 0 to 2 are additive, 3
// to 5 subtractive and the rest other.
uint32_t model_of(const KWIM_ImageParams& p, uint32_t ticket_model) {
    if (!p.device_space) return ticket_model;
    return p.colour_space <= 2 ? GBC_MODEL_ADDITIVE : p.colour_space <= 5 ? GBC_MODEL_SUBTRACTIVE : GBC_MODEL_OTHER;
}

}  // namespace

bool kwim_link_write_sw_fill_table_entry(const KWIM_ImageParams& p, const KWIM_SoftwareFragment& f, bool scaled_up,
                                         VELK_ImageFill* fill, VELK_FillHandle* handle, bool* gap_tiling) {
    const GGO_Xform& m = p.matrix;
    const double det = m.a * m.d - m.b * m.c;
    // The steps divide by the determinant, so a matrix that flattens the image is refused before
    // anything is written; isfinite also catches NaN.
    if (!(det != 0) || !std::isfinite(det)) return false;
    const bool pass_through = f.pass_through;

    fill->image_kind = p.indexed           ? velk::ImageKind::indexed
                       : p.attribute_plane ? velk::ImageKind::attributed
                                           : velk::ImageKind::direct;
    fill->compression = compression_of(f.colour_mode, p.encoding, pass_through);
    fill->stored_width = f.place.mcu_width;
    fill->stored_height = f.place.mcu_height;
    fill->width = f.place.width;
    fill->height = f.place.height;
    fill->tile_width = f.tile_width;
    fill->tile_height = f.tile_height;
    fill->mirror_x = p.mirror_x;
    fill->mirror_y = p.mirror_y;
    // Truncates: 1.0 gives 65535 and 0.5 gives 32767. Only the full 65535 counts as opaque below.
    fill->opacity = static_cast<uint16_t>(p.ifmt_Attenuation * 65535);
    fill->colour_model = model_of(p, f.colour_model);
    fill->channels_reversed = p.colour_space == KWIM_CS_BGR || p.colour_space == KWIM_CS_KYMC;
    fill->channels = p.channels;
    fill->has_opacity = p.opacity_channel;
    fill->depth_code = p.depth_index;  // of an index, for an indexed image
    fill->sampling = sampling_of(p.interpolation, scaled_up);
    fill->palette_16bit = p.indexed && p.ifmt_IndexColorDepth == 4;
    fill->data = f.data;
    // Measured on the stored size, padding to whole MCUs included, not on the visible width and
    // height.
    fill->uncompressed_size = kwim_util_uncomp_size(p, f.place.mcu_width, f.place.mcu_height);
    fill->compressed_length = f.compressed_length;
    fill->map = f.map;
    fill->attribute_compression =
        f.attribute_mode == KWIM_COMP_PACKBITS ? velk::ImageCompression::packbits : velk::ImageCompression::none;
    fill->attribute_compressed_length = f.attribute_compressed_length;
    fill->qtable = f.colour_mode == KWIM_COMP_JPEG ? f.qtable : nullptr;
    // Opacity counts towards the three, so RGB with opacity gets no matrix.
    const bool three = p.channels + p.opacity_channel == 3;
    const bool yuv = three && ((f.colour_mode == KWIM_COMP_JPEG && p.colour_space <= KWIM_CS_BGR) ||
                               (pass_through && (p.encoding == GOP_IE_JPEG || p.encoding == GOP_IE_BREVIN_JPEG)));
    fill->yuv_matrix = yuv ? f.yuv_matrix : nullptr;
    fill->no_dither = p.no_dither;
    fill->replicate = p.replicate;

    // A device pixel centre maps to the source point of the fragment that covers it.
    fill->u_per_x = step(m.d / det);
    fill->v_per_x = step(-m.b / det);
    fill->u_per_y = step(-m.c / det);
    fill->v_per_y = step(m.a / det);
    // The device position of the fragment's own origin, from which its source coordinates count.
    const double X = m.a * f.place.x_offset + m.c * f.place.y_offset + m.e;
    const double Y = m.b * f.place.x_offset + m.d * f.place.y_offset + m.f;
    // The half moves from the corner of the base pixel to its centre. At scale 2 with X equal to
    // x_base, dx is -0.5 and u_offset 0.25, a quarter of the way into the first source pixel.
    const double dx = X - f.x_base - 0.5, dy = Y - f.y_base - 0.5;
    fill->u_offset = -(dx * (m.d / det) + dy * (-m.c / det));
    fill->v_offset = -(dx * (-m.b / det) + dy * (m.a / det));
    if (f.tile_width || f.tile_height) {
        fill->u_offset -= f.place.x_offset;
        fill->v_offset -= f.place.y_offset;
    }
    // Interpolation weighs between pixel centres, so coordinates shift until the centre of source
    // pixel 0, at 0.5, lies at 0.
    if (fill->sampling != velk::Sampling::nearest) {
        fill->u_offset -= 0.5;
        fill->v_offset -= 0.5;
    }
    fill->x0 = f.x_base;
    fill->y0 = f.y_base;
    fill->cached_line = velk::kNoCachedLine;
    // Comes after steps, offsets and sampling are set. On failure the handle and gap_tiling stay
    // unwritten.
    if (!VELK_image_fill_init_matrices(fill, true)) return false;

    *gap_tiling = (f.tile_width && f.tile_width != p.ip_Width) || (f.tile_height && f.tile_height != p.ip_Height);
    handle->opaque = !p.opacity_channel && fill->opacity == 0xFFFF && !p.replicate && !*gap_tiling;
    uint32_t format = (p.channels & velk::kFormatChannels) | (p.opacity_channel ? velk::kFormatOpacityChannel : 0);
    if (fill->opacity < 0xFFFF) format |= velk::kFormatTranslucent;
    if (p.replicate) format |= velk::kFormatReplicate;
    if (f.map && p.attribute_plane) format |= velk::kFormatAttributeMap;
    handle->format = format;
    // With one stored column and no skew or rotation, the source row depends on y alone, so each
    // device row has a single colour.
    handle->constant = fill->stored_width == 1 && f.tile_width <= 1 && fill->v_per_x == 0 && fill->u_per_y == 0;
    return true;
}
