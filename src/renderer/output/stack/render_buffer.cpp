// Background from the render buffer: the host has put the page in the render format into its own band buffers, and
// each writer turns a span of it into the output format in place, reading a pixel before writing its column.
#include <algorithm>
#include <cstdint>

#include "display_list/errors.h"
#include "renderer/compositing/node_pool.h"
#include "renderer/output/output.h"
#include "renderer/output/store/colour_rules.h"
#include "renderer/output/store/store.h"

namespace velk::output {
namespace {

constexpr Error kBackgroundOutsideBuffer{ErrorClass::renderer, 704,
                                         "The render buffer under the span lies outside the host's buffer."};
constexpr Error kBackgroundMisaligned{ErrorClass::renderer, 706,
                                      "The render buffer's 16-bit samples do not start on an even address."};
constexpr Error kOutputWiderThanBackground{
    ErrorClass::renderer, 705, "An output pixel is wider than the render-buffer pixel it is written over in place."};

template <class T>
struct RenderPixel {
    uint32_t c[4];  // R, G, B or C, M, Y, K
    uint32_t a;
};

// Where the render buffer of the current line is: samples of each pixel from column 0, and its opacity plane. A
// grey render buffer's one channel stands for all three of RGB.
template <class T>
struct RenderLine {
    const T* colour = nullptr;
    const T* opacity = nullptr;    // a subtractive buffer in two buffers
    int step = 0;                  // samples a pixel in `colour`
    int channels = 0;              // colour samples a pixel in `colour`
    bool opacity_follows = false;  // the sample after the colour is the opacity
    int64_t pixels = 0;            // in the host's buffers from column 0 of this line, in every one read

    // Rows of packed output may start at any byte, which for a 16-bit render buffer need not be a sample's.
    bool aligned() const {
        const auto at = reinterpret_cast<uintptr_t>(colour) | reinterpret_cast<uintptr_t>(opacity);
        return at % alignof(T) == 0;
    }

