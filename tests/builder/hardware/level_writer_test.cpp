// Hardware level tables written level by level and read back from the finished list through the page table.
#include "builder/hardware/job_bench.h"
#include "builder/kwet/edges.h"
#include "builder/kwlg/hardware_tables.h"

#include <gtest/gtest.h>

namespace {

using namespace velk::levels::hw;
using velk::HardwareListMemory;

// Both tables are addressed by one level index, so an entry that is wider in the fill table, or
// padded there, must take up the same places in the state table. The levels are written in an
// order that makes the 16-bit colour meet both an odd and an even next index.
TEST(HardwareLevelTables, LstAndLftIndicesAgreeAcrossWideEntries) {
    test::JobBench bench(100, 100);
    bench.set_slot_size(KWVM2_MT_LEVEL_STATE_TABLE, kLstSlotBytes);
    bench.set_slot_size(KWVM2_MT_LEVEL_FILL_TABLE, kLftSlotBytes);
    const HardwareListMemory memory = velk::edges::hardware_list_memory(bench.memory, &bench.command_list);
    TableReservations reservations{};

    // This colour has no opacity of its own; its entry must still read 0xFF in the opacity byte.
    GBC_Color grey8{1, 8, false, 0, {0x40}};
    GBC_Color rgba16{4, 16, true, 0x8000, {1, 2, 3}};
    VELK_FillHandle direct8{};
    direct8.kind = velk::FillKind::direct8;
    direct8.colour = &grey8;
    VELK_FillHandle direct16{};
    direct16.kind = velk::FillKind::direct16;
    direct16.colour = &rgba16;
    VELK_FillHandle flat{};
    flat.kind = velk::FillKind::flat8;
    // A fill by reference puts only this slot number into its entry, not a colour.
    flat.first_slot = 40;

    const LftFields fields{2, 0xF, 0, 0, 0, 15};
    struct Level {
        const VELK_FillHandle* fill;
        LftForm form;
        uint32_t expected_index;
    };
    // The 16-bit colour after one level starts at 2, with an empty entry at 1.
    const Level levels[] = {{&direct8, kDirect8, 0},
                            {&direct16, kDirect16, 2},
                            {&flat, kFillReference, 4},
                            {&direct16, kDirect16, 6},
                            {nullptr, kFillReference, 8}};
    for (const Level& l : levels) {
        uint32_t index = 0, slots = 0;
        ASSERT_TRUE(write_level(memory, bench.list, &bench.errors, {fields, 1u << 4, l.fill, l.form, 2, 1},
                                reservations, &index, &slots));
        EXPECT_EQ(index, l.expected_index);
    }
    // Five levels take nine indices: five first entries, the padding at 1 and 5, and the second
    // halves of the two 16-bit colours at 3 and 7.
    EXPECT_EQ(bench.list->statistics.levels, 9u);
    EXPECT_EQ(bench.list->statistics.fill_index, 48u);
    ASSERT_TRUE(bench.complete()) << bench.errors.text;

    const test::ParsedJob job = bench.job();
    const test::HardwareMemory m = bench.hardware();
    const jva lst = job.set_reg(0x28FD)->value;
    const jva lft = job.set_reg(0x2E7C)->value;
    // The register holds the last index, 8, and not the count of 9.
    EXPECT_EQ(job.set_reg(0x28F8)->value, 8u);
    const std::vector<uint32_t> states = m.words(lst, 9);
    const uint32_t object = lst_object_entry(2, true, false);
    // The zeros at the odd indices stand beside padding or the second half of a 16-bit colour.
    // Without them every later state would belong to the wrong fill.
    EXPECT_EQ(states, (std::vector<uint32_t>{object, 0, object, 0, object, 0, object, 0, object}));
    // Each fill entry is two words, so level index i starts at word 2 i: the flat fill with index
    // 4 is at word 8, and the last level with index 8 is at word 16.
    const std::vector<uint32_t> fills = m.words(lft, 18);
    EXPECT_EQ(fills[0], lft_direct_w0(kDirect8, fields));
    EXPECT_EQ(fills[1], 0xFF404040u);
    EXPECT_EQ(fills[2], 0u) << "the padding entry";
    EXPECT_EQ(fills[3], 0u);
    EXPECT_EQ(fills[4], lft_direct_w0(kDirect16, fields));
    EXPECT_EQ(fills[5], 0x00020001u);
    EXPECT_EQ(fills[6], 3u);
    EXPECT_EQ(fills[7], 0x8000u);
    EXPECT_EQ(fills[8], lft_reference(fields, false, false, 40, 0).w0);
    EXPECT_EQ(fills[9], lft_reference(fields, false, false, 40, 0).w1);
    EXPECT_EQ(fills[12], lft_direct_w0(kDirect16, fields)) << "even already: no padding";
    EXPECT_EQ(fills[16], lft_direct_w0(kDirect8, fields)) << "no fill: the direct form with colour 0";
    EXPECT_EQ(fills[17], 0u);
}

TEST(HardwareLevelTables, ReservesTheSummaryTableAndMicrocodeAsLevelsGrow) {
    test::JobBench bench(100, 100);
    bench.set_slot_size(KWVM2_MT_LEVEL_STATE_TABLE, kLstSlotBytes);
    bench.set_slot_size(KWVM2_MT_LEVEL_FILL_TABLE, kLftSlotBytes);
    HardwareListMemory memory = velk::edges::hardware_list_memory(bench.memory, &bench.command_list);
    // The callback below captures nothing, so its tally has to be static. It is set to 0 again by
    // a separate statement because a static's initialiser runs only once, even if the test is
    // repeated in one process.
    static int32_t reserved = 0;
    reserved = 0;
    // Only this callback is replaced; levels still go to the bench's memory. It counts the bytes
    // asked for and always grants them.
    memory.reserve_instructions = [](void*, int32_t bytes) {
        reserved += bytes;
        return true;
    };
    // Passed by reference through every call, so the reservations of one level are known to the
    // next.
    TableReservations reservations{};
    // One level more than 8192, the last count that fits 2048 bytes of summary table. A level
    // without a fill takes a single entry, so the number of calls is also the number of levels.
    for (uint32_t i = 0; i < 8193; ++i) {
        uint32_t index = 0, slots = 0;
        ASSERT_TRUE(write_level(memory, bench.list, &bench.errors, {{}, 0, nullptr, kFillReference, 0, 1}, reservations,
                                &index, &slots));
    }
    // The sum of all requests equals the final table size, 2304 bytes. Growing the table must
    // therefore reserve only the difference, not the whole new size again.
    EXPECT_EQ(reserved, 2304);
    EXPECT_TRUE(reserve_microcode(memory, bench.list, &bench.errors, 2));
    EXPECT_TRUE(reserve_microcode(memory, bench.list, &bench.errors, 4));
    // A smaller need after a larger one changes nothing: the count stays at the 21 programs that 4
    // asked for, and the bytes at 32 for each of them, 672 in all.
    EXPECT_TRUE(reserve_microcode(memory, bench.list, &bench.errors, 1));
    EXPECT_EQ(bench.list->statistics.gpc_programs, 21u);
    EXPECT_EQ(reserved, 2304 + 32 * 21);
}

}  // namespace

