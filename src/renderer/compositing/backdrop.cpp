#include "renderer/compositing/backdrop.h"

#include <vym_velk/display_list.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "display_list/errors.h"
#include "revorav/support/numeric.h"

namespace velk::compositing {
namespace {

enum class Backdrop { white, transparent_white, render_buffer };

template <class Sample>
void store_sample(uint8_t* pixel, uint32_t index, uint32_t value) {
    revorav::store(pixel + index * sizeof(Sample), static_cast<Sample>(value));
}

// White (or transparent white) in the colour words, then the last sample slot. A single member writes one unit of
// four samples; a multiple member every word of the pixel.
template <class Sample, bool Subtractive, bool Multiple, bool Transparent>
bool fill_white(SO_RenderSlot*, SO_ActiveLevel* level, int32_t, int32_t count, const SO_OutBufs* out) {
    constexpr uint32_t kMax = static_cast<Sample>(~Sample{0});
    const uint32_t bytes = level->bytes_per_pixel;
    const uint32_t colour_bytes = Multiple ? bytes : 4 * sizeof(Sample);
    uint8_t* pixel = out->buffers[0].data;
    for (int32_t i = 0; i < count; ++i, pixel += bytes) {
        std::memset(pixel, Subtractive ? 0 : 0xFF, colour_bytes);
        store_sample<Sample>(pixel, bytes / sizeof(Sample) - 1, Transparent ? 0 : kMax);
    }
    return true;
}

// White of the model in every sample, for formats without opacity, whose last slot is a colour or padding.
template <bool Subtractive>
bool fill_model_white(SO_RenderSlot*, SO_ActiveLevel* level, int32_t, int32_t count, const SO_OutBufs* out) {
    std::memset(out->buffers[0].data, Subtractive ? 0 : 0xFF, static_cast<size_t>(count) * level->bytes_per_pixel);
    return true;
}

// The current line of one of the host's colour buffers, from column x, and the bytes left in it. The line is found
// from the call's start by the rows stepped since, so that is what bounds it; a line stepped past the buffer's end
// has no bytes left.
struct Line {
    const uint8_t* first;
    int64_t available;
};
Line host_line(const SO_Inst* instance, int32_t buffer, int32_t x, uint32_t pixel_bytes) {
    const SO_OutBufDesc& desc = instance->out->buffers[buffer];
    const int64_t row = instance->row_offsets[buffer];
    const int64_t column = (int64_t{x} - instance->band.x0) * pixel_bytes;
    if (row < 0 || column < 0) return {nullptr, 0};
    return {instance->colour_starts[buffer] + row + column, int64_t{desc.size} - row - column};
}

// The page under the span, from the host's buffers in the render-buffer format. The layouts always read whole
// units, so a span that would run past a host buffer fails rather than read beyond it.
constexpr Error kRenderBufferShort{ErrorClass::component, 262, "The render buffer in outbufs ends within the span."};
constexpr Error kRenderBufferChannels{ErrorClass::component, 263,
                                      "The buffers of outbufs hold more channels than the render buffer."};

template <class Sample, bool Multiple>
bool copy_render_buffer(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    const SO_Inst* instance = slot->instance;
    const uint32_t bytes = level->bytes_per_pixel;
    const uint32_t samples = bytes / sizeof(Sample);
    const int32_t buffers = instance->out->buffer_count;
    uint8_t* node = out->buffers[0].data;
    auto copy_samples = [&](int32_t buffer, uint32_t per_pixel, uint32_t to_sample, uint32_t n) -> bool {
        const Line line = host_line(instance, buffer, x, per_pixel * sizeof(Sample));
        if (line.available < static_cast<int64_t>(count) * per_pixel * int64_t{sizeof(Sample)}) {
            return fail(instance->errors, kRenderBufferShort);
        }
        for (int32_t i = 0; i < count; ++i) {
            std::memcpy(node + static_cast<size_t>(i) * bytes + to_sample * sizeof(Sample),
                        line.first + static_cast<size_t>(i) * per_pixel * sizeof(Sample), n * sizeof(Sample));
        }
        return true;
    };
    if (Multiple) {
        uint32_t sample = 0;
        for (int32_t b = 0; b + 1 < buffers; ++b) {
            const uint32_t channels = static_cast<uint32_t>(instance->out->buffers[b].channels);
            if (sample + channels > samples - 1) return fail(instance->errors, kRenderBufferChannels);
            if (!copy_samples(b, channels, sample, channels)) return false;
            sample += channels;
        }
        if (!copy_samples(buffers - 1, 1, samples - 1, 1)) return false;
    } else if (instance->several_buffers) {
        if (!copy_samples(0, 4, 0, 4) || !copy_samples(1, 1, samples - 1, 1)) return false;
    } else {
        // One buffer of whole render-buffer pixels: the colour goes to the first slots and the opacity to the last,
        // which in a unit of four is not the sample after the colour when there are fewer than three channels.
        const SO_PixelFormat& format = instance->ticket->render_format;
        const uint32_t channels = std::min<uint32_t>(format.channels, samples - 1);
        const uint32_t per_pixel = format.channels + (format.opacity ? 1 : 0);
        if (per_pixel == samples) {
            if (!copy_samples(0, samples, 0, samples)) return false;
        } else {
            if (!copy_samples(0, per_pixel, 0, channels)) return false;
            if (format.opacity) {
                const Line line = host_line(instance, 0, x, per_pixel * sizeof(Sample));
                for (int32_t i = 0; i < count; ++i) {
                    std::memcpy(node + static_cast<size_t>(i) * bytes + (samples - 1) * sizeof(Sample),
                                line.first + (static_cast<size_t>(i) * per_pixel + format.channels) * sizeof(Sample),
                                sizeof(Sample));
                }
            }
        }
    }
    if (out->attribute.data != nullptr && instance->attribute_start != nullptr) {
        const uint8_t* tags = instance->attribute_start + instance->attribute_row_offset + (x - instance->band.x0);
        std::memcpy(out->attribute.data, tags, static_cast<size_t>(count));
    }
    return true;
}

template <uint32_t Index>
constexpr SOUT_OutputFn fetcher() {
    constexpr bool kWide = Index & 1, kSubtractive = Index & 2, kSixteen = Index & 4;
    constexpr auto kBackdrop = static_cast<Backdrop>(Index / 8);
    using Sample = std::conditional_t<kSixteen, uint16_t, uint8_t>;
    if constexpr (kBackdrop == Backdrop::render_buffer) {
        return &copy_render_buffer<Sample, kWide>;
    } else {
        return &fill_white<Sample, kSubtractive, kWide, kBackdrop == Backdrop::transparent_white>;
    }
}

template <uint32_t... Index>
constexpr std::array<SOUT_OutputFn, 24> fetcher_table(std::integer_sequence<uint32_t, Index...>) {
    return {fetcher<Index>()...};
}

}  // namespace

SOUT_OutputFn choose_default_fetcher(const SO_PixelFormat& format, uint32_t background_mode,
                                     bool transparent_backdrop) {
    const bool sixteen = format.bits > 8;
    const bool subtractive = format.model == GBC_MODEL_SUBTRACTIVE;
    const bool buffer = background_mode == SO_BACKGROUND_RENDER_BUFFER;
    // Without opacity the last sample slot is padding or a colour, so it is white too; the single copy of the render
    // buffer takes whole units.
    if (!format.opacity && !buffer) return subtractive ? &fill_model_white<true> : &fill_model_white<false>;
    const uint32_t base = buffer ? 16 : transparent_backdrop ? 8 : 0;
    const uint32_t wide = format.opacity && format.channels > 4 ? 1 : 0;
    return fetcher_table(std::make_integer_sequence<uint32_t, 24>{})[base + 4 * sixteen + 2 * subtractive + wide];
}

}  // namespace velk::compositing

constinit const std::array<SOUT_OutputFn, 24> SOCO_output_from_default_pixel =
    velk::compositing::fetcher_table(std::make_integer_sequence<uint32_t, 24>{});
