// Edge records of a hardware list: the words the raster hardware reads for each edge inside the LEAR of its start
// row, and the two words of each edge-type palette entry it loads. Both are wire formats: each field is a shift and a
// mask here, and the tests hold them to golden words.
#pragma once

#include <cstdint>

namespace velk::edges::hw {

// The level list an edge names, as the level module hands it to the edge module in a hardware list. Until the
// list is completed its address may be unknown: record words and level bytes that want it are registered and filled
// in at completion.
struct LevelListDescriptor {
    int32_t placed;    // non-zero once the address is known; 1 also sets bit 7 of each record's first word
    uint32_t address;  // level-list address, or the handle to patch from (24 bits)
    uint8_t level_byte;
    int32_t patch_count;         // -1 once the patch list is full
    uint8_t* patches[16];        // record bytes that receive the level byte later
    uint8_t needs_backdrop = 0;  // an object's run: its first level needs the backdrop
    uint8_t group_depth = 0;     // an object's list: the depth whose group channel holds it
};

inline constexpr int32_t kPatchListFull = -1;
inline constexpr uint32_t kMaxLevelBytePatches = 16;

// Mode bytes of vector records.
inline constexpr uint8_t kModeForwardByAddress = 1;
inline constexpr uint8_t kModeBackwardByAddress = 3;
inline constexpr uint32_t kMaxInlineBytes = 11;
inline constexpr uint32_t kAddressRecordWords = 4;
inline constexpr uint32_t kBitmapRecordWords = 5;

// Word 0: bit 0 clear, bits 1-6 the palette slot, bit 7 the descriptor's placed flag, bits 8-31 the start x.
constexpr uint32_t record_word0(uint32_t palette_slot, bool placed_flag, int32_t start_x) {
    return (palette_slot & 0x3F) << 1 | uint32_t{placed_flag} << 7 | (static_cast<uint32_t>(start_x) & 0xFFFFFF) << 8;
}

// Word 1: bits 0-23 the level-list address, 24-25 the size in words minus 3, 26 a level byte follows, 27-31 the
// sub-pixel start y.
constexpr uint32_t record_word1(uint32_t level_list, uint32_t size_words, bool has_level_byte, uint32_t sub_y) {
    return (level_list & 0xFFFFFF) | ((size_words - 3) & 3) << 24 | uint32_t{has_level_byte} << 26 |
           (sub_y & 0x1F) << 27;
}

constexpr bool carries_level_byte(const LevelListDescriptor& d) {
    return !d.placed || d.level_byte != 0;
}

// Whether an edge's segment data travel inside its record rather than by address.
constexpr bool travels_inline(uint32_t length, bool reversed) {
    return length <= kMaxInlineBytes && !reversed;
}

// Words of an inline record of `length` segment bytes.
constexpr uint32_t inline_record_words(uint32_t length, bool has_level_byte) {
    return (length + 1 + uint32_t{has_level_byte} + 3) / 4 + 2;
}

constexpr uint8_t inline_mode(uint32_t length) {
    return static_cast<uint8_t>((length & 0xF) << 2);
}

// A bitmap record's mode byte: bits 0-2 the scale shift, bits 3 and 4 the caller's flag bits 1 and 0, bit 5 the
// inverse of the polarity.
constexpr uint8_t bitmap_mode(uint32_t scale_shift, uint32_t flags, uint32_t polarity) {
    return static_cast<uint8_t>((scale_shift & 7) | (flags >> 1 & 1) << 3 | (flags & 1) << 4 |
                                ((polarity & 1) ^ 1) << 5);
}

constexpr uint32_t bitmap_size_word(uint32_t width, uint32_t height) {
    return (width & 0xFFFF) | (height & 0xFFFF) << 16;
}

// The completion's fill-in of a record word: words whose bits 8-15 are all ones take the address in eighths of
// bytes in bits 3-26, every other word takes it in bits 0-23.
constexpr uint32_t patch_word(uint32_t word, uint32_t address) {
    if ((word & 0xFF00) == 0xFF00) return word | ((address * 8) & 0x07FFFFF8);
    return word | (address & 0x00FFFFFF);
}

static_assert(inline_record_words(5, false) == 4 && inline_record_words(11, true) == 6);
static_assert(record_word1(0x123456, 4, false, 15) == 0x79123456u);
static_assert(patch_word(0xFF00, 0x10) == 0xFF80 && patch_word(0x7F000000, 0x1234567) == 0x7F234567);

// Edge-type palette entries: word 0 the row's values, type and class; word 1 the slots its rows link to.
struct PaletteRow {
    uint8_t v9, v10, v11, type, row_class;
    uint8_t f4, f5, f6, f7, f8;
    uint8_t l0, l1, l2, l3;  // slots, modulo 64
};

constexpr uint32_t palette_word0(const PaletteRow& r) {
    return (r.v9 & 0xFu) | (r.v10 & 0xFu) << 4 | (r.v11 & 0xFu) << 8 | (r.type & 0xFu) << 12 |
           (r.row_class & 0xFu) << 16;
}

constexpr uint32_t palette_word1(const PaletteRow& r) {
    if (r.type == 1)
        return (r.f5 & 1u) | (r.l0 & 0x3Fu) << 1 | (r.f7 & 1u) << 7 | (r.l2 & 0x3Fu) << 8 | (r.f8 & 1u) << 14 |
               (r.l3 & 0x3Fu) << 15 | (r.f6 & 1u) << 21 | (r.f4 & 1u) << 22 | (r.l1 & 0x3Fu) << 23;
    if (r.type == 2)
        return (r.l0 & 0x3Fu) | (r.f7 & 1u) << 6 | (r.l2 & 0x3Fu) << 7 | (r.f8 & 1u) << 13 | (r.l3 & 0x3Fu) << 14;
    return 0;
}

}  // namespace velk::edges::hw

