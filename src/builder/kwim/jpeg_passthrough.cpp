// Checking and unpacking a host's JPEG stream for the raster hardware's decoder.
#include "builder/kwim/jpeg_passthrough.h"

#include "display_list/errors.h"

#include <array>
#include <cstring>

namespace velk::images::jpeg {
namespace {

// These are the second bytes of markers, the byte after FF. The restart markers are only ever
// tested as the range from kRestart0 to kRestart7.
enum Marker : uint8_t {
    kSof0 = 0xC0,
    kDht = 0xC4,
    kRestart0 = 0xD0,
    kRestart7 = 0xD7,
    kSoi = 0xD8,
    kEoi = 0xD9,
    kSos = 0xDA,
    kDqt = 0xDB,
    kDri = 0xDD,
};

// The tables of the standard's annex K: 16 code counts, then the values.
constexpr uint8_t kDcLuminance[28] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0,  0,
                                      0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kDcChrominance[28] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0,  0,
                                        0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcLuminance[178] = {
    0,    2,    1,    3,    3,    2,    4,    3,    5,    5,    4,    4,    0,    0,    1,    0x7d, 0x01, 0x02,
    0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32,
    0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09,
    0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85,
    0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4,
    0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kAcChrominance[178] = {
    0,    2,    1,    2,    4,    4,    3,    4,    7,    5,    4,    4,    0,    1,    2,    0x77, 0x00, 0x01,
    0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81,
    0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16,
    0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38,
    0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a,
    0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3,
    0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Sixteen counts of up to 255 can add up to 4080, so callers that read counts from a stream must
// hold the sum against 256 before they use it.
constexpr uint32_t count_sum(const uint8_t* counts) {
    uint32_t sum = 0;
    for (int i = 0; i < 16; ++i) sum += counts[i];
    return sum;
}
// The sums tie the counts to the array sizes: 16 + 12 = 28 bytes for a DC table and 16 + 162 = 178
// for an AC table.
static_assert(count_sum(kDcLuminance) == 12 && count_sum(kDcChrominance) == 12);
static_assert(count_sum(kAcLuminance) == 162 && count_sum(kAcChrominance) == 162);

// The ids run from 3 so that 0 can mean no match, and DC ids come before AC ids: check() tells the
// two classes apart by comparing with 4 and 5.
struct Standard {
    const uint8_t* table;
    uint32_t size;
    uint32_t id;
};
constexpr Standard kStandards[] = {
    {kDcLuminance, 28, 3}, {kDcChrominance, 28, 4}, {kAcLuminance, 178, 5}, {kAcChrominance, 178, 6}};

// Entry k is row * 8 + column of the k-th coefficient in zigzag order. Odd diagonals run downwards
// and even ones upwards: diagonal 1 gives 1, 8 and diagonal 2 gives 16, 9, 2. From diagonal 8 on,
// `low` and `high` keep row and column within 0 to 7.
constexpr std::array<uint8_t, 64> kZigzag = [] {
    std::array<uint8_t, 64> order{};
    int k = 0;
    for (int diagonal = 0; diagonal < 15; ++diagonal) {
        const int low = diagonal < 8 ? 0 : diagonal - 7;
        const int high = diagonal < 8 ? diagonal : 7;
        for (int step = 0; step <= high - low; ++step) {
            const int row = diagonal % 2 ? low + step : high - step;
            order[k++] = static_cast<uint8_t>(row * 8 + diagonal - row);
        }
    }
    return order;
}();
static_assert(kZigzag[2] == 8 && kZigzag[3] == 16 && kZigzag[5] == 2 && kZigzag[63] == 63);

uint32_t be16(const uint8_t* p) {
    return uint32_t{p[0]} << 8 | p[1];
}

// Reads a stream of which perhaps only the first `length` bytes are at hand, so a segment that
// runs past them is refused rather than read in part.
struct Cursor {
    const uint8_t* s;
    uint32_t length;
    // The segment body after the marker at `at`: its length field counts itself.
    bool segment(uint32_t at, uint32_t* body, uint32_t* size) const {
        // Two marker bytes and two length bytes must be there before the length can be read. With
        // a marker at 2 and a field of 67, the body starts at 6, holds 65 bytes and ends at 71.
        if (at + 4 > length) return false;
        const uint32_t field = be16(s + at + 2);
        if (field < 2 || at + 2 + field > length) return false;
        *body = at + 4;
        *size = field - 2;
        return true;
    }
};

// Records the frame header and its components; a second one is refused. The six fixed bytes are
// precision, height, width and component count, and three more follow for each component. The
// stored offset is that of the marker, which write_fragment relies on when it patches the size.
bool parse_sof0(const uint8_t* s, uint32_t at, uint32_t body, uint32_t size, ParseRecord& r) {
    if (r.sof0.present || size < 6) return false;
    const uint32_t count = s[body + 5];
    if (count == 0 || count > 4 || size < 6 + 3 * count) return false;
    r.sof0 = {at, size + 2, true};
    r.height = be16(s + body + 1);
    r.width = be16(s + body + 3);
    r.components = count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* c = s + body + 6 + 3 * i;
        // parse_dqt fills slots 0 to 3, so a larger selector could name no table and would index
        // past them in check().
        if (c[2] > 3) return false;
        r.component[i] = {c[0], static_cast<uint8_t>(c[1] >> 4), static_cast<uint8_t>(c[1] & 0xF), c[2], 0, 0, false};
    }
    return true;
}

// One segment may carry several tables, so the loop goes on until the body is used up. A later
// table for the same slot replaces the earlier one.
bool parse_dht(const uint8_t* s, uint32_t body, uint32_t size, ParseRecord& r) {
    for (uint32_t at = body; at < body + size;) {
        if (at + 17 > body + size) return false;
        const uint32_t table_class = s[at] >> 4;
        const uint32_t id = s[at] & 0xF;
        if (table_class > 1 || id > 1) return false;
        const uint32_t values = count_sum(s + at + 1);
        if (values > 256 || at + 17 + values > body + size) return false;
        // Slots 0 and 1 are the DC tables and 2 and 3 the AC tables: class 1 with id 1 gives slot
        // 3. The offset points at the 16 counts, past the class and id byte, which is the layout
        // that standard_table and build_code expect.
        r.dht[table_class << 1 | id] = {at + 1, 16 + values, true};
        at += 17 + values;
    }
    return true;
}

bool parse_dqt(const uint8_t* s, uint32_t body, uint32_t size, ParseRecord& r) {
    for (uint32_t at = body; at < body + size;) {
        const uint32_t precision = s[at] >> 4;
        const uint32_t id = s[at] & 0xF;
        // One byte of precision and id, then 64 entries of one or two bytes. Unlike a Huffman
        // slot, the recorded offset keeps that first byte, because unpack_quantisation reads the
        // precision from it.
        const uint32_t bytes = precision == 0 ? 65 : 129;
        if (precision > 1 || id > 3 || at + bytes > body + size) return false;
        r.dqt[id] = {at, bytes, true};
        at += bytes;
    }
    return true;
}

// Ties the scan's components to those of the frame, so the frame header must already have been
// parsed. Besides the count and two bytes for each component, the body must hold the three closing
// bytes of a scan header.
bool parse_sos(const uint8_t* s, uint32_t body, uint32_t size, ParseRecord& r) {
    if (!r.sof0.present || size < 1) return false;
    const uint32_t count = s[body];
    if (count == 0 || count > 4 || size < 1 + 2 * count + 3) return false;
    // The scan names its components in the frame's order, each once: the transcoder takes an MCU's blocks so.
    uint32_t next = 0;
    // The search resumes after the last match. With frame ids 1, 2, 3 a scan of 1, 3 is taken,
    // while 2, 1 fails because the search for 1 starts at the third component.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* c = s + body + 1 + 2 * i;
        Component* found = nullptr;
        for (uint32_t k = next; k < r.components && !found; ++k)
            if (r.component[k].id == c[0]) found = &r.component[k], next = k + 1;
        if (!found || (c[1] >> 4) > 1 || (c[1] & 0xF) > 1) return false;
        found->dc = static_cast<uint8_t>(c[1] >> 4);
        found->ac = static_cast<uint8_t>(c[1] & 0xF);
        found->in_scan = true;
    }
    return true;
}

// The end of the entropy-coded data from `at`: the first marker that is neither stuffing nor a restart.
uint32_t ecs_end(const uint8_t* s, uint32_t length, uint32_t at) {
    for (; at + 1 < length; ++at) {
        if (s[at] != 0xFF) continue;
        const uint8_t next = s[at + 1];
        if (next == 0x00 || (next >= kRestart0 && next <= kRestart7)) {
            // Together with the loop's own step this passes both bytes, so the second one is not
            // examined as the start of a marker.
            ++at;
            continue;
        }
        return at;
    }
    // No marker was found, so the data count as reaching to the end of what is at hand; check()
    // accepts that when no end marker was seen.
    return length;
}

}  // namespace

// Walks the stream marker by marker and records where things lie, without copying data. Whether
// the hardware or the transcoder can use the stream is left to check(). A missing end marker is
// not an error here, but a frame header and a scan are required.
Verdict parse(const uint8_t* s, uint32_t length, ParseRecord& r) {
    r = {};
    const Cursor cursor{s, length};
    for (uint32_t at = 0; at < length;) {
        // Bytes between segments that start no marker are passed over one at a time.
        if (s[at] != 0xFF) {
            ++at;
            continue;
        }
        if (at + 1 >= length) break;
        const uint8_t marker = s[at + 1];
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        // These codes have no length field, so reading one as a segment would take the following
        // bytes for a size.
        if (marker == kSoi || marker == 0x00 || (marker >= kRestart0 && marker <= kRestart7)) {
            at += 2;
            continue;
        }
        if (marker == kEoi) {
            // The first end marker is the one that counts, and check() compares the scan's end
            // with it. An end marker met before any scan does not stop the walk.
            if (!r.has_eoi) r.eoi = at;
            r.has_eoi = true;
            // What follows the end of a scanned image is not the image's: tables there must not replace its own.
            if (r.has_scan) break;
            at += 2;
            continue;
        }
        uint32_t body = 0, size = 0;
        if (!cursor.segment(at, &body, &size)) return Verdict::malformed;
        bool sound = true;
        switch (marker) {
            case kSof0: sound = parse_sof0(s, at, body, size, r); break;
            case kDht: sound = parse_dht(s, body, size, r); break;
            case kDqt: sound = parse_dqt(s, body, size, r); break;
            case kDri: r.restart_interval = size >= 2 ? be16(s + body) : 0; break;
            case kSos:
                if (!r.has_scan) {
                    sound = parse_sos(s, body, size, r);
                    r.has_scan = true;
                    r.ecs_offset = body + size;
                    // The length field of the scan header does not cover the entropy-coded data,
                    // so their end has to be searched for. The walk then resumes on the marker
                    // found there, and the `continue` skips the step to `body + size` below the
                    // switch.
                    const uint32_t end = ecs_end(s, length, r.ecs_offset);
                    r.ecs_length = end - r.ecs_offset;
                    if (sound) {
                        at = end;
                        continue;
                    }
                } else {
                    // A later scan: its data run to the next marker like the first's.
                    at = ecs_end(s, length, body + size);
                    continue;
                }
                break;
            // Other segments are stepped over by their length. That includes other kinds of frame
            // header, so a stream with no baseline header fails at its scan.
            default: break;
        }
        if (!sound) return Verdict::malformed;
        at = body + size;
    }
    if (!r.sof0.present || !r.has_scan) return Verdict::malformed;
    return Verdict::accepted;
}

uint32_t standard_table(const uint8_t* data, uint32_t available) {
    for (const Standard& standard : kStandards)
        if (available >= standard.size && std::memcmp(data, standard.table, standard.size) == 0) return standard.id;
    return 0;
}

// Decides whether a parsed stream can go to the hardware and packs its table choices into one
// word. `parameter_word` is written only on acceptance.
Verdict check(const uint8_t* s, uint32_t length, const ParseRecord& r, bool fragmented, uint32_t* parameter_word) {
    // Without the end of the image at hand, the scan's data run to the end of what is: a marker after them would
    // start tables or a scan of which the fragments' copied headers know nothing.
    if (r.ecs_offset + r.ecs_length != (r.has_eoi ? r.eoi : length)) return Verdict::ecs_not_to_eoi;
    // read_bit stops at any marker, restart markers included, so write_fragment could not read
    // through such data.
    if (fragmented && r.restart_interval != 0) return Verdict::restart_when_fragmented;
    // transcode_span reads exactly one block of each component per column, which holds only when
    // all sampling factors are 1.
    if (fragmented)
        for (uint32_t i = 0; i < r.components; ++i)
            if (r.component[i].h != 1 || r.component[i].v != 1) return Verdict::subsampled_when_fragmented;
    // For each Huffman slot, 0 if it holds the standard luminance table and 1 if it holds the
    // chrominance one. A stream may put either table in either slot of its class, so the slot
    // number alone does not tell.
    uint32_t roles[4] = {};
    for (uint32_t slot = 0; slot < 4; ++slot) {
        const Segment& t = r.dht[slot];
        if (!t.present) continue;
        const uint32_t id = standard_table(s + t.offset, length - t.offset < t.length ? length - t.offset : t.length);
        if (id == 0) return Verdict::non_standard_table;
        const bool dc_slot = slot < 2;
        if (dc_slot && id > 4) return Verdict::ac_table_for_dc;
        if (!dc_slot && id < 5) return Verdict::dc_table_for_ac;
        roles[slot] = dc_slot ? id - 3 : id - 5;
    }
    // Two bits per component: quantisation selectors from bit 0, DC roles from bit 8, AC roles
    // from bit 16. Three components that use 0, 1, 1 for all three choices give 0x14 in each byte,
    // so 0x141414.
    uint32_t word = 0;
    for (uint32_t i = 0; i < r.components; ++i) {
        const Component& c = r.component[i];
        // Every table the scan selects must be there.
        if (!c.in_scan || !r.dht[c.dc].present || !r.dht[2 + c.ac].present || !r.dqt[c.quantisation].present)
            return Verdict::malformed;
        word |= uint32_t{c.quantisation} << (2 * i) | roles[c.dc] << (8 + 2 * i) | roles[2 + c.ac] << (16 + 2 * i);
    }
    *parameter_word = word;
    return Verdict::accepted;
}

void unpack_quantisation(const uint8_t* s, const ParseRecord& r, uint16_t tables[4][64]) {
    for (uint32_t t = 0; t < 4; ++t) {
        const Segment& q = r.dqt[t];
        // Absent tables and those with 16-bit entries leave the destination as it was;
        // place_stream passes zeroed tables, so these come out as zeros.
        if (!q.present || (s[q.offset] >> 4) != 0) continue;
        const uint8_t* values = s + q.offset + 1;
        tables[t][0] = values[0];
        for (uint32_t i = 1; i < 64; ++i) tables[t][i] = values[kZigzag[i]];
    }
}

// Lays out the hardware's block in `data`: four quantisation tables, zeros up to the stream, the
// stream itself, and the offset of its entropy-coded data. Nothing is written when the room does
// not suffice.
bool place_stream(uint8_t* data, uint32_t capacity, const uint8_t* stream, uint32_t length, const ParseRecord& r,
                  uint32_t* data_size) {
    // Comparing `length` first keeps the subtraction from wrapping below zero.
    if (length > capacity || capacity - length < kFragmentOverhead) return false;
    const uint32_t offset = stream_offset(r.ecs_offset);
    // The stream may already lie in the same buffer, so the move must allow overlap and must come
    // before the tables are written at the front. From here on only the moved copy is read.
    std::memmove(data + offset, stream, length);
    uint16_t tables[4][64] = {};
    unpack_quantisation(data + offset, r, tables);
    for (uint32_t t = 0; t < 4; ++t)
        for (uint32_t i = 0; i < 64; ++i) {
            // Entries are stored low byte first, 128 bytes to a table, whatever the byte order of
            // the host.
            data[t * 128 + 2 * i] = static_cast<uint8_t>(tables[t][i]);
            data[t * 128 + 2 * i + 1] = static_cast<uint8_t>(tables[t][i] >> 8);
        }
    for (uint32_t i = kQuantisationBytes; i < offset; ++i) data[i] = 0;
    // The offset counts from the start of the stream, not of `data`, and is stored low byte first:
    // 623 becomes 6F 02 00 00.
    for (uint32_t i = 0; i < 4; ++i) data[offset + length + i] = static_cast<uint8_t>(r.ecs_offset >> (8 * i));
    *data_size = length + kFragmentOverhead;
    return true;
}

// Turns a verdict into the error passed to `errors`; acceptance reports nothing. The error numbers
// are built from __LINE__, so they change when these definitions move.
bool report(GER_Inst* errors, Verdict verdict) {
    static constexpr Error kMalformed{ErrorClass::unsupported, 132 * kFileNumberScale + __LINE__,
                                      "KWIM: GOP_IE_BREVIN_JPEG image data are damaged or incomplete."};
    static constexpr Error kEcs{ErrorClass::unsupported, 132 * kFileNumberScale + __LINE__,
                                "KWIM: GOP_IE_BREVIN_JPEG image data cannot be processed by hardware. ECS after first "
                                "SOS should continue up to EOI."};
    static constexpr Error kTable{ErrorClass::unsupported, 132 * kFileNumberScale + __LINE__,
                                  "KWIM: GOP_IE_BREVIN_JPEG contains non-k huffman table. Huffman table is not "
                                  "supported by MERLAK."};
    static constexpr Error kAcForDc{ErrorClass::unsupported, 132 * kFileNumberScale + __LINE__,
                                    "KWIM: Brevin cannot use AC Huffman tables for DC components."};
    static constexpr Error kDcForAc{ErrorClass::unsupported, 132 * kFileNumberScale + __LINE__,
                                    "KWIM: Brevin cannot use DC Huffman tables for AC components."};
    static constexpr Error kRestart{ErrorClass::unsupported, 132 * kFileNumberScale + __LINE__,
                                    "KWIM: GOP_IE_BREVIN_JPEG with a restart interval cannot be fragmented."};
    static constexpr Error kSubsampled{ErrorClass::unsupported, 132 * kFileNumberScale + __LINE__,
                                       "KWIM: GOP_IE_BREVIN_JPEG with chroma subsampling cannot be fragmented."};
    switch (verdict) {
        case Verdict::accepted: return true;
        case Verdict::malformed: return fail(errors, kMalformed);
        case Verdict::ecs_not_to_eoi: return fail(errors, kEcs);
        case Verdict::non_standard_table: return fail(errors, kTable);
        case Verdict::ac_table_for_dc: return fail(errors, kAcForDc);
        case Verdict::dc_table_for_ac: return fail(errors, kDcForAc);
        case Verdict::restart_when_fragmented: return fail(errors, kRestart);
        case Verdict::subsampled_when_fragmented: return fail(errors, kSubsampled);
    }
    return false;
}

}  // namespace velk::images::jpeg

