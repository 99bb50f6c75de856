// A face whose every list the host's receptor renders, whole and in one band, into pixels the test then reads: the
// page most drawing tests paint on and look at.
#pragma once

#include "builder/kwvl/render_list.h"
#include "builder/kwvl/test_host.h"

#include <cstdint>
#include <vector>

namespace test {

class RenderedPage {
public:
    // The host's ticket renders in `render` and outputs `output`, which is what `pixels` holds.
    RenderedPage(uint32_t page_width, uint32_t page_height, const SO_PixelFormat& render, const SO_PixelFormat& output)
        : width(page_width), height(page_height), render_format(render), output_format(output) {
        host.colour_ticket.render = render;
        host.colour_ticket.output = output;
        host.on_notify = [this](VELK_DisplayList* list) { pixels = render_list(list, render_format, output_format); };
    }
    RenderedPage(const RenderedPage&) = delete;
    RenderedPage& operator=(const RenderedPage&) = delete;

    // Starts the builder and opens the face, its text drawn in `font`.
    bool open(const VYM_FontInterface* font = nullptr, uint32_t placement = 0) {
        return host.start() && host.face(&table, width, height, nullptr, font, placement);
    }
    bool paint(const GSH_ShapeHolder& shape, VYM_Operand& operand, const VYM_Operator* op = nullptr,
               KWVL_ClipInEffect* clips = nullptr, uint32_t placement = 0) {
        return table.object_paint.function(&table, 0, 0, op, &shape, placement, clips, &operand, nullptr, nullptr);
    }
    // Paints an operand that brings its own area, as an image does.
    bool paint(VYM_Operand& operand) {
        return table.object_paint.function(&table, 0, 0, nullptr, nullptr, 0, nullptr, &operand, nullptr, nullptr);
    }
    // Paints `shape` in a flat colour.
    bool paint(const GSH_ShapeHolder& shape, GOP_Operand colour, KWVL_ClipInEffect* clips = nullptr) {
        VYM_Operand operand{};
        operand.operand = &colour;
        return paint(shape, operand, nullptr, clips);
    }
    bool finish() { return table.drawing_finish.function(&table); }
    // The first channel of pixel (x, y).
    uint8_t at(uint32_t x, uint32_t y) const {
        return pixels[(size_t(y) * width + x) * (output_format.channels + (output_format.opacity ? 1u : 0u))];
    }

    Host host;
    VYM_DrawingContextTable table{};
    std::vector<uint8_t> pixels;
    const uint32_t width, height;
    const SO_PixelFormat render_format, output_format;
};

}  // namespace test
