// An allocator for tests. Each allocation is a heap block of its own, so the sanitizers see its exact bounds; it can
// fail a chosen request, and insists on getting everything back.
#pragma once

#include <gtest/gtest.h>
#include <revorav/memory.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace test {

class TestAllocator : public GMM_Inst {
public:
    TestAllocator() : GMM_Inst{&kOperations} {}
    TestAllocator(const TestAllocator&) = delete;
    TestAllocator& operator=(const TestAllocator&) = delete;
    ~TestAllocator() {
        EXPECT_EQ(live_.size(), 0u) << "allocations were never freed";
        release_all();
    }

    // Counting from now and from 0.
    void fail_request(size_t n) {
        failing_ = requests_ + n;
        has_failed_ = false;
    }
    void stop_failing() { failing_ = SIZE_MAX; }
    bool has_failed() const { return has_failed_; }
    size_t live_allocations() const { return live_.size(); }

private:
    static TestAllocator& self(GMM_Inst* allocator) { return *static_cast<TestAllocator*>(allocator); }

    void* allocate(size_t size) {
        if (requests_++ == failing_) {
            has_failed_ = true;
            return nullptr;
        }
        void* memory = std::malloc(size);
        if (memory) live_[std::memset(memory, 0xCD, size)] = size;
        return memory;
    }

    void* reallocate(void* memory, size_t size) {
        void* moved = allocate(size);
        if (moved && memory) {
            std::memcpy(moved, memory, std::min(size, live_.at(memory)));
            release(memory);
        }
        return moved;
    }

    void release(void* memory) {
        if (!memory) return;
        ASSERT_EQ(live_.erase(memory), 1u) << "freed what this allocator does not hold";
        std::free(memory);
    }

    void release_all() {
        while (!live_.empty()) release(live_.begin()->first);
    }

    static const GMM_Operations kOperations;

    std::map<void*, size_t> live_;
    size_t requests_ = 0;
    size_t failing_ = SIZE_MAX;
    bool has_failed_ = false;
};

// Defined once the class is complete, as the lambdas reach its members.
inline const GMM_Operations TestAllocator::kOperations{
    .alloc = [](GMM_Inst* a, size_t size) { return self(a).allocate(size); },
    .realloc = [](GMM_Inst* a, void* memory, size_t size) { return self(a).reallocate(memory, size); },
    .free = [](GMM_Inst* a, void* memory) { self(a).release(memory); },
    .free_all = [](GMM_Inst* a) { self(a).release_all(); },
    .destroy = [](GMM_Inst* a) { self(a).release_all(); },
    .register_minimise = [](GMM_Inst*, GMM_MinimiseFn, void*) { return true; },
};

}  // namespace test