namespace velk::images::jpeg {
namespace {

// Builds both directions of a Huffman table: code ranges by length for decode(), and code and
// length by symbol for Writer. `table` starts at the 16 counts.
bool build_code(const uint8_t* table, uint32_t available, HuffmanCode& h) {
    if (available < 16) return false;
    std::memcpy(h.counts, table, 16);
    h.value_count = count_sum(h.counts);
    if (h.value_count > 256 || available < 16 + h.value_count) return false;
    std::memcpy(h.values, table + 16, h.value_count);
    // A length of 0 marks a symbol without a code, which write_symbol refuses.
    std::memset(h.length_of, 0, sizeof h.length_of);
    // Codes of increasing length, consecutive within a length, doubled at each new length.
    int32_t code = 0;
    // For the standard DC luminance counts 0, 1, 5, 1, length 2 gets the code 00, length 3 gets
    // 010 to 110, and length 4 starts at 1110, with `k` at 0, 1 and 6.
    uint32_t k = 0;
    for (uint32_t length = 1; length <= 16; ++length) {
        h.first_value[length] = static_cast<int32_t>(k);
        h.min_code[length] = code;
        for (uint32_t i = 0; i < h.counts[length - 1]; ++i, ++k, ++code) {
            h.code_of[h.values[k]] = static_cast<uint16_t>(code);
            h.length_of[h.values[k]] = static_cast<uint8_t>(length);
        }
        // A length without codes gets -1, which decode() tests before it compares.
        h.max_code[length] = h.counts[length - 1] ? code - 1 : -1;
        // More codes than a length can hold would make some ambiguous, so the table is refused.
        if (code > (1 << length)) return false;
        code <<= 1;
    }
    return true;
}

// One bit of the entropy-coded data, past the stuffed 0 after every FF; false at a marker or the end.
bool read_bit(Transcoder& t, uint32_t* bit) {
    ReaderPlace& r = t.place;
    if (r.bits == 0) {
        // `out_of_data` separates data that have merely run out from damaged data, so that
        // write_fragment can report the two apart. The comma expression sets the flag and returns
        // false.
        if (r.position >= t.length) return t.out_of_data = true, false;
        const uint8_t byte = t.data[r.position];
        if (byte == 0xFF) {
            // An FF at the very end cannot be judged until the next byte is there, so it counts as
            // data run out and the position stays on it.
            if (r.position + 1 >= t.length) return t.out_of_data = true, false;
            if (t.data[r.position + 1] != 0x00) return false;
            r.position += 2;
        } else {
            ++r.position;
        }
        r.buffer = byte;
        r.bits = 8;
    }
    *bit = r.buffer >> --r.bits & 1;
    return true;
}

bool read_bits(Transcoder& t, uint32_t count, uint32_t* value) {
    *value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t bit = 0;
        if (!read_bit(t, &bit)) return false;
        *value = *value << 1 | bit;
    }
    return true;
}

// Lengthens the code bit by bit until it falls in the range of its length. With the standard DC
// luminance table the bits 100 are code 4 of length 3: index 1 + 4 - 2 = 3, which is symbol 3.
bool decode(Transcoder& t, const HuffmanCode& h, uint32_t* symbol) {
    int32_t code = 0;
    for (uint32_t length = 1; length <= 16; ++length) {
        uint32_t bit = 0;
        if (!read_bit(t, &bit)) return false;
        code = code << 1 | static_cast<int32_t>(bit);
        if (h.max_code[length] >= 0 && code <= h.max_code[length] && code >= h.min_code[length]) {
            *symbol = h.values[h.first_value[length] + code - h.min_code[length]];
            return true;
        }
    }
    // Sixteen bits matched no code. `out_of_data` stays unset, so this counts as damage.
    return false;
}

// Packs bits into bytes, highest bit first. `used` never exceeds `capacity`, and `full` tells a
// lack of room from a symbol that has no code.
struct Writer {
    uint8_t* out;
    uint32_t capacity;
    uint32_t used;
    uint32_t buffer;
    uint32_t bits;
    bool full;

