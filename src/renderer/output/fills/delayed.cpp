// Fills that the host paints: its render callback writes a run's pixels, unpadded, at one destination, and the store
// places them: in buffer 0 as they are, dealt over several buffers from the temp line, or spread into a node's
// padded pixels.
#include <cstring>

#include "renderer/output/fills/fill_layouts.h"
#include "renderer/output/store/store.h"

namespace velk::output {
namespace {

constexpr int kMostSamples = 64;

enum class DelayedLayout { none, named, nch, nch_op };

constexpr DelayedLayout delayed_layout_of(uint16_t code) {
    if (SOUT_depth_class_of(code) != SO_DEPTH_8 && SOUT_depth_class_of(code) != SO_DEPTH_16) return DelayedLayout::none;
    const uint16_t layout = SOUT_layout_of(code);
    switch (layout) {
        case 0:
        case 1:
        case 2:
        case 6:
        case 16:
        case 17:
        case 18: return DelayedLayout::none;
        case SOUT_LAYOUT_LA:
        case SOUT_LAYOUT_RGBA:
        case SOUT_LAYOUT_CMYK: return DelayedLayout::named;
        default: return layout & 1 ? DelayedLayout::nch_op : DelayedLayout::nch;
    }
}

bool call_host(SO_RenderSlot* slot, VELK_DelayedContextFill& fill, int32_t x, int32_t count, const SO_OutBufs* out,
               uint8_t* destination, size_t available) {
    size_t delivered = 0, attributes_delivered = 0;
    return fill.render(fill.client_data, &fill.parameters, GOP_DELAYED_RENDER, x - fill.x0,
                       slot->instance->current_line - fill.y0, static_cast<uint32_t>(count), 1, destination, available,
                       &delivered, out->attribute.data, out->attribute.stride, &attributes_delivered);
}

template <class T>
bool write_delayed(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                   Layout layout) {
    auto* fill = velk::fill_object<VELK_DelayedContextFill>(*level->fill);
    if (!fill || !fill->render) return false;
    const int components = layout.components();
    if (components <= 0 || components > kMostSamples) return false;
    const size_t pixel_bytes = static_cast<size_t>(components) * sizeof(T);
    const size_t run_bytes = pixel_bytes * static_cast<size_t>(count > 0 ? count : 0);
    const bool unpadded_one_buffer = !out->pad_to_four && (out->buffer_count <= 1 || !out->buffers[1].data);
    if (unpadded_one_buffer) {
        const SO_OutBufDesc& buffer = out->buffers[0];
        const size_t available = buffer.size > static_cast<uint32_t>(buffer.offset) ? buffer.size - buffer.offset : 0;
        return call_host(slot, *fill, x, count, out, buffer.data, available);
    }
    // Padded nodes and several buffers: the store places the host's pixels.
    const bool zero_padding = true;
    Store<T> store(*slot, *out, layout, x, count, nullptr, zero_padding);
    const bool temp_fits = slot->temp_line && slot->temp_size >= run_bytes;
    if (!out->pad_to_four) {
        if (!store.ok() || !temp_fits) return false;
        if (!call_host(slot, *fill, x, count, out, slot->temp_line, slot->temp_size)) return false;
        store.commit();
        return true;
    }
    const Run<T>& run = store.run();
    T samples[kMostSamples];
    if (temp_fits) {
        if (!call_host(slot, *fill, x, count, out, slot->temp_line, slot->temp_size)) return false;
        for (int32_t i = 0; i < count; ++i) {
            std::memcpy(samples, slot->temp_line + static_cast<size_t>(i) * pixel_bytes, pixel_bytes);
            run.put_samples(i, samples);
        }
        return true;
    }
    // Without room elsewhere the host writes into the node unpadded, and the pixels move to their places from the
    // last one back, each to a place at or beyond where it lies.
    auto* node = reinterpret_cast<uint8_t*>(run.first);
    if (!call_host(slot, *fill, x, count, out, node, out->buffers[0].size)) return false;
    for (int32_t i = count - 1; i >= 0; --i) {
        std::memcpy(samples, node + static_cast<size_t>(i) * pixel_bytes, pixel_bytes);
        run.put_samples(i, samples);
    }
    return true;
}

template <int DepthClass, DelayedLayout D, int NamedComponents>
bool delayed_member(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    Layout layout{};
    if constexpr (D == DelayedLayout::named) {
        // la, rgba and cmyk: cmyk is four colours, the others end with their opacity.
        layout = NamedComponents == 2 ? Layout{1, true} : NamedComponents == 5 ? Layout{4, false} : Layout{3, true};
    } else {
        const int components = buffer_components(*out);
        layout = D == DelayedLayout::nch_op ? Layout{components - 1, true} : Layout{components, false};
    }
    if constexpr (DepthClass == SO_DEPTH_16) return write_delayed<uint16_t>(slot, level, x, count, out, layout);
    return write_delayed<uint8_t>(slot, level, x, count, out, layout);
}

// The named writer's layout: 2 la, 4 rgba, 5 standing for cmyk.
constexpr int named_components(uint16_t code) {
    switch (SOUT_layout_of(code)) {
        case SOUT_LAYOUT_LA: return 2;
        case SOUT_LAYOUT_RGBA: return 4;
        default: return 5;
    }
}

template <uint16_t Code>
struct DelayedEntry {
    static constexpr DelayedLayout kLayout = delayed_layout_of(Code);
    static constexpr SOUT_OutputFn value =
        kLayout == DelayedLayout::none ? nullptr
                                       : &delayed_member<SOUT_depth_class_of(Code), kLayout, named_components(Code)>;
};

}  // namespace
}  // namespace velk::output

using namespace velk::output;

const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_delayed_context = fill_table<DelayedEntry>();
