// Hand-built image fills for the bilinear writers, with exact-size pixel data and palettes, and a naive per-pixel
// model of what a writer must produce, written straight from the sampling, colour and blend rules.
#pragma once

#include <gtest/gtest.h>
#include <revorav/colour.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "display_list/fills.h"
#include "renderer/format_code.h"
#include "renderer/output/output.h"
#include "renderer/output/output_fixture.h"

namespace bilinear_test {

// Builds an image fill with random samples from a short description and works out, one pixel at a
// time, the samples that belong at a device position. The description sets both sides: Image lays
// out the memory and the fill from it, and the model reads the same memory back through it.
// model_pixel drives the model: it maps the position to a Pair on each axis, reads and converts
// four corners, then blends them. Its `fast` flag switches tiling, opacity scaling and weighting
// together, and takes_fast_rules gives its value. samples_at unpacks raw output into the same
// order of samples, opacity last, for comparison.
struct ImageDescription {
    // 0 stands for an opacity-only image; set alpha with it, or a direct pixel has no components
    // and the data is empty.
    uint32_t colours = 3;
    bool subtractive = false;
    // For an indexed image this is the width of the index; palette_bits then gives the width of a
    // component.
    uint32_t bits = 8;  // 1, 2, 4, 8, 16 or 32 (float)
    bool alpha = false;
    bool indexed = false;
    bool replicate = false;
    uint32_t palette_bits = 8;
    uint32_t width = 5, height = 4, extra_columns = 0;
    // A tile_width of 0 means clamping on both axes. The tile sizes are periods in pixels: larger
    // than the image leaves gaps, smaller repeats only its first pixels.
    uint32_t tile_width = 0, tile_height = 0;
    bool mirror_x = false, mirror_y = false;
    // On a 16-bit scale; 8-bit destinations use its high byte.
    uint16_t opacity = 0xFFFF;
    double du = 0.75, dv = 0.25, rdu = -0.125, rdv = 0.5, tu = -1.0, tv = -0.5;
    int32_t ox = 0, oy = 0;
};

inline uint32_t depth_code_of(uint32_t bits) {
    switch (bits) {
        case 1: return GNC_DEPTH_1;
        case 2: return GNC_DEPTH_2;
        case 4: return GNC_DEPTH_4;
        case 8: return GNC_DEPTH_8;
        case 16: return GNC_DEPTH_16;
        default: return GNC_DEPTH_32;
    }
}

struct Image {
    ImageDescription description;
    std::vector<uint8_t> data, palette;
    VELK_ImageFill fill{};
    VELK_FillHandle handle{};
    SO_ActiveLevel level{};