    bool put_byte(uint8_t byte) {
        // A written FF is followed by a stuffed 0.
        const uint32_t bytes = byte == 0xFF ? 2 : 1;
        // An FF and its stuffed 0 are written both or not at all.
        if (capacity - used < bytes) return full = true, false;
        out[used++] = byte;
        if (byte == 0xFF) out[used++] = 0;
        return true;
    }
    bool write(uint32_t value, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) {
            buffer = buffer << 1 | (value >> i & 1);
            if (++bits == 8) {
                if (!put_byte(static_cast<uint8_t>(buffer))) return false;
                buffer = bits = 0;
            }
        }
        return true;
    }
    bool write_symbol(const HuffmanCode& h, uint32_t symbol) {
        if (h.length_of[symbol] == 0) return false;
        return write(h.code_of[symbol], h.length_of[symbol]);
    }
    // Fills the last byte with ones, as JPEG prescribes: a remainder of 010 becomes 5F. A full FF
    // is stuffed like any other.
    bool pad() {
        while (bits != 0)
            if (!write(1, 1)) return false;
        return true;
    }
};

// Turns the extra bits of a coefficient into its signed value. In category 3 the bits 0 to 3 stand
// for -7 to -4 and 4 to 7 for themselves, so 2 gives 2 - 7 = -5.
int32_t extend(uint32_t value, uint32_t category) {
    if (category == 0) return 0;
    return value < (1u << (category - 1)) ? static_cast<int32_t>(value) - static_cast<int32_t>((1u << category) - 1)
                                          : static_cast<int32_t>(value);
}

