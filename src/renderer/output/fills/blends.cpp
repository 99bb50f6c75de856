// Radial and multi-stop linear blends: the parameter t of each pixel, from a point to a circle or along a direction,
// and the stops' colours at t.
#include <cmath>

#include "renderer/output/fills/gradient_writer.h"
#include "renderer/output/fills/stops.h"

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

constexpr bool zero_padded(FillLayout layout) {
    return layout == FillLayout::la || layout == FillLayout::nch || layout == FillLayout::nch_op;
}

template <class T>
constexpr uint32_t kDepth = 8 * sizeof(T);

template <class T, FillLayout L>
bool write_radial(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                  bool packed) {
    auto* fill = velk::fill_object<VELK_RadialBlendFill>(*level->fill);
    if (!fill || !fill->first_stop) return false;
    if (!convert_stops(fill->first_stop, fill->stop_stride, kDepth<T>)) return false;
    const double dx = x, dy = slot->instance->current_line;
    const GGO_Xform& m = fill->matrix;
    double px = m.a * dx + m.c * dy + m.e;
    double py = m.b * dx + m.d * dy + m.f;
    double b = -2 * fill->distance * px;
    StopWalker walker(fill->first_stop, fill->stop_stride, fill->rounding, fill->extend, kFull<T>);
    auto next = [&](ChannelValues* values) {
        const bool coloured = walker.locate_end(radial_t(*fill, px, py, b));
        px += m.a;
        py += m.b;
        b += fill->linear;
        if (!coloured) return false;
        walker.values(values->slots);
        values->colours = walker.colours();
        values->grey = walker.grey();
        return true;
    };
    return write_gradient<T, L>(slot, level, x, count, out, packed, zero_padded(L), false, next);
}

template <class T, FillLayout L>
bool write_linear(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                  bool packed) {
    auto* fill = velk::fill_object<VELK_LinearBlendFill>(*level->fill);
    if (!fill || !fill->first_stop) return false;
    if (!convert_stops(fill->first_stop, fill->stop_stride, kDepth<T>)) return false;
    const double dt_dx = fill->matrix.a;
    double t = fill->matrix.e + (fill->matrix.c * slot->instance->current_line + dt_dx * x);
    StopWalker walker(fill->first_stop, fill->stop_stride, fill->rounding, fill->extend, kFull<T>);
    auto next = [&](ChannelValues* values) {
        const bool coloured = walker.locate_both(t);
        t += dt_dx;
        if (!coloured) return false;
        walker.values(values->slots);
        values->colours = walker.colours();
        values->grey = walker.grey();
        return true;
    };
    // Along a line of constant t one pixel stands for the run; the n-channel writers evaluate every pixel.
    const bool constant = dt_dx == 0 && L != FillLayout::nch && L != FillLayout::nch_op;
    return write_gradient<T, L>(slot, level, x, count, out, packed, zero_padded(L), constant, next);
}

enum class Blend { radial, linear };

template <Blend B, int DepthClass, FillLayout L>
bool blend_member(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    auto write = [&](auto sample, bool packed) {
        using T = decltype(sample);
        if constexpr (B == Blend::radial) return write_radial<T, L>(slot, level, x, count, out, packed);
        return write_linear<T, L>(slot, level, x, count, out, packed);
    };
    if constexpr (DepthClass == SO_DEPTH_8) return write(uint8_t{}, false);
    if constexpr (DepthClass == SO_DEPTH_16) return write(uint16_t{}, false);
    if (slot->instance->ticket->render_format.bits <= 8) return write(uint8_t{}, true);
    return write(uint16_t{}, true);
}

template <Blend B>
struct BlendEntries {
    template <uint16_t Code>
    struct Entry {
        static constexpr int kClass = SOUT_depth_class_of(Code);
        static constexpr FillLayout kLayout = fill_layout_of(Code);
        static constexpr bool kFilled = is_packed_class(kClass)
                                            ? kLayout == FillLayout::d || kLayout == FillLayout::cmyk
                                            : kLayout != FillLayout::none;
        static constexpr SOUT_OutputFn value = kFilled ? &blend_member<B, kClass, kLayout> : nullptr;
    };
};

}  // namespace
}  // namespace velk::output

using namespace velk::output;

const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_radial_blend =
    fill_table<BlendEntries<Blend::radial>::Entry>();
const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_linear_blend =
    fill_table<BlendEntries<Blend::linear>::Entry>();
