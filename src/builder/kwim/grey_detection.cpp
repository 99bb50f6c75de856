/*
 * Grades an image or one fragment as grey, not grey or undecided. The image test looks only at the
 * parameters and the operand, while the fragment test takes the host's hint first and then reads
 * the palette or the pixel rows. Palette and rows share one dispatcher, which turns the instance's
 * tolerance for the colour space into the form the chosen pixel test expects.
 */
#include "builder/kwim/image_parts.h"

#include "builder/kwim/grey_tests.h"

namespace velk::images::parts {

namespace {

// Whether a run of pixels of `bits` a component is grey, by the member for its colour space, depth and opacity.
// `row_bytes` matters only to sub-byte RGB, whose rows are padded. Other colour spaces, and sub-byte pixels with
// opacity, stay undecided.
uint32_t kwim_util_is_gray_alpha_buf_pixseq(const KWIM_Instance& instance, const KWIM_ImageParams& p, uint32_t bits,
                                            const uint8_t* buffer, uint64_t bytes, uint64_t row_bytes) {
    const bool rgb = p.colour_space == KWIM_CS_RGB, cmyk = p.colour_space == KWIM_CS_CMYK;
    if (!rgb && !cmyk) return kUndecided;
    const float fraction = rgb ? instance.grey_tolerance_rgb : instance.grey_tolerance_cmyk;
    // The fraction is scaled to the channel's range and truncated: 0.02 gives 5 at 8 bits (255 *
    // 0.02 = 5.1) but 0 at 1 bit, where samples must match exactly. 32 bits is kept out because
    // shifting a 32-bit one by 32 is undefined.
    const uint32_t tolerance = bits >= 32 ? 0 : static_cast<uint32_t>(((1u << bits) - 1) * fraction);
    const bool opacity = p.opacity_channel;
    bool grey = true, constant = true;
    if (bits < 8) {
        if (opacity) return kUndecided;
        if (rgb)
            kwim_oil_buf_is_gray_rgb_sub_byte(buffer, bytes, tolerance, row_bytes, bits, &grey);
        else
            kwim_oil_buf_is_gray_cmyk_sub_byte(buffer, bytes, tolerance, bits, &grey);
    } else if (bits == 8) {
        if (opacity)
            (rgb ? kwim_oil_buf_is_gray_alpha_rgba_8 : kwim_oil_buf_is_gray_alpha_cmyka_8)(buffer, bytes, tolerance,
                                                                                           &grey, &constant);
        else
            (rgb ? kwim_oil_buf_is_gray_rgb_8 : kwim_oil_buf_is_gray_cmyk_8)(buffer, bytes, tolerance, &grey, nullptr);
    } else if (bits == 16) {
        if (opacity)
            (rgb ? kwim_oil_buf_is_gray_alpha_rgba_16 : kwim_oil_buf_is_gray_alpha_cmyka_16)(buffer, bytes, tolerance,
                                                                                             &grey, &constant);
        else
            (rgb ? kwim_oil_buf_is_gray_rgb_16 : kwim_oil_buf_is_gray_cmyk_16)(buffer, bytes, tolerance, &grey,
                                                                               nullptr);
    } else {
        // Depths above 16 are read as float samples, so the unscaled fraction is passed.
        if (opacity)
            (rgb ? kwim_oil_buf_is_gray_alpha_rgba_32 : kwim_oil_buf_is_gray_alpha_cmyka_32)(buffer, bytes, fraction,
                                                                                             &grey, &constant);
        else
            (rgb ? kwim_oil_buf_is_gray_rgb_32 : kwim_oil_buf_is_gray_cmyk_32)(buffer, bytes, fraction, &grey, nullptr);
    }
    // A buffer too short for one whole pixel comes out grey, as the tests start from true.
    return grey ? kGrey : kNotGrey;
}

// An indexed image is grey when its palette is: every entry, at the palette's own component depth.
uint32_t kwim_util_palette_gray_alpha_detect(const KWIM_Instance& instance, const KWIM_ImageParams& p,
                                             const uint8_t* palette) {
    if (p.built_in_palette || !palette) return kUndecided;
    const uint64_t bytes = kwim_util_palette_size(p);
    // The palette goes in as a single row, hence its size twice.
    return kwim_util_is_gray_alpha_buf_pixseq(instance, p, velk::images::bits_of_depth(p.ifmt_IndexColorDepth), palette,
                                              bytes, bytes);
}

}  // namespace

// Never answers that the image is not grey: an RGB image may still hold only neutral pixels, which
// takes a look at the data.
uint32_t kwim_util_image_is_gray(const KWIM_ImageParams& p, const GOP_ImageRecord& operand) {
    const uint32_t colour_class = operand.operand->go_ColorInfo & GOP_CLASS_MASK;
    const bool grey_space = p.device_space && (p.colour_space == KWIM_CS_GREY || p.colour_space == KWIM_CS_K);
    if (p.channels == 1 || colour_class == GOP_CLASS_BLACK_AND_WHITE || colour_class == GOP_CLASS_GREY || grey_space) {
        return kGrey;
    }
    return kUndecided;
}

uint32_t kwim_util_frgment_gray_alpha_detect(const KWIM_Instance& instance, const KWIM_ImageStruct& image,
                                             const uint8_t* data, uint64_t palette_bytes, uint64_t line_bytes,
                                             const KWIM_FragmentPlace& place) {
    const KWIM_ImageParams& p = image.parameters;
    const uint32_t hint = image.read.record->grey_hint;
    // The hint outranks the data, so a host that gives one spares the scan.
    if (hint == GOP_GREY_YES) return kGrey;
    if (hint == GOP_GREY_NO) return kNotGrey;
    // Encoded bytes can't be read as samples, so this has to come before any look at the data.
    if (image.pass_through) return kUndecided;
    // The pixels here are palette indices and say nothing about colour. Without palette bytes at
    // the front of the data the answer is undecided.
    if (p.indexed) return kwim_util_palette_gray_alpha_detect(instance, p, palette_bytes ? data : nullptr);
    const uint32_t bits = velk::images::bits_of_depth(p.depth_index);
    // Bytes the pixels occupy, rounded up: 10 pixels of 3 bits are 30 bits, so 4 bytes. Rows still
    // lie `line_bytes` apart, and the bytes between the two sizes are left untested.
    const uint64_t row_bytes = (uint64_t{place.width} * kwim_util_bits_pp(p) + 7) / 8;
    const uint8_t* pixels = data + palette_bytes;
    for (uint32_t r = 0; r < place.height; ++r) {
        const uint32_t grey =
            kwim_util_is_gray_alpha_buf_pixseq(instance, p, bits, pixels + r * line_bytes, row_bytes, row_bytes);
        // The first row that isn't grey settles the fragment. Undecided also ends it, since that
        // depends on the format and would repeat for each row.
        if (grey != kGrey) return grey;
    }
    return kGrey;
}

}  // namespace velk::images::parts
