// The bilinear image writers: one sampling loop for every destination layout and depth, reached through the
// per-destination interpolated tables. For each device pixel of a run the loop maps the pixel into the image by
// repeated addition of the per-pixel step, finds the two neighbours on each axis (clamped, or tiled with optional
// mirroring and gaps), reads the four corners and converts them into the destination's channels by the image
// writers' shared reader and colour rules, blends them and stores the pixel through the shared store, which also
// serves compositing nodes and several host buffers.
//
// RGB images into RGB and RGBA output of one buffer take the fast rules: the image opacity scales the blended
// opacity once instead of each corner's, the tiled axes follow the fast tile rule, and the replicate flag is not
// read. With several buffers the same images take the general rules.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/format_code.h"
#include "renderer/output/bilinear/axis.h"
#include "renderer/output/bilinear/blend.h"
#include "renderer/output/bilinear/clamped_row.h"
#include "renderer/output/bilinear/kept_rows.h"
#include "renderer/output/image_fetch/image_fetch.h"
#include "renderer/output/output.h"
#include "renderer/output/store/store.h"

namespace velk::output::bilinear {
namespace {

// The rule of a tiled axis; an axis without a period is clamped to the image's edge.
enum class AxisRule { general_tile, fast_tile };

// Everything that stays fixed for one run.
struct Rules {
    AxisRule tiled_rule;
    TileAxis x_axis, y_axis;
    double du, dv;
    bool weighted;     // blend by the corners' opacity
    bool scale_after;  // the image opacity scales the blended opacity
    uint32_t opacity;  // of the image, at the writer's depth
};

Tap tile_tap(const Rules& rules, const TileAxis& axis, double position) {
    return rules.tiled_rule == AxisRule::fast_tile ? fast_tile_tap(axis, position) : general_tile_tap(axis, position);
}

// What the sampler needs of the image beyond the reader and the colour rules, taken once per run.
struct Geometry {
    const uint8_t* data;
    int64_t width, height;
    uint64_t bits_per_pixel, stride_bits;
    int colours;  // the stored colour components: an opacity component follows them
};

// How a writer reads the four corners: through a reader chosen per run and the general conversion, or, for direct
// 8-bit RGB and CMYK images into their own layouts, by loads the loop can keep in registers.
enum class Fetch { general, rgb8, cmyk8 };

// The four corners at the given bit offsets, read and converted by the rules of the image's colour space.
template <class T, Named L>
using ConvertFn = void (*)(const ImageSource& reader, const ImageRules& colour, const uint64_t* offsets,
                           Corners<samples_of(L)>& corners);

template <class T, Named L, Space S>
void read_and_convert(const ImageSource& reader, const ImageRules& colour, const uint64_t* offsets,
                      Corners<samples_of(L)>& corners) {
    for (int i = 0; i < 4; ++i) {
        uint32_t components[kMostImageComponents];
        reader.read<T>(offsets[i], components);
        const std::array<T, samples_of(L)> pixel = image_convert<T, L, S>(colour, components);
        for (size_t j = 0; j < pixel.size(); ++j) corners[i][j] = pixel[j];
    }
}

template <class T, Named L>
ConvertFn<T, L> converter_for(Space space) {
    switch (space) {
        case Space::rgb: return read_and_convert<T, L, Space::rgb>;
        case Space::gray: return read_and_convert<T, L, Space::gray>;
        case Space::cmyk: return read_and_convert<T, L, Space::cmyk>;
        case Space::k: return read_and_convert<T, L, Space::k>;
        default: return read_and_convert<T, L, Space::none>;
    }
}

template <class T, Named L, Fetch How>
void fetch_corners(const Geometry& image, const ImageSource& reader, const ImageRules& colour, ConvertFn<T, L> convert,
                   const Tap& tx, const Tap& ty, Corners<samples_of(L)>& corners) {
    const uint64_t x0 = static_cast<uint64_t>(tx.i0) * image.bits_per_pixel;
    const uint64_t x1 = static_cast<uint64_t>(tx.i1) * image.bits_per_pixel;
    const uint64_t y0 = static_cast<uint64_t>(ty.i0) * image.stride_bits;
    const uint64_t y1 = static_cast<uint64_t>(ty.i1) * image.stride_bits;
    const uint64_t offsets[4] = {x0 + y0, x1 + y0, x0 + y1, x1 + y1};
    if constexpr (How == Fetch::general) {
        convert(reader, colour, offsets, corners);
    } else {
        constexpr int kColours = How == Fetch::rgb8 ? 3 : 4;
        for (int i = 0; i < 4; ++i) {
            const uint8_t* at = image.data + (offsets[i] >> 3);
            for (int j = 0; j < kColours; ++j) corners[i][j] = at[j];
            if constexpr (has_opacity(L)) {
                // A fourth additive component is skipped: the opacity follows all of the image's colours.
                corners[i][kColours] = colour.has_opacity ? mul<T>(at[image.colours], colour.opacity) : colour.opacity;
            }
        }
    }
}

// The colour channels of four corners, ready for the plain blend along x: the left corners and the differences
// across each row, formed in integers as the blend forms them.
template <size_t Colours>
struct PlainCorners {
    double top[Colours], top_step[Colours], bottom[Colours], bottom_step[Colours];