    // Draws the pixel data first and the palette second from the shared generator, so changing the
    // number or order of draws changes every later image made from the same seed.
    Image(const ImageDescription& s, std::mt19937& random) : description(s) {
        const uint32_t components = s.colours + (s.alpha ? 1 : 0);
        const uint32_t bpp = s.indexed ? s.bits : s.bits * components;
        // Rows are padded to whole bytes but counted in bits: 5 pixels of 3 one-bit components
        // take 15 bits, so the stride is 16.
        const uint32_t stride = ((s.width + s.extra_columns) * bpp + 7) / 8 * 8;
        data.resize(static_cast<size_t>(stride / 8) * s.height);
        if (s.bits == 32 && !s.indexed) {
            // Float samples are multiples of 1/255 from 0 to 1, since random bytes could form NaNs
            // or values too large to convert to an integer.
            for (size_t i = 0; i + 4 <= data.size(); i += 4) {
                const float f = static_cast<float>(random() % 256) / 255.0f;
                std::memcpy(&data[i], &f, 4);
            }
        } else {
            for (auto& b : data) b = static_cast<uint8_t>(random());
        }
        if (s.indexed) {
            // One entry for every value an index can hold, so random index data cannot point past
            // the palette.
            palette.resize((size_t{1} << s.bits) * components * (s.palette_bits / 8));
            for (auto& b : palette) b = static_cast<uint8_t>(random());
        }
        fill.head.type = velk::FillType::image;
        fill.image_kind = s.indexed ? velk::ImageKind::indexed : velk::ImageKind::direct;
        fill.width = s.width;
        fill.height = s.height;
        // The extra columns hold random data as well, while the model stays below `width`; a
        // writer that reads into them gives different samples.
        fill.stored_width = s.width + s.extra_columns;
        fill.stored_height = s.height;
        fill.tile_width = s.tile_width;
        fill.tile_height = s.tile_height;
        fill.mirror_x = s.mirror_x;
        fill.mirror_y = s.mirror_y;
        fill.opacity = s.opacity;
        fill.colour_model = s.subtractive ? GBC_MODEL_SUBTRACTIVE : GBC_MODEL_ADDITIVE;
        fill.channels = s.colours;
        fill.has_opacity = s.alpha;
        fill.depth_code = depth_code_of(s.bits);
        fill.sampling = velk::Sampling::bilinear;
        // The fill, handle and level point into this object's own vectors and members, so an Image
        // has to stay where it was built and outlive any use of `level`; a copy would still point
        // at the source.
        fill.data = data.data();
        fill.map = s.indexed ? palette.data() : nullptr;
        fill.replicate = s.replicate;
        fill.u_per_x = s.du;
        fill.v_per_x = s.dv;
        fill.u_per_y = s.rdu;
        fill.v_per_y = s.rdv;
        fill.u_offset = s.tu;
        fill.v_offset = s.tv;
        fill.x0 = s.ox;
        fill.y0 = s.oy;
        fill.cached_line = velk::kNoCachedLine;
        fill.bits_per_component = s.bits;
        fill.bits_per_pixel = bpp;
        fill.row_stride_bits = stride;
        fill.palette_entry_bytes = components * (s.palette_bits / 8);
        fill.palette_component_bits = s.palette_bits;
        handle.kind = velk::FillKind::object;
        handle.object = &fill.head;
        level.fill = &handle;
    }

