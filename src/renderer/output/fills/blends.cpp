// Radial and multi-stop linear blends: the parameter t of each pixel, from a point to a circle or along a direction,
// and the stops' colours at t.
#include <cmath>

#include "renderer/output/fills/gradient_writer.h"
#include "renderer/output/fills/stops.h"
#include "renderer/output/instruction_sets.h"

namespace velk::output {
namespace {

// A point just beyond the end, for pixels behind the focal point when it lies on the end circle.
constexpr double kBehindFocus = static_cast<double>(1.01f);

// The root of A t^2 + B t + C = 0 that the gradient takes at a point.
double radial_t(const VELK_RadialBlendFill& fill, double px, double py, double b) {
    const double c = px * px + py * py;
    const double a = fill.discriminant;
    if (a != 0) {
        if (c == 0) return 0;
        const double discriminant = b * b - 4 * a * c;
        if (discriminant < 0) return 1;
        const double s = std::sqrt(discriminant);
        const double t1 = (-b - s) * fill.inverse;
        const double t2 = (s - b) * fill.inverse;
        if (t1 > 0) return t2 >= 0 && t2 < t1 ? t2 : t1;
        return t2 >= 0 ? t2 : 1;
    }
    if (px == 0) return 0;
    const double t = c / (2 * fill.distance * px);
    return t < 0 ? kBehindFocus : t;
}

// The mapped point of a device pixel and its B, from the pixel's own column, as for a linear blend's parameter.
struct RadialPoint {
    const VELK_RadialBlendFill& fill;
    double line_x, line_y;  // the line's terms of the mapped point

    RadialPoint(const VELK_RadialBlendFill& f, int32_t line)
        : fill(f), line_x(f.matrix.c * line), line_y(f.matrix.d * line) {}

    void at(int32_t x, double* px, double* py, double* b) const {
        const GGO_Xform& m = fill.matrix;
        *px = m.a * static_cast<double>(x) + line_x + m.e;
        *py = m.b * static_cast<double>(x) + line_y + m.f;
        *b = -2 * fill.distance * *px;
    }
};

// radial_t over a block of pixels from column x on, their mapped points found as RadialPoint finds them, as selects
// rather than branches so that the loop runs a vector at a time; every lane's arithmetic is RadialPoint's and
// radial_t's own, and a lane's square root of a negative discriminant is not used.
struct RadialTs {
    [[gnu::always_inline]] static void run(const RadialPoint* point, int32_t x, double* t, int n) {
        const VELK_RadialBlendFill& fill = point->fill;
        const GGO_Xform& m = fill.matrix;
        // Held here: the parameters stored might be the fill's fields, for all that the compiler knows.
        const double ma = m.a, mb = m.b, me = m.e, mf = m.f, line_x = point->line_x, line_y = point->line_y;
        const double distance = fill.distance, a = fill.discriminant, inverse = fill.inverse;
        auto mapped = [&](int k, double* px, double* py) {
            const auto column = static_cast<double>(x + k);
            *px = ma * column + line_x + me;
            *py = mb * column + line_y + mf;
        };
        if (a != 0) {
            for (int k = 0; k < n; ++k) {
                double px, py;
                mapped(k, &px, &py);
                const double b = -2 * distance * px;
                const double c = px * px + py * py;
                const double discriminant = b * b - 4 * a * c;
                const double s = std::sqrt(discriminant);
                const double t1 = (-b - s) * inverse;
                const double t2 = (s - b) * inverse;
                // t1 > 0 ? (t2 >= 0 && t2 < t1 ? t2 : t1) : (t2 >= 0 ? t2 : 1), with one select of each root.
                const bool ahead = t1 > 0;
                const bool second = (t2 >= 0) & (!ahead | (t2 < t1));
                const double root = second ? t2 : (ahead ? t1 : 1.0);
                const double real = discriminant < 0 ? 1.0 : root;
                t[k] = c == 0 ? 0.0 : real;
            }
            return;
        }
        for (int k = 0; k < n; ++k) {
            double px, py;
            mapped(k, &px, &py);
            const double c = px * px + py * py;
            const double q = c / (2 * distance * px);
            const double ahead = q < 0 ? kBehindFocus : q;
            t[k] = px == 0 ? 0.0 : ahead;
        }
    }
};

struct RadialParameters {
    RadialPoint point;
    int32_t x;  // of the next pixel

    void operator()(double* t, int n) {
        run_widest<RadialTs>(&point, x, t, n);
        x += n;
    }
};

// The parameter of a linear blend at a device pixel, from the pixel's own column: a run cut where an object over it
// ends, or where a layer began, gives each pixel what the whole run gives it.
struct LinearParameter {
    double origin, row, dt_dx;  // t at device (0, 0), its change down to the line, its change a pixel

    double at(int32_t x) const { return origin + (row + dt_dx * static_cast<double>(x)); }
};

// LinearParameter::at over a block of pixels from column x on, a vector of them at a time.
struct LinearTs {
    [[gnu::always_inline]] static void run(LinearParameter parameter, int32_t x, double* ts, int n) {
        for (int k = 0; k < n; ++k) ts[k] = parameter.at(x + k);
    }
};

struct LinearParameters {
    LinearParameter parameter;
    int32_t x;  // of the next pixel

