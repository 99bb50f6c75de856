// A list instance on a recording provider and a test arena, for the memory manager's tests.
#pragma once

#include "builder/memory/instance.h"
#include "builder/memory/recording_provider.h"
#include "support/test_arena.h"

#include <algorithm>
#include <vector>

namespace test {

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
inline std::vector<uint64_t> block_list(const VELK_DisplayList& list) {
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

}  // namespace test