    // Index into a destination's writer table: five colour spaces with three depth entries each.
    // Three additive colours at 8 bits give 3 * 0 + 1 = 1, four subtractive ones at 16 bits 3 * 2
    // + 2 = 8. Depths other than 8 and 16 share entry 0, and an indexed image counts by its index
    // width.
    uint32_t slot() const {
        const uint32_t space = description.colours == 0   ? 4
                               : description.colours == 1 ? (description.subtractive ? 3 : 1)
                                                          : (description.subtractive ? 2 : 0);
        const uint32_t depth = description.bits == 8 ? 1 : description.bits == 16 ? 2 : 0;
        return 3 * space + depth;
    }
};

// A destination: its code, depth and sample layout.
struct Destination {
    const char* name;
    uint16_t code;
    int bits;
    int colours;
    bool opacity;
    bool subtractive;
    int samples() const { return colours + (opacity ? 1 : 0); }
    int bytes() const { return bits / 8; }
};

inline const std::vector<Destination>& destinations() {
    static const std::vector<Destination> all = {
        {"la8", 3, 8, 1, true, false},       {"rgb8", 6, 8, 3, false, false},     {"rgba8", 7, 8, 3, true, false},
        {"cmyk8", 24, 8, 4, false, true},    {"cmyka8", 25, 8, 4, true, true},    {"la16", 131, 16, 1, true, false},
        {"rgb16", 134, 16, 3, false, false}, {"rgba16", 135, 16, 3, true, false}, {"cmyk16", 152, 16, 4, false, true},
        {"cmyka16", 153, 16, 4, true, true},
    };
    return all;
}

// Null when the destination has no table or the table has no writer in this slot, so check the
// result before calling it.
inline SOUT_OutputFn writer_for(const Destination& d, const Image& image) {
    const SOUT_OutputFn* table = SOUT_output_from_interpolated_bitmap[d.code];
    return table ? table[image.slot()] : nullptr;
}

// ---- The model -----------------------------------------------------------------------------------------------------

struct Pair {
    int64_t i0, i1;
    double f;
    bool gap;
};

// The fraction comes from the unclamped position, which does no harm outside the image because
// both indexes are then equal. With n = 5, p = 3.25 gives {3, 4, 0.25}, while p = -0.25 gives {0,
// 0, 0.75}, which blends to pixel 0 alone.
inline Pair model_clamp(double p, int64_t n) {
    const double fl = std::floor(p);
    const int64_t i = static_cast<int64_t>(fl);
    const int64_t i0 = i < 0 ? 0 : i > n - 1 ? n - 1 : i;
    const int64_t i1 = i >= 0 && i < n - 1 ? i + 1 : i0;
    return {i0, i1, p - fl, false};
}

inline int64_t modulo(int64_t a, int64_t p) {
    // C++ remainders take the sign of the dividend, so the period is added before the second
    // remainder: -1 with period 5 becomes 4.
    return ((a % p) + p) % p;
}

// The general rule: the pixel holding the sampling point decides tile, mirroring and gap.
inline Pair model_general_tile(double p, int64_t n, int64_t period, bool mirror) {
    const double U = p + 0.5;
    const int64_t b = static_cast<int64_t>(std::floor(U));
    int64_t k = modulo(b, period);
    const int64_t tile = (b - k) / period;
    double f = U - std::floor(U);
    // Comparing with 0 also catches odd tiles left of the origin, where the remainder is -1. With
    // n = period = 5, p = 5.25 lies in tile 1 with k = 0 and f = 0.75; reflecting gives k = 4 and
    // f = 0.25, so e = 3.75 and the pair is {3, 4, 0.75}.
    if (mirror && (tile % 2 != 0)) {
        const double t = 1.0 - U;
        f = t - std::floor(t);
        k = period - 1 - k;
    }
    if (k >= n) return {0, 0, 0, true};
    const double e = (static_cast<double>(k) + f) - 0.5;
    const int64_t m = static_cast<int64_t>(std::floor(e));
    f = e - std::floor(e);
    // Next to a gap the edge pixel is used twice, so nothing blends across the gap.
    if (n < period) return {m < 0 ? 0 : m, m < 0 ? 0 : (m >= n - 1 ? m : m + 1), f, false};
    // Here e lies in [-0.5, 0), left of the first pixel's centre. The neighbour is the last pixel
    // of the tile before, or pixel 0 again when that tile is mirrored.
    if (m < 0) return {mirror ? 0 : period - 1, 0, f, false};
    if (m >= period - 1) return {m, mirror ? m : 0, f, false};
    return {m, m + 1, f, false};
}

// The fast rule: the nearest pixel decides tile and mirroring, the coordinate is reflected about the period.
inline Pair model_fast_tile(double p, int64_t n, int64_t period, bool mirror) {
    int64_t e = static_cast<int64_t>(std::floor(p + 0.5));
    // Folds negative pixels onto positive ones with the same tile parity: with period 5, -1
    // becomes 5 (tile 1) and -6 becomes 10 (tile 2). The test for an odd tile can then compare
    // with 1.
    if (e < 0) e = period - 1 - e;
    const bool mirrored = mirror && (e / period) % 2 == 1;
    const double w = mirrored ? static_cast<double>(period - 1) - p : p;
    const double f = w - std::floor(w);
    if (period > n && modulo(static_cast<int64_t>(std::floor(w + 0.5)), period) >= n) return {0, 0, 0, true};
    const int64_t m = modulo(static_cast<int64_t>(std::floor(w)), period);
    if (n < period) {
        // The gap test has already passed, so the nearest pixel is 0 and the floor merely fell on
        // the last gap pixel before it.
        if (m == period - 1) return {0, 0, f, false};
        return {m, m < n - 1 ? m + 1 : m, f, false};
    }
    if (m != period - 1) return {m, m + 1, f, false};
    if (!mirror) return {m, 0, f, false};
    // At a mirrored seam both neighbours are the same pixel, and the nearer side tells which: from
    // half way on it is pixel 0, before that the last one.
    return f >= 0.5 ? Pair{0, 0, f, false} : Pair{m, m, f, false};
}

// One component at bit `at` of `bytes`, `width` bits wide, at output depth `full`.
inline uint32_t model_component(const uint8_t* bytes, uint64_t at, uint32_t width, uint32_t full) {
    if (width < 8) {
        // The first pixel sits in the high bits. The scaling below is exact, as 1, 3 and 15 all
        // divide 255 and 65535: a 2-bit field of 2 becomes 2 * 255 / 3 = 170.
        const uint32_t field = (bytes[at / 8] >> (8 - width - at % 8)) & ((1u << width) - 1);
        return field * full / ((1u << width) - 1);
    }
    if (width == 8) return full == 255 ? bytes[at / 8] : bytes[at / 8] * 257u;
    if (width == 16) {
        const uint32_t word = bytes[at / 8] | bytes[at / 8 + 1] << 8;
        // Low byte first; the 8-bit result drops the low byte without rounding, so 0x12FF gives
        // 0x12.
        return full == 255 ? word >> 8 : word;
    }
    float f;
    std::memcpy(&f, bytes + at / 8, 4);
    return static_cast<uint32_t>(static_cast<int32_t>(f * static_cast<float>(full))) & full;
}

struct ModelPixel {
    uint32_t c[4] = {};
    uint32_t a = 0;  // the opacity component, or an opacity-only image's sample
};

inline ModelPixel model_read(const Image& im, int64_t col, int64_t row, uint32_t full) {
    const ImageDescription& s = im.description;
    const uint8_t* bytes = im.data.data();
    uint64_t at =
        static_cast<uint64_t>(row) * im.fill.row_stride_bits + static_cast<uint64_t>(col) * im.fill.bits_per_pixel;
    uint32_t width = s.bits;
    if (s.indexed) {
        uint64_t index;
        if (s.bits < 8) {
            index = (bytes[at / 8] >> (8 - s.bits - at % 8)) & ((1u << s.bits) - 1);
        } else if (s.bits == 8) {
            index = bytes[at / 8];
        } else {
            index = bytes[at / 8] | bytes[at / 8 + 1] << 8;
        }
        // From here the palette entry takes the place of the pixel: the bit position restarts at 0
        // and the components have the palette's width.
        bytes = im.palette.data() + index * im.fill.palette_entry_bytes;
        at = 0;
        width = s.palette_bits;
    }
    ModelPixel p;
    for (uint32_t i = 0; i < s.colours; ++i) p.c[i] = model_component(bytes, at + i * width, width, full);
    if (s.alpha || s.colours == 0) p.a = model_component(bytes, at + s.colours * width, width, full);
    return p;
}

inline uint32_t round_mul(uint32_t a, uint32_t b, uint32_t full) {
    // a x b / full, rounded half up, by exact integer arithmetic
    return static_cast<uint32_t>((uint64_t{a} * b * 2 + full) / (uint64_t{full} * 2));
}

inline uint32_t model_luma(uint32_t r, uint32_t g, uint32_t b, uint32_t full) {
    // Each set of weights sums to `full` (54 + 182 + 19 = 255), so equal full components give
    // exactly `full`.
    const uint64_t s = full == 255 ? 54ull * r + 182ull * g + 19ull * b : 13989ull * r + 46796ull * g + 4750ull * b;
    return static_cast<uint32_t>((s * 2 + full) / (uint64_t{full} * 2));
}

// The destination's samples of one corner; the opacity last. `fast`: the opacity component is left unscaled.
inline std::vector<uint32_t> model_convert(const Image& im, const Destination& d, const ModelPixel& p, bool fast) {
    const ImageDescription& s = im.description;
    const uint32_t F = d.bits == 8 ? 255 : 65535;
    const uint32_t o = d.bits == 8 ? s.opacity >> 8 : s.opacity;
    const bool none = s.colours == 0, one = s.colours == 1;
    const bool replicate = s.replicate && one && !fast;
    // The fast rules keep the component unscaled here because model_pixel applies the fill's
    // opacity once, after the blend; scaling in both places would count it twice.
    uint32_t a = none ? round_mul(p.a, o, F) : s.alpha ? (fast ? p.a : round_mul(p.a, o, F)) : o;
    uint32_t r = 0, g = 0, b = 0;             // the additive reading
    uint32_t cc = 0, mm = 0, yy = 0, kk = 0;  // the subtractive reading
    if (one && !s.subtractive) {
        r = g = b = p.c[0];
        kk = F - p.c[0];
    } else if (one) {
        r = g = b = F - p.c[0];
        kk = p.c[0];
    } else if (!none && !s.subtractive) {
        r = p.c[0], g = p.c[1], b = p.c[2];
        cc = F - r, mm = F - g, yy = F - b;
    } else if (!none) {
        const uint32_t k = s.colours == 4 ? p.c[3] : 0;
        // Black is added to each ink and the sum capped before inverting, or it would wrap: 200 +
        // 100 at 255 gives 0.
        r = F - std::min(F, p.c[0] + k), g = F - std::min(F, p.c[1] + k), b = F - std::min(F, p.c[2] + k);
        cc = p.c[0], mm = p.c[1], yy = p.c[2], kk = k;
    }
    if (replicate) cc = mm = yy = kk;
    switch (d.code % 32) {
        case SOUT_LAYOUT_LA: return {s.colours >= 3 ? model_luma(r, g, b, F) : r, a};
        case SOUT_LAYOUT_RGB: return {r, g, b};
        case SOUT_LAYOUT_RGBA: return {r, g, b, replicate ? r : a};
        case SOUT_LAYOUT_CMYK: return {cc, mm, yy, kk};
        default: return {cc, mm, yy, kk, replicate ? kk : a};
    }
}

inline uint32_t trunc_sample(double v) {
    return static_cast<uint32_t>(v);
}

// Corners come in the order top left, top right, bottom left, bottom right. The plain blend
// truncates while the weighted one adds 0.5 first, and the order of the double operations can
// decide the last unit, so keep both as they are.
inline std::vector<uint32_t> model_blend(const std::vector<uint32_t> c[4], double fx, double fy, bool weighted,
                                         int colours, uint32_t F) {
    std::vector<uint32_t> out(c[0].size());
    auto plain = [&] {
        for (int j = 0; j < colours; ++j) {
            const double top = c[0][j] + (static_cast<double>(c[1][j]) - c[0][j]) * fx;
            const double bottom = c[2][j] + (static_cast<double>(c[3][j]) - c[2][j]) * fx;
            out[j] = trunc_sample((bottom - top) * fy + top);
        }
    };
    if (out.size() == static_cast<size_t>(colours)) {
        plain();
        return out;
    }
    const uint32_t a0 = c[0][colours], a1 = c[1][colours], a2 = c[2][colours], a3 = c[3][colours];
    // Equal opacities cancel out of the weights, so the plain blend applies, with its truncation.
    if (!weighted || (a0 == a1 && a1 == a2 && a2 == a3 && a0 != 0)) {
        plain();
        out[colours] = a0;
        return out;
    }
    if (a0 == 0 && a1 == 0 && a2 == 0 && a3 == 0) return out;
    double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), fy * (1 - fx), fx * fy};
    double k[4];
    // Each corner counts by its opacity as well as its distance. Half way between 200 at opacity
    // 255 and 0 at opacity 0, with fy = 0, K is 0.5 and the first weight becomes 1: the colour
    // stays 200 and the opacity is 128.
    for (int i = 0; i < 4; ++i) k[i] = c[i][colours] * w[i] / F;
    const double K = ((k[0] + k[1]) + k[2]) + k[3];
    // K can be 0 although some corner is opaque, when that corner has no weight; the distance
    // weights then stand and the division is avoided.
    if (!(K < DBL_EPSILON))
        for (int i = 0; i < 4; ++i) w[i] = k[i] / K;
    for (int j = 0; j < colours; ++j)
        out[j] = trunc_sample(((c[0][j] * w[0] + c[1][j] * w[1]) + c[2][j] * w[2]) + c[3][j] * w[3] + 0.5);
    out[colours] = trunc_sample(K * F + 0.5);
    return out;
}

