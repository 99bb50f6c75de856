#include "revorav/codec/jpeg_tables.h"

#include <cstring>

namespace revorav::codec {

const uint8_t kLuminanceQuantisation[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,   //
    12, 12, 14, 19, 26,  58,  60,  55,   //
    14, 13, 16, 24, 40,  57,  69,  56,   //
    14, 17, 22, 29, 51,  87,  80,  62,   //
    18, 22, 37, 56, 68,  109, 103, 77,   //
    24, 35, 55, 64, 81,  104, 113, 92,   //
    49, 64, 78, 87, 103, 121, 120, 101,  //
    72, 92, 95, 98, 112, 100, 103, 99,   //
};

const uint8_t kChrominanceQuantisation[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,  //
    18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99,  //
    47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
};

namespace {

constexpr uint8_t kLuminanceDcValues[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr uint8_t kLuminanceAcValues[] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

constexpr int sum_of(const uint8_t (&counts)[16]) {
    int sum = 0;
    for (uint8_t count : counts) sum += count;
    return sum;
}

constexpr uint8_t kDcCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kAcCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
static_assert(sum_of(kDcCounts) == sizeof kLuminanceDcValues && sum_of(kAcCounts) == sizeof kLuminanceAcValues);

enum Marker : uint8_t {
    kStartOfImage = 0xD8,
    kQuantisationTables = 0xDB,
    kBaselineFrame = 0xC0,
    kHuffmanTables = 0xC4,
    kStartOfScan = 0xDA,
};

// Writes big-endian fields of a marker segment.
class SegmentWriter {
public:
    explicit SegmentWriter(uint8_t* out) : out_(out) {}

    void marker(Marker marker) {
        byte(0xFF);
        byte(marker);
    }
    // A segment's length counts itself and everything after it up to the next marker.
    void segment(Marker kind, size_t length) {
        marker(kind);
        word(static_cast<uint16_t>(length));
    }
    void byte(uint32_t value) { out_[written_++] = static_cast<uint8_t>(value); }
    void word(uint32_t value) {
        byte(value >> 8);
        byte(value);
    }
    void bytes(const uint8_t* from, size_t count) {
        std::memcpy(out_ + written_, from, count);
        written_ += count;
    }
    void huffman(uint32_t table_class, const HuffmanTable& table) {
        byte(table_class << 4);  // table 0 of its class
        bytes(table.counts, 16);
        bytes(table.values, table.value_count);
    }
    size_t written() const { return written_; }

private:
    uint8_t* out_;
    size_t written_ = 0;
};

}  // namespace

const HuffmanTable kLuminanceDc = {kDcCounts, kLuminanceDcValues, sizeof kLuminanceDcValues};
const HuffmanTable kLuminanceAc = {kAcCounts, kLuminanceAcValues, sizeof kLuminanceAcValues};

size_t write_stream_header(uint8_t* out, const uint16_t* quantisation, uint32_t width, uint32_t height,
                           uint32_t channels) {
    SegmentWriter writer(out);
    writer.marker(kStartOfImage);

    writer.segment(kQuantisationTables, 2 + 1 + 64);
    writer.byte(0);  // 8-bit entries, table 0
    for (int k = 0; k < 64; ++k) writer.byte(quantisation[k]);

    writer.segment(kBaselineFrame, 8 + 3 * channels);
    writer.byte(8);
    writer.word(height);
    writer.word(width);
    writer.byte(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        writer.byte(c + 1);
        writer.byte(0x11);  // no subsampling
        writer.byte(0);     // quantisation table 0
    }

    writer.segment(kHuffmanTables, 2 + 2 * 17 + kLuminanceDc.value_count + kLuminanceAc.value_count);
    writer.huffman(0, kLuminanceDc);
    writer.huffman(1, kLuminanceAc);

    writer.segment(kStartOfScan, 6 + 2 * channels);
    writer.byte(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        writer.byte(c + 1);
        writer.byte(0x00);  // DC and AC table 0
    }
    writer.byte(0);   // first coefficient
    writer.byte(63);  // last coefficient
    writer.byte(0);   // no successive approximation
    return writer.written();
}

}  // namespace revorav::codec
