// A renderer instance with just what the writers read: a ticket, a display list, a slot with its temp line, and
// host buffers made of plain vectors.
#pragma once

#include <gtest/gtest.h>
#include <vym_velk/display_list.h>
#include <vym_velk/halftone.h>

#include <cstring>
#include <memory>
#include <vector>

#include "renderer/output/output.h"
#include "renderer/render_records.h"
#include "support/pixel_formats.h"

namespace output_test {

using test::format;

struct Instance {
    std::unique_ptr<SO_Inst> instance = std::make_unique<SO_Inst>();
    SO_RenderTicket ticket{};
    VELK_DisplayList list{};
    std::vector<uint8_t> temp = std::vector<uint8_t>(1 << 20);

    Instance(SO_PixelFormat output, SO_PixelFormat render) {
        ticket.output_format = output;
        ticket.render_format = render;
        instance->ticket = &ticket;
        instance->display_list = &list;
        instance->slot.instance = instance.get();
        instance->slot.temp_line = temp.data();
        instance->slot.temp_size = temp.size();
        instance->output_components = output.channels + (output.opacity ? 1 : 0);
        instance->white_opacity = output.bits > 8 ? 65535 : 255;
    }

    SO_Inst* get() { return instance.get(); }
    SO_RenderSlot* slot() { return &instance->slot; }
};

// Host buffers: each a vector with its descriptor; the record points at the descriptors.
struct Buffers {
    std::vector<std::vector<uint8_t>> memory;
    std::vector<SO_OutBufDesc> descriptors;
    SO_OutBufs out{};

    // One buffer per entry of `channels`, each `bytes` long and filled with `fill`.
    Buffers(std::vector<int> channels, size_t bytes, uint8_t fill = 0xA5) {
        for (int c : channels) {
            memory.emplace_back(bytes, fill);
            SO_OutBufDesc d{};
            d.data = memory.back().data();
            d.size = static_cast<uint32_t>(bytes);
            d.stride = static_cast<int32_t>(bytes);
            d.channels = c;
            descriptors.push_back(d);
        }
        out.buffer_count = static_cast<int32_t>(channels.size());
        out.buffers = descriptors.data();
    }

    std::vector<uint8_t>& operator[](size_t b) { return memory[b]; }
};

template <class T>
std::vector<T> words(const std::vector<uint8_t>& bytes, size_t count) {
    std::vector<T> result(count);
    std::memcpy(result.data(), bytes.data(), count * sizeof(T));
    return result;
}

// A compositing node over plain memory, pixels padded to groups of four samples.
struct Node {
    SO_CompositeBufs node{};
    std::vector<uint8_t> pixels, tags, digireg;

    Node(int colour_channels, bool opacity, int bits, int count, uint32_t model) {
        const int samples = (colour_channels + (opacity ? 1 : 0) + 3) & ~3;
        node.bits = static_cast<uint8_t>(bits);
        node.bytes_per_pixel = static_cast<uint8_t>(samples * bits / 8);
        node.colour_channels = static_cast<uint8_t>(colour_channels);
        node.components = static_cast<uint8_t>(colour_channels + (opacity ? 1 : 0));
        node.model = static_cast<uint8_t>(model);
        pixels.assign(static_cast<size_t>(node.bytes_per_pixel) * count, 0);
        tags.assign(count, 0);
        digireg.assign(count, 15);
        node.colour.data = pixels.data();
        node.colour.size = static_cast<uint32_t>(pixels.size());
        node.colour.channels = node.components;
        node.outbufs.pad_to_four = true;
        node.outbufs.buffer_count = 1;
        node.outbufs.buffers = &node.colour;
        node.outbufs.attribute.data = tags.data();
        node.outbufs.digireg.data = digireg.data();
        node.tag_constant = true;
        node.digireg_constant = true;
    }

    template <class T>
    void set(int i, std::vector<uint32_t> samples) {
        T* p = reinterpret_cast<T*>(pixels.data() + static_cast<size_t>(i) * node.bytes_per_pixel);
        for (size_t s = 0; s < samples.size(); ++s) p[s] = static_cast<T>(samples[s]);
    }
    // The opacity in the last sample of the padded pixel.
    template <class T>
    void set_opacity(int i, uint32_t a) {
        T* p = reinterpret_cast<T*>(pixels.data() + static_cast<size_t>(i + 1) * node.bytes_per_pixel);
        p[-1] = static_cast<T>(a);
    }
};

}  // namespace output_test