// The number of bits in the magnitude: 0 gives 0, and both 5 and -5 give 3.
uint32_t category_of(int32_t value) {
    uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
    uint32_t category = 0;
    for (; magnitude; magnitude >>= 1) ++category;
    return category;
}

// A DC value beyond what a baseline block can hold: the stream is damaged, and the sums must not overflow.
constexpr int32_t kDcLimit = 1 << 15;

// One block of `component`: its DC coefficient decoded into the component's running value and, with a writer,
// written as the difference from `last_written`, which it then becomes; its AC codes copied as read. Without a
// writer the block is only passed over.
bool transcode_block(Transcoder& t, Writer* w, uint32_t component, int32_t& last_written) {
    const HuffmanCode& dc = t.dc[t.dc_table[component]];
    const HuffmanCode& ac = t.ac[t.ac_table[component]];
    int32_t& predictor = t.place.predictor[component];
    uint32_t category = 0, extra = 0;
    // Holding the category to 15 keeps the shifts in extend() in range.
    if (!decode(t, dc, &category) || category > 15 || !read_bits(t, category, &extra)) return false;
    predictor += extend(extra, category);
    if (predictor <= -kDcLimit || predictor >= kDcLimit) return false;
    if (w) {
        // The difference is taken anew because the block before this one in the fragment need not
        // be the one before it in the image. If the running value goes from 37 to 40 at a
        // fragment's first block, the stream held 3 but 40 is written.
        const int32_t difference = predictor - last_written;
        const uint32_t c = category_of(difference);
        // The inverse of extend(): -5 in category 3 is written as -5 + 8 - 1 = 2.
        const uint32_t bits =
            difference >= 0 ? static_cast<uint32_t>(difference) : static_cast<uint32_t>(difference + (1 << c) - 1);
        if (!w->write_symbol(dc, c) || !w->write(bits, c)) return false;
        last_written = predictor;
    }
    for (uint32_t k = 1; k < 64;) {
        uint32_t rs = 0;
        if (!decode(t, ac, &rs) || (w && !w->write_symbol(ac, rs))) return false;
        const uint32_t size = rs & 0xF;
        if (size) {
            if (!read_bits(t, size, &extra) || (w && !w->write(extra, size))) return false;
        } else if (rs != 0xF0) {
            break;  // end of block
        }
        // The high nibble counts the zeros before the coefficient: 0x23 at k = 1 passes two zeros
        // and one coefficient and leaves k at 4.
        k += (rs >> 4) + 1;
    }
    return true;
}

