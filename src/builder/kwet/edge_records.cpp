// Encoding the edge records of a hardware list.
#include "builder/kwet/edge_records.h"

#include "display_list/errors.h"

#include <cstring>

namespace velk::edges::hw {
namespace {

constexpr Error kNoRecordData{ErrorClass::no_memory, 109 * kFileNumberScale + __LINE__,
                              "KWET: Out of memory for edge record data"};
constexpr Error kNoRecordPatch{ErrorClass::no_memory, 109 * kFileNumberScale + __LINE__,
                               "KWET: Out of memory for edge record patching"};
constexpr Error kNoRecordReserve{ErrorClass::no_memory, 109 * kFileNumberScale + __LINE__,
                                 "KWET: Out of memory for the instructions that copy edge records"};

// Only lends the words: `next` and `left` move on in finish_record, so an encoding that fails
// midway leaves its space for the next record. When a record doesn't fit, the rest of the chunk is
// given up; with 3 words left and 5 wanted, those 3 stay unused. A record must not be larger than
// a chunk.
uint32_t* take_record(RecordMemory& memory, GER_Inst* errors, uint32_t words) {
    if (memory.left < words) {
        uint32_t* chunk = memory.chunk(memory.context);
        if (!chunk) return fail(errors, kNoRecordData);
        memory.next = chunk;
        memory.left = kRecordChunkWords;
    }
    uint32_t* record = memory.next;
    // Inline data may end inside a word, and clearing first keeps leftovers out of the bytes
    // behind it.
    std::memset(record, 0, 4 * size_t{words});
    return record;
}

// Word 1, registered for its address when the level list is not placed yet.
bool second_word(RecordMemory& memory, GER_Inst* errors, uint32_t* word, uint32_t size, uint32_t sub_y,
                 bool has_level_byte, const LevelListDescriptor& levels) {
    *word = record_word1(levels.placed ? levels.address : 0, size, has_level_byte, sub_y);
    // The word already holds the size and sub_y with an address of 0. Its pointer is handed over
    // so that KWET_PatchEdge can add the address later, which means the record has to stay where
    // it is.
    if (!levels.placed && !memory.patch(memory.context, levels.address, word)) return fail(errors, kNoRecordPatch);
    return true;
}

// The level byte and the mode byte at the start of word 2; returns the byte after them.
uint8_t* level_and_mode(uint32_t* record, bool has_level_byte, LevelListDescriptor& levels, uint8_t mode) {
    auto* bytes = reinterpret_cast<uint8_t*>(record + 2);
    if (has_level_byte) {
        *bytes = levels.level_byte;
        // While the level list isn't placed, the byte's position is remembered for later. Once
        // there are more bytes than the table holds, the count becomes kPatchListFull and no
        // further positions are recorded.
        if (!levels.placed && levels.patch_count != kPatchListFull) {
            if (static_cast<uint32_t>(levels.patch_count) < kMaxLevelBytePatches) {
                levels.patches[levels.patch_count++] = bytes;
            } else {
                levels.patch_count = kPatchListFull;
            }
        }
        ++bytes;
    }
    *bytes++ = mode;
    return bytes;
}

// Record words are written as the command list writes its own: the hardware reads them little-endian.
void store_word(uint32_t* word, uint32_t value) {
    *word = value;
}

// The record is in place: the words count as used, and their instruction memory is kept for the job.
bool finish_record(RecordMemory& memory, GER_Inst* errors, uint32_t* record, uint32_t size, uint32_t** out,
                   uint32_t* out_size, const Error& reserve_error = kNoRecordReserve) {
    memory.next = record + size;
    memory.left -= size;
    *out = record;
    *out_size = size;
    if (!memory.reserve(memory.context, 4 * size)) return fail(errors, reserve_error);
    return true;
}

}  // namespace

bool encode_vector_record(RecordMemory& memory, GER_Inst* errors, const VectorRecord& edge, LevelListDescriptor& levels,
                          uint32_t** record_out, uint32_t* size_out) {
    // Decided once and passed on, because the record's size, its second word and its byte layout
    // all have to agree on it.
    const bool has_level_byte = carries_level_byte(levels);
    const uint32_t size = edge.inline_data ? inline_record_words(edge.length, has_level_byte) : kAddressRecordWords;
    uint32_t* record = take_record(memory, errors, size);
    if (!record) return false;
    store_word(record, record_word0(edge.palette_slot, levels.placed == 1, edge.x));
    if (!second_word(memory, errors, record + 1, size, edge.sub_y, has_level_byte, levels)) return false;
    if (edge.inline_data) {
        uint8_t* bytes = level_and_mode(record, has_level_byte, levels, inline_mode(edge.length));
        std::memcpy(bytes, edge.data, edge.length);
    } else {
        (void)level_and_mode(record, has_level_byte, levels,
                             edge.reversed ? kModeBackwardByAddress : kModeForwardByAddress);
        // Backward data is read from its last byte: an address of 1000 and a length of 6 give
        // 1005.
        store_word(record + 3, edge.data_address + (edge.reversed ? edge.length - 1 : 0));
    }
    return finish_record(memory, errors, record, size, record_out, size_out);
}

// Given `existing`, the record is rewritten where it stands, so it must have room for
// kBitmapRecordWords. No record memory is taken and nothing is reserved again for it.
bool encode_bitmap_record(RecordMemory& memory, GER_Inst* errors, const BitmapRecord& edge, LevelListDescriptor& levels,
                          uint32_t* existing, uint32_t** record_out, uint32_t* size_out, const Error* reserve_error) {
    const bool has_level_byte = carries_level_byte(levels);
    uint32_t* record = existing ? existing : take_record(memory, errors, kBitmapRecordWords);
    if (!record) return false;
    // take_record clears new records, so an old one is cleared here to start from the same state.
    if (existing) std::memset(existing, 0, 4 * size_t{kBitmapRecordWords});
    store_word(record, record_word0(edge.palette_slot, levels.placed == 1, edge.x));
    if (!second_word(memory, errors, record + 1, kBitmapRecordWords, edge.sub_y, has_level_byte, levels)) return false;
    (void)level_and_mode(record, has_level_byte, levels, bitmap_mode(edge.scale_shift, edge.flags, edge.polarity));
    store_word(record + 3, edge.data_address);
    store_word(record + 4, bitmap_size_word(edge.width, edge.height));
    if (existing) {
        *record_out = existing;
        *size_out = kBitmapRecordWords;
        return true;
    }
    // The caller may name its own error for a failed reservation; failures in the earlier steps
    // keep theirs.
    return finish_record(memory, errors, record, kBitmapRecordWords, record_out, size_out,
                         reserve_error ? *reserve_error : kNoRecordReserve);
}

}  // namespace velk::edges::hw

// The second half of second_word: called with the level list's address once it is known, it passes
// the stored word along so that the fields already in it are taken into account.
void KWET_PatchEdge(uint32_t address, uint32_t* word) {
    *word = velk::edges::hw::patch_word(*word, address);
}
