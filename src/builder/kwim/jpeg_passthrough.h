// JPEG pass-through for hardware lists: a host's baseline JPEG stream is not decoded but checked against what the
// raster hardware's decoder accepts (the standard Huffman tables, one scan running to the end of the image), its
// quantisation tables are unpacked into the hardware's form, and it is laid out for a DECOMPRESS request. A stream
// cut into fragments, strips or side by side, is re-encoded fragment by fragment, each to decode by itself.
//
// Every length, identifier and selector comes from the host's stream, so the parser checks each against the bytes
// it has and the tables it found before it is used; a stream that fails any check is refused, never read past.
#pragma once

#include <revorav/error.h>

#include <cstdint>

namespace velk::images::jpeg {

struct Segment {
    uint32_t offset = 0;  // of the table data (DHT), the precision byte (DQT) or the marker (SOF0)
    uint32_t length = 0;
    bool present = false;
};

struct Component {
    uint8_t id, h, v, quantisation, dc, ac;
    bool in_scan;
};

struct ParseRecord {
    Segment sof0;
    Segment dht[4];  // class << 1 | identifier: 0, 1 DC, 2, 3 AC
    Segment dqt[4];  // by identifier
    uint32_t ecs_offset = 0, ecs_length = 0;
    bool has_scan = false;
    uint32_t eoi = 0;
    bool has_eoi = false;
    uint32_t width = 0, height = 0;  // of the frame
    uint32_t components = 0;
    Component component[4]{};
    uint32_t restart_interval = 0;
};

enum class Verdict {
    accepted,
    malformed,           // a length, identifier or selector that the stream does not bear out
    ecs_not_to_eoi,      // a second scan, or data between the scan and the end of the image
    non_standard_table,  // a Huffman table the hardware does not have
    ac_table_for_dc,
    dc_table_for_ac,
    restart_when_fragmented,
    subsampled_when_fragmented,  // the transcoder takes one block per component per MCU
};

// Parses the marker segments of `stream`. Malformed when any field runs past the stream or names what is absent.
[[nodiscard]] Verdict parse(const uint8_t* stream, uint32_t length, ParseRecord& record);

// The standard table the data hold (3 DC luminance, 4 DC chrominance, 5 AC luminance, 6 AC chrominance), or 0.
uint32_t standard_table(const uint8_t* data, uint32_t available);

// Checks the tables and builds the parameter word: per component 2 bits of quantisation table, DC role, AC role.
[[nodiscard]] Verdict check(const uint8_t* stream, uint32_t length, const ParseRecord& record, bool fragmented,
                            uint32_t* parameter_word);

// The four hardware quantisation tables of 64 16-bit entries in natural order; 16-bit tables are left zero.
void unpack_quantisation(const uint8_t* stream, const ParseRecord& record, uint16_t tables[4][64]);

// Where the stream starts in its fragment data so that its entropy-coded segment starts on a 32-byte boundary:
// 512 to 543.
constexpr uint32_t stream_offset(uint32_t ecs_offset) {
    return 512 + (32 - ecs_offset % 32) % 32;
}

inline constexpr uint32_t kQuantisationBytes = 512;
// Room around the stream in its fragment data: the tables, the largest alignment gap and the trailing ECS offset.
inline constexpr uint32_t kFragmentOverhead = 547;

static_assert(stream_offset(600) == 520 && stream_offset(0) == 512 && stream_offset(31) == 513);
static_assert(543 + 4 <= kFragmentOverhead, "the stream and its trailing word fit every alignment");

// Re-encodes the entropy-coded data of one fragment so that it decodes by itself: its own blocks, in its own order,
// each DC coefficient coded against the fragment's previous block of that component (the first against 0), and
// everything else as read. The reader keeps its place across the fragments of one stream.
struct HuffmanCode {
    uint8_t counts[16];
    uint8_t values[256];
    uint32_t value_count;
    int32_t min_code[17], max_code[17], first_value[17];
    uint16_t code_of[256];  // by value
    uint8_t length_of[256];
};

// Where the reader stands in the entropy-coded data: the next byte, the bits of the last byte not yet taken, and
// each component's DC value so far.
struct ReaderPlace {
    uint32_t position;
    uint32_t bits;  // held in `buffer`
    uint32_t buffer;
    int32_t predictor[4];
};

struct Transcoder {
    HuffmanCode dc[2], ac[2];
    uint32_t components;
    uint8_t dc_table[4], ac_table[4];
    // The stream's entropy-coded data as far as they are at hand.
    const uint8_t* data;
    uint32_t length;
    ReaderPlace place;
    // Where the current row of fragments begins: each fragment of a row reads the row's blocks from there and keeps
    // only its own columns.
    ReaderPlace row_start;
    bool out_of_data;  // the last read stopped at `length`, not at a marker
};

// A fragment's blocks among the image's: its first 8 × 8 block column, its width and height in blocks, and the
// image's width in blocks. Fragments start on block boundaries.
struct BlockSpan {
    uint32_t first_column, columns, rows;
    uint32_t image_columns;
    constexpr bool ends_row() const { return first_column + columns == image_columns; }
};

enum class Transcoded {
    written,
    damaged,      // a code or value that the tables do not bear out
    out_of_data,  // the data at hand end before the fragment's last block
    no_room,      // the fragment's stream does not fit its block
};

// Sets the transcoder up for an accepted stream.
[[nodiscard]] bool transcoder_setup(const uint8_t* stream, uint32_t length, const ParseRecord& record,
                                    Transcoder& transcoder);

// Writes a fragment of `width` × `height` pixels at `span`: the stream's headers with the frame's size patched, the
// fragment's re-encoded data and the end of the image, into `out` of `capacity` bytes. The first fragment of a row
// marks the row's start; the others go back to it.
[[nodiscard]] Transcoded write_fragment(const uint8_t* stream, const ParseRecord& record, Transcoder& transcoder,
                                        uint32_t width, uint32_t height, const BlockSpan& span, uint8_t* out,
                                        uint32_t capacity, uint32_t* written);

// Drops the entropy-coded bytes that the reader has passed from `buffer`, which holds `fill` bytes of the stream
// from its start, and returns the new fill. Only between rows of fragments: a row's fragments all read from its start.
uint32_t drop_consumed(uint8_t* buffer, uint32_t fill, const ParseRecord& record, Transcoder& transcoder);

// Lays a checked stream out as a fragment's data: the four unpacked quantisation tables, the stream at its aligned
// offset, and the ECS offset in the four bytes after it. `data` holds `capacity` bytes; the stream may already lie
// in it at kQuantisationBytes (it is moved). False when it does not fit.
[[nodiscard]] bool place_stream(uint8_t* data, uint32_t capacity, const uint8_t* stream, uint32_t length,
                                const ParseRecord& record, uint32_t* data_size);

// Records the verdict's message at class 2; false for every verdict but accepted.
bool report(GER_Inst* errors, Verdict verdict);

}  // namespace velk::images::jpeg
