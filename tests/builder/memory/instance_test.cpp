#include "builder/memory/instance.h"

#include "builder/memory/recording_provider.h"
#include "support/test_arena.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using test::RecordingProvider;

struct ListFixture {
    explicit ListFixture(bool hardware, uint64_t memory = uint64_t{64} << 20, size_t arena_block = 16384,
                         uint64_t page = 4096)
        : arena(arena_block), provider(page), memory_size(memory) {
        config.second_arena = &arena;
        config.block_provider = &provider;
        config.mark_ready = hardware;
        config.hardware = hardware;
        config.make_display_list = true;
        config.os = GOS_default_services();
        config.memory_size = &memory_size;
        config.kind = 2;
        config.name = "kwvm_dl";
    }

    KWVM2_Instance* make() { return KWVM2_new(&config); }

    test::TestArena arena;
    RecordingProvider provider;
    uint64_t memory_size;
    KWVM2_Config config{};
};

// Every block of the list as the host sees it: the addresses in its block list.
std::vector<uint64_t> block_list(const VELK_DisplayList& list) {
    std::vector<uint64_t> out;
    const uint64_t per_chunk = list.block_list_chunk_size / 8 - 1;
    const uint64_t* chunk = list.block_list_first_chunk;
    for (uint64_t left = list.block_list_count; left > 0 && chunk;) {
        for (uint64_t i = 0; i < std::min(left, per_chunk); ++i) out.push_back(chunk[i]);
        left -= std::min(left, per_chunk);
        chunk = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(chunk[per_chunk]));
    }
    return out;
}

TEST(MemoryManager, SoftwareListMakesOnlyItsTypesAndHandsEveryPageToTheList) {
    ListFixture f(false);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    for (uint32_t type = 0; type < KWVM2_MEMORY_TYPES; ++type)
        EXPECT_EQ(instance->allocators[type] != nullptr, type >= 6) << type;
    uint32_t index = 0;
    EXPECT_EQ(KWVM2_alloc_slots(instance, KWVM2_MT_LEVEL_STATE_TABLE, 1, &index), nullptr);
    EXPECT_EQ(instance->last_error, KWVM2_UNSUPPORTED);

    jva address = 0;
    auto* first = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_DL_HEAP, 0, 24, &address, nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(address, VELK_JVA_NONE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);
    std::memset(first, 0x11, 24);
    auto* big = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_DL_HEAP, 0, 10000, nullptr, nullptr));
    ASSERT_NE(big, nullptr);
    std::memset(big, 0x22, 10000);
    auto* image = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_IMAGES, 0, 5000, nullptr, nullptr));
    ASSERT_NE(image, nullptr);
    void* working = KWVM2_alloc_working(instance, 100, 1);
    ASSERT_NE(working, nullptr);
    KWVM2_free_working(instance, working, 1);

    VELK_DisplayList* list = KWVM2_get_display_list(instance);
    ASSERT_TRUE(KWVM2_complete(instance, nullptr, nullptr));
    EXPECT_EQ(KWVM2_alloc_ex(instance, KWVM2_MT_DL_HEAP, 0, 8, nullptr, nullptr), nullptr);
    const size_t out = f.provider.pages_out();
    KWVM2_delete(instance);
    // The list owns every page now.
    EXPECT_EQ(f.provider.pages_out(), out);
    const std::vector<uint64_t> pages = block_list(*list);
    EXPECT_EQ(pages.size(), out);
    EXPECT_EQ(std::set<uint64_t>(pages.begin(), pages.end()).size(), pages.size());
    EXPECT_EQ(first[0], 0x11);
    VELK_display_list_delete(list);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

}  // namespace

namespace {

// Reads list bytes the way the raster hardware does: through the page table to physical memory.
struct HardwareView {
    const VELK_DisplayList& list;

    uint8_t byte(jva address) const {
        const VPT_tlb& tlb = list.page_table;
        const uint64_t entry = tlb.entries[address >> tlb.page_shift];
        EXPECT_NE(entry, 0u) << "unmapped jva " << address;
        if (entry == 0) return 0;
        return RecordingProvider::host_of_physical(entry)[address & tlb.mask];
    }