// Whether a run of this image into this destination takes the fast rules.
inline bool takes_fast_rules(const Image& im, const Destination& d, int buffers) {
    const uint32_t slot = im.slot();
    return (slot == 1 || slot == 2) && (d.code % 32 == SOUT_LAYOUT_RGB || d.code % 32 == SOUT_LAYOUT_RGBA) &&
           buffers <= 1;
}

// The pixel at device (x, y) by the closed-form mapping, which equals the writers' stepping for dyadic steps.
inline std::vector<uint32_t> model_pixel(const Image& im, const Destination& d, int32_t x, int32_t y, bool fast) {
    const ImageDescription& s = im.description;
    const uint32_t F = d.bits == 8 ? 255 : 65535;
    // With the default description, x = 2 and y = 1 give u = -0.125 + 1.5 - 1 = 0.375 and v = 0.5
    // + 0.5 - 0.5 = 0.5.
    const double u = (y - s.oy) * s.rdu + (x - s.ox) * s.du + s.tu;
    const double v = (y - s.oy) * s.rdv + (x - s.ox) * s.dv + s.tv;
    Pair px, py;
    // The width alone decides for both axes, so a tiled image needs a nonzero tile_height too: the
    // tile rules divide by it.
    if (s.tile_width == 0) {
        px = model_clamp(u, s.width);
        py = model_clamp(v, s.height);
    } else if (fast) {
        px = model_fast_tile(u, s.width, s.tile_width, s.mirror_x);
        py = model_fast_tile(v, s.height, s.tile_height, s.mirror_y);
    } else {
        px = model_general_tile(u, s.width, s.tile_width, s.mirror_x);
        py = model_general_tile(v, s.height, s.tile_height, s.mirror_y);
    }
    if (px.gap || py.gap) {
        // A gap on either axis gives full additive samples or zero subtractive ones, with zero
        // opacity.
        std::vector<uint32_t> gap(d.samples(), d.subtractive ? 0 : F);
        if (d.opacity) gap.back() = 0;
        return gap;
    }
    std::vector<uint32_t> c[4];
    const int64_t cols[4] = {px.i0, px.i1, px.i0, px.i1}, rows[4] = {py.i0, py.i0, py.i1, py.i1};
    for (int i = 0; i < 4; ++i) c[i] = model_convert(im, d, model_read(im, cols[i], rows[i], F), fast);
    const bool weighted = d.opacity && (fast ? (d.code % 32 == SOUT_LAYOUT_RGBA && s.alpha) : (s.alpha || s.replicate));
    std::vector<uint32_t> out = model_blend(c, px.f, py.f, weighted, d.colours, F);
    if (fast && d.opacity && s.alpha) out.back() = round_mul(out.back(), d.bits == 8 ? s.opacity >> 8 : s.opacity, F);
    return out;
}

// The samples of `count` interleaved pixels of `d` from raw bytes, `step` samples apart.
inline std::vector<uint32_t> samples_at(const std::vector<uint8_t>& bytes, const Destination& d, int pixel, int step) {
    std::vector<uint32_t> out(d.samples());
    for (int j = 0; j < d.samples(); ++j) {
        // Opacity sits in the last sample of the step, and the samples between are skipped: four
        // colours with opacity at step 8 read samples 0 to 3 and 7.
        const int sample = (d.opacity && j == d.colours) ? step - 1 : j;
        const size_t at = (static_cast<size_t>(pixel) * step + sample) * d.bytes();
        out[j] = d.bits == 8 ? bytes[at] : bytes[at] | bytes[at + 1] << 8;
    }
    return out;
}

}  // namespace bilinear_test