// The fragment's blocks, row by row: each row of the image's blocks is read whole up to the fragment's last
// column, and the fragment's columns are written.
bool transcode_span(Transcoder& t, Writer& w, const BlockSpan& span) {
    // The DC prediction of each fragment starts from 0, as a decoder does at the start of a scan,
    // whereas the reading side keeps the image's running values.
    int32_t last_written[4] = {};
    const uint32_t end = span.first_column + span.columns;
    for (uint32_t row = 0; row < span.rows; ++row) {
        // The blocks right of the fragment in its last row belong to the next fragment, which reads them again.
        const uint32_t read_to = row + 1 == span.rows ? end : span.image_columns;
        // Huffman data cannot be entered in the middle, so blocks outside the fragment are decoded
        // too. With 10 image columns and a fragment of columns 4 to 7 in two rows, the first row
        // reads 0 to 9 and the last one 0 to 7.
        for (uint32_t column = 0; column < read_to; ++column) {
            Writer* out = column >= span.first_column && column < end ? &w : nullptr;
            for (uint32_t c = 0; c < t.components; ++c)
                if (!transcode_block(t, out, c, last_written[c])) return false;
        }
    }
    return true;
}

}  // namespace

// Readies a transcoder at the first block, with zero predictors. It keeps a pointer to `s`, which
// must outlive it.
bool transcoder_setup(const uint8_t* s, uint32_t length, const ParseRecord& r, Transcoder& t) {
    t = {};
    for (uint32_t slot = 0; slot < 4; ++slot) {
        const Segment& table = r.dht[slot];
        if (!table.present) continue;
        HuffmanCode& code = slot < 2 ? t.dc[slot] : t.ac[slot - 2];
        if (table.offset > length || !build_code(s + table.offset, length - table.offset, code)) return false;
    }
    t.components = r.components;
    for (uint32_t i = 0; i < r.components; ++i) {
        t.dc_table[i] = r.component[i].dc & 1;
        t.ac_table[i] = r.component[i].ac & 1;
    }
    t.data = s;
    // Position and length both count from the start of the stream, header included.
    t.length = r.ecs_offset + r.ecs_length;
    t.place.position = r.ecs_offset;
    t.row_start = t.place;
    return true;
}

