// What the drawing tests need to look at a finished list: it rendered whole, in one band, by the real renderer, and
// the shapes and operands they paint it with.
#pragma once

#include <gtest/gtest.h>
#include <revorav/operand.h>
#include <vym_velk/renderer.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/guarded_buffer.h"
#include "support/drawing.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"

namespace test {

// The whole of `list` rendered by the real renderer in one band, into rows of `stride` bytes of `samples` samples a
// pixel, over bytes of `background`. The list stays the caller's.
inline std::vector<uint8_t> render_band(VELK_DisplayList* list, const SO_PixelFormat& render,
                                        const SO_PixelFormat& output, uint32_t stride, uint32_t samples,
                                        uint8_t background) {
    TestArena arena(16384);
    TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = output;
    ticket.render_format = render;
    ticket.band = {0, 0, int32_t(list->width), int32_t(list->height)};
    // The band's rows end at a guard page: a write past them stops the test there.
    host::GuardedBuffer band(size_t(stride) * list->height);
    std::fill(band.data(), band.data() + band.size(), background);
    SO_Inst* renderer = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    EXPECT_NE(renderer, nullptr);
    bool ok = renderer && SO_accept_dl(renderer, list, nullptr) && SO_init_render(renderer, &ticket, nullptr);
    SO_OutBufDesc buffer{band.data(), uint32_t(band.size()), int32_t(stride), int32_t(samples), 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &buffer;
    if (ok) ok = SO_render(renderer, int32_t(list->height), &out, nullptr) == int32_t(list->height);
    EXPECT_TRUE(ok) << errors.text;
    SO_delete(renderer);
    return std::vector<uint8_t>(band.data(), band.data() + band.size());
}

// Interleaved pixels of `output`, rows without padding; then hands the list back as a receptor must.
inline std::vector<uint8_t> render_list(VELK_DisplayList* list, const SO_PixelFormat& render,
                                        const SO_PixelFormat& output) {
    const uint32_t pixel = output.channels + (output.opacity ? 1u : 0u);
    std::vector<uint8_t> pixels = render_band(list, render, output, list->width * pixel, pixel, 0x55);
    list->render_done(list->drawing_context, list->document_number, list->list_id);
    VELK_display_list_delete(list);
    return pixels;
}

// A memory context's list (a rescaled glyph: its ticket outputs one bit) rendered at its output depth into the rows
// its host words name, then handed back.
inline void render_memory_context(VELK_DisplayList* list) {
    const VELK_MemoryContextWords& words = list->memory_context;
    const SO_PixelFormat& output = list->output_format;
    const uint32_t samples = output.channels + (output.opacity ? 1 : 0);
    const uint32_t stride = (list->width * output.bits * samples + 7) / 8;
    const std::vector<uint8_t> pixels = render_band(list, list->render_format, output, stride, samples, 0);
    auto* into = reinterpret_cast<uint8_t*>(uintptr_t(words.buffer));
    if (into) std::memcpy(into, pixels.data(), std::min<uint64_t>(words.buffer_bytes, pixels.size()));
    list->render_done(list->drawing_context, list->document_number, list->list_id);
    VELK_display_list_delete(list);
}

}  // namespace test
