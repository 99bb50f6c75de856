// Display lists saved to a real file and loaded back to their addresses: whole and by bands, in the three formats,
// and what a damaged, cut or refused slot does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "list_fixture.h"
#include "spool/disk_stream.h"
#include "spool/spooler.h"
#include "spool_fixture.h"

namespace {

using velk::spool::bucket_size;
constexpr uint8_t kScribble = 0xA5;

// A memory requirement with lent runs taken from the spooler's block allocator, which a load gives them back to.
struct LentRuns {
    explicit LentRuns(test::TestArena& arena) {
        requirement.head.next = &requirement.tail;
        requirement.tail.previous = &requirement.head;
        for (uint32_t count : {2u, 1u}) {
            SO_MemRun& run = runs.emplace_back();
            EXPECT_TRUE(arena.AllocBlock(&arena, &run.first_block, count, 0, 0));
            run.block_count = count;
        }
        SO_MemRunLink* previous = &requirement.head;
        for (SO_MemRun& run : runs) {
            previous->next = &run.link;
            run.link.previous = previous;
            previous = &run.link;
        }
        previous->next = &requirement.tail;
        requirement.tail.previous = previous;
        requirement.blocks_lent = 3;
    }

    SO_MemReq requirement{};
    std::vector<SO_MemRun> runs = [] {
        std::vector<SO_MemRun> reserved;
        reserved.reserve(2);
        return reserved;
    }();
};

// Every byte that a save put in a bucket, changed, fails the load before anything of the slot is stored: a damaged
// byte anywhere would otherwise reach the renderer as a count or a pointer that it trusts.
void expect_every_damaged_byte_refused(test::SpoolerOnDisk& on, test::BlockRegion& region, uint32_t slot) {
    const std::vector<uint8_t> disk = on.disk.contents();
    SOFA_Instance& s = *on.spooler;
    size_t damaged_bytes = 0;
    for (uint32_t b = 0; b < s.bucket_count; ++b) {
        const int64_t at = velk::spool::bucket_position(s, slot, b), size = bucket_size(s, slot, b);
        for (int64_t i = at; i < at + size; ++i, ++damaged_bytes) {
            std::vector<uint8_t> damaged = disk;
            damaged[static_cast<size_t>(i)] ^= 0x10;
            on.disk.overwrite(0, damaged);
            region.scribble(kScribble);
            EXPECT_FALSE(SOFA_load_display_list(on.spooler, slot, 0, INT32_MAX)) << "byte " << i;
            EXPECT_TRUE(
                std::all_of(region.start(), region.start() + region.size(), [](uint8_t v) { return v == kScribble; }))
                << "byte " << i;
        }
    }
    EXPECT_GT(damaged_bytes, 100u);
    on.disk.overwrite(0, disk);
    ASSERT_TRUE(SOFA_load_display_list(on.spooler, slot, 0, INT32_MAX));
}

struct ListSpool : testing::Test {
    test::SpoolerOnDisk on{512, 4096, 400, 6};
    test::BlockRegion region{16};
    test::SampleList sample{region};