// Writes one fragment as a complete JPEG stream: the header with a new size, the fragment's
// blocks, and an end marker. `written` is set only on success. A failed call leaves the read place
// where it stopped, so a caller must put it back before trying again.
Transcoded write_fragment(const uint8_t* s, const ParseRecord& r, Transcoder& t, uint32_t width, uint32_t height,
                          const BlockSpan& span, uint8_t* out, uint32_t capacity, uint32_t* written) {
    if (span.columns == 0 || span.first_column + span.columns > span.image_columns) return Transcoded::damaged;
    if (r.ecs_offset > capacity) return Transcoded::no_room;
    if (span.first_column == 0) {
        // Fragments must be written in rows, starting from column 0: that one marks where the row
        // begins, and the others return there, predictors and half-read byte included. The
        // fragment that reaches the right edge leaves the place at the next row.
        t.row_start = t.place;
    } else {
        t.place = t.row_start;
    }
    // Everything before the entropy-coded data is copied, so the tables stay the same and AC codes
    // can be passed on as read.
    std::memcpy(out, s, r.ecs_offset);
    const uint32_t sof = r.sof0.offset;
    // Height and width lie past the marker, the length field and the precision byte, high byte
    // first: a width of 600 becomes 02 58.
    out[sof + 5] = static_cast<uint8_t>(height >> 8), out[sof + 6] = static_cast<uint8_t>(height);
    out[sof + 7] = static_cast<uint8_t>(width >> 8), out[sof + 8] = static_cast<uint8_t>(width);
    Writer w{out, capacity, r.ecs_offset, 0, 0, false};
    t.out_of_data = false;
    if (!transcode_span(t, w, span)) {
        if (w.full) return Transcoded::no_room;
        return t.out_of_data ? Transcoded::out_of_data : Transcoded::damaged;
    }
    if (!w.pad() || capacity - w.used < 2) return Transcoded::no_room;
    // The end marker bypasses put_byte, which would put a 0 after the FF.
    out[w.used++] = 0xFF;
    out[w.used++] = 0xD9;
    *written = w.used;
    return Transcoded::written;
}

// Makes room for more input by moving the unread bytes down to just behind the header, and returns
// the new fill. With data from 600, a position of 5000 and a fill of 8000, 3000 bytes move and
// 3600 is returned. `length` and `row_start` are not adjusted, so the caller must set the length
// and the next fragment must start at column 0.
uint32_t drop_consumed(uint8_t* buffer, uint32_t fill, const ParseRecord& r, Transcoder& t) {
    const uint32_t from = t.place.position;
    std::memmove(buffer + r.ecs_offset, buffer + from, fill - from);
    t.place.position = r.ecs_offset;
    return fill - (from - r.ecs_offset);
}

}  // namespace velk::images::jpeg