    RenderPixel<T> at(int32_t x) const {
        RenderPixel<T> p{};
        const T* s = colour + static_cast<ptrdiff_t>(x) * step;
        for (int i = 0; i < 4; ++i) p.c[i] = s[i < channels ? i : 0];
        if (opacity) {
            p.a = opacity[x];
        } else {
            p.a = opacity_follows ? s[channels] : kFull<T>;
        }
        return p;
    }
};

// Whole pixels of `step` samples from column 0 of the current line to the end of colour buffer b. A line that the
// rows have stepped past (or before) the buffer holds none.
template <class T>
int64_t pixels_left(const SO_Inst& instance, int b, int step) {
    const int64_t row = instance.row_offsets[b];
    const int64_t bytes = int64_t{instance.out->buffers[b].size} - row;
    return row >= 0 && bytes > 0 ? bytes / (int64_t{step} * int64_t{sizeof(T)}) : 0;
}

template <class T>
bool render_line(const SO_Inst& instance, bool subtractive, RenderLine<T>* line) {
    auto start = [&](int b) { return reinterpret_cast<const T*>(instance.colour_starts[b] + instance.row_offsets[b]); };
    if (!instance.colour_starts || !instance.out || instance.out->buffer_count < 1) return false;
    const SO_PixelFormat& render = instance.ticket->render_format;
    const int channels = static_cast<int>(render.channels);
    line->colour = start(0);
    if (subtractive && instance.out->buffer_count >= 2) {
        line->step = line->channels = 4;
        line->opacity = start(1);
    } else {
        if (subtractive ? channels != 4 : channels != 1 && channels != 3) return false;
        line->step = channels + (render.opacity ? 1 : 0);
        line->channels = channels;
        line->opacity_follows = render.opacity;
    }
    line->pixels = pixels_left<T>(instance, 0, line->step);
    if (line->opacity) line->pixels = std::min(line->pixels, pixels_left<T>(instance, 1, 1));
    return true;
}

template <class T>
uint32_t over_white(uint32_t a, uint32_t c) {
    return mul<T>(a, c) + kFull<T> - a;
}

template <class T, Named L, bool SubtractiveRender>
std::array<T, samples_of(L)> from_render(const RenderPixel<T>& p) {
    constexpr uint32_t F = kFull<T>;
    auto t = [](uint32_t v) { return static_cast<T>(v); };
    uint32_t rgb[3], cmyk[4];
    if constexpr (SubtractiveRender) {
        for (int i = 0; i < 3; ++i) rgb[i] = additive_of<T>(p.c[i], p.c[3]);
        for (int i = 0; i < 4; ++i) cmyk[i] = p.c[i];
    } else {
        for (int i = 0; i < 3; ++i) rgb[i] = p.c[i];
        const uint32_t c = F - p.c[0], m = F - p.c[1], y = F - p.c[2];
        const uint32_t k = c < m ? (c < y ? c : y) : (m < y ? m : y);
        cmyk[0] = c - k;
        cmyk[1] = m - k;
        cmyk[2] = y - k;
        cmyk[3] = k;
    }
    const uint32_t a = p.a;
    if constexpr (L == Named::alpha) return {t(a)};
    if constexpr (L == Named::l) {
        return {t(luma<T>(over_white<T>(a, rgb[0]), over_white<T>(a, rgb[1]), over_white<T>(a, rgb[2])))};
    }
    if constexpr (L == Named::la) return {t(luma<T>(rgb[0], rgb[1], rgb[2])), t(a)};
    if constexpr (L == Named::rgb)
        return {t(over_white<T>(a, rgb[0])), t(over_white<T>(a, rgb[1])), t(over_white<T>(a, rgb[2]))};
    if constexpr (L == Named::rgba) return {t(rgb[0]), t(rgb[1]), t(rgb[2]), t(a)};
    if constexpr (L == Named::d) {
        return {
            t(sum_clipped<T>(luma<T>(mul<T>(a, cmyk[0]), mul<T>(a, cmyk[1]), mul<T>(a, cmyk[2])), mul<T>(a, cmyk[3])))};
    }
    if constexpr (L == Named::cmyk)
        return {t(mul<T>(a, cmyk[0])), t(mul<T>(a, cmyk[1])), t(mul<T>(a, cmyk[2])), t(mul<T>(a, cmyk[3]))};
    if constexpr (L == Named::cmyka) return {t(cmyk[0]), t(cmyk[1]), t(cmyk[2]), t(cmyk[3]), t(a)};
}

constexpr Error kNoStagingLine{ErrorClass::renderer, 264,
                               "The render buffer's pixels have no temp line to be staged in."};

template <class T, Named L, bool SubtractiveRender>
bool write_render_buffer(SO_RenderSlot* slot, int32_t x, int32_t count, const SO_OutBufs* out, bool packed) {
    const SO_Inst& instance = *slot->instance;
    RenderLine<T> line;
    if (!render_line<T>(instance, SubtractiveRender, &line)) return true;  // no layout to read: nothing is written
    // The render buffer is read from the host's band buffers, which must hold every pixel of the span; a band left
    // of column 0 has none there.
    if (x < 0 || int64_t{x} + count > line.pixels) return velk::fail(instance.errors, kBackgroundOutsideBuffer);
    if (!line.aligned()) return velk::fail(instance.errors, kBackgroundMisaligned);
    constexpr int kSamples = samples_of(L);
    // The background is screened with matrix 0 and without registration.
    static constexpr uint8_t kTag = 0;
    static constexpr uint8_t kNoShift = 15;
    const Screen screen{&kTag, &kNoShift, true, true, false};
    Store<T> store(*slot, *out, Layout{kSamples - (has_opacity(L) ? 1 : 0), has_opacity(L)}, x, count,
                   packed ? &screen : nullptr);
    if (!store.ok()) return fail(instance.errors, kNoStagingLine);
    const Run<T>& run = store.run();
    // Written in place, an output pixel wider than a render pixel would overwrite pixels still to be read.
    if (!store.staged() && run.step > line.step) return velk::fail(instance.errors, kOutputWiderThanBackground);
    for (int32_t i = 0; i < store.count(); ++i) run.put(i, from_render<T, L, SubtractiveRender>(line.at(x + i)));
    store.commit();
    return true;
}

template <int DepthClass, Named L, bool SubtractiveRender>
bool render_buffer_member(SO_RenderSlot* slot, SO_ActiveLevel*, int32_t x, int32_t count, const SO_OutBufs* out) {
    if constexpr (DepthClass == SO_DEPTH_8) {
        return write_render_buffer<uint8_t, L, SubtractiveRender>(slot, x, count, out, false);
    } else if constexpr (DepthClass == SO_DEPTH_16) {
        return write_render_buffer<uint16_t, L, SubtractiveRender>(slot, x, count, out, false);
    } else {
        if (slot->instance->ticket->render_format.bits <= 8) {
            return write_render_buffer<uint8_t, L, SubtractiveRender>(slot, x, count, out, true);
        }
        return write_render_buffer<uint16_t, L, SubtractiveRender>(slot, x, count, out, true);
    }
}

enum class Cell { empty, member, other };

struct RenderBufferCell {
    Cell cell;
    Named layout;
};

constexpr RenderBufferCell render_buffer_cell(bool subtractive_output, int channels, bool opacity) {
    constexpr RenderBufferCell kEmpty{Cell::empty, Named::alpha};
    constexpr RenderBufferCell kOther{Cell::other, Named::alpha};
    auto member = [](Named layout) { return RenderBufferCell{Cell::member, layout}; };
    switch (channels) {
        case 0: return opacity && !subtractive_output ? member(Named::alpha) : kEmpty;
        case 1:
            if (!subtractive_output) return member(opacity ? Named::la : Named::l);
            return opacity ? kEmpty : member(Named::d);
        case 3: return subtractive_output ? kOther : member(opacity ? Named::rgba : Named::rgb);
        case 4: return subtractive_output ? member(opacity ? Named::cmyka : Named::cmyk) : kOther;
        default: return kOther;
    }
}

template <size_t I>
constexpr SOUT_OutputFn render_buffer_entry() {
    constexpr int kClass = static_cast<int>(I / 64);
    constexpr RenderBufferCell kCell = render_buffer_cell((I & 16) != 0, static_cast<int>((I >> 1) & 7), (I & 1) != 0);
    if constexpr (kCell.cell == Cell::empty) {
        return nullptr;
    } else if constexpr (kCell.cell == Cell::other) {
        return kClass == SO_DEPTH_8 || kClass == SO_DEPTH_16 ? &SOCO_output_general_from_render_buffer
                                                             : &SOUT_output_nothing;
    } else {
        return &render_buffer_member<kClass, kCell.layout, (I & 32) != 0>;
    }
}

template <size_t... I>
constexpr std::array<SOUT_OutputFn, sizeof...(I)> make_render_buffer_table(std::index_sequence<I...>) {
    return {render_buffer_entry<I>()...};
}

}  // namespace
}  // namespace velk::output

using namespace velk::output;

const std::array<SOUT_OutputFn, 320> SOUT_output_from_render_buffer =
    make_render_buffer_table(std::make_index_sequence<320>());