    bool holds(jva address, const uint8_t* expected, size_t size) const {
        for (size_t i = 0; i < size; ++i)
            if (byte(address + static_cast<jva>(i)) != expected[i]) return false;
        return true;
    }
};

struct Job {
    jva instructions = VELK_JVA_NONE;
    jva level_states = VELK_JVA_NONE;
    jva level_fills = VELK_JVA_NONE;
    jva level_list = VELK_JVA_NONE;
    jva fills = VELK_JVA_NONE;
    int generated = 0;
};

KWVM2_CompletionSteps steps_for(Job& job) {
    KWVM2_CompletionSteps steps{};
    steps.command_list = &job;
    steps.generate = [](void* context, VELK_DisplayList*, jva instructions, jva states, jva level_fills, jva list,
                        jva fills) {
        Job& j = *static_cast<Job*>(context);
        j = {instructions, states, level_fills, list, fills, j.generated + 1};
        return true;
    };
    return steps;
}

void set_slot_size(KWVM2_Instance* instance, uint32_t type, uint64_t size) {
    KWVM2_ExtendedOp op;
    op.operation = KWVM2_EXT_SET_SLOT_SIZE;
    op.amount = size;
    ASSERT_TRUE(KWVM2_extended_function(instance, type, &op));
}

TEST(MemoryManager, HardwareReadsBackEveryAddressThroughThePageTable) {
    ListFixture f(true);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    for (uint32_t type = 0; type < KWVM2_MEMORY_TYPES; ++type) EXPECT_NE(instance->allocators[type], nullptr);
    ASSERT_TRUE(KWVM2_setup_hw_freelist(instance));

    struct Piece {
        jva address;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> heap;
    std::mt19937 random(7);
    for (int i = 0; i < 400; ++i) {
        const size_t size = 1 + random() % (i % 50 == 49 ? 9000 : 300);
        jva address = VELK_JVA_NONE;
        auto* host = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_DL_HEAP, 0, size, &address, nullptr));
        ASSERT_NE(host, nullptr);
        if (i == 0) {
            EXPECT_EQ(address, 0u) << "the job's first goto is jva 0";
        }
        Piece piece{address, std::vector<uint8_t>(size)};
        for (auto& b : piece.bytes) b = static_cast<uint8_t>(random());
        std::memcpy(host, piece.bytes.data(), size);
        heap.push_back(std::move(piece));
    }

    // A slot table of 16-byte slots, some of them aligned to 64 bytes.
    set_slot_size(instance, KWVM2_MT_LEVEL_STATE_TABLE, 16);
    std::map<uint32_t, std::vector<uint8_t>> states;
    for (int i = 0; i < 700; ++i) {
        uint32_t index = 0;
        // Unaligned requests of more than one slot may not fit the block's end.
        const uint32_t count = i % 5 == 0 ? 1 + i % 3 : 1;
        auto* host = static_cast<uint8_t*>(
            i % 5 == 0 ? KWVM2_alloc_slots_aligned(instance, KWVM2_MT_LEVEL_STATE_TABLE, 64, count, &index)
                       : KWVM2_alloc_slots(instance, KWVM2_MT_LEVEL_STATE_TABLE, count, &index));
        ASSERT_NE(host, nullptr) << instance->last_error;
        if (i % 5 == 0) {
            EXPECT_EQ(index % 4, 0u);
        }
        std::vector<uint8_t> bytes(16 * count);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        std::memcpy(host, bytes.data(), bytes.size());
        EXPECT_FALSE(states.count(index));
        states[index] = bytes;
    }

    // Level-list entries on several channels, long enough to run across blocks.
    struct Entry {
        uint32_t reference;
        std::vector<uint8_t> bytes;
        uint32_t patched = 0xFFFFFFFF;
    };
    std::vector<Entry> entries(300);
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        e.bytes.resize(4 + random() % 100);
        for (auto& b : e.bytes) b = static_cast<uint8_t>(random());
        const uint8_t channel = static_cast<uint8_t>(std::array<int, 3>{0, 1, 5}[i % 3]);
        ASSERT_TRUE(KWVM2_level_list_add(instance, 0, e.bytes.size(), e.bytes.data(), channel, &e.reference));
        EXPECT_EQ(e.reference & 0xFF, channel);
    }
    for (Entry& e : entries) ASSERT_TRUE(KWVM2_level_list_patch(instance, e.reference, &e.patched));

    set_slot_size(instance, KWVM2_MT_INSTRUCTIONS, 4);
    uint32_t instruction = 0;
    auto* words = static_cast<uint32_t*>(KWVM2_alloc_slots(instance, KWVM2_MT_INSTRUCTIONS, 16, &instruction));
    ASSERT_NE(words, nullptr);
    for (uint32_t i = 0; i < 16; ++i) words[i] = 0xC0DE0000 + i;

    VELK_DisplayList* list = KWVM2_get_display_list(instance);
    Job job;
    const KWVM2_CompletionSteps steps = steps_for(job);
    ASSERT_TRUE(KWVM2_complete(instance, &steps, [](uint32_t address, uint32_t* target) { *target = address; }));
    KWVM2_delete(instance);
    EXPECT_EQ(job.generated, 1);

    const HardwareView view{*list};
    for (const Piece& piece : heap) EXPECT_TRUE(view.holds(piece.address, piece.bytes.data(), piece.bytes.size()));
    for (const auto& [index, bytes] : states)
        EXPECT_TRUE(view.holds(job.level_states + index * 16, bytes.data(), bytes.size())) << index;
    for (const Entry& e : entries) {
        ASSERT_NE(e.patched, 0xFFFFFFFFu);
        EXPECT_TRUE(view.holds(job.level_list + e.patched, e.bytes.data(), e.bytes.size()));
    }
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(view.byte(job.instructions + (instruction + i) * 4), (0xC0DE0000 + i) & 0xFF);
    EXPECT_NE(list->free_list_blocks, 0u);
    EXPECT_GT(list->address_space_end, job.instructions);
    EXPECT_EQ(block_list(*list).size(), f.provider.pages_out() - list->page_table.block_count);
    VELK_display_list_delete(list);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

}  // namespace
