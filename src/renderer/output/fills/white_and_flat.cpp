// The page background and flat colours: one pixel made once and replicated over the run, or packed as a constant
// run.
#include "renderer/output/fills/fill_layouts.h"
#include "renderer/output/fills/flat_spans.h"
#include "renderer/output/store/store.h"

namespace velk::output {
namespace {

// Turns a run of page white or of one flat colour into a single pixel and hands that pixel to the
// store for the whole run. Two tables built at compile time map a format code to its writer: the
// entry templates derive depth class and layout from the code and choose an instance of
// white_member or flat_member, which then picks the sample type. The writers share one sequence:
// construct the store, stop if it is not ok, make the pixel, try the direct fill, and otherwise
// put the pixel at index 0 and commit a constant run. Packed flat colours skip the direct fill.
// The constant here bounds the pixel arrays on the stack.
constexpr int kMostSamples = 64;

// White: the full value in an additive layout and 0 in a subtractive one, the opacity the instance's white
// opacity. Packed white sets or clears every bit, opacity included.
template <class T>
bool write_white(SO_RenderSlot* slot, int32_t x, int32_t count, const SO_OutBufs* out, bool subtractive, bool packed) {
    SO_Inst* instance = slot->instance;
    const SO_PixelFormat& format = instance->ticket->output_format;
    const int components = static_cast<int>(format.channels) + (format.opacity ? 1 : 0);
    // An empty run or an unusable component count writes nothing yet reports success. The bound
    // protects pixel[]: 64 channels plus opacity make 65 components and are skipped.
    if (count <= 0 || components <= 0 || components > kMostSamples) return true;
    const Layout layout{static_cast<int>(format.channels), format.opacity != 0};
    const Screen screen{nullptr, nullptr, true, true, true};
    Store<T> store(*slot, *out, layout, x, count, packed ? &screen : nullptr);
    if (!store.ok()) return false;
    const T colour = static_cast<T>(subtractive ? 0 : kFull<T>);
    // Packed white leaves the opacity sample at the colour value set by the loop, so the
    // instance's white opacity counts only for unpacked output.
    const bool own_opacity = format.opacity && !packed;
    T pixel[kMostSamples];
    for (int i = 0; i < components; ++i) pixel[i] = colour;
    if (own_opacity) pixel[components - 1] = static_cast<T>(instance->white_opacity);
    // True means that the run is finished. Otherwise one pixel goes in at index 0 and
    // commit_constant() stands it for the whole run, so the two paths must not both run.
    if (store.fill_with_pixel(pixel)) return true;
    store.run().put_samples(0, pixel);
    store.commit_constant();
    return true;
}

template <int DepthClass, bool Subtractive>
bool white_member(SO_RenderSlot* slot, SO_ActiveLevel*, int32_t x, int32_t count, const SO_OutBufs* out) {
    // Packed classes share the 8-bit instance with plain 8-bit output, since their white is either
    // all zeros or the full value.
    if constexpr (DepthClass == SO_DEPTH_16) return write_white<uint16_t>(slot, x, count, out, Subtractive, false);
    return write_white<uint8_t>(slot, x, count, out, Subtractive, is_packed_class(DepthClass));
}

template <uint16_t Code>
struct WhiteEntry {
    static constexpr int kClass = SOUT_depth_class_of(Code);
    static constexpr bool kSubtractive = (Code & kSubtractiveCode) != 0;
    static constexpr FillLayout kLayout = fill_layout_of(Code);
    // The band loop clears packed subtractive output before a band: white without opacity is already there.
    static constexpr bool kNothing = is_packed_class(kClass) && kSubtractive && !(Code & 1);
    // The null test comes first, so a code without a layout stays null even where kNothing holds.
    static constexpr SOUT_OutputFn value = kLayout == FillLayout::none || SOUT_layout_of(Code) == kSubtractiveCode + 3
                                               ? nullptr
                                           : kNothing ? &SOUT_output_nothing
                                                      : &white_member<kClass, kSubtractive>;
};

// ---- Flat colours ----

template <class T>
bool bring_to_depth(GBC_Color* colour) {
    constexpr uint32_t kBits = 8 * sizeof(T);
    // The colour is converted through the pointer, so the caller's colour itself changes; one
    // already at this depth is left alone.
    if (colour->bits != kBits) GBC_color_scale_bit_depth(colour, kBits);
    return true;
}

// Declared ahead because write_flat calls it, and kept out of line so that the short path does not
// carry the store's code.
template <class T, FillLayout L>
[[gnu::noinline]] bool write_flat_through_store(SO_RenderSlot* slot, SO_ActiveLevel* level, GBC_Color* colour,
                                                int32_t x, int32_t count, const SO_OutBufs* out);

// Most spans of a page are of a colour already at the writer's depth and land straight in the band: those are
// filled here, where the call costs more than the stores of a short span. Every other run, and the colour's
// conversion, go through the store.
template <class T, FillLayout L>
bool write_flat(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    // The nch layouts learn their component count from the buffers at run time, so they have no
    // straight fill.
    if constexpr (L != FillLayout::nch && L != FillLayout::nch_op) {
        if (fill_flat_straight<T, L>(*level, count, *out)) return true;
    }
    GBC_Color* colour = flat_colour_of(level->fill);
    if (!colour) return false;
    return write_flat_through_store<T, L>(slot, level, colour, x, count, out);
}

template <class T, FillLayout L>
bool write_flat_through_store(SO_RenderSlot* slot, SO_ActiveLevel* level, GBC_Color* colour, int32_t x, int32_t count,
                              const SO_OutBufs* out) {
    bring_to_depth<T>(colour);
    // Tested after the conversion, so even an empty run leaves the colour at the writer's depth.
    if (count <= 0) return true;
    const uint32_t model = level->format.model;
    const bool padded = out->pad_to_four;
    if constexpr (L == FillLayout::nch || L == FillLayout::nch_op) {
        constexpr bool kOpacity = L == FillLayout::nch_op;
        const int components = buffer_components(*out);
        if (components <= 0 || components > kMostSamples) return true;
        // The buffer count includes opacity, which the layout takes separately: 5 components under
        // nch_op become 4 channels plus opacity.
        Store<T> store(*slot, *out, Layout{components - (kOpacity ? 1 : 0), kOpacity}, x, count, nullptr, true);
        if (!store.ok()) return false;
        // Zeroed because components beyond GBC_MAX_CHANNELS get no value from the colour.
        T pixel[kMostSamples] = {};
        for (int i = 0; i < components && i < GBC_MAX_CHANNELS; ++i) pixel[i] = static_cast<T>(colour->values[i]);
        // Replaces what the loop put in the last component; a colour without opacity counts as
        // opaque.
        if (kOpacity) pixel[components - 1] = static_cast<T>(colour->has_opacity ? colour->opacity : kFull<T>);
        if (store.fill_with_pixel(pixel)) return true;
        store.run().put_samples(0, pixel);
        store.commit_constant();
        return true;
    } else {
        constexpr Named kNamed = named_of(L);
        // A model that is neither additive nor subtractive reads as the opposite of the layout's
        // kind: additive for a subtractive layout, subtractive for an additive one. The two
        // padding tests below then override the model, so they must follow this line.
        bool subtractive = is_subtractive(kNamed) ? model == GBC_MODEL_SUBTRACTIVE : model != GBC_MODEL_ADDITIVE;
        if (padded && (L == FillLayout::la || L == FillLayout::rgba)) subtractive = false;
        if (padded && (L == FillLayout::cmyk || L == FillLayout::cmyka)) subtractive = true;
        constexpr bool kZeroPadding = L == FillLayout::la || L == FillLayout::cmyka;
        Store<T> store(*slot, *out, Layout{samples_of(kNamed) - (has_opacity(kNamed) ? 1 : 0), has_opacity(kNamed)}, x,
                       count, nullptr, kZeroPadding);
        if (!store.ok()) return false;
        const auto pixel = convert<T, kNamed>(flat_reading(*colour, subtractive, kFull<T>));
        if (store.fill_with(pixel)) return true;
        store.run().put(0, pixel);
        store.commit_constant();
        return true;
    }
}

// Packed density and CMYK: one pixel at the render depth, packed as a constant run with the level's attribute and
// the fill's registration byte.
template <class T, FillLayout L>
bool write_packed_flat(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    GBC_Color* colour = flat_colour_of(level->fill);
    if (!colour) return false;
    bring_to_depth<T>(colour);
    // Unlike the unpacked path, only the exact subtractive model counts here, and padding has no
    // say.
    const bool subtractive = level->format.model == GBC_MODEL_SUBTRACTIVE;
    constexpr Named kNamed = named_of(L);
    const Screen screen{&level->level->attribute, &level->fill->planes_clear, true, true, false};
    Store<T> store(*slot, *out, Layout{samples_of(kNamed), false}, x, count, &screen);
    if (!store.ok()) return false;
    store.run().put(0, convert<T, kNamed>(flat_reading(*colour, subtractive, kFull<T>)));
    store.commit_constant();
    return true;
}

template <int DepthClass, FillLayout L>
bool flat_member(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    if constexpr (DepthClass == SO_DEPTH_8) {
        return write_flat<uint8_t, L>(slot, level, x, count, out);
    } else if constexpr (DepthClass == SO_DEPTH_16) {
        return write_flat<uint16_t, L>(slot, level, x, count, out);
    } else {
        // Packed output has no sample type of its own, so the ticket's render depth decides at run
        // time: 8 bits or fewer work in 8-bit samples, while 12 would work in 16-bit ones.
        if (slot->instance->ticket->render_format.bits <= 8) {
            return write_packed_flat<uint8_t, L>(slot, level, x, count, out);
        }
        return write_packed_flat<uint16_t, L>(slot, level, x, count, out);
    }
}

template <uint16_t Code>
struct FlatEntry {
    static constexpr int kClass = SOUT_depth_class_of(Code);
    static constexpr FillLayout kLayout = fill_layout_of(Code);
    // Packed classes take only d and cmyk, neither with opacity, which is why write_packed_flat
    // can pass a layout without it.
    static constexpr bool kFilled =
        is_packed_class(kClass) ? kLayout == FillLayout::d || kLayout == FillLayout::cmyk : kLayout != FillLayout::none;
    static constexpr SOUT_OutputFn value = kFilled ? &flat_member<kClass, kLayout> : nullptr;
};

}  // namespace
}  // namespace velk::output

using namespace velk::output;

const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_white = fill_table<WhiteEntry>();
const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_flat = fill_table<FlatEntry>();
// The same instance that FlatEntry selects for 8-bit rgb, reachable without a table lookup.
const SOUT_OutputFn SOUT_flat_rgb8 = &flat_member<SO_DEPTH_8, FillLayout::rgb>;