    bool no_marks() const {
        for (const VELK_Level* level : sample.levels) {
            if (level->spooled) return false;
        }
        return !sample.shared_clip->spooled && !sample.shared_fill->head.spooled;
    }
};

TEST_F(ListSpool, WholeLoadRestoresEveryByteAndHandsBackTheLentRuns) {
    LentRuns lent(on.blocks);
    region.snapshot();
    ASSERT_TRUE(SOFA_save_display_list(on.spooler, &sample.list, &lent.requirement, SOFA_FORMAT_BY_BANDS));
    EXPECT_TRUE(no_marks());
    // Band 0 is empty: bucket 0 holds the format word alone and the header part opens bucket 1.
    EXPECT_EQ(bucket_size(*on.spooler, 0, 0), 4);
    EXPECT_GT(bucket_size(*on.spooler, 0, 1), static_cast<int64_t>(sizeof(VELK_DisplayList)));

    region.scribble(kScribble);
    ASSERT_TRUE(SOFA_load_display_list(on.spooler, 0, 0, 400)) << on.log.lines.back();
    region.expect_loaded(3, kScribble);
    EXPECT_EQ(std::memcmp(SOFA_get_current_display_list(on.spooler), &sample.list, sizeof sample.list), 0);
    EXPECT_EQ(on.blocks.blocks_out(), 0u);
    EXPECT_EQ(on.spooler->requirement.blocks_lent, 3u);
}

// Bands load as far as the one holding the end row, which a render up to that row visits too; each load reads the
// header part again, and the lent runs are given back once.
TEST_F(ListSpool, PartialLoadsGrowBandByBand) {
    LentRuns lent(on.blocks);
    region.snapshot();
    ASSERT_TRUE(SOFA_save_display_list(on.spooler, &sample.list, &lent.requirement, SOFA_FORMAT_BY_BANDS));
    region.scribble(kScribble);
    const struct {
        int32_t end_row;
        int last_band;
    } loads[] = {{50, 0}, {100, 1}, {150, 1}, {200, 2}, {400, 3}, {400, 3}};
    for (const auto& load : loads) {
        SCOPED_TRACE(load.end_row);
        ASSERT_TRUE(SOFA_load_display_list(on.spooler, 0, 0, load.end_row));
        region.expect_loaded(load.last_band, kScribble);
    }
    EXPECT_EQ(on.blocks.blocks_out(), 0u);
}

// The marks of shared objects hold for one save, so a second save is whole too.
TEST_F(ListSpool, ADamagedByteAnywhereInTheSlotFailsTheLoad) {
    ASSERT_TRUE(SOFA_save_display_list(on.spooler, &sample.list, nullptr, SOFA_FORMAT_BY_BANDS));
    expect_every_damaged_byte_refused(on, region, 0);
}

TEST_F(ListSpool, ASecondSaveOfTheSameListLoadsWhole) {
    region.snapshot();
    ASSERT_TRUE(SOFA_save_display_list(on.spooler, &sample.list, nullptr, SOFA_FORMAT_BY_BANDS));
    ASSERT_TRUE(SOFA_save_display_list(on.spooler, &sample.list, nullptr, SOFA_FORMAT_BY_BANDS));
    for (uint32_t b = 0; b < 4; ++b) EXPECT_EQ(bucket_size(*on.spooler, 1, b), bucket_size(*on.spooler, 0, b));
    region.scribble(kScribble);
    ASSERT_TRUE(SOFA_load_display_list(on.spooler, 1, 0, 400));
    region.expect_loaded(3, kScribble);
    region.scribble(kScribble);
    ASSERT_TRUE(SOFA_load_display_list(on.spooler, 0, 0, 400));
    region.expect_loaded(3, kScribble);
    EXPECT_FALSE(SOFA_load_display_list(on.spooler, 2, 0, 400));
}

TEST_F(ListSpool, AFailedSaveLeavesNoTraceInTheNextOne) {
    test::SpoolerOnDisk unequal{4096, 512, 400, 6};
    region.snapshot();
    ASSERT_TRUE(SOFA_save_display_list(unequal.spooler, &sample.list, nullptr, SOFA_FORMAT_BY_BANDS));
    const size_t used = unequal.disk.contents().size();
    unequal.disk.set_capacity(used + 3000);
    EXPECT_FALSE(SOFA_save_display_list(unequal.spooler, &sample.list, nullptr, SOFA_FORMAT_BY_BANDS));
    EXPECT_TRUE(no_marks());
    // The full disk refuses nothing that a load needs.
    region.scribble(kScribble);
    ASSERT_TRUE(SOFA_load_display_list(unequal.spooler, 0, 0, 400));
    region.expect_loaded(3, kScribble);

    unequal.disk.set_capacity(UINT64_MAX);
    unequal.spooler->area_limit = static_cast<int64_t>(used) + 5000;
    EXPECT_FALSE(SOFA_save_display_list(unequal.spooler, &sample.list, nullptr, SOFA_FORMAT_BY_BANDS));
    EXPECT_TRUE(unequal.log.has("SOFA refused to write beyond file-size limit"));
    unequal.spooler->area_limit = SOFA_NO_AREA_LIMIT;
    ASSERT_TRUE(SOFA_save_display_list(unequal.spooler, &sample.list, nullptr, SOFA_FORMAT_BY_BANDS));
    EXPECT_EQ(unequal.spooler->slots_used, 2u);
    region.scribble(kScribble);
    ASSERT_TRUE(SOFA_load_display_list(unequal.spooler, 1, 0, 400));
    region.expect_loaded(3, kScribble);
}

TEST_F(ListSpool, RefusedListsTakeNoSlotOrLeaveNoMarks) {
    test::SpoolerOnDisk few_buckets{512, 4096, 400, 3};
    EXPECT_FALSE(SOFA_save_display_list(few_buckets.spooler, &sample.list, nullptr, SOFA_FORMAT_BY_BANDS));
    EXPECT_TRUE(few_buckets.log.has("SOFA cannot save a list of 4 bands in 3 buckets"));
    EXPECT_EQ(few_buckets.spooler->slots_used, 0u);

    // A fill handle of the raster hardware holds table slots, which a software spool cannot follow.
    auto* hardware = reinterpret_cast<VELK_ObjectLevel*>(sample.levels.back())->fill;
    hardware->kind = velk::FillKind::flat8;
    EXPECT_FALSE(SOFA_save_display_list(on.spooler, &sample.list, nullptr, SOFA_FORMAT_BY_BANDS));
    EXPECT_TRUE(on.log.has("SOFA cannot spool a fill handle of hardware kind 0"));
    EXPECT_TRUE(no_marks());
    EXPECT_EQ(on.spooler->slots_used, 0u);

    EXPECT_FALSE(SOFA_save_display_list(on.spooler, &sample.list, nullptr, 7));
    EXPECT_TRUE(on.log.has("SOFA has no display-list format 7"));
}

// A list that is not group-structured keeps its edges on its start lists, which saving by bands does not write.
TEST_F(ListSpool, PlainListsSaveByBandsOnlyWithoutEdges) {
    VELK_DisplayList plain{};
    plain.height = 400;
    plain.statistics.content_box = {1, 1, 0, 0};
    ASSERT_TRUE(SOFA_save_display_list(on.spooler, &plain, nullptr, SOFA_FORMAT_BY_BANDS));
    ASSERT_TRUE(SOFA_load_display_list(on.spooler, 0, 0, 400));
    EXPECT_EQ(std::memcmp(SOFA_get_current_display_list(on.spooler), &plain, sizeof plain), 0);
    plain.start_lists[3].links[0] = sample.list.band_lowest[1]->lists.links[0];
    EXPECT_FALSE(SOFA_save_display_list(on.spooler, &plain, nullptr, SOFA_FORMAT_BY_BANDS));
    EXPECT_EQ(on.spooler->slots_used, 1u);
}

// ---- Damage

struct DamagedSlot : testing::Test {
    test::SpoolerOnDisk on{512, 1024, 100, 2};
    test::BlockRegion region{2};
    test::SmallList small{region};

