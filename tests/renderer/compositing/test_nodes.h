// Compositing nodes backed by test-owned memory, filled and read sample by sample.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "renderer/render_records.h"

namespace velk::compositing::testing {

// A node of `count` pixels of `colour_channels` colour channels and an opacity channel (unless `opacity` is false),
// padded to whole groups of four samples.
struct TestNode {
    // The node holds raw pointers into both vectors, so neither may be resized or reassigned after
    // construction.
    std::vector<uint8_t> storage;
    std::vector<uint8_t> planes;  // tags, then digireg bytes
    SO_CompositeBufs node{};

    TestNode(uint32_t bits, uint32_t colour_channels, int32_t count, bool opacity = true, uint8_t fill = 0xA5,
             uint8_t model = 0) {
        const uint32_t components = colour_channels + (opacity ? 1 : 0);
        // Rounds up to a multiple of four: 3 colours with opacity give 4 samples, 4 colours with
        // opacity give 8.
        const uint32_t samples = (components + 3) / 4 * 4;
        node.bits = static_cast<uint8_t>(bits);
        node.bytes_per_pixel = static_cast<uint8_t>(samples * bits / 8);
        node.colour_channels = static_cast<uint8_t>(colour_channels);
        node.components = static_cast<uint8_t>(components);
        node.model = model;
        // Sixteen bytes follow the last pixel, start out as `fill` like the rest, and count
        // towards the buffer's size.
        storage.assign(static_cast<size_t>(count) * node.bytes_per_pixel + 16, fill);
        node.colour.data = storage.data();
        node.colour.size = static_cast<uint32_t>(storage.size());
        // Each plane has count + 1 bytes, so one spare byte follows the tags and one follows the
        // digireg bytes.
        planes.assign(2 * static_cast<size_t>(count) + 2, fill);
        node.outbufs.attribute.data = planes.data();
        node.outbufs.digireg.data = planes.data() + count + 1;
        // Points at this object's own member, so the node must stay where it was built.
        node.outbufs.buffers = &node.colour;
        node.outbufs.pad_to_four = true;
        node.outbufs.buffer_count = 1;
    }
    // A copy's pointers would still lead into the source; deleting these also rules out implicit
    // moves.
    TestNode(const TestNode&) = delete;
    TestNode& operator=(const TestNode&) = delete;

    uint8_t* tags() { return node.tags(); }
    uint8_t* digireg() { return node.digireg(); }

    // Counts padding too: 16 bytes per pixel at 16 bits give 8.
    uint32_t samples() const { return node.bytes_per_pixel * 8u / node.bits; }
    uint32_t get(int32_t pixel, uint32_t sample) const {
        const uint8_t* p = storage.data() + static_cast<size_t>(pixel) * node.bytes_per_pixel;
        if (node.bits == 8) return p[sample];
        // Any depth other than 8 is read as 16 bits in native byte order, copied so that alignment
        // doesn't matter.
        uint16_t v;
        std::memcpy(&v, p + 2 * sample, 2);
        return v;
    }
    void set(int32_t pixel, uint32_t sample, uint32_t value) {
        uint8_t* p = storage.data() + static_cast<size_t>(pixel) * node.bytes_per_pixel;
        if (node.bits == 8) {
            // Keeps the low bits only: 0x1FF is stored as 0xFF.
            p[sample] = static_cast<uint8_t>(value);
        } else {
            const uint16_t v = static_cast<uint16_t>(value);
            std::memcpy(p + 2 * sample, &v, 2);
        }
    }
    // Sets the colour channels from `colour` and the opacity (the last sample).
    void pixel(int32_t i, std::vector<uint32_t> colour, uint32_t opacity) {
        // Padding between the colours and the last sample is left alone: with 4 colours in 8
        // samples, samples 4 to 6 keep their values.
        for (uint32_t k = 0; k < colour.size(); ++k) set(i, k, colour[k]);
        set(i, samples() - 1, opacity);
    }
    std::vector<uint32_t> colour(int32_t i) const {
        std::vector<uint32_t> out;
        for (uint32_t k = 0; k < node.colour_channels; ++k) out.push_back(get(i, k));
        return out;
    }
    uint32_t opacity(int32_t i) const { return get(i, samples() - 1); }
};

}  // namespace velk::compositing::testing