    void operator()(double* ts, int n) {
        run_widest<LinearTs>(parameter, x, ts, n);
        x += n;
    }
};

constexpr bool zero_padded(FillLayout layout) {
    return layout == FillLayout::la || layout == FillLayout::nch || layout == FillLayout::nch_op;
}

template <class T>
constexpr uint32_t kDepth = 8 * sizeof(T);

// Whether a writer takes blocks of pixels or one pixel at a time; the two give the same samples, and the n-channel
// layouts take one pixel at a time.
enum class Path { blocks, pixels };

template <FillLayout L>
constexpr bool by_blocks(Path path) {
    return path == Path::blocks && L != FillLayout::nch && L != FillLayout::nch_op;
}

template <class T, FillLayout L, Path P>
bool write_radial(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                  bool packed) {
    auto* fill = velk::fill_object<VELK_RadialBlendFill>(*level->fill);
    if (!fill || !fill->first_stop) return false;
    if (!convert_stops(fill->first_stop, fill->stop_stride, kDepth<T>)) return false;
    const RadialPoint point(*fill, slot->instance->current_line);
    StopWalker walker(fill->first_stop, fill->stop_stride, fill->rounding, fill->extend, kFull<T>);
    if constexpr (by_blocks<L>(P)) {
        return write_gradient_blocks<T, L>(slot, level, x, count, out, packed, zero_padded(L), walker, false,
                                           RadialParameters{point, x});
    }
    int32_t next_x = x;
    auto next = [&](ChannelValues* values) {
        double px, py, b;
        point.at(next_x++, &px, &py, &b);
        const bool coloured = walker.locate_end(radial_t(*fill, px, py, b));
        if (!coloured) return false;
        walker.values(values->slots);
        values->colours = walker.colours();
        values->grey = walker.grey();
        return true;
    };
    return write_gradient<T, L>(slot, level, x, count, out, packed, zero_padded(L), false, next);
}

template <class T, FillLayout L, Path P>
bool write_linear(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                  bool packed) {
    auto* fill = velk::fill_object<VELK_LinearBlendFill>(*level->fill);
    if (!fill || !fill->first_stop) return false;
    if (!convert_stops(fill->first_stop, fill->stop_stride, kDepth<T>)) return false;
    const double dt_dx = fill->matrix.a;
    const LinearParameter parameter{fill->matrix.e, fill->matrix.c * slot->instance->current_line, dt_dx};
    StopWalker walker(fill->first_stop, fill->stop_stride, fill->rounding, fill->extend, kFull<T>);
    // Along a line of constant t one pixel stands for the run; the n-channel writers evaluate every pixel.
    const bool constant = dt_dx == 0 && L != FillLayout::nch && L != FillLayout::nch_op;
    if constexpr (by_blocks<L>(P)) {
        if (!constant)
            return write_gradient_blocks<T, L>(slot, level, x, count, out, packed, zero_padded(L), walker, true,
                                               LinearParameters{parameter, x});
    }
    int32_t next_x = x;
    auto next = [&](ChannelValues* values) {
        const bool coloured = walker.locate_both(parameter.at(next_x++));
        if (!coloured) return false;
        walker.values(values->slots);
        values->colours = walker.colours();
        values->grey = walker.grey();
        return true;
    };
    return write_gradient<T, L>(slot, level, x, count, out, packed, zero_padded(L), constant, next);
}

enum class Blend { radial, linear };

template <Blend B, Path P, int DepthClass, FillLayout L>
bool blend_member(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    auto write = [&](auto sample, bool packed) {
        using T = decltype(sample);
        if constexpr (B == Blend::radial) return write_radial<T, L, P>(slot, level, x, count, out, packed);
        return write_linear<T, L, P>(slot, level, x, count, out, packed);
    };
    if constexpr (DepthClass == SO_DEPTH_8) return write(uint8_t{}, false);
    if constexpr (DepthClass == SO_DEPTH_16) return write(uint16_t{}, false);
    if (slot->instance->ticket->render_format.bits <= 8) return write(uint8_t{}, true);
    return write(uint16_t{}, true);
}

template <Blend B, Path P>
struct BlendEntries {
    template <uint16_t Code>
    struct Entry {
        static constexpr int kClass = SOUT_depth_class_of(Code);
        static constexpr FillLayout kLayout = fill_layout_of(Code);
        static constexpr bool kFilled = is_packed_class(kClass)
                                            ? kLayout == FillLayout::d || kLayout == FillLayout::cmyk
                                            : kLayout != FillLayout::none;
        static constexpr SOUT_OutputFn value = kFilled ? &blend_member<B, P, kClass, kLayout> : nullptr;
    };
};

}  // namespace

const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> radial_blend_by_pixel =
    fill_table<BlendEntries<Blend::radial, Path::pixels>::Entry>();
const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> linear_blend_by_pixel =
    fill_table<BlendEntries<Blend::linear, Path::pixels>::Entry>();

}  // namespace velk::output

using namespace velk::output;

const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_radial_blend =
    fill_table<BlendEntries<Blend::radial, Path::blocks>::Entry>();
const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_linear_blend =
    fill_table<BlendEntries<Blend::linear, Path::blocks>::Entry>();
