/*
 * Checks where a flat colour ends up. A software list gets an object in list memory, while a
 * hardware list gets a table entry, a direct colour held by the handle, or a working-memory object
 * when the fill is to become an image. Tests start a list, optionally set the direct_encodable
 * hook, add one colour and inspect the handle together with the memory counters. A failed request
 * must leave the handle and the fill count as they were.
 */
#include "builder/kwfa/fill_fixture.h"

#include <array>
#include <cstring>
#include <vector>

namespace {

using test::colour_of;

class FlatFill : public test::FillFixture {};

TEST_F(FlatFill, SoftwareListMakesAnObjectWithoutAskingTheLevels) {
    start(false);
    // Set after start(), and it fails the test if it is called at all: direct colours concern
    // hardware lists, so a software list has no reason to ask.
    owner_.direct_encodable = [](void*, const GBC_Color*, velk::FillKind*) -> bool {
        ADD_FAILURE() << "a software list asked the level module";
        return true;
    };
    const GBC_Color grey = colour_of(8, {128}, 200);
    VELK_FillHandle handle{};
    ASSERT_TRUE(KWFA_add_flat_fill(&fills_, &grey, &handle, false));
    const VELK_FlatFill* flat = velk::fill_object<VELK_FlatFill>(handle);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(memory_.list_allocations(velk::MemoryType::dl_heap), 1u);
    // Compares the raw bytes, so the stored colour must be a whole copy, unused values included.
    EXPECT_EQ(std::memcmp(&flat->colour, &grey, sizeof grey), 0);
    EXPECT_EQ(flat->head.spooled, 0);
    EXPECT_EQ(flat->head.reserved, 0u);
    EXPECT_EQ(handle.constant, 1);
    EXPECT_EQ(handle.opaque, 0) << "opacity 200 of 255";
    EXPECT_EQ(fills_.flat_count, 1u);
}

TEST_F(FlatFill, ToImageFillsLiveInWorkingMemoryAndGoWithTheConvertedFill) {
    start(true);
    const GBC_Color red = colour_of(8, {255, 0, 0});
    VELK_FillSource source{};
    // The release function takes a source, not a handle, so the fill is made inside a source
    // marked as single.
    source.single = 1;
    ASSERT_TRUE(KWFA_add_flat_fill(&fills_, &red, &source.handle, true));
    EXPECT_EQ(source.handle.kind, velk::FillKind::object);
    EXPECT_TRUE(memory_.is_working(source.handle.object));
    EXPECT_EQ(source.handle.opaque, 1);
    ASSERT_TRUE(KWFA_free_convert_to_image_fill(&fills_, &source));
    EXPECT_EQ(memory_.working_live(), 0u);
}

struct EntryCase {
    const char* name;
    GBC_Color colour;
    velk::FillKind kind;
    std::vector<uint8_t> bytes;
};

TEST_F(FlatFill, HardwareEntriesByDepthAndChannels) {
    // The bytes are the table entry in memory order, low byte first: 0x1234 is stored as 0x34,
    // 0x12. Without black, the fourth position holds opacity, full when the colour has none. With
    // black and opacity both present, the entry grows: black stays fourth and opacity goes last,
    // after zero filling. Four-bit values use the 16-bit form unscaled, so full opacity is 0x0F
    // there.
    const EntryCase cases[] = {
        {"grey 8", colour_of(8, {0x11}), velk::FillKind::flat8, {0x11, 0, 0, 0xFF}},
        {"rgb 8", colour_of(8, {0x11, 0x22, 0x33}), velk::FillKind::flat8, {0x11, 0x22, 0x33, 0xFF}},
        {"cmyk 8", colour_of(8, {1, 2, 3, 4}), velk::FillKind::flat8, {1, 2, 3, 4}},
        {"rgba 8", colour_of(8, {1, 2, 3}, 0x80), velk::FillKind::flat8, {1, 2, 3, 0x80}},
        {"cmyka 8", colour_of(8, {1, 2, 3, 4}, 0x80), velk::FillKind::flat8_five, {1, 2, 3, 4, 0, 0, 0, 0x80}},
        {"rgb 16",
         colour_of(16, {0x1234, 0x5678, 0x9ABC}),
         velk::FillKind::flat16,
         {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xFF, 0xFF}},
        {"cmyk 16", colour_of(16, {1, 2, 3, 0x0405}), velk::FillKind::flat16, {1, 0, 2, 0, 3, 0, 5, 4}},
        {"rgb 4", colour_of(4, {1, 2, 3}), velk::FillKind::flat16, {1, 0, 2, 0, 3, 0, 0x0F, 0}},
        {"cmyka 16",
         colour_of(16, {1, 2, 3, 4}, 0xABCD),
         velk::FillKind::flat16_five,
         {1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 0xCD, 0xAB}},
    };
    start(true);
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        VELK_FillHandle handle{};
        const uint32_t before = fills_.flat_count;
        ASSERT_TRUE(KWFA_add_flat_fill(&fills_, &c.colour, &handle, false));
        EXPECT_EQ(handle.kind, c.kind);
        EXPECT_EQ(handle.constant, 1);
        EXPECT_EQ(fills_.flat_count, before + 1);
        // The handle refers to its entry both by slot number and by address, and the two must
        // agree.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(handle.patch.data_word), memory_.slot(handle.first_slot));
        const std::vector<uint8_t> written(memory_.slot(handle.first_slot),
                                           memory_.slot(handle.first_slot) + c.bytes.size());
        EXPECT_EQ(written, c.bytes);
        // Slots are 4 bytes. Entries of 4 and 8 bytes align to their own size, 1 and 2 slots; a
        // 12-byte entry takes 3 slots but aligns to 4, the next power of two.
        const uint32_t alignment_slots = c.bytes.size() == 12 ? 4 : c.bytes.size() / 4;
        EXPECT_EQ(handle.first_slot % alignment_slots, 0u);
    }
}

