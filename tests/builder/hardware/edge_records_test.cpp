// Edge records and palette entries of hardware lists, held to their words.
#include "builder/kwet/edge_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace velk::edges::hw;

// Record memory on plain chunks, with the patches and reservations it was asked for.
struct Records {
    // Growth of the outer vector moves the inner ones but leaves their words in place, so record
    // pointers handed out earlier stay valid.
    std::vector<std::vector<uint32_t>> chunks;
    // Requests in the order they came: the level-list reference and the word that waits for its
    // address.
    std::vector<std::pair<uint32_t, uint32_t*>> patches;
    uint32_t reserved = 0;
    RecordMemory memory;
    GER_Inst errors{};

    // The callbacks reach the fixture through `context`, which holds `this`, so a Records must
    // stay where it was constructed.
    Records() {
        GER_init(&errors, nullptr, "test: ");
        memory.context = this;
        memory.chunk = [](void* c) {
            auto* self = static_cast<Records*>(c);
            // Filled with a pattern instead of zeros, so that a word the encoder forgets to write
            // fails the comparison.
            self->chunks.emplace_back(kRecordChunkWords, 0xEEEEEEEE);
            return self->chunks.back().data();
        };
        memory.patch = [](void* c, uint32_t reference, uint32_t* word) {
            static_cast<Records*>(c)->patches.emplace_back(reference, word);
            return true;
        };
        memory.reserve = [](void* c, uint32_t bytes) {
            static_cast<Records*>(c)->reserved += bytes;
            return true;
        };
    }

    // Encodes one edge and returns a copy of its words. A failure is reported by the expectation
    // and gives an empty vector if no record was set.
    std::vector<uint32_t> vector(const VectorRecord& edge, LevelListDescriptor& levels) {
        uint32_t* record = nullptr;
        uint32_t size = 0;
        EXPECT_TRUE(encode_vector_record(memory, &errors, edge, levels, &record, &size));
        return record ? std::vector<uint32_t>(record, record + size) : std::vector<uint32_t>{};
    }
};

const uint8_t kData[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};