#include <revorav/error.h>
#include <vym_velk/display_list.h>
#include "display_list/errors.h"

namespace velk::edges::hw {

// Where records are carved: 1,024-byte chunks of zeroed working memory, 128 words each, in order. A record that
// does not fit what is left of a chunk starts a new one.
struct RecordMemory {
    uint32_t* next = nullptr;
    uint32_t left = 0;  // words
    void* context = nullptr;
    uint32_t* (*chunk)(void* context) = nullptr;
    // Registers `word` to receive the final address of the level list `reference`.
    bool (*patch)(void* context, uint32_t reference, uint32_t* word) = nullptr;
    // Instruction memory for the words the records will take in the job.
    bool (*reserve)(void* context, uint32_t bytes) = nullptr;
};

inline constexpr uint32_t kRecordChunkWords = 128;

struct VectorRecord {
    int32_t x;       // start x, 1/16 pixel
    uint32_t sub_y;  // 0 to 15
    uint32_t palette_slot;
    bool inline_data;  // forward data of at most 11 bytes, copied into the record
    bool reversed;     // backward data: the address names its last byte
    const uint8_t* data;
    uint32_t length;
    jva data_address;  // of the data's first byte
};

struct BitmapRecord {
    int32_t x;
    uint32_t sub_y;  // 8 to 23
    uint32_t palette_slot;
    uint32_t scale_shift;
    uint32_t flags;
    uint32_t polarity;
    jva data_address;
    uint32_t width, height;
};

// Each writes one record and hands back its first word and its size in words. False on failure, with the cause
// recorded; a failed record is never emitted.
[[nodiscard]] bool encode_vector_record(RecordMemory& memory, GER_Inst* errors, const VectorRecord& edge,
                                        LevelListDescriptor& levels, uint32_t** record, uint32_t* size);
// With `existing` the record is rewritten in place and takes no memory. `reserve_error`, when given, is the cause
// that a failed reservation of the record's instruction memory reports in place of the vector records' own.
[[nodiscard]] bool encode_bitmap_record(RecordMemory& memory, GER_Inst* errors, const BitmapRecord& edge,
                                        LevelListDescriptor& levels, uint32_t* existing, uint32_t** record,
                                        uint32_t* size, const velk::Error* reserve_error = nullptr);

}  // namespace velk::edges::hw

// The completion's callback for every record word registered with the level list: the word receives the level
// list's final address.
void KWET_PatchEdge(uint32_t address, uint32_t* word);
