/*
 * Checks the building blocks of a display list one by one, without building a page: record
 * layouts, address and row arithmetic, error sources, packed numbers, the segment byte codec, skip
 * lists, and the lookups that pick a record by its kind. Most layouts are checked by
 * static_assert, so a moved field stops the build instead of failing a test. The codec's round
 * trip runs through two helpers, one that encodes a list of steps and one that decodes it, each
 * for either direction. The tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>
#include <vym_velk/builder.h>

#include "display_list/display_list.h"
#include "display_list/edges.h"
#include "display_list/errors.h"
#include "display_list/fills.h"
#include "display_list/groups.h"
#include "display_list/levels.h"
#include "display_list/packed_numbers.h"
#include "display_list/segment_codec.h"
#include "revorav/support/skip_list.h"

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace {

using namespace velk;
namespace seg = velk::segments;

// ---------------------------------------------------------------------------------------------------------------
// Records whose bytes a host or the raster hardware reads by position.

TEST(Records, BytePositionsThatHostsFill) {
    static_assert(sizeof(VELK_SystemConfig) == 128);
    static_assert(offsetof(VELK_SystemConfig, memory_size) == 0);
    static_assert(offsetof(VELK_SystemConfig, glyph_edges) == 8);
    static_assert(offsetof(VELK_SystemConfig, group_slots) == 84);
    static_assert(offsetof(VELK_SystemConfig, attribute_setting) == 125);
    static_assert(sizeof(DigiShiftPoint) == 1040);
    static_assert(sizeof(KWVL_DigiregTable) == 72);
    static_assert(offsetof(KWVL_DigiregTable, fill) == 1 && offsetof(KWVL_DigiregTable, blend) == 7 &&
                  offsetof(KWVL_DigiregTable, large_text) == 13 && offsetof(KWVL_DigiregTable, small_text) == 19 &&
                  offsetof(KWVL_DigiregTable, thin_line) == 38 && offsetof(KWVL_DigiregTable, edge_bitmap) == 54 &&
                  offsetof(KWVL_DigiregTable, dot_bitmap) == 60);

    // A host that writes the configuration as bytes reads it back through the names.
    uint8_t bytes[128] = {};
    // The value needs more than 32 bits, so a size cut down to a 32-bit field would not read back
    // equal.
    const uint64_t memory = 0x123456789ull;
    std::memcpy(bytes, &memory, 8);
    // Bytes 80, 108 and 124 have no offsetof check above; this copy is what ties group_structure,
    // fine_line_width and default_attribute to them.
    bytes[80] = 1;
    const uint32_t slots = 24;
    std::memcpy(bytes + 84, &slots, 4);
    const float fine = 0.25f;
    std::memcpy(bytes + 108, &fine, 4);
    bytes[124] = 7;
    bytes[125] = VELK_ATTRIBUTE_SETTING_EXACT;
    VELK_SystemConfig config;
    std::memcpy(&config, bytes, sizeof config);
    EXPECT_EQ(config.memory_size, memory);
    EXPECT_EQ(config.group_structure, 1);
    EXPECT_EQ(config.group_slots, 24u);
    EXPECT_EQ(config.fine_line_width, 0.25f);
    EXPECT_EQ(config.default_attribute, 7);
    EXPECT_EQ(config.attribute_setting, VELK_ATTRIBUTE_SETTING_EXACT);
}

TEST(Records, TablesKeepTheirSlotOrder) {
    // The receptor: its context, then fourteen slots.
    static_assert(offsetof(VELK_ReceptorInterface, document_start) == 1 * sizeof(void*));
    // Offsets count in pointers with the context as number 0, so notify is the fifth function. A
    // slot added or removed before it would shift every later one, and calls would land in the
    // wrong function.
    static_assert(offsetof(VELK_ReceptorInterface, notify) == 5 * sizeof(void*));
    static_assert(offsetof(VELK_ReceptorInterface, image_check) == 7 * sizeof(void*));
    static_assert(offsetof(VELK_ReceptorInterface, document_finish) == 11 * sizeof(void*));
    static_assert(offsetof(VELK_ReceptorInterface, memory_required) == 12 * sizeof(void*));
    static_assert(sizeof(VELK_ReceptorInterface) == 15 * sizeof(void*));
    // The drawing table: twelve (function, context) pairs.
    static_assert(sizeof(VYM_DrawingContextTable) == 12 * 2 * sizeof(void*));
    static_assert(offsetof(VYM_DrawingContextTable, get_error) == 8 * 2 * sizeof(void*));
    // The last pair is number 11 of a table that is 12 pairs long, so nothing can follow it
    // without breaking one of these checks.
    static_assert(offsetof(VYM_DrawingContextTable, drawing_discard) == 11 * 2 * sizeof(void*));
    // The block provider: its context, then seven operations.
    static_assert(offsetof(VELK_BlockMemoryOps, block_size) == 5 * sizeof(void*));
    static_assert(sizeof(VELK_BlockMemoryOps) == 8 * sizeof(void*));
    // The system table's seven pairs follow its head.
    static_assert(offsetof(VYM_SystemTable, delayed_memory_context_start) ==
                  offsetof(VYM_SystemTable, document_start) + 6 * 2 * sizeof(void*));
    static_assert(sizeof(VYM_FontInterface) == 10 * sizeof(void*));
}

TEST(Records, MicrocodeAndStopsFitTheirBlocks) {
    static_assert(sizeof(SOCO_GpcMicrocode) == 21 * 32);
    // Every stop holds one slope per colour channel and one for opacity, whether its colour has opacity or not.
    for (uint32_t colour_channels = 1; colour_channels <= GBC_MAX_CHANNELS; ++colour_channels) {
        for (uint32_t opacity = 0; opacity <= 1; ++opacity) {
            // The room needed is for colour_channels + 1 slopes in both rounds. Three channels
            // without opacity ask for the stride of 3 but still need 8 * 4 = 32 bytes after the
            // stop, so the stride must leave space for a slope that its argument does not count.
            EXPECT_LE(sizeof(VELK_BlendStop) + 8 * (colour_channels + 1), stop_stride(colour_channels + opacity))
                << colour_channels << " channels, opacity " << opacity;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The page table's arithmetic and the split of a page into start lists.

TEST(PageTable, TranslatesMappedPagesOnly) {
    // Pages 0 and 2 are mapped, 1 and 3 are not. Only page 0 has low bits set besides its address.
    uint64_t entries[4] = {0x40000 | 0x3, 0, 0x9000, 0};
    VPT_tlb tlb{};
    tlb.entry_count = 4;
    // Size, shift and mask describe the same page and must agree: 1 << 12 is 4096, and the mask is
    // one less.
    tlb.page_size = 4096;
    tlb.page_shift = 12;
    tlb.mask = 4095;
    tlb.enabled = 1;
    tlb.entries = entries;
    EXPECT_EQ(physical_address(tlb, 0x0010), 0x40010u);  // flags in the entry's low bits are not address bits
    // The last byte of page 2: 0x2FFF >> 12 picks entry 2, and the offset 0xFFF joins its 0x9000.
    EXPECT_EQ(physical_address(tlb, 0x2FFF), 0x9FFFu);
    EXPECT_EQ(physical_address(tlb, 0x1000), 0u);  // unmapped
    EXPECT_EQ(physical_address(tlb, 0x4000), 0u);  // past the table
    EXPECT_EQ(physical_address(tlb, VELK_JVA_NONE), 0u);
    // The value for no address must come through an offset unchanged, or a missing block would
    // turn into an address that looks real.
    EXPECT_EQ(offset_address(VELK_JVA_NONE, 16), VELK_JVA_NONE);
    EXPECT_EQ(offset_address(0x2000, 16), 0x2010u);
}

TEST(StartLists, EachHoldsAnEighthOfThePage) {
    struct Case {
        int32_t row;
        uint32_t height;
        uint32_t list;
    };
    // With 1000 rows a list holds 125, so row 124 is still in list 0 and row 125 opens list 1.
    // Rows outside the page go to the nearest list, and a height of 0 gives list 0. A height of 7
    // is less than the number of lists, yet 3 * 8 / 7 gives 3. Eight times the row 2,000,000,000
    // does not fit in 32 bits, and it must still end in list 7.
    const Case cases[] = {
        {0, 1000, 0},       {124, 1000, 0}, {125, 1000, 1}, {999, 1000, 7}, {1000, 1000, 7},
        {5000000, 1000, 7}, {-5, 1000, 0},  {3, 0, 0},      {3, 7, 3},      {2'000'000'000, 3, 7},
    };
    for (const Case& c : cases) EXPECT_EQ(start_list_of(c.row, c.height), c.list) << c.row << " of " << c.height;
}

// ---------------------------------------------------------------------------------------------------------------
// Errors: the code names the source file unless the error gives its own.

TEST(Errors, SourceAndLineComeFromTheCode) {
    constexpr Error kAllocator{ErrorClass::no_memory, 14500254, "KWVL: Cannot create KWVM system allocator."};
    // The string_view makes this compare the text. source_of can return null, so it is wrapped
    // only where a source is expected.
    EXPECT_EQ(std::string_view(source_of(kAllocator)), "builder/builder/kwvl/kwvl-velk");
    EXPECT_EQ(line_of(kAllocator), 254u);

    // The line is in the code's last digits and can be longer than three: 14701432 gives 1432. The
    // source given with the error wins over the one its number would lead to.
    constexpr Error kRender{ErrorClass::no_memory, 14701432, "KWVL: Insufficient render memory.", GER_LEVEL_ERROR,
                            kSourcePrivate};
    EXPECT_EQ(source_of(kRender), kSourcePrivate);
    EXPECT_EQ(line_of(kRender), 1432u);

    constexpr Error kGroup{ErrorClass::no_memory, 182, "KWVL: Cannot create group context.", GER_LEVEL_ERROR,
                           kSourceGroups};
    EXPECT_EQ(source_of(kGroup), kSourceGroups);
    EXPECT_EQ(line_of(kGroup), 182u);

    // A small code with no source of its own names no file, so null is a normal result that
    // callers must be ready for.
    constexpr Error kRenderer{ErrorClass::renderer, 3, "Failed to allocate SO_Inst"};
    EXPECT_EQ(source_of(kRenderer), nullptr);

    constexpr Error kUnknownFile{ErrorClass::invalid, 99900001, "?"};
    EXPECT_EQ(source_of(kUnknownFile), nullptr);

    // Every file number appears once.
    for (const SourceFile& a : kSourceFiles) {
        // Each entry meets itself once, so a count of 1 means no other entry has its number. A
        // second one would leave the lookup with two names for one code.
        int seen = 0;
        for (const SourceFile& b : kSourceFiles) seen += a.number == b.number;
        EXPECT_EQ(seen, 1) << a.number;
    }
}

TEST(Errors, FailureReadsAsFalseOrNull) {
    // One Failure value converts to whatever a function returns, so the same return statement
    // serves functions that give a bool, a pointer or a number.
    const bool flag = Failure{};
    int* pointer = Failure{};
    const int number = Failure{};
    EXPECT_FALSE(flag);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(number, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Packed numbers.

TEST(PackedNumbers, FieldsOfKnownCodes) {
    // 1.0 is E = 1, S = 0, M = 0; -1.0 in 011se4 is E = 1, S = 1; 1.5 is E = 1 with the mantissa's top bit.
    EXPECT_EQ(k011se4.code(1, false, 0), 0x0001u);
    // In this format the exponent takes the low four bits, the sign is the next (0x10) and the
    // mantissa lies above it: 0x10 + 1 is 0x11, and 1 << 10 moved up by five bits gives 0x8000.
    EXPECT_EQ(k011se4.code(1, true, 0), 0x0011u);
    EXPECT_EQ(k011se4.code(1, false, 1u << 10), 0x8001u);
    EXPECT_EQ(k025se6.code(1, true, 0), 0x41u);
    // Here the exponent has six bits and the sign is 0x40, so the mantissa starts at bit 7 and its
    // top bit, 1 << 24, lands on bit 31.
    EXPECT_EQ(k025se6.code(2, false, 1u << 24), 0x80000002u);
    // The exponent is signed within its own field: 0x8 is the lowest four-bit value, -8.
    EXPECT_EQ(k011se4.exponent(0x8), -8);
    // The bits above the exponent must be masked off: 0x9F ends in the six bits 011111, which is
    // 31, whatever stands before them.
    EXPECT_EQ(k025se6.exponent(0xFFFFFF9F), 31);
    // 0xDF splits into exponent 31, sign bit 0x40 set, and bit 7, which is the lowest mantissa
    // bit, so the mantissa is 1.
    EXPECT_TRUE(k025se6.negative(0xDF));
    EXPECT_EQ(k025se6.mantissa(0xDF), 1u);
    EXPECT_EQ(k18se5.exponent(0x3F), -1);  // -0.5: E = -1, S = 1
    EXPECT_TRUE(k18se5.negative(0x20));
}

// ---------------------------------------------------------------------------------------------------------------
// Segment data.

template <seg::Direction D>
std::vector<uint8_t> encode(const std::vector<seg::Step>& steps) {
    std::vector<uint8_t> bytes;
    // The end mark belongs where the reader arrives last: in front of backward data, which is read
    // from its last byte down, and behind forward data.
    if (D == seg::Direction::backward) bytes.push_back(seg::kEnd);
    for (const seg::Step& step : steps) {
        uint8_t out[seg::kMaxStepBytes];
        const size_t n = seg::encode_step<D>(step.dx, step.dy, out);
        // A length of 0 means no form could hold the step. It is reported with its values, and
        // nothing is added to the data.
        EXPECT_NE(n, 0u) << step.dx << ", " << step.dy;
        bytes.insert(bytes.end(), out, out + n);
    }
    if (D == seg::Direction::forward) bytes.push_back(seg::kEnd);
    return bytes;
}

// Collects steps until the reader gives anything but a step, and hands that last answer out
// through `last`, so that a caller can tell a proper end from damaged data. The bytes must not be
// empty for the backward direction, which starts at the last one.
template <seg::Direction D>
std::vector<seg::Step> decode(const std::vector<uint8_t>& bytes, size_t length, seg::Read* last = nullptr) {
    const uint8_t* start = D == seg::Direction::forward ? bytes.data() : bytes.data() + bytes.size() - 1;
    seg::Reader<D> reader(start, length);
    std::vector<seg::Step> steps;
    seg::Step step{};
    seg::Read read;
    while ((read = reader.next(step)) == seg::Read::step) steps.push_back(step);
    if (last) *last = read;
    return steps;
}

TEST(SegmentCodec, KnownBytes) {
    struct Case {
        int32_t dx, dy;
        std::vector<uint8_t> forward, backward;
    };
    // Forward data holds dy and then dx, with the form's tag in the low bits of its first byte.
    // For 5, 3 each value is doubled plus 1, giving 0x07 and 0x0B. Backward data holds dx and then
    // dy with the tag in the high bits of the last byte, so 0x85, 0x83 read from the end also
    // yields dy first. In the last case 5,000,000 / 16 is 0x4C4B4, which is moved up four bits
    // above the tag 0xC and stored low byte first.
    const std::vector<Case> cases = {
        {5, 3, {0x07, 0x0B}, {0x85, 0x83}},
        {64, 0, {0x01, 0x44, 0x00}, {0x04, 0x20, 0x80}},  // dx 64 takes the two-byte form times 16
        {63, 0, {0x01, 0xFE, 0x00}, {0x3F, 0x40, 0x80}},  // dx 63 takes the plain two-byte form
        {0, 63, {0xFE, 0x00, 0x01}, {0x80, 0x3F, 0x40}},  // 62 is the largest one-byte dy
        {-1, -15, {0xE3, 0xFF}, {0xFF, 0xF1}},            // a path turning back within a row
        {5'000'000, 2, {0x05, 0x4C, 0x4B, 0x4C}, {0xB4, 0xC4, 0x34, 0x82}},
    };
    for (const Case& c : cases) {
        uint8_t out[seg::kMaxStepBytes] = {};
        const size_t forward = seg::encode_step<seg::Direction::forward>(c.dx, c.dy, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + forward), c.forward) << c.dx << ", " << c.dy;
        const size_t backward = seg::encode_step<seg::Direction::backward>(c.dx, c.dy, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + backward), c.backward) << c.dx << ", " << c.dy;
    }
}

TEST(SegmentCodec, RefusesWhatNoFormHolds) {
    uint8_t out[seg::kMaxStepBytes];
    // 10,000,000 is a multiple of 16 but still too large: the widest dx form stops at 8,388,592.
    EXPECT_EQ((seg::encode_step<seg::Direction::forward>(10'000'000, 4, out)), 0u);
    // This dy is 16 above the largest that fits, which the last line of the test encodes. The dx
    // of -8,388,608 is likewise 16 beyond its lower limit.
    EXPECT_EQ((seg::encode_step<seg::Direction::forward>(0, 16'777'200, out)), 0u);
    EXPECT_EQ((seg::encode_step<seg::Direction::backward>(0, -64, out)), 0u);
    EXPECT_EQ((seg::encode_step<seg::Direction::backward>(-8'388'608, 0, out)), 0u);
    EXPECT_NE((seg::encode_step<seg::Direction::forward>(-8'388'592, 16'777'184, out)), 0u);
}

TEST(SegmentCodec, RoundTripsBothDirections) {
    // The fixed seed gives the same steps on each run, so a failure can be repeated.
    std::mt19937 random(2024);
    // Values across every form, from both ends of each range.
    const int32_t dx_edges[] = {0,      62,      -63,    63,      -64,      8'190,     -8'191,    8'191,
                                32'736, -32'752, 32'752, 524'286, -524'287, 8'388'592, -8'388'592};
    const int32_t dy_edges[] = {0, 62, -15, -1, 63, 16'382, 16'383, 65'504, 65'520, 1'048'574, 16'777'184};
    std::vector<seg::Step> steps;
    for (int32_t dx : dx_edges) {
        for (int32_t dy : dy_edges) steps.push_back({dx, dy});
    }
    std::uniform_int_distribution<int32_t> small(-200, 200);
    std::uniform_int_distribution<int32_t> large(-8'388'607, 8'388'606);
    for (int i = 0; i < 2000; ++i) {
        int32_t dx = i % 3 ? small(random) : large(random);
        // The remainder takes the sign of dx, so both signs move towards 0 and stay in range:
        // -8,388,607 becomes -8,388,592. Every fifth dx is rounded whatever its size, so that
        // small values reach the times-16 forms too.
        if (i % 5 == 0 || std::abs(dx) > 524'286) dx -= dx % 16;  // beyond the plain forms only multiples of 16 fit
        // A dy is either within 62 of 0 on both sides or large and not negative, because a path
        // may step back only a little in y: -64 already has no form.
        int32_t dy = i % 7 ? small(random) % 63 : std::abs(large(random));
        if (dy > 1'048'574) dy -= dy % 16;
        steps.push_back({dx, dy});
    }

    const auto forward = encode<seg::Direction::forward>(steps);
    const auto backward = encode<seg::Direction::backward>(steps);
    // A length of 0 sets no limit, so the reader must stop at the end mark by itself and yield the
    // same steps.
    for (size_t length : {forward.size(), size_t{0}}) {
        seg::Read last;
        const auto decoded = decode<seg::Direction::forward>(forward, length, &last);
        EXPECT_EQ(last, seg::Read::end);
        // The sizes must agree before the loop, which would otherwise index past the shorter list.
        ASSERT_EQ(decoded.size(), steps.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(decoded[i].dx, steps[i].dx) << i;
            EXPECT_EQ(decoded[i].dy, steps[i].dy) << i;
        }
    }
    // Read from the last byte down, the backward data yields the steps last first.
    seg::Read last;
    const auto decoded = decode<seg::Direction::backward>(backward, backward.size(), &last);
    EXPECT_EQ(last, seg::Read::end);
    ASSERT_EQ(decoded.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(decoded[i].dx, steps[steps.size() - 1 - i].dx) << i;
        EXPECT_EQ(decoded[i].dy, steps[steps.size() - 1 - i].dy) << i;
    }
}

TEST(SegmentCodec, DamagedDataReadsAsInvalid) {
    struct Case {
        std::vector<uint8_t> bytes;
        size_t length;
    };
    const std::vector<Case> forward_cases = {
        {{0x10}, 1},              // a tag no form has
        {{0x07, 0x00}, 2},        // a 0 byte where dx belongs
        {{0x07, 0x0B}, 2},        // runs past its length without an end
        {{0x07, 0x48, 0x00}, 3},  // a three-byte dx cut short by the length
    };
    // Each length is the vector's whole size, so a reader that went by the tag alone would read
    // beyond the buffer. The steps found before the damage are not looked at.
    for (const Case& c : forward_cases) {
        seg::Read last;
        decode<seg::Direction::forward>(c.bytes, c.length, &last);
        EXPECT_EQ(last, seg::Read::invalid);
    }
    seg::Read last;
    // Backward: the code's tag is in its last byte; 0x0F has none.
    decode<seg::Direction::backward>({0x00, 0x85, 0x0F}, 3, &last);
    EXPECT_EQ(last, seg::Read::invalid);
    // A step without its leading 0 byte ends at the length rather than reading before the data.
    decode<seg::Direction::backward>({0x85, 0x83}, 2, &last);
    EXPECT_EQ(last, seg::Read::invalid);
}

// ---------------------------------------------------------------------------------------------------------------
// Edges and groups go through the utility layer's skip list, and readers walk `next` either way.

TEST(Edges, SkipListOfRecordsWalksByNext) {
    // Each block is a vector of its own. When the outer vector grows it moves them, but their
    // buffers stay where they are, so the node pointers given out before remain good.
    std::vector<std::vector<uint8_t>> memory;
    auto allocate = [&](size_t bytes) {
        memory.emplace_back(bytes);
        return static_cast<void*>(memory.back().data());
    };
    uint32_t serial = 0;
    VELK_ScanlineEdgeList* row = revorav::GUT_create_int_skip_list_node<VELK_ScanlineEdgeList>(allocate, 7, serial);
    ASSERT_NE(row, nullptr);
    // Out of order and with 16 twice: insertion has to sort by key and keep both edges instead of
    // merging them.
    for (int32_t x : {48, 16, 32, 16}) {
        VELK_EdgeEntry* edge = revorav::GUT_create_int_skip_list_node<VELK_EdgeEntry>(allocate, x, serial);
        ASSERT_NE(edge, nullptr);
        edge->type = EdgeType::rectangle;
        edge->rectangle = {x, 1};
        revorav::GUT_insert_int_skip_list_node(row->edges, edge);
    }
    // An empty list is all zeros and needs no other set-up before the first insertion.
    GUT_SkipList start{};
    revorav::GUT_insert_int_skip_list_node(start, row);
    std::vector<int32_t> keys;
    // The walk follows `next` alone, from the row to its edges, so a reader needs to know nothing
    // of the skip list's upper links.
    for (VELK_ScanlineEdgeList* list = first_scanline(start); list; list = list->next) {
        for (VELK_EdgeEntry* edge = first_edge(*list); edge; edge = edge->next) keys.push_back(edge->key);
    }
    EXPECT_EQ(keys, (std::vector<int32_t>{16, 16, 32, 48}));
}

TEST(Levels, KindDecidesTheRecord) {
    // The three records start with a common head, and its kind decides which record a head pointer
    // may be turned back into. Set the kind before using the lookups.
    VELK_ObjectLevel object{};
    object.head.kind = LevelKind::rop3;
    VELK_ClipLevel clip{};
    clip.head.kind = LevelKind::clip;
    VELK_ClippedObjectLevel clipped{};
    clipped.head.kind = LevelKind::clipped;
    clipped.level = &object;
    EXPECT_EQ(as_object_level(&object.head), &object);
    EXPECT_EQ(render_state(&object.head), &object.state);
    // Asking for the wrong kind gives null, not a pointer to a record of another shape.
    EXPECT_EQ(as_clip_level(&object.head), nullptr);
    EXPECT_EQ(render_state(&clip.head), &clip.state);
    // A clipped level has no render state of its own. Code that needs one must go on to the level
    // it wraps, or handle the null.
    EXPECT_EQ(render_state(&clipped.head), nullptr);
    EXPECT_EQ(as_clipped_level(&clipped.head)->level, &object);
}

TEST(Fills, HandleReachesItsObjectOnlyByKindAndType) {
    GBC_Color colour{};
    colour.channels = 3;
    colour.bits = 8;
    VELK_FlatFill flat{};
    flat.head.type = FillType::flat;
    flat.colour = colour;
    VELK_RampFill ramp{};
    ramp.head.type = FillType::ramp;

    VELK_FillHandle handle{};
    handle.kind = FillKind::object;
    handle.object = &flat.head;
    EXPECT_EQ(fill_object<VELK_FlatFill>(handle), &flat);
    // The kind is right but the type is not, and that is enough for null: both must match before
    // the object pointer is cast.
    EXPECT_EQ(fill_object<VELK_RampFill>(handle), nullptr);
    // flat_colour finds a colour in two ways: inside a flat fill object, as here, or through the
    // handle's own pointer when the kind is direct, as below. For a ramp it gives null.
    EXPECT_EQ(flat_colour(handle), &flat.colour);
    handle.object = &ramp.head;
    EXPECT_EQ(fill_object<VELK_RampFill>(handle), &ramp);
    EXPECT_EQ(flat_colour(handle), nullptr);
    // The handle now stands for a bare colour. The kind has to change together with the pointer,
    // since it decides which pointer is read.
    handle.kind = FillKind::direct10;
    handle.colour = &colour;
    EXPECT_EQ(flat_colour(handle), &colour);
    EXPECT_EQ(fill_object<VELK_RampFill>(handle), nullptr);
    EXPECT_TRUE(is_hardware_image(FillKind::image));
    EXPECT_FALSE(is_direct(FillKind::object));
}

}  // namespace
