// Ramps: each channel an affine function of x and y from a colour at an origin. A channel is floored and held to
// 0..F; along a run each pixel's value comes from its own column, so that a run cut anywhere gives every pixel what
// the whole run gives it, and a channel whose x gradient is zero is evaluated once.
#include <cmath>

#include "renderer/output/fills/gradient_writer.h"

namespace velk::output {
namespace {

// The layouts of the ramp table: the named ones, and the n-channel ones that take the values in order.
enum class RampLayout { none, alpha, l, la, rgb, rgba, d, cmyk, cmyka, two, two_a, one_a, five };

constexpr RampLayout ramp_layout_of(uint16_t code) {
    switch (SOUT_layout_of(code)) {
        case 1: return RampLayout::alpha;
        case 2: return RampLayout::l;
        case 3: return RampLayout::la;
        case 4:
        case 20: return RampLayout::two;
        case 5:
        case 21: return RampLayout::two_a;
        case 6:
        case 22: return RampLayout::rgb;
        case 7:
        case 23: return RampLayout::rgba;
        case 8:
        case 24: return RampLayout::cmyk;
        case 9:
        case 25: return RampLayout::cmyka;
        case 10:
        case 26: return RampLayout::five;
        case 18: return RampLayout::d;
        case 19: return RampLayout::one_a;
        default: return RampLayout::none;
    }
}

constexpr FillLayout fill_layout_of(RampLayout layout) {
    switch (layout) {
        case RampLayout::alpha: return FillLayout::alpha;
        case RampLayout::l: return FillLayout::l;
        case RampLayout::la: return FillLayout::la;
        case RampLayout::rgb: return FillLayout::rgb;
        case RampLayout::rgba: return FillLayout::rgba;
        case RampLayout::d: return FillLayout::d;
        case RampLayout::cmyk: return FillLayout::cmyk;
        case RampLayout::cmyka: return FillLayout::cmyka;
        case RampLayout::two:
        case RampLayout::five: return FillLayout::nch;
        default: return FillLayout::nch_op;
    }
}

// Colour channels and whether an opacity follows, in the n-channel layouts.
constexpr int n_channel_colours(RampLayout layout) {
    return layout == RampLayout::five ? 5 : layout == RampLayout::one_a ? 1 : 2;
}

// Brings the fill to a depth the writer can read: a shallower colour is raised in place, colour and gradients alike;
// a deeper one is scaled by the returned factor as it is read. Zero for a depth the fill cannot have.
template <class T>
float bring_ramp_to_depth(VELK_RampFill& fill) {
    constexpr uint32_t kDepth = 8 * sizeof(T);
    const uint32_t bits = fill.base.bits;
    if (bits < 1 || bits > 16) return 0;
    if (bits < kDepth) {
        GBC_color_scale_bit_depth(&fill.base, kDepth);
        const float factor = static_cast<float>(1u << kDepth) / static_cast<float>(1u << bits);
        for (uint32_t s = 0; s < velk::kRampChannels; ++s) {
            fill.x_gradient[s] *= factor;
            fill.y_gradient[s] *= factor;
        }
        return 1;
    }
    return static_cast<float>(1u << kDepth) / static_cast<float>(1u << bits);
}

// One channel: its value at the line's x origin and its x gradient.
struct RampChannel {
    double base;
    double step;