namespace {

TEST(HardwareLevelList, ARunCountsThirtyOneFurtherLevelsBeforeItMovesToTheChannel) {
    test::JobBench bench(100, 100);
    const HardwareListMemory memory = velk::edges::hardware_list_memory(bench.memory, &bench.command_list);
    velk::edges::hw::LevelListDescriptor descriptor{};
    ObjectRun run;
    // Index 0 starts the run and 1 to 31 extend it, so the level byte ends at 31: it counts the
    // levels after the first.
    for (uint32_t index = 0; index < 32; ++index)
        ASSERT_TRUE(add_to_run(memory, run, descriptor, group_channel(0), index, nullptr));
    EXPECT_EQ(descriptor.placed, 1);
    EXPECT_EQ(descriptor.level_byte, 31);
    // Index 32 is still consecutive, but the count is already at 31. The run gives up its place in
    // the descriptor, and placed falls back to 0.
    ASSERT_TRUE(add_to_run(memory, run, descriptor, group_channel(0), 32, nullptr));
    EXPECT_EQ(descriptor.placed, 0);
    EXPECT_TRUE(run.channel_open);
}

// A level list without room fails the level as out of memory, which lets the page go on in layers.
TEST(HardwareLevelList, ALevelListWithoutRoomIsRecordedAsOutOfMemory) {
    test::JobBench bench(100, 100);
    HardwareListMemory memory = velk::edges::hardware_list_memory(bench.memory, &bench.command_list);
    // Refuses every entry, as a full level list would, while the other callbacks keep working.
    memory.level_list_add = [](void*, uint32_t, uint32_t, const void*, uint8_t, uint32_t*) { return false; };
    velk::edges::hw::LevelListDescriptor descriptor{};
    ObjectRun run;
    ASSERT_TRUE(add_to_run(memory, run, descriptor, group_channel(0), 0, &bench.errors)) << "a run needs no entry";
    // 40 does not follow 0, so the run breaks and must be written out, which is the first use of
    // the refusing callback.
    EXPECT_FALSE(add_to_run(memory, run, descriptor, group_channel(0), 40, &bench.errors));
    EXPECT_EQ(bench.errors.error_class, 1);
    // Clears the recorded error, so that the checks below see the failure of end_list and not the
    // one before it.
    GER_init(&bench.errors, nullptr, nullptr);
    // Ending a list also needs room, for its end byte, and so fails in the same way.
    EXPECT_FALSE(end_list(memory, group_channel(0), &bench.errors));
    EXPECT_EQ(bench.errors.error_class, 1);
    EXPECT_EQ(bench.errors.level, 1);
}

TEST(HardwareLevelList, BrokenRunsGoToTheGroupChannelAndPatchedRecordsNameTheirList) {
    test::JobBench bench(100, 100);
    const HardwareListMemory memory = velk::edges::hardware_list_memory(bench.memory, &bench.command_list);
    velk::edges::hw::LevelListDescriptor descriptor{};
    ObjectRun run;
    const uint8_t channel = group_channel(0);
    // Five consecutive levels: a run of length 4, nothing written.
    for (uint32_t index : {0u, 1u, 2u, 3u, 4u})
        ASSERT_TRUE(add_to_run(memory, run, descriptor, channel, index, nullptr));
    EXPECT_EQ(descriptor.placed, 1);
    EXPECT_EQ(descriptor.level_byte, 4);
    // A gap: the run's first index opens a list in the group channel, then the new level follows.
    ASSERT_TRUE(add_to_run(memory, run, descriptor, channel, 0x9000, nullptr));
    EXPECT_EQ(descriptor.placed, 0);
    // The end byte has to be added before completion, since it is part of the bytes compared
    // below.
    ASSERT_TRUE(end_list(memory, channel, nullptr));
    // A record word waiting for the list's address.
    uint32_t* word = static_cast<uint32_t*>(KWVM2_alloc_ex(bench.memory, KWVM2_MT_DL_HEAP, 4, 4, nullptr, nullptr));
    *word = 7u << 27;
    // The patch is requested before the list is completed, and the word is read only afterwards,
    // when it holds the list's place.
    ASSERT_TRUE(KWVM2_level_list_patch(bench.memory, descriptor.address, word));
    ASSERT_TRUE(bench.complete()) << bench.errors.text;
    const test::ParsedJob job = bench.job();
    const jva level_list = job.set_reg(0x28FC)->value;
    // The low 24 bits are an offset from the start of the level list, which the job gives in a
    // register; the bits from 27 up are the record's own.
    const jva named = level_list + (*word & 0xFFFFFF);
    EXPECT_EQ(*word >> 27, 7u) << "the record's other bits stay";
    const test::HardwareMemory m = bench.hardware();
    // Memory is read in whole words, so a byte is shifted out of its aligned word: address 5 is
    // bits 8 to 15 of the word at 4.
    auto byte = [&](jva a) { return static_cast<uint8_t>(m.word(a & ~3u) >> (8 * (a & 3))); };
    EXPECT_EQ(named % 16, 0u);
    // 0 in two bytes, 0x9000 in three (4 i + 1), the end byte.
    const std::vector<uint8_t> expected{0x00, 0x00, 0x01, 0x40, 0x02, 0x03};
    // 0x9000 * 4 + 1 is 0x24001, stored low byte first as 01 40 02.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(byte(named + static_cast<jva>(i)), expected[i]) << i;
}

}  // namespace

