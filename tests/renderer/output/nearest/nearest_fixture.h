// An image fill built from plain vectors, a level over it and an instance whose line can be set, for driving the
// nearest-sample writers through their tables.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/format_code.h"
#include "renderer/output/nearest/nearest.h"
#include "renderer/output/output.h"
#include "renderer/render_records.h"
#include "support/pixel_formats.h"

namespace nearest_test {

using test::format;

// The image's pixels and palette, exactly as long as they must be, so that a read past either is caught.
struct Image {
    VELK_ImageFill fill{};
    std::vector<uint8_t> data;
    std::vector<uint8_t> palette;

    // `bits` per component; `channels` colour components; data rows of whole bytes.
    Image(uint32_t width, uint32_t height, uint32_t bits, uint32_t channels, bool opacity, uint32_t model) {
        fill.head.type = velk::FillType::image;
        fill.width = fill.stored_width = width;
        fill.height = fill.stored_height = height;
        fill.channels = channels;
        fill.has_opacity = opacity;
        fill.colour_model = model;
        fill.bits_per_component = bits;
        const uint32_t components = (channels == 0 ? 1 : channels) + (channels != 0 && opacity ? 1 : 0);
        fill.bits_per_pixel = bits * components;
        fill.row_stride_bits = (fill.bits_per_pixel * width + 7) / 8 * 8;
        fill.opacity = 0xFFFF;
        fill.cached_line = velk::kNoCachedLine;
        fill.u_per_x = 1;
        fill.v_per_y = 1;
        data.assign(fill.row_stride_bits / 8 * height, 0);
        fill.data = data.data();
    }

    // Makes the image palette-indexed with `index_bits` per pixel and `entries` palette entries of `palette_bits`.
    void index(uint32_t index_bits, uint32_t palette_bits, uint32_t entries) {
        const uint32_t components = (fill.channels == 0 ? 1 : fill.channels) + (fill.has_opacity ? 1 : 0);
        fill.image_kind = velk::ImageKind::indexed;
        fill.bits_per_component = index_bits;
        fill.bits_per_pixel = index_bits;
        fill.row_stride_bits = (index_bits * fill.width + 7) / 8 * 8;
        fill.palette_component_bits = palette_bits;
        fill.palette_entry_bytes = components * palette_bits / 8;
        data.assign(fill.row_stride_bits / 8 * fill.height, 0);
        fill.data = data.data();
        palette.assign(static_cast<size_t>(fill.palette_entry_bytes) * entries, 0);
        fill.map = palette.data();
    }

    // Writes `width` bits of `value` at bit `bit` of the data (most significant bit first), or a 16- or 32-bit word.
    static void put_bits(std::vector<uint8_t>& bytes, uint64_t bit, uint32_t width, uint32_t value) {
        if (width >= 16) {
            std::memcpy(bytes.data() + bit / 8, &value, width / 8);  // little-endian host
            return;
        }
        for (uint32_t i = 0; i < width; ++i) {
            const uint64_t b = bit + i;
            const uint8_t mask = static_cast<uint8_t>(0x80 >> (b % 8));
            if ((value >> (width - 1 - i)) & 1)
                bytes[b / 8] |= mask;
            else
                bytes[b / 8] &= static_cast<uint8_t>(~mask);
        }
    }