    void SetUp() override {
        region.snapshot();
        ASSERT_TRUE(SOFA_save_display_list(on.spooler, &small.list, nullptr, SOFA_FORMAT_BY_BANDS));
        disk = on.disk.contents();
    }

    // Where the headers of the list's own records lie in the slot.
    std::vector<size_t> header_offsets() const {
        std::vector<size_t> offsets;
        for (const auto& a : region.allocations()) {
            uint8_t header[12];
            velk::spool::store_le64(header, reinterpret_cast<uintptr_t>(region_start() + a.offset));
            velk::spool::store_le32(header + 8, static_cast<uint32_t>(a.size));
            // A header is followed by its record, which tells it from a pointer inside another record. (Past its
            // first bytes a shared record on the disk carries its spooled mark.)
            const uint8_t* record = region_start() + a.offset;
            for (size_t at = 0; at + 16 + a.size <= disk.size(); ++at) {
                if (std::memcmp(disk.data() + at, header, sizeof header) == 0 &&
                    std::memcmp(disk.data() + at + 16, record, 4) == 0) {
                    offsets.push_back(at);
                }
            }
        }
        return offsets;
    }

    const uint8_t* region_start() const { return const_cast<test::BlockRegion&>(region).start(); }

    std::vector<uint8_t> disk;
};

TEST_F(DamagedSlot, EveryAddressAndLengthByteOfARecordHeaderIsCaught) {
    const std::vector<size_t> headers = header_offsets();
    ASSERT_EQ(headers.size(), 7u) << "group, scanline list, two edges, level, fill handle, fill";
    for (size_t header : headers) {
        for (size_t i = 0; i < 12; ++i) {
            std::vector<uint8_t> damaged = disk;
            damaged[header + i] ^= 0xFF;
            on.disk.overwrite(0, damaged);
            region.scribble(kScribble);
            EXPECT_FALSE(SOFA_load_display_list(on.spooler, 0, 0, 100)) << "header at " << header << " byte " << i;
            EXPECT_TRUE(region.guards_intact());
        }
    }
    on.disk.overwrite(0, disk);
    ASSERT_TRUE(SOFA_load_display_list(on.spooler, 0, 0, 100));
    region.expect_loaded(0, kScribble);
}

TEST_F(DamagedSlot, ACutSlotFailsAtEveryLength) {
    for (size_t length = 0; length < disk.size(); ++length) {
        on.disk.cut(static_cast<int64_t>(length));
        region.scribble(kScribble);
        EXPECT_FALSE(SOFA_load_display_list(on.spooler, 0, 0, 100)) << length;
        EXPECT_TRUE(region.guards_intact());
        on.disk.overwrite(0, disk);
    }
    ASSERT_TRUE(SOFA_load_display_list(on.spooler, 0, 0, 100));
    region.expect_loaded(0, kScribble);
}

// An edge's segments have no header of their own, and a level met again is not read again, so an edge record's
// pointers lead where the disk says: a pointer damaged to lead out of the list must fail the load, storing nothing.
TEST_F(DamagedSlot, AnEdgePointerLeadingOutOfTheListFails) {
    alignas(16) static uint8_t elsewhere[4096];  // zero: a level there would end its chain
    const uint64_t outside = reinterpret_cast<uintptr_t>(elsewhere + sizeof elsewhere / 2);
    size_t edges = 0;
    for (size_t header : header_offsets()) {
        if (velk::spool::load_le32(disk.data() + header + 8) != sizeof(VELK_EdgeEntry)) continue;
        ++edges;
        for (size_t field : {offsetof(VELK_EdgeEntry, levels),
                             offsetof(VELK_EdgeEntry, segments) + offsetof(VELK_EdgeSegments, data)}) {
            std::vector<uint8_t> damaged = disk;
            velk::spool::store_le64(damaged.data() + header + velk::spool::kRecordHeaderBytes + field, outside);
            on.disk.overwrite(0, damaged);
            EXPECT_FALSE(SOFA_load_display_list(on.spooler, 0, 0, 100)) << "edge at " << header << " field " << field;
            EXPECT_TRUE(std::all_of(std::begin(elsewhere), std::end(elsewhere), [](uint8_t b) { return b == 0; }));
            EXPECT_TRUE(region.guards_intact());
        }
    }
    EXPECT_EQ(edges, 2u);
    on.disk.overwrite(0, disk);
    region.scribble(kScribble);
    ASSERT_TRUE(SOFA_load_display_list(on.spooler, 0, 0, 100));
    region.expect_loaded(0, kScribble);
}

// The walk reads a record's links in place: a link moved off its record's alignment fails the load (and the
// sanitizer build sees no misaligned read on the way).
TEST_F(DamagedSlot, AnEdgeLinkOffItsAlignmentFails) {
    size_t edges = 0;
    for (size_t header : header_offsets()) {
        if (velk::spool::load_le32(disk.data() + header + 8) != sizeof(VELK_EdgeEntry)) continue;
        ++edges;
        for (size_t field : {offsetof(VELK_EdgeEntry, levels), offsetof(VELK_EdgeEntry, next)}) {
            std::vector<uint8_t> damaged = disk;
            uint8_t* link = damaged.data() + header + velk::spool::kRecordHeaderBytes + field;
            velk::spool::store_le64(link, velk::spool::load_le64(link) + 4);
            on.disk.overwrite(0, damaged);
            EXPECT_FALSE(SOFA_load_display_list(on.spooler, 0, 0, 100)) << "edge at " << header << " field " << field;
        }
    }
    EXPECT_EQ(edges, 2u);
}

TEST_F(DamagedSlot, AnUnknownFormatWordFails) {
    std::vector<uint8_t> damaged = disk;
    damaged[0] = 9;
    on.disk.overwrite(0, damaged);
    EXPECT_FALSE(SOFA_load_display_list(on.spooler, 0, 0, 100));
    EXPECT_TRUE(on.log.has("SOFA found bucket 0 of slot 0 damaged on the disk"));
}

// ---- Whole blocks

struct BlockFormats : testing::Test {
    test::SpoolerOnDisk on{512, 4096, 400, 6};
    test::BlockRegion region{7};
    test::SampleList sample{region};
    // Chunks of 32 bytes: three block addresses and the link to the next chunk.
    uint64_t chunks[3][4] = {};
    VELK_BlockMemoryOps provider{};

