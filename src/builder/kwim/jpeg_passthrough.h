// JPEG pass-through for hardware lists: a host's baseline JPEG stream is not decoded but checked against what the
// raster hardware's decoder accepts (the standard Huffman tables, one scan running to the end of the image), its
// quantisation tables are unpacked into the hardware's form, and it is laid out for a DECOMPRESS request.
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

// Records the verdict's message at class 2; false for every verdict but accepted.
bool report(GER_Inst* errors, Verdict verdict);

}  // namespace velk::images::jpeg
