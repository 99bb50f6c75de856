#include "builder/memory/instance.h"

#include "builder/memory/recording_provider.h"
#include "support/test_arena.h"

#include <gtest/gtest.h>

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