TEST_F(FlatFill, DirectColourIsACopyTheHandleOwns) {
    start(true);
    // Accepts 8-bit colours, which the blue below is, so the colour goes into the handle and not
    // into the table.
    owner_.direct_encodable = [](void*, const GBC_Color* colour, velk::FillKind* kind) {
        *kind = velk::FillKind::direct10;
        return colour->bits == 8;
    };
    const GBC_Color blue = colour_of(8, {0, 0, 255});
    VELK_FillHandle handle{};
    ASSERT_TRUE(KWFA_add_flat_fill(&fills_, &blue, &handle, false));
    EXPECT_EQ(handle.kind, velk::FillKind::direct10);
    EXPECT_EQ(handle.format, velk::kOwnsColour);
    EXPECT_EQ(handle.constant, 1);
    EXPECT_EQ(handle.opaque, 1);
    EXPECT_EQ(std::memcmp(handle.colour, &blue, sizeof blue), 0);
    // A direct colour uses no table entry, so it is not counted as a flat fill.
    EXPECT_EQ(fills_.flat_count, 0u);
    EXPECT_EQ(memory_.working_live(velk::kWorkingFill), 1u);
    // The format marks the copy as owned by the handle, and no list takes it over here, so the
    // test frees it itself.
    velk::working_free(*memory_.memory(), handle.colour, velk::kWorkingFill);
}

TEST_F(FlatFill, FailuresAreReportedOnceAndLeaveTheHandle) {
    struct Case {
        bool hardware;
        bool direct;
        uint32_t code;
    };
    // One case for each place that asks for memory: the software object, the working copy of a
    // direct colour, and the hardware table entry. Each has its own message code.
    for (const Case c : {Case{false, false, 12300342}, Case{true, true, 12300469}, Case{true, false, 12300603}}) {
        SCOPED_TRACE(c.code);
        start(c.hardware);
        // The hook is set or cleared in every case, because owner_ keeps it from one start() to
        // the next.
        if (c.direct)
            owner_.direct_encodable = [](void*, const GBC_Color*, velk::FillKind* k) {
                *k = velk::FillKind::direct8;
                return true;
            };
        else
            owner_.direct_encodable = nullptr;
        const GBC_Color colour = colour_of(8, {1, 2, 3});
        VELK_FillHandle handle{};
        // Armed after start(), so the request that fails belongs to the fill and not to setting up
        // the module.
        memory_.fail_request(0);
        EXPECT_FALSE(KWFA_add_flat_fill(&fills_, &colour, &handle, false));
        memory_.stop_failing();
        EXPECT_EQ(errors_.level, GER_LEVEL_ERROR);
        EXPECT_EQ(errors_.error_class, GER_CLASS_NO_MEMORY);
        EXPECT_EQ(errors_.code, c.code);
        // The handle still has its initial kind and no object, so a caller cannot mistake it for a
        // finished fill.
        EXPECT_EQ(handle.kind, velk::FillKind{});
        EXPECT_EQ(handle.object, nullptr);
        EXPECT_EQ(fills_.flat_count, 0u);
    }
}

TEST_F(FlatFill, HardwareRefusesColoursWithoutATableForm) {
    start(true);
    // Five colour channels and opacity make six, one more than the largest table form, which holds
    // four and opacity. It is refused before a slot is taken.
    const GBC_Color six = colour_of(8, {1, 2, 3, 4, 5}, 255);
    VELK_FillHandle handle{};
    EXPECT_FALSE(KWFA_add_flat_fill(&fills_, &six, &handle, false));
    EXPECT_EQ(errors_.error_class, GER_CLASS_UNSUPPORTED);
    EXPECT_EQ(memory_.slots_used(), 0u);
}

TEST_F(FlatFill, AHardwareModuleSetsUpItsFillTable) {
    start(true);
    EXPECT_EQ(memory_.slot_size(), 4u);
    // With 4-byte slots this limits the table to 4 MiB.
    EXPECT_EQ(memory_.maximum_slots(), 1'048'576u);

    // A second memory and instance, so the module that start() set up is not touched by the
    // refusal.
    test::TestFillMemory refusing;
    refusing.refuse_slot_table();
    KWFA_Instance instance{};
    EXPECT_FALSE(KWFA_new(&owner_, refusing.memory(), &instance));
    EXPECT_EQ(errors_.code, 12700096u);
    // rfind with position 0 can match at the start alone, so this tests how the message begins and
    // ignores what follows.
    EXPECT_EQ(message().rfind("KWFA: Cannot create fill table.: builder/builder/kwfa/kwfa 2.7 L:96", 0), 0u);
}

}  // namespace
