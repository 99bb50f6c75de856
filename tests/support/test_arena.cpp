/*
 * Hands out runs of adjacent blocks through the arena's callbacks and records each block that is
 * out, so a wrong or missing give-back fails the test. The callbacks forward to `take` and `give`,
 * which share two maps under one mutex. A run is one heap allocation, freed once its last block
 * returns, so its blocks may come back separately.
 */
#include "support/test_arena.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace test {
namespace {

constexpr int kFreshByte = 0xCD;
constexpr int kFreedByte = 0xDD;

TestArena& self(GAM_Inst* arena) {
    return *static_cast<TestArena*>(arena);
}

}  // namespace

TestArena::TestArena(size_t block_size) : GAM_Inst(GAM_default_operations()), block_size_(block_size) {
    // Does nothing, since the C++ destructor ends the arena and makes the final check.
    Delete = [](GAM_Inst*) {};
    GetBlockSize = [](GAM_Inst* arena) { return self(arena).block_size_; };
    AllocBlock = [](GAM_Inst* arena, void** first, uint32_t count, uint32_t, uint32_t) {
        return self(arena).take(first, count);
    };
    FreeBlock = [](GAM_Inst* arena, void* first, uint32_t count) { self(arena).give(first, count); };
}

TestArena::~TestArena() {
    EXPECT_EQ(blocks_.size(), 0u) << "blocks were never given back";
    for (const auto& [run, out] : runs_) std::free(run);
}

void TestArena::fail_request(size_t n, bool and_later) {
    // After 5 requests, `n` = 2 gives 7, the third request from now.
    first_failure_ = requests_ + n;
    last_failure_ = and_later ? SIZE_MAX : first_failure_;
    has_failed_ = false;
}

void TestArena::stop_failing() {
    first_failure_ = SIZE_MAX;
}

bool TestArena::take(void** first, uint32_t count) {
    const std::lock_guard lock(mutex_);
    const size_t request = requests_++;
    // With a limit of 10 and 8 blocks out, a request for 3 is refused whole.
    if ((request >= first_failure_ && request <= last_failure_) || blocks_.size() + count > limit_) {
        has_failed_ = true;
        return false;
    }
    void* memory = nullptr;
    if (count == 0 || posix_memalign(&memory, 4096, count * block_size_) != 0) return false;
    auto* run = static_cast<char*>(std::memset(memory, kFreshByte, count * block_size_));
    for (size_t i = 0; i < count; ++i) blocks_[run + i * block_size_] = run;
    runs_[run] = count;
    peak_ = std::max(peak_, blocks_.size());
    *first = run;
    return true;
}

void TestArena::give(void* first, uint32_t count) {
    const std::lock_guard lock(mutex_);
    for (size_t i = 0; i < count; ++i) {
        // Extracting drops the record, so giving the same block back twice fails below.
        const auto block = blocks_.extract(static_cast<char*>(first) + i * block_size_);
        ASSERT_TRUE(block) << "a block that is not out was given back";
        std::memset(block.key(), kFreedByte, block_size_);
        if (--runs_[block.mapped()] == 0) {
            runs_.erase(block.mapped());
            std::free(block.mapped());
        }
    }
}

}  // namespace test