    void SetUp() override {
        provider.block_size = [](VELK_BlockMemoryOps*) -> uint64_t { return test::BlockRegion::kBlockSize; };
        sample.list.block_provider = &provider;
        sample.list.block_list_count = static_cast<uint32_t>(region.blocks());
        sample.list.block_list_chunk_size = sizeof chunks[0];
        sample.list.block_list_first_chunk = chunks[0];
        for (size_t i = 0; i < region.blocks(); ++i) {
            chunks[i / 3][i % 3] = reinterpret_cast<uintptr_t>(region.start() + i * test::BlockRegion::kBlockSize);
        }
        chunks[0][3] = reinterpret_cast<uintptr_t>(chunks[1]);
        chunks[1][3] = reinterpret_cast<uintptr_t>(chunks[2]);
        region.snapshot();
    }

    void expect_whole_region_back() {
        std::vector<uint8_t> saved(region.start(), region.start() + region.size());
        region.scribble(kScribble);
        ASSERT_TRUE(SOFA_load_display_list(on.spooler, on.spooler->slots_used - 1, 0, 1));
        EXPECT_TRUE(std::equal(saved.begin(), saved.end(), region.start()));
        EXPECT_TRUE(region.guards_intact());
        EXPECT_EQ(std::memcmp(SOFA_get_current_display_list(on.spooler), &sample.list, sizeof sample.list), 0);
    }
};

TEST_F(BlockFormats, OwnBlocksFollowTheChunkedBlockList) {
    ASSERT_TRUE(SOFA_save_display_list(on.spooler, &sample.list, nullptr, SOFA_FORMAT_OWN_BLOCKS));
    const int64_t record = 16 + test::BlockRegion::kBlockSize;
    EXPECT_EQ(bucket_size(*on.spooler, 0, 0), 4 + 16 + static_cast<int64_t>(sizeof(VELK_DisplayList)) + 7 * record);
    expect_whole_region_back();

    provider.block_size = [](VELK_BlockMemoryOps*) -> uint64_t { return 8192; };
    EXPECT_FALSE(SOFA_save_display_list(on.spooler, &sample.list, nullptr, SOFA_FORMAT_OWN_BLOCKS));
    EXPECT_EQ(on.spooler->slots_used, 1u);
}

TEST_F(BlockFormats, ADamagedByteAnywhereInTheSlotFailsTheLoad) {
    ASSERT_TRUE(SOFA_save_display_list(on.spooler, &sample.list, nullptr, SOFA_FORMAT_OWN_BLOCKS));
    expect_every_damaged_byte_refused(on, region, 0);
}

struct Iterated {
    uint8_t* start;
    int calls = 0;
};

TEST_F(BlockFormats, HostBlocksFollowTheIterator) {
    Iterated iterated{region.start()};
    on.spooler->iterator_context = &iterated;
    on.spooler->iterator_start = [](void* context) { return static_cast<Iterated*>(context)->calls == 0; };
    on.spooler->iterator = [](void* context, SOFA_BlockRun previous) {
        auto* it = static_cast<Iterated*>(context);
        ++it->calls;
        if (!previous.start) return SOFA_BlockRun{it->start, 4};
        if (previous.count == 4) return SOFA_BlockRun{it->start + 4 * test::BlockRegion::kBlockSize, 3};
        return SOFA_BlockRun{nullptr, 0};
    };
    ASSERT_TRUE(SOFA_save_display_list(on.spooler, &sample.list, nullptr, SOFA_FORMAT_HOST_BLOCKS));
    EXPECT_EQ(iterated.calls, 3);
    expect_whole_region_back();
    EXPECT_FALSE(SOFA_save_display_list(on.spooler, &sample.list, nullptr, SOFA_FORMAT_HOST_BLOCKS));
    EXPECT_TRUE(on.log.has("SOFA block iterator start failed"));
}

}  // namespace
