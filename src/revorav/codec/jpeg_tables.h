// The fixed tables of baseline JPEG that our own streams use, and the stream header that lets a general decoder read
// one of our bare entropy-coded segments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace revorav::codec {

// For each position in zig-zag order, the coefficient's index in row-major (natural) order.
constexpr std::array<uint8_t, 64> make_zigzag_to_natural() {
    std::array<uint8_t, 64> order{};
    int k = 0;
    for (int diagonal = 0; diagonal < 15; ++diagonal) {
        const int low = diagonal < 8 ? 0 : diagonal - 7;
        const int high = diagonal < 8 ? diagonal : 7;
        // Odd diagonals run down and to the left, even ones up and to the right.
        for (int step = 0; step <= high - low; ++step) {
            const int row = diagonal % 2 ? low + step : high - step;
            order[k++] = static_cast<uint8_t>(row * 8 + diagonal - row);
        }
    }
    return order;
}

inline constexpr std::array<uint8_t, 64> kZigzagToNatural = make_zigzag_to_natural();

// The example quantisation tables of the standard, in natural order: luminance and chrominance.
extern const uint8_t kLuminanceQuantisation[64];
extern const uint8_t kChrominanceQuantisation[64];

// A Huffman table as a table segment holds it: how many codes there are of each length from 1 to 16, then the values.
struct HuffmanTable {
    const uint8_t* counts;  // 16 of them
    const uint8_t* values;
    size_t value_count;
};

// The standard luminance tables, which our streams use for every component.
extern const HuffmanTable kLuminanceDc;
extern const HuffmanTable kLuminanceAc;

// The most that write_stream_header writes.
constexpr size_t kMaxStreamHeader = 2 + 69 + 22 + 212 + 16;

// Writes the markers that precede one of our entropy-coded segments: start of image, the quantisation table (in
// zig-zag order), a baseline frame of `channels` components without subsampling, the two luminance Huffman tables
// and the scan header. Returns the bytes written.
size_t write_stream_header(uint8_t* out, const uint16_t* quantisation, uint32_t width, uint32_t height,
                           uint32_t channels);

}  // namespace revorav::codec