    // The value at dx pixels from the origin.
    double at(double dx) const { return step * dx + base; }
};

template <class T, RampLayout R>
bool write_ramp(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                bool packed) {
    auto* fill = velk::fill_object<VELK_RampFill>(*level->fill);
    if (!fill) return false;
    const float k = bring_ramp_to_depth<T>(*fill);
    if (k == 0) return false;
    const GBC_Color& colour = fill->base;
    const bool grey = colour.channels <= 2;
    const uint32_t opacity = colour.has_opacity ? colour.opacity : (1u << colour.bits) - 1;

    // Which value and gradient slot feed each evaluated channel: colours first, then the opacity.
    constexpr bool kNChannel =
        R == RampLayout::two || R == RampLayout::two_a || R == RampLayout::one_a || R == RampLayout::five;
    constexpr bool kOpacity = R == RampLayout::alpha || R == RampLayout::la || R == RampLayout::rgba ||
                              R == RampLayout::cmyka || R == RampLayout::two_a || R == RampLayout::one_a;
    int colours;
    int opacity_slot;
    if constexpr (kNChannel) {
        colours = n_channel_colours(R);
        opacity_slot = colours;
    } else {
        colours = grey                                                                                            ? 1
                  : (R == RampLayout::cmyk || R == RampLayout::cmyka || R == RampLayout::l || R == RampLayout::d) ? 4
                                                                                                                  : 3;
        if (R == RampLayout::alpha) colours = grey ? 1 : 3;
        opacity_slot = grey ? 1 : R == RampLayout::cmyka ? 4 : 3;
    }
    const double dy = slot->instance->current_line - fill->origin_y;
    RampChannel channels[8];
    const int evaluated = colours + (kOpacity ? 1 : 0);
    bool varying = false;
    for (int j = 0; j < evaluated; ++j) {
        const bool is_opacity = kOpacity && j == colours;
        const int s = is_opacity ? opacity_slot : j;
        const uint32_t value = is_opacity ? opacity : (j < GBC_MAX_CHANNELS ? colour.values[j] : 0);
        const float gx = s < static_cast<int>(velk::kRampChannels) ? fill->x_gradient[s] * k : 0.0f;
        const float gy = s < static_cast<int>(velk::kRampChannels) ? fill->y_gradient[s] * k : 0.0f;
        const double base = static_cast<double>(static_cast<float>(value) * k) + static_cast<double>(gy) * dy;
        channels[j] = {base, static_cast<double>(gx)};
        varying = varying || gx != 0;
    }
    constexpr uint32_t F = kFull<T>;
    int32_t next_x = x;
    auto next = [&](ChannelValues* values) {
        values->colours = kOpacity ? colours : evaluated;
        values->grey = grey && !kNChannel;
        const double dx = next_x++ - fill->origin_x;
        for (int j = 0; j < evaluated; ++j) values->slots[j] = held(std::floor(channels[j].at(dx)), F);
        if (!kOpacity) values->slots[evaluated] = F;
        return true;
    };
    constexpr FillLayout kLayout = fill_layout_of(R);
    const int components = kNChannel ? n_channel_colours(R) + (kOpacity ? 1 : 0) : 0;
    return write_gradient<T, kLayout>(slot, level, x, count, out, packed, false, !varying, next, components);
}

template <int DepthClass, RampLayout R>
bool ramp_member(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    if constexpr (DepthClass == SO_DEPTH_8) return write_ramp<uint8_t, R>(slot, level, x, count, out, false);
    if constexpr (DepthClass == SO_DEPTH_16) return write_ramp<uint16_t, R>(slot, level, x, count, out, false);
    if (slot->instance->ticket->render_format.bits <= 8)
        return write_ramp<uint8_t, R>(slot, level, x, count, out, true);
    return write_ramp<uint16_t, R>(slot, level, x, count, out, true);
}

template <uint16_t Code>
struct RampEntry {
    static constexpr int kClass = SOUT_depth_class_of(Code);
    static constexpr RampLayout kLayout = ramp_layout_of(Code);
    // Packed ramps: CMYK at both four-channel codes, density at the subtractive one-channel code.
    static constexpr bool kFilled =
        is_packed_class(kClass) ? kLayout == RampLayout::cmyk || kLayout == RampLayout::d : kLayout != RampLayout::none;
    static constexpr SOUT_OutputFn value = kFilled ? &ramp_member<kClass, kLayout> : nullptr;
};

}  // namespace
}  // namespace velk::output

using namespace velk::output;

const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_ramp = fill_table<RampEntry>();