// Each case has a placed level list and takes four words; the cases differ only in how the last
// two words give the segment data.
TEST(EdgeRecord, VectorRecordsInlineAndByAddress) {
    struct Case {
        const char* name;
        uint32_t length;
        bool reversed;
        bool inline_allowed;
        std::vector<uint32_t> words;
    };
    // Placed level list at 0x000ABC, level byte 0, palette slot 5, x = 0x123 sixteenths, sub-pixel y 9.
    const uint32_t w0 = 5 << 1 | 1 << 7 | 0x123 << 8;
    // The low byte of the third word is the mode. 0x14 is 5 << 2, five inline bytes, and the data
    // follows from the next byte on: 11 22 33, then 44 55 in the fourth word. Mode 1 reads forward
    // from an address. Mode 3 reads backward, so its address is that of the last byte, 0x1000 + 5
    // - 1 = 0x1004.
    const Case cases[] = {
        {"five forward bytes inline", 5, false, true, {w0, 0x000ABC | 1 << 24 | 9u << 27, 0x33221114, 0x5544}},
        {"the same edge upwards", 5, true, true, {w0, 0x000ABC | 1 << 24 | 9u << 27, 0x03, 0x1004}},
        {"twelve bytes by address", 12, false, true, {w0, 0x000ABC | 1 << 24 | 9u << 27, 0x01, 0x1000}},
        {"inline not allowed", 5, false, false, {w0, 0x000ABC | 1 << 24 | 9u << 27, 0x01, 0x1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records r;
        LevelListDescriptor levels{1, 0xABC, 0, 0, {}};
        // The caller decides on inline data and passes the choice in the record. Reversed data is
        // sent by address even when it is short.
        const bool inline_data = c.inline_allowed && !c.reversed && c.length <= kMaxInlineBytes;
        const auto words = r.vector({0x123, 9, 5, inline_data, c.reversed, kData, c.length, 0x1000}, levels);
        EXPECT_EQ(words, c.words);
        // Reservations count bytes and records count words: four words reserve 16.
        EXPECT_EQ(r.reserved, 4 * c.words.size());
        EXPECT_TRUE(r.patches.empty());
    }
}

// An unplaced list has no address yet, so each record registers two places to complete later: its
// address word with the record memory and its level byte with the descriptor. Seventeen edges are
// one more than the descriptor can register.
TEST(EdgeRecord, UnplacedLevelListIsPatchedAndItsLevelBytesRegistered) {
    Records r;
    LevelListDescriptor levels{0, 0x77, 0x42, 0, {}};
    std::vector<uint32_t*> firsts;
    for (int i = 0; i < 17; ++i) {
        uint32_t* record = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(encode_vector_record(r.memory, &r.errors, {0, 0, 1, false, false, kData, 12, 0x2000}, levels,
                                         &record, &size));
        firsts.push_back(record);
    }
    // Address words have no such limit; the seventeenth is still handed to the record memory.
    ASSERT_EQ(r.patches.size(), 17u);
    EXPECT_EQ(r.patches[0].first, 0x77u);
    EXPECT_EQ(r.patches[0].second, firsts[0] + 1);
    EXPECT_EQ(firsts[0][1] & 0xFFFFFF, 0u) << "the address waits for completion";
    // Bit 26 says that a level byte stands before the mode byte.
    EXPECT_EQ(firsts[0][1] >> 26 & 1, 1u);
    EXPECT_EQ(firsts[0][0] >> 7 & 1, 0u);
    // Read from the low byte up: level byte 0x42, then mode 1, forward data by address.
    EXPECT_EQ(firsts[0][2], 0x0142u) << "level byte, then the mode byte";
    // Overflow is marked by a special count instead of failing the edge, and the sixteen entries
    // already there are kept.
    EXPECT_EQ(levels.patch_count, kPatchListFull) << "the seventeenth byte is not registered";
    // The registered pointer is to the first byte of the third word, where the level byte lies.
    EXPECT_EQ(levels.patches[15], reinterpret_cast<uint8_t*>(firsts[15] + 2));
    // Completes the word as the owner of the list would once the address is known; the low 24 bits
    // take it.
    KWET_PatchEdge(0x1234, r.patches[0].second);
    EXPECT_EQ(firsts[0][1] & 0xFFFFFF, 0x1234u);
}

TEST(EdgeRecord, RecordThatDoesNotFitItsChunkStartsANewOne) {
    Records r;
    LevelListDescriptor levels{1, 0, 0, 0, {}};
    // 31 four-word records leave four words; a six-word inline record then takes a new chunk.
    for (int i = 0; i < 31; ++i) (void)r.vector({i, 0, 0, false, false, kData, 12, 0}, levels);
    EXPECT_EQ(r.chunks.size(), 1u);
    // A level byte other than 0 takes room in the record. With the mode byte and 11 bytes of data
    // that makes 13 bytes, so four words after the first two.
    levels.level_byte = 1;
    const auto words = r.vector({0, 0, 0, true, false, kData, 11, 0}, levels);
    EXPECT_EQ(words.size(), 6u);
    EXPECT_EQ(r.chunks.size(), 2u);
    // The size field holds the word count less three, so 3 stands for six words.
    EXPECT_EQ(words[1] >> 24 & 3, 3u);
}

// A record whose instruction memory cannot be reserved fails as out of memory, which lets the page go on in layers.
TEST(EdgeRecord, RefusedReservationIsRecordedAsOutOfMemory) {
    Records r;
    // Replaces only the reservation; chunks are still available, so the refusal is the one cause
    // of the failure.
    r.memory.reserve = [](void*, uint32_t) { return false; };
    LevelListDescriptor levels{1, 0, 0, 0, {}};
    uint32_t* record = nullptr;
    uint32_t size = 0;
    EXPECT_FALSE(
        encode_vector_record(r.memory, &r.errors, {0, 0, 0, false, false, kData, 12, 0}, levels, &record, &size));
    EXPECT_EQ(r.errors.level, 1);
    EXPECT_EQ(r.errors.error_class, 1);
}

// The same glyph is encoded twice, first into new memory and then over its own record with another
// x, flags and polarity.
TEST(EdgeRecord, BitmapRecordAndItsRedrawInPlace) {
    Records r;
    LevelListDescriptor levels{1, 0x55, 0, 0, {}};
    uint32_t* record = nullptr;
    uint32_t size = 0;
    const BitmapRecord glyph{40, 12, 7, 2, 0b01, 1, 0x3000, 17, 9};
    // The null before the outputs asks for a new record; the second call passes the old one there
    // to be overwritten.
    ASSERT_TRUE(encode_bitmap_record(r.memory, &r.errors, glyph, levels, nullptr, &record, &size));
    const std::vector<uint32_t> expected{7 << 1 | 1 << 7 | 40 << 8, 0x55 | 2 << 24 | 12u << 27,
                                         0x02 | 1 << 4 /* flag bit 0 */, 0x3000, 17 | 9 << 16};
    EXPECT_EQ(std::vector<uint32_t>(record, record + size), expected);
    const uint32_t reserved = r.reserved;
    uint32_t* again = nullptr;
    ASSERT_TRUE(encode_bitmap_record(r.memory, &r.errors, {80, 12, 7, 2, 0b10, 0, 0x3000, 17, 9}, levels, record,
                                     &again, &size));
    EXPECT_EQ(again, record);
    EXPECT_EQ(record[0] >> 8, 80u);
    // Flag bit 0 went to bit 4 above and flag bit 1 goes to bit 5. Bit 3 is set for a polarity of
    // 0, so it was clear in the first record.
    EXPECT_EQ(record[2], 0x02u | 1 << 3 | 1 << 5) << "flag bit 1, inverted polarity";
    EXPECT_EQ(r.reserved, reserved) << "a redraw takes no memory";
}

// The word itself tells how the address goes in. 0x0000FF00 takes it shifted left by three, into
// bits 3 to 26; 0xF8000000 takes the low 24 bits unshifted, so 0xAB123456 loses its top byte.
TEST(EdgeRecord, PatchPutsTheAddressWhereTheWordWantsIt) {
    EXPECT_EQ(patch_word(0x0000FF00u, 0x123456), 0x0000FF00u | (0x123456u * 8 & 0x07FFFFF8));
    EXPECT_EQ(patch_word(0xF8000000u, 0xAB123456), 0xF8123456u);
    EXPECT_EQ(patch_word(0x1000FF07u, 1) & 0xF0000007u, 0x10000007u) << "other bits stay";
}

// The first five fields fill the nibbles of word 0 from the lowest up: 1, 2, 3, 1, 4 give 0x41321.
// The fourth is the type, which also selects the layout of word 1.
TEST(EdgeTypePalette, EntryWordsOfBothTypes) {
    const PaletteRow one{1, 2, 3, 1, 4, 1, 1, 1, 1, 1, 10, 11, 12, 13};
    EXPECT_EQ(palette_word0(one), 0x41321u);
    EXPECT_EQ(palette_word1(one),
              1u | 10u << 1 | 1u << 7 | 12u << 8 | 1u << 14 | 13u << 15 | 1u << 21 | 1u << 22 | 11u << 23);
    // In type 2 the eleventh field starts at bit 0, where type 1 has it from bit 1; 63 fills its
    // six bits.
    const PaletteRow two{0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 63, 0, 1, 2};
    EXPECT_EQ(palette_word1(two), 63u | 1u << 6 | 1u << 7 | 2u << 14);
    // For type 3 the second word is 0, although the fields it could take are set.
    EXPECT_EQ(palette_word1({0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}), 0u);
}

}  // namespace
