// The layouts that fill writers write, and how a format code maps onto them; the fill tables are generated from it.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/format_code.h"
#include "renderer/output/output.h"
#include "renderer/output/store/colour_rules.h"

namespace velk::output {

enum class FillLayout { none, alpha, l, la, rgb, rgba, d, cmyk, cmyka, nch, nch_op };

// The layout of a code within its depth class, as the flat, radial and linear-blend tables fill them.
constexpr FillLayout fill_layout_of(uint16_t code) {
    const uint16_t layout = SOUT_layout_of(code);
    switch (layout) {
        case SOUT_LAYOUT_ALPHA: return FillLayout::alpha;
        case SOUT_LAYOUT_L: return FillLayout::l;
        case SOUT_LAYOUT_LA: return FillLayout::la;
        case SOUT_LAYOUT_RGB: return FillLayout::rgb;
        case SOUT_LAYOUT_RGBA: return FillLayout::rgba;
        case SOUT_LAYOUT_D: return FillLayout::d;
        case SOUT_LAYOUT_CMYK: return FillLayout::cmyk;
        case SOUT_LAYOUT_CMYKA: return FillLayout::cmyka;
        case 0:
        case kSubtractiveCode:
        case kSubtractiveCode + 1: return FillLayout::none;
        default: return layout & 1 ? FillLayout::nch_op : FillLayout::nch;
    }
}

constexpr bool is_packed_class(int depth_class) {
    return depth_class == SO_DEPTH_1 || depth_class == SO_DEPTH_2 || depth_class == SO_DEPTH_4;
}

constexpr Named named_of(FillLayout layout) {
    switch (layout) {
        case FillLayout::alpha: return Named::alpha;
        case FillLayout::l: return Named::l;
        case FillLayout::la: return Named::la;
        case FillLayout::rgb: return Named::rgb;
        case FillLayout::rgba: return Named::rgba;
        case FillLayout::d: return Named::d;
        case FillLayout::cmyk: return Named::cmyk;
        default: return Named::cmyka;
    }
}

// A table of 160 writers, each the Entry of its code.
template <template <uint16_t> class Entry, size_t... I>
constexpr std::array<SOUT_OutputFn, sizeof...(I)> make_fill_table(std::index_sequence<I...>) {
    return {Entry<static_cast<uint16_t>(I)>::value...};
}

template <template <uint16_t> class Entry>
constexpr std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> fill_table() {
    return make_fill_table<Entry>(std::make_index_sequence<SO_FORMAT_CODE_COUNT>());
}

// The components of the output or node that an n-channel writer fills: the buffers' channel counts together.
inline int buffer_components(const SO_OutBufs& out) {
    int components = 0;
    for (int32_t b = 0; b < out.buffer_count; ++b)
        components += out.buffers[b].channels > 0 ? out.buffers[b].channels : 0;
    return components;
}

// A colour held in the handle (kinds 16 to 18) or a flat fill object; the renderer knows no other direct form.
inline GBC_Color* flat_colour_of(VELK_FillHandle* fill) {
    if (!fill) return nullptr;
    const velk::FillKind kind = fill->kind;
    if (kind == velk::FillKind::direct8 || kind == velk::FillKind::direct10 || kind == velk::FillKind::direct16)
        return fill->colour;
    if (velk::is_direct(kind)) return nullptr;
    if (auto* flat = velk::fill_object<VELK_FlatFill>(*fill)) return &flat->colour;
    return nullptr;
}

}  // namespace velk::output