    template <size_t N>
    explicit PlainCorners(const Corners<N>& c) {
        for (size_t j = 0; j < Colours; ++j) {
            top[j] = static_cast<double>(c[0][j]);
            top_step[j] = static_cast<double>(static_cast<int32_t>(c[1][j]) - static_cast<int32_t>(c[0][j]));
            bottom[j] = static_cast<double>(c[2][j]);
            bottom_step[j] = static_cast<double>(static_cast<int32_t>(c[3][j]) - static_cast<int32_t>(c[2][j]));
        }
    }
    PlainCorners() : top{}, top_step{}, bottom{}, bottom_step{} {}

    template <size_t N>
    void blend(double fx, double fy, uint32_t max, std::array<uint32_t, N>& out) const {
        for (size_t j = 0; j < Colours; ++j) {
            const double t = top[j] + top_step[j] * fx;
            const double b = bottom[j] + bottom_step[j] * fx;
            out[j] = truncate_sample((b - t) * fy + t, max);
        }
    }
};

// Writes `count` pixels from source position (u, v), which the tiled general rule has already moved by half a
// pixel. An axis whose step is 0 is resolved once, and the corners are fetched again only when their taps change:
// smooth images step by at most a pixel, so neighbouring pixels mostly share them.
template <class T, Named L, Fetch How>
void sample(const Geometry& image, const ImageSource& reader, const ImageRules& colour, ConvertFn<T, L> convert,
            const Run<T>& run, int32_t count, double u, double v, const Rules& rules) {
    constexpr size_t N = samples_of(L);
    constexpr size_t colours = has_opacity(L) ? N - 1 : N;
    constexpr uint32_t F = kFull<T>;
    Tap tx{}, ty{};
    Corners<N> corners{};
    PlainCorners<colours> plain;
    bool fetched = false;
    int64_t key[4] = {};
    for (int32_t i = 0; i < count; ++i) {
        if (i == 0 || rules.du != 0.0) {
            tx = rules.x_axis.period == 0 ? clamp_tap(rules.x_axis.extent, u) : tile_tap(rules, rules.x_axis, u);
        }
        if (i == 0 || rules.dv != 0.0) {
            ty = rules.y_axis.period == 0 ? clamp_tap(rules.y_axis.extent, v) : tile_tap(rules, rules.y_axis, v);
        }
        std::array<T, N> pixel;
        if (tx.gap || ty.gap) {
            pixel = image_gap<T, L>();
        } else {
            if (!fetched || key[0] != tx.i0 || key[1] != tx.i1 || key[2] != ty.i0 || key[3] != ty.i1) {
                fetch_corners<T, L, How>(image, reader, colour, convert, tx, ty, corners);
                plain = PlainCorners<colours>(corners);
                key[0] = tx.i0, key[1] = tx.i1, key[2] = ty.i0, key[3] = ty.i1;
                fetched = true;
            }
            std::array<uint32_t, N> blended;
            if constexpr (has_opacity(L)) {
                if (rules.weighted) {
                    blend_weighted<colours>(corners, tx.fraction, ty.fraction, F, blended);
                } else {
                    plain.blend(tx.fraction, ty.fraction, F, blended);
                    blended[colours] = corners[0][colours];
                }
                if (rules.scale_after) blended[colours] = mul<T>(blended[colours], rules.opacity);
            } else {
                plain.blend(tx.fraction, ty.fraction, F, blended);
            }
            for (size_t j = 0; j < N; ++j) pixel[j] = static_cast<T>(blended[j]);
        }
        run.put(i, pixel);
        u += rules.du;
        v += rules.dv;
    }
}

// Where a run is drawn: what its rows are kept by (kept_rows.h).
struct RunPlace {
    SO_RenderSlot* slot;
    const VELK_ImageFill* fill;
    int32_t x;
};

// Whether successive lines meet the rows of a run as a run with the same positions: the row start does not move
// along the line from one line to the next, and the next line is at most a row further. A short run has too few
// pixels to pay for looking its rows up.
bool rows_repeat(const VELK_ImageFill& fill, int32_t count) {
    constexpr int32_t kFewestKeptPixels = 64;
    return count >= kFewestKeptPixels && fill.u_per_y == 0.0 && std::fabs(fill.v_per_y) <= 1.0;
}

// The fractions down of the lines after the current one, at device x, that sample the same rows as `ty`, as they
// will find them when each carries the row start forward from the line before (the row start of the next line is
// this one's plus the per-row step, and the position at x adds x times the step along the line): at most
// kMostLinesAhead. A line that comes otherwise finds none of them and blends its own.
int lines_ahead(const VELK_ImageFill& fill, int32_t x, const Tap& ty, int64_t height, double* fy) {
    double row_start = fill.cached_v;
    int lines = 0;
    for (; lines < kMostLinesAhead; ++lines) {
        row_start = row_start + fill.v_per_y;
        const Tap next = clamp_tap(height, static_cast<double>(x) * fill.v_per_x + row_start);
        if (next.i0 != ty.i0 || next.i1 != ty.i1) break;
        fy[lines] = next.fraction;
    }
    return lines;
}

// The clamped-row run (clamped_row.h) serves a direct 8-bit image when neither axis is tiled, the source row does
// not move along the run and the opacity is one for every corner; false leaves the run to the general sampler.
template <class T, Named L, Fetch How>
bool sample_clamped(const Geometry& image, const ImageRules& colour, const Run<T>& run, int32_t count, double u,
                    double v, const Rules& rules, const RunPlace& place) {
    constexpr size_t N = samples_of(L);
    constexpr size_t colours = has_opacity(L) ? N - 1 : N;
    if constexpr (sizeof(T) != 1 || How == Fetch::general) {
        return false;
    } else {
        if (rules.x_axis.period != 0 || rules.y_axis.period != 0 || rules.dv != 0.0) return false;
        if (has_opacity(L) && (rules.weighted || colour.has_opacity)) return false;
        if (image.bits_per_pixel % 8 != 0 || image.stride_bits % 8 != 0) return false;
        const Tap ty = clamp_tap(rules.y_axis.extent, v);
        const uint8_t* rows = image.data;
        const ClampedRow row{rows + static_cast<uint64_t>(ty.i0) * (image.stride_bits >> 3),
                             rows + static_cast<uint64_t>(ty.i1) * (image.stride_bits >> 3), image.bits_per_pixel >> 3,
                             rules.x_axis.extent, ty.fraction};
        KeptRows kept;
        const KeptRun kept_run{place.fill, row.pixel_bytes, row.width, static_cast<uint32_t>(colours),
                               place.x,    count,           u,         rules.du};
        const bool repeats = keeps_rows(widest_isa()) && rows_repeat(*place.fill, count);
        const bool ahead = repeats && packs_colours<colours, N>(run);
        if (ahead) {
            if (const uint8_t* samples = find_line_ahead(place.slot, kept_run, row.top, row.bottom, row.fy)) {
                std::memcpy(run.first, samples, static_cast<size_t>(count) * colours);
                return true;
            }
        }
        const bool keep = repeats && plan_kept_rows(place.slot, kept_run, row.top, row.bottom, &kept);
        if (keep && ahead) {
            double fy[kMostLinesAhead];
            const int lines = lines_ahead(*place.fill, place.x, ty, rules.y_axis.extent, fy);
            plan_lines_ahead(place.slot, kept_run, row.top, row.bottom, fy, lines, &kept.ahead);
        }
        sample_clamped_row<colours, N>(row, u, rules.du, count, static_cast<uint8_t>(colour.opacity), run,
                                       keep ? &kept : nullptr);
        return true;
    }
}

template <class T, Named L, Fetch How>
void sample_run(const Geometry& image, const ImageSource& reader, const ImageRules& colour, ConvertFn<T, L> convert,
                const Run<T>& run, int32_t count, double u, double v, const Rules& rules, const RunPlace& place) {
    if (sample_clamped<T, L, How>(image, colour, run, count, u, v, rules, place)) return;
    sample<T, L, How>(image, reader, colour, convert, run, count, u, v, rules);
}

// With `screen` the run is staged at the writer's depth and screened into packed output.
template <class T, Named L>
bool write_interpolated(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                        bool fast, const Screen* screen = nullptr) {
    VELK_ImageFill& fill = *reinterpret_cast<VELK_ImageFill*>(level->fill->object);
    update_row_start(fill, slot->instance->current_line);
    if (count <= 0) return true;
    constexpr bool opacity_channel = has_opacity(L);
    const Store<T> store(*slot, *out, Layout{samples_of(L) - (opacity_channel ? 1 : 0), opacity_channel}, x, count,
                         screen);
    if (!store.ok()) return false;

    const ImageSource reader(fill);
    ImageRules colour = ImageRules::of<T>(fill);
    const Geometry image{fill.data,           fill.width,           fill.height,
                         fill.bits_per_pixel, fill.row_stride_bits, static_cast<int>(fill.channels)};
    Rules rules{};
    rules.du = fill.u_per_x;
    rules.dv = fill.v_per_x;
    double u = static_cast<double>(x) * fill.u_per_x + fill.cached_u;
    double v = static_cast<double>(x) * fill.v_per_x + fill.cached_v;
    // Only the tile width says whether an image is tiled; the tile height is then the vertical period.
    const bool tiled = fill.tile_width != 0;
    rules.x_axis = TileAxis{tiled ? fill.tile_width : 0, image.width, tiled && fill.mirror_x != 0};
    rules.y_axis = TileAxis{tiled ? fill.tile_height : 0, image.height, tiled && fill.mirror_y != 0};
    rules.tiled_rule = fast ? AxisRule::fast_tile : AxisRule::general_tile;
    if (tiled && !fast) {
        // The general tile rule works on the pixel that contains the sampling point.
        u = u + 0.5;
        v = v + 0.5;
    }
    rules.opacity = colour.opacity;
    if (fast) {
        // Corners keep their own opacity, and the blend's is scaled once.
        colour.replicate = false;
        rules.weighted = L == Named::rgba && colour.has_opacity;
        rules.scale_after = rules.weighted;
        if (colour.has_opacity) colour.opacity = kFull<T>;
    } else {
        rules.weighted = opacity_channel && (colour.has_opacity || colour.replicate);
    }

    // Whole bytes a component, and every component the loads reach inside the pixel.
    const bool direct8 = !reader.indexed && fill.bits_per_component == 8 &&
                         fill.bits_per_pixel >= 8u * (fill.channels + (fill.has_opacity ? 1 : 0));
    const Run<T>& run = store.run();
    const RunPlace place{slot, &fill, x};
    if constexpr (sizeof(T) == 1 && (L == Named::rgb || L == Named::rgba)) {
        if (direct8 && colour.space == Space::rgb) {
            sample_run<T, L, Fetch::rgb8>(image, reader, colour, nullptr, run, store.count(), u, v, rules, place);
            store.commit();
            return true;
        }
    }
    if constexpr (sizeof(T) == 1 && (L == Named::cmyk || L == Named::cmyka)) {
        if (direct8 && colour.space == Space::cmyk && fill.channels == 4) {
            sample_run<T, L, Fetch::cmyk8>(image, reader, colour, nullptr, run, store.count(), u, v, rules, place);
            store.commit();
            return true;
        }
    }
    sample<T, L, Fetch::general>(image, reader, colour, converter_for<T, L>(colour.space), run, store.count(), u, v,
                                 rules);
    store.commit();
    return true;
}

template <class T, Named L>
bool general_writer(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    return write_interpolated<T, L>(slot, level, x, count, out, false);
}

// RGB images into RGB or RGBA output: the fast rules into one buffer, the general ones over several.
template <class T, Named L>
bool rgb_dispatcher(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    return write_interpolated<T, L>(slot, level, x, count, out, out->buffer_count <= 1);
}

// Packed CMYK: the run in CMYK at the render depth in the temp line, screened with the level's attribute and the
// fill's registration byte, as a stack writer screens a composited node's pixels.
bool packed_cmyk_writer(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    if (!level->level) return false;
    const Screen screen{&level->level->attribute, &level->fill->planes_clear, true, true, false};
    if (slot->instance->ticket->render_format.bits > 8)
        return write_interpolated<uint16_t, Named::cmyk>(slot, level, x, count, out, false, &screen);
    return write_interpolated<uint8_t, Named::cmyk>(slot, level, x, count, out, false, &screen);
}

constexpr uint32_t kSlots = 16;
constexpr uint32_t kNChannelSlot = 15;

// Every source slot but n-channel; RGB sources of 8 and 16 bits into RGB and RGBA take the dispatcher.
template <class T, Named L>
constexpr std::array<SOUT_OutputFn, kSlots> table_of() {
    std::array<SOUT_OutputFn, kSlots> table{};
    for (uint32_t slot = 0; slot < kNChannelSlot; ++slot) table[slot] = general_writer<T, L>;
    if constexpr (L == Named::rgb || L == Named::rgba) {
        table[1] = rgb_dispatcher<T, L>;
        table[2] = rgb_dispatcher<T, L>;
    }
    return table;
}

constexpr auto kLa8 = table_of<uint8_t, Named::la>();
constexpr auto kRgb8 = table_of<uint8_t, Named::rgb>();
constexpr auto kRgba8 = table_of<uint8_t, Named::rgba>();
constexpr auto kCmyk8 = table_of<uint8_t, Named::cmyk>();
constexpr auto kCmyka8 = table_of<uint8_t, Named::cmyka>();
constexpr auto kLa16 = table_of<uint16_t, Named::la>();
constexpr auto kRgb16 = table_of<uint16_t, Named::rgb>();
constexpr auto kRgba16 = table_of<uint16_t, Named::rgba>();
constexpr auto kCmyk16 = table_of<uint16_t, Named::cmyk>();
constexpr auto kCmyka16 = table_of<uint16_t, Named::cmyka>();

constexpr uint16_t kDepth16 = 4;

constexpr std::array<const SOUT_OutputFn*, SO_FORMAT_CODE_COUNT> top_table() {
    std::array<const SOUT_OutputFn*, SO_FORMAT_CODE_COUNT> table{};
    table[SOUT_code_of(0, SOUT_LAYOUT_LA)] = kLa8.data();
    table[SOUT_code_of(0, SOUT_LAYOUT_RGB)] = kRgb8.data();
    table[SOUT_code_of(0, SOUT_LAYOUT_RGBA)] = kRgba8.data();
    table[SOUT_code_of(0, SOUT_LAYOUT_CMYK)] = kCmyk8.data();
    table[SOUT_code_of(0, SOUT_LAYOUT_CMYKA)] = kCmyka8.data();
    table[SOUT_code_of(kDepth16, SOUT_LAYOUT_LA)] = kLa16.data();
    table[SOUT_code_of(kDepth16, SOUT_LAYOUT_RGB)] = kRgb16.data();
    table[SOUT_code_of(kDepth16, SOUT_LAYOUT_RGBA)] = kRgba16.data();
    table[SOUT_code_of(kDepth16, SOUT_LAYOUT_CMYK)] = kCmyk16.data();
    table[SOUT_code_of(kDepth16, SOUT_LAYOUT_CMYKA)] = kCmyka16.data();
    return table;
}

}  // namespace
}  // namespace velk::output::bilinear

constinit const std::array<const SOUT_OutputFn*, SO_FORMAT_CODE_COUNT> SOUT_output_from_interpolated_bitmap =
    velk::output::bilinear::top_table();

bool SOUT_packed_cmyk_from_interpolated_bitmap(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                                               const SO_OutBufs* out) {
    return velk::output::bilinear::packed_cmyk_writer(slot, level, x, count, out);
}