namespace {

TEST(HardwareLevelTables, ClipLevelsAndTheListsLeftOpenAtCompletion) {
    test::JobBench bench(100, 100);
    bench.set_slot_size(KWVM2_MT_LEVEL_STATE_TABLE, kLstSlotBytes);
    bench.set_slot_size(KWVM2_MT_LEVEL_FILL_TABLE, kLftSlotBytes);
    const HardwareListMemory memory = velk::edges::hardware_list_memory(bench.memory, &bench.command_list);
    uint32_t inside = 0, outside = 0;
    ASSERT_TRUE(write_clip_level(memory, bench.list, &bench.errors, true, false, &inside));
    ASSERT_TRUE(write_clip_level(memory, bench.list, &bench.errors, false, true, &outside));
    // A clip level takes one index in both tables, with no padding before it.
    EXPECT_EQ(outside, inside + 1);
    EXPECT_EQ(bench.list->statistics.levels, 2u);
    // An open list in clip channel 5 and one in group channel 33 get their end bytes.
    uint32_t five = 0, group = 0;
    // Level 0 in the two-byte form. The entries go straight to the callback, so no run or
    // descriptor knows of these lists and only the flags below say that they are open.
    const uint8_t entry[2] = {0, 0};
    ASSERT_TRUE(memory.level_list_add(memory.context, 16, 2, entry, 5, &five));
    ASSERT_TRUE(memory.level_list_add(memory.context, 16, 2, entry, 33, &group));
    // One flag for each channel, indexed by the channel number; end_open_lists clears a flag once
    // it has ended that channel's list.
    bool open[64] = {};
    open[5] = open[33] = true;
    ASSERT_TRUE(end_open_lists(memory, open, nullptr));
    EXPECT_FALSE(open[5] || open[33]);
    // Different upper bits keep the two record words apart, while the patch fills in the low 24
    // bits.
    uint32_t words[2] = {1u << 27, 2u << 27};
    ASSERT_TRUE(KWVM2_level_list_patch(bench.memory, five, &words[0]));
    ASSERT_TRUE(KWVM2_level_list_patch(bench.memory, group, &words[1]));
    ASSERT_TRUE(bench.complete()) << bench.errors.text;
    const test::ParsedJob job = bench.job();
    const test::HardwareMemory m = bench.hardware();
    // Both entries have bits 0 and 16; the second call, with its two flags the other way round,
    // adds bits 15 and 18.
    EXPECT_EQ(m.words(job.set_reg(0x28FD)->value, 2), (std::vector<uint32_t>{0x10001u, 0x18001u | 1u << 18}));
    // Clip levels paint nothing of their own: each fill entry is the 8-bit direct form with all
    // fields and the colour 0.
    EXPECT_EQ(m.words(job.set_reg(0x2E7C)->value, 4), (std::vector<uint32_t>{3, 0, 3, 0}));
    auto byte = [&](jva a) { return static_cast<uint8_t>(m.word(a & ~3u) >> (8 * (a & 3))); };
    const jva base = job.set_reg(0x28FC)->value;
    // The entry takes bytes 0 and 1 of each list, so the end byte 3 must be at offset 2.
    for (uint32_t w : words) EXPECT_EQ(byte(base + (w & 0xFFFFFF) + 2), 3u) << "every named list is ended";
}

}  // namespace