    void set(uint32_t c, uint32_t r, uint32_t component, uint32_t value) {
        const uint64_t bit = static_cast<uint64_t>(r) * fill.row_stride_bits +
                             static_cast<uint64_t>(c) * fill.bits_per_pixel + component * fill.bits_per_component;
        if (fill.bits_per_component == 16) {
            const uint16_t w = static_cast<uint16_t>(value);
            std::memcpy(data.data() + bit / 8, &w, 2);
        } else {
            put_bits(data, bit, fill.bits_per_component, value);
        }
    }
    void set_float(uint32_t c, uint32_t r, uint32_t component, float value) {
        const uint64_t bit = static_cast<uint64_t>(r) * fill.row_stride_bits +
                             static_cast<uint64_t>(c) * fill.bits_per_pixel + component * 32;
        std::memcpy(data.data() + bit / 8, &value, 4);
    }
    void set_entry(uint32_t index, uint32_t component, uint32_t value) {
        const size_t at =
            static_cast<size_t>(index) * fill.palette_entry_bytes + component * fill.palette_component_bits / 8;
        if (fill.palette_component_bits == 16) {
            const uint16_t w = static_cast<uint16_t>(value);
            std::memcpy(palette.data() + at, &w, 2);
        } else {
            palette[at] = static_cast<uint8_t>(value);
        }
    }
};

// An instance at a line, with a temp line, a level over an image fill, and an object level for the packed writers.
struct Scene {
    std::unique_ptr<SO_Inst> instance = std::make_unique<SO_Inst>();
    SO_RenderTicket ticket{};
    std::vector<uint8_t> temp = std::vector<uint8_t>(1 << 18);
    VELK_FillHandle handle{};
    VELK_ObjectLevel object{};
    SO_ActiveLevel level{};

    Scene(VELK_ImageFill& fill, SO_PixelFormat output, SO_PixelFormat render) {
        ticket.output_format = output;
        ticket.render_format = render;
        instance->ticket = &ticket;
        instance->slot.instance = instance.get();
        instance->slot.temp_line = temp.data();
        instance->slot.temp_size = temp.size();
        handle.kind = velk::FillKind::object;
        handle.object = &fill.head;
        handle.planes_clear = 15;
        level.level = &object;
        level.fill = &handle;
    }

    void at_line(int32_t line) { instance->current_line = line; }
    SO_RenderSlot* slot() { return &instance->slot; }
};

// Host buffers: each exactly `bytes` long, with guard bytes behind it that must stay untouched.
struct Buffers {
    static constexpr size_t kGuard = 16;
    std::vector<std::vector<uint8_t>> memory;
    std::vector<SO_OutBufDesc> descriptors;
    SO_OutBufs out{};

    Buffers(std::vector<int> channels, size_t bytes, uint8_t fill = 0xA5) {
        for (int c : channels) {
            memory.emplace_back(bytes + kGuard, fill);
            SO_OutBufDesc d{};
            d.data = memory.back().data();
            d.size = static_cast<uint32_t>(bytes);
            d.channels = c;
            descriptors.push_back(d);
        }
        out.buffer_count = static_cast<int32_t>(channels.size());
        out.buffers = descriptors.data();
    }

    bool guards_intact(size_t bytes, uint8_t fill = 0xA5) const {
        for (const auto& m : memory)
            for (size_t i = bytes; i < m.size(); ++i)
                if (m[i] != fill) return false;
        return true;
    }
};

// The source slot that the chooser forms for an image.
inline uint32_t source_slot(const VELK_ImageFill& fill) {
    uint32_t space;
    const bool subtractive = fill.colour_model == GBC_MODEL_SUBTRACTIVE;
    switch (fill.channels) {
        case 0: space = 4; break;
        case 1: space = subtractive ? 3 : 1; break;
        case 3:
        case 4: space = subtractive ? 2 : 0; break;
        default: space = 5;
    }
    const uint32_t depth = fill.image_kind == velk::ImageKind::indexed ? (fill.bits_per_component == 8    ? 1
                                                                          : fill.bits_per_component == 16 ? 2
                                                                                                          : 0)
                           : fill.bits_per_component == 8              ? 1
                           : fill.bits_per_component == 16             ? 2
                                                                       : 0;
    return 3 * space + depth;
}

inline SOUT_OutputFn writer_for(uint16_t code, const VELK_ImageFill& fill) {
    const SOUT_OutputFn* table = SOUT_output_from_bitmap[code];
    return table ? table[source_slot(fill)] : nullptr;
}

}  // namespace nearest_test
